// reverse_proxy/gateway/OriginGuard.hpp - the same-origin rule of the gateway's
// state-changing requests and the check of local redirect targets.
#pragma once

#include <reverse_proxy/core/ProxyExchange.hpp>

#include <string>
#include <string_view>

namespace reverse_proxy
{
  /// True for exactly "PUT", "POST", "PATCH" and "DELETE" (case matters).
  [[nodiscard]] bool isStateChanging(std::string_view method);
  /// True for exactly the two SAML callback paths, which the identity
  /// provider's form posts from its own site.
  [[nodiscard]] bool csrfExempt(std::string_view path);
  /// The text before the first ":", or all of it.
  [[nodiscard]] std::string_view hostOnly(std::string_view host);

  /// The request's path with its %-escapes decoded (as routes match it); an
  /// invalid escape is kept as it stands.
  [[nodiscard]] std::string decodedPath(const ProxyRequest& request);

  /// Whether the request's "Origin" (else "Referer") names another host
  /// than its "Host": ports are ignored, letters compared as they are. No
  /// Origin and no Referer, no Host or a value that is no URL with a host
  /// count as another host.
  [[nodiscard]] bool originMismatch(const ProxyRequest& request);
  /// The gateway's origin check: state-changing requests under "/auth"
  /// other than the SAML callbacks are refused when originMismatch.
  [[nodiscard]] bool originBlocked(const ProxyRequest& request);

  /// `path` when it is a local path ("/" first, not "//" nor "/\", no
  /// control character, DEL, quote or backslash), else "/".
  [[nodiscard]] std::string sanitizeRedirect(std::string_view path);
}
