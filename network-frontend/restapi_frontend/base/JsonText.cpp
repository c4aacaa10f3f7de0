/*
 * Converts between JSON values and text for the front end, reporting library exceptions as the
 * error side of the result. Reading runs a cheap depth scan before the parser builds anything. The
 * two limit scans share one technique: a single pass that tracks whether it is inside a string,
 * without validating the text.
 */
#include <restapi_frontend/base/JsonText.hpp>

#include <interop/Format.hpp>

namespace restapi_frontend
{
  std::expected<std::string, std::string> encodeJson(const nlohmann::json& value)
  {
    std::string text;
    try
    {
      // nlohmann's object type is an ordered map: members come out sorted.
      text = value.dump();
    }
    catch (const nlohmann::json::exception& error)
    {
      return std::unexpected(std::string(error.what()));
    }
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
      const char c = text[i];
      if (c == '<')
        escaped += "\\u003c";
      else if (c == '>')
        escaped += "\\u003e";
      else if (c == '&')
        escaped += "\\u0026";
      else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9'))
      {
        escaped += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        // Skips the two remaining bytes of the three-byte UTF-8 sequence; the loop's own increment
        // passes the first.
        i += 2;
      }
      else
        escaped += c;
    }
    return escaped;
  }

  std::expected<nlohmann::json, std::string> parseJson(std::string_view text)
  {
    if (!jsonDepthWithin(text))
      return std::unexpected(interop::format("JSON nests deeper than %v levels", kMaxJsonDepth));
    try
    {
      return nlohmann::json::parse(text);
    }
    catch (const nlohmann::json::exception& error)
    {
      return std::unexpected(std::string(error.what()));
    }
  }

  // For {"a":[1,2]} the brace, the bracket and the comma give 3: one member and two elements. An
  // empty container still counts as 1.
  bool jsonValuesWithin(std::string_view text, size_t maxValues)
  {
    // Each container holds one value more than its commas; counting every
    // comma and every container bounds the members and elements from above.
    size_t values = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i)
    {
      const char c = text[i];
      if (inString)
      {
        // Skipping the escaped character keeps \" from ending the string.
        if (c == '\\')
          ++i;
        else if (c == '"')
          inString = false;
      }
      else if (c == '"')
        inString = true;
      else if ((c == ',' || c == '[' || c == '{') && ++values > maxValues)
        return false;
    }
    return true;
  }

  bool jsonDepthWithin(std::string_view text, int maxDepth)
  {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i)
    {
      const char c = text[i];
      if (inString)
      {
        if (c == '\\')
          ++i;
        else if (c == '"')
          inString = false;
      }
      else if (c == '"')
        inString = true;
      else if (c == '[' || c == '{')
      {
        // Depth counts open containers, not all containers: [[1],[2]] reaches 2, because the first
        // inner array closes before the second opens.
        if (++depth > maxDepth)
          return false;
      }
      else if ((c == ']' || c == '}') && depth > 0)
        --depth;
    }
    return true;
  }
}
