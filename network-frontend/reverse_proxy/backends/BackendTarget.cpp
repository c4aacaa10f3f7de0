// reverse_proxy/backends/BackendTarget.cpp - backend base URLs: parsing them, and
// joining a request's path and query to one.
#include <reverse_proxy/backends/ProxyBackend.hpp>

#include <interop/Format.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace reverse_proxy
{
  std::expected<BackendTarget, std::string> parseBackendURL(std::string_view url)
  {
    const std::string text(url);
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
      return std::unexpected(interop::format("parse %q: missing protocol scheme", text));
    std::string schemeName(url.substr(0, scheme));
    std::transform(schemeName.begin(), schemeName.end(), schemeName.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (schemeName != "http" && schemeName != "https")
      return std::unexpected(interop::format("parse %q: unsupported protocol scheme %q", text, schemeName));
    std::string_view rest = url.substr(scheme + 3);
    const size_t hostEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, hostEnd);
    rest = hostEnd == std::string_view::npos ? std::string_view() : rest.substr(hostEnd);
    BackendTarget target;
    target.tls = schemeName == "https";
    target.port = target.tls ? 443 : 80;
    std::string_view portText;
    if (authority.starts_with('['))
    {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos)
        return std::unexpected(interop::format("parse %q: missing ']' in host", text));
      target.host = std::string(authority.substr(1, close - 1));
      if (close + 1 < authority.size())
      {
        if (authority[close + 1] != ':')
          return std::unexpected(interop::format("parse %q: invalid port", text));
        portText = authority.substr(close + 2);
      }
    }
    else
    {
      const size_t colon = authority.rfind(':');
      target.host = std::string(authority.substr(0, colon));
      if (colon != std::string_view::npos)
        portText = authority.substr(colon + 1);
    }
    if (target.host.empty())
      return std::unexpected(interop::format("parse %q: missing host", text));
    if (!portText.empty())
    {
      unsigned port = 0;
      const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
      if (error != std::errc() || end != portText.data() + portText.size() || port > 65535)
        return std::unexpected(interop::format("parse %q: invalid port %q", text, std::string(portText)));
      target.port = uint16_t(port);
    }
    const size_t fragment = rest.find('#');
    rest = rest.substr(0, fragment);
    const size_t question = rest.find('?');
    target.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos)
      target.query = std::string(rest.substr(question + 1));
    return target;
  }

  std::string joinBackendTarget(const BackendTarget& target, std::string_view rawPath, std::string_view rawQuery)
  {
    std::string path;
    if (target.path.empty())
      path = rawPath;
    else if (rawPath.empty())
      path = target.path;
    else
    {
      const bool slashA = target.path.ends_with('/');
      const bool slashB = rawPath.starts_with('/');
      if (slashA && slashB)
        path = target.path + std::string(rawPath.substr(1));
      else if (!slashA && !slashB)
        path = target.path + "/" + std::string(rawPath);
      else
        path = target.path + std::string(rawPath);
    }
    if (path.empty())
      path = "/";
    std::string query;
    if (target.query.empty() || rawQuery.empty())
      query = target.query + std::string(rawQuery);
    else
      query = target.query + "&" + std::string(rawQuery);
    return query.empty() ? path : path + "?" + query;
  }
}
