// reverse_proxy/gateway/OriginGuard.cpp - same-origin rule and redirect targets.
#include <reverse_proxy/gateway/OriginGuard.hpp>

#include <optional>

namespace reverse_proxy
{
  namespace
  {
    // The host (with port) of an absolute URL "scheme://[userinfo@]host...";
    // nullopt when the text is no such URL.
    std::optional<std::string_view> originGuardUrlHost(std::string_view url)
    {
      // A byte up to the space, or DEL, disqualifies the whole text, so no later step has to deal
      // with blanks or line breaks inside a host.
      for (const unsigned char c : url)
        if (c <= 0x20 || c == 0x7f)
          return std::nullopt;
      // The "null" that browsers send for an opaque origin has no "://", so it ends here and
      // originMismatch counts it as another host.
      const size_t sep = url.find("://");
      if (sep == std::string_view::npos || sep == 0)
        return std::nullopt;
      const std::string_view scheme = url.substr(0, sep);
      for (size_t i = 0; i < scheme.size(); ++i)
      {
        const char c = scheme[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!alpha && (i == 0 || !other))
          return std::nullopt;
      }
      std::string_view authority = url.substr(sep + 3);
      authority = authority.substr(0, authority.find_first_of("/?#"));
      if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
      return authority;
    }
  }

  std::string decodedPath(const ProxyRequest& request)
  {
    const std::string_view raw = request.rawPath();
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9')
        return c - '0';
      if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
      if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
      return -1;
    };
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i)
    {
      if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0)
      {
        // "%41" becomes 4 * 16 + 1 = 65, "A". The index then skips both digits, so the text is
        // decoded once only: "%2541" gives "%41", not "A".
        out += char(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
        i += 2;
      }
      else
        out += raw[i];
    }
    return out;
  }

  bool isStateChanging(std::string_view method)
  {
    return method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
  }

  bool csrfExempt(std::string_view path)
  {
    return path == "/auth/saml/callback" || path == "/users/login/saml/callback";
  }

  std::string_view hostOnly(std::string_view host) { return host.substr(0, host.find(':')); }

  bool originMismatch(const ProxyRequest& request)
  {
    auto header = [&](http::field field) {
      const auto value = request.headers[field];
      return std::string_view(value.data(), value.size());
    };
    // The fallback is taken only when Origin is missing or empty; an Origin that does not parse is
    // not rescued by a good Referer.
    std::string_view source = header(http::field::origin);
    if (source.empty())
      source = header(http::field::referer);
    const std::string_view host = header(http::field::host);
    if (source.empty() || host.empty())
      return true;
    const auto sourceHost = originGuardUrlHost(source);
    if (!sourceHost || sourceHost->empty())
      return true;
    return hostOnly(*sourceHost) != hostOnly(host);
  }

  bool originBlocked(const ProxyRequest& request)
  {
    // The rule looks at the decoded path, so "/%61uth/x" is checked like "/auth/x" instead of
    // slipping past the prefix test.
    const std::string path = decodedPath(request);
    if (!isStateChanging(request.method) || !path.starts_with("/auth") || csrfExempt(path))
      return false;
    return originMismatch(request);
  }

  std::string sanitizeRedirect(std::string_view path)
  {
    // Browsers read a target that starts with "//" or "/\" as the address of another host, so a
    // leading slash alone does not make it local.
    if (path.empty() || path.front() != '/' || path.starts_with("//") || path.starts_with("/\\"))
      return "/";
    // Bytes below 0x80 are the only ones that can be a control character
    // or DEL; the bytes of multi-byte (or broken) UTF-8 sequences pass.
    for (const unsigned char c : path)
      if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\')
        return "/";
    return std::string(path);
  }
}
