/*
 * Looks up headers and cookies in a received request. Both header lookups scan the lines in order
 * and ignore the case of names, while cookie names must match exactly. Header results are views
 * into the request's own strings, so they must not outlive it or a change to its headers; a cookie
 * is returned as a copy.
 */
#include <restapi_frontend/base/Request.hpp>

#include <algorithm>
#include <cctype>

namespace restapi_frontend
{
  namespace
  {
    bool equalNoCase(std::string_view a, std::string_view b)
    {
      // The size test must come first, since std::equal reads as many characters of b as a has.
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values other than EOF, which a plain char above
               // 127 may be, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
             });
    }

    std::string_view trim(std::string_view text)
    {
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
      return text;
    }
  }

  std::vector<std::string_view> Request::headerValues(std::string_view name) const
  {
    std::vector<std::string_view> values;
    for (const auto& [key, value] : headers)
      if (equalNoCase(key, name))
        values.emplace_back(value);
    return values;
  }

  std::optional<std::string_view> Request::header(std::string_view name) const
  {
    for (const auto& [key, value] : headers)
      if (equalNoCase(key, name))
        return std::string_view(value);
    return std::nullopt;
  }

  std::optional<std::string> Request::cookie(std::string_view name) const
  {
    // "Cookie: a=1; b=2", possibly over several header lines; pairs
    // without "=" are skipped.
    for (const std::string_view line : headerValues("Cookie"))
    {
      std::string_view rest = line;
      while (!rest.empty())
      {
        const size_t end = rest.find(';');
        const std::string_view pair = trim(rest.substr(0, end));
        // Moves on before the pair is examined, so the continue below cannot loop forever.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos || trim(pair.substr(0, equals)) != name)
          continue;
        // Only the first "=" separates, so "a=b=c" gives "b=c".
        std::string_view value = trim(pair.substr(equals + 1));
        // The length test keeps a lone quote from counting as both ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
        return std::string(value);
      }
    }
    return std::nullopt;
  }
}
