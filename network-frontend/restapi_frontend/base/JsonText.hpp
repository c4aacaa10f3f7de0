// restapi_frontend/base/JsonText.hpp - JSON texts as the front end writes them
// to clients (private to the library).
//
// Compact, object members in ascending order, and "<", ">", "&", U+2028 and
// U+2029 inside texts written as \u escapes, so that a JSON answer cannot be
// read as markup.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace restapi_frontend
{
  /// Deepest nesting of arrays and objects accepted in a JSON text from
  /// outside, checked before the JSON reader sees the text.
  inline constexpr int kMaxJsonDepth = 256;
  /// True when `text` nests arrays and objects at most `maxDepth` deep
  /// (strings are skipped; the text need not be valid JSON).
  [[nodiscard]] bool jsonDepthWithin(std::string_view text, int maxDepth = kMaxJsonDepth);
  /// Most values (object members and array elements together) accepted in
  /// a JSON body from outside: reading a value costs far more than sending
  /// it, so a body of a million tiny members is refused before it is read.
  inline constexpr size_t kMaxJsonValues = 100000;
  /// True when `text` holds at most `maxValues` members and elements,
  /// counted by the separators outside strings (the text need not be
  /// valid JSON).
  [[nodiscard]] bool jsonValuesWithin(std::string_view text, size_t maxValues = kMaxJsonValues);

  /// The text of `value`, or the encoder's message (a text that is not
  /// valid UTF-8).
  [[nodiscard]] std::expected<std::string, std::string> encodeJson(const nlohmann::json& value);

  /// The JSON value of `text` (nesting bounded), or the reader's message.
  [[nodiscard]] std::expected<nlohmann::json, std::string> parseJson(std::string_view text);
}
