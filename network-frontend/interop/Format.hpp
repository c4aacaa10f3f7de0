// interop/Format.hpp - the library's log and message formatter.
//
// Format texts use the library's placeholders: "%v" a value in its plain
// form (numbers in decimal, texts unchanged, booleans as true or false, an
// exception as its message), "%q" a text in double quotes with backslash
// escapes, "%t" true or false, "%x" bytes (or a text's bytes) as lower-case
// hexadecimal, "%T" the name of the value's type, and "%%" a percent sign.
// A placeholder without a value prints "%!v(MISSING)"; values without a
// placeholder are appended as "%!(EXTRA ...)". The front end and the reverse
// proxy share it.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace interop
{
  /// One value handed to format(): held by value, so a temporary argument
  /// needs no care.
  class FormatArg
  {
  public:
    enum class Kind
    {
      Text,
      Signed,
      Unsigned,
      Float,
      Bool,
      Bytes,
      Error
    };

    FormatArg(std::string_view text) : m_kind(Kind::Text), m_text(text) {}
    FormatArg(const std::string& text) : m_kind(Kind::Text), m_text(text) {}
    FormatArg(const char* text) : m_kind(Kind::Text), m_text(text ? text : "") {}
    FormatArg(bool value) : m_kind(Kind::Bool), m_unsigned(value ? 1 : 0) {}
    FormatArg(double value) : m_kind(Kind::Float), m_float(value) {}
    FormatArg(float value) : m_kind(Kind::Float), m_float(value) {}
    template <class T>
      requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
    FormatArg(T value) : m_kind(Kind::Signed), m_signed(int64_t(value))
    {
    }
    template <class T>
      requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
    FormatArg(T value) : m_kind(Kind::Unsigned), m_unsigned(uint64_t(value))
    {
    }
    FormatArg(std::span<const uint8_t> bytes)
      : m_kind(Kind::Bytes), m_text(reinterpret_cast<const char*>(bytes.data()), bytes.size())
    {
    }
    FormatArg(const std::vector<uint8_t>& bytes) : FormatArg(std::span<const uint8_t>(bytes)) {}
    FormatArg(const std::exception& error) : m_kind(Kind::Error), m_text(error.what()) {}

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& text() const { return m_text; }
    [[nodiscard]] int64_t signedValue() const { return m_signed; }
    [[nodiscard]] uint64_t unsignedValue() const { return m_unsigned; }
    [[nodiscard]] double floatValue() const { return m_float; }

  private:
    Kind m_kind;
    std::string m_text;
    int64_t m_signed = 0;
    uint64_t m_unsigned = 0;
    double m_float = 0.0;
  };

  /// The text of `format` with its placeholders replaced by `args` in order.
  [[nodiscard]] std::string formatArgs(std::string_view format, std::span<const FormatArg> args);

  template <class... Args>
  [[nodiscard]] std::string format(std::string_view text, const Args&... args)
  {
    if constexpr (sizeof...(Args) == 0)
      return formatArgs(text, {});
    else
    {
      const FormatArg list[] = {FormatArg(args)...};
      return formatArgs(text, list);
    }
  }
}
