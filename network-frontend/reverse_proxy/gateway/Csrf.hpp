// reverse_proxy/gateway/Csrf.hpp - the gateway's signed CSRF tokens, the cookie
// "tessary.csrf" that carries them and the checks of state-changing
// requests made with a browser's cookies.
//
// A token is a random part (24 random bytes, base64url, 32 characters),
// "." and the first 32 characters of the base64url HMAC-SHA-256 of the
// random part keyed with the gateway secret. It is bound to no session:
// any token that verifies under the current secret is accepted. The page
// script reads the cookie and echoes it in "X-CSRF-Token".
#pragma once

#include <reverse_proxy/core/ProxyExchange.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace reverse_proxy
{
  inline constexpr std::string_view kCsrfCookie = "tessary.csrf";
  inline constexpr std::string_view kCsrfHeader = "X-CSRF-Token";

  /// 32 random bytes as lowercase hexadecimal (the per-run secret).
  [[nodiscard]] std::string randomHexSecret();
  /// The gateway's secret: `configured` (the SessionSecret setting) when
  /// not empty, else a random one for this run, with a warning that CSRF
  /// cookies of earlier runs stop verifying. The secret is never logged.
  [[nodiscard]] std::string gatewaySecret(std::string_view configured);
  /// The 32-character MAC part of `randomPart`.
  [[nodiscard]] std::string csrfHmac(std::string_view randomPart, std::string_view secret);
  /// A new token, or the error of the random source.
  [[nodiscard]] std::expected<std::string, std::string> mintCsrfToken(std::string_view secret);
  /// Whether `token` is a random part, "." and its MAC under `secret`; the
  /// MAC is compared in constant time.
  [[nodiscard]] bool verifyCsrfToken(std::string_view token, std::string_view secret);
  /// The "Set-Cookie" value of a CSRF cookie (readable by script, Path "/",
  /// SameSite Lax, Secure when `secure`).
  [[nodiscard]] std::string csrfCookieValue(std::string_view token, bool secure);
  /// The request's first "tessary.csrf" cookie when it verifies.
  [[nodiscard]] std::optional<std::string> currentCsrf(const http::fields& request, std::string_view secret);

  /// What the CSRF wrapper decided.
  struct CsrfDecision
  {
    /// 0: go on to the handler; else 403 with `message` as {"msg"}.
    unsigned status = 0;
    std::string message;
    /// A fresh "Set-Cookie" value the answer carries (also when refused).
    std::optional<std::string> setCookie;
  };

  inline constexpr std::string_view kCrossOriginMessage = "Cross-origin request blocked";
  inline constexpr std::string_view kCsrfInvalidMessage = "CSRF token missing or invalid";

  /// The gateway routes' wrapper, before the handler runs: the origin check
  /// (originBlocked), a fresh cookie when the request has no valid one
  /// (also added to `request`, so the handler sees it), and for
  /// state-changing requests under "/auth" other than the SAML callbacks a
  /// valid cookie and an equal, valid "X-CSRF-Token".
  [[nodiscard]] CsrfDecision withCsrfCheck(ProxyRequest& request, std::string_view secret, bool secure);

  /// Whether the REST front end would take the request's authority from the
  /// browser's cookies: a state-changing request under "/api/dashboard"
  /// (where the gateway adds the session's token), or under "/api/v1" with
  /// a "TessarySession" cookie and no "Private-Token".
  [[nodiscard]] bool cookieAuthenticated(const ProxyRequest& request);
  /// The check of such requests on the public port: the same origin
  /// (originMismatch) and a valid "tessary.csrf" cookie echoed exactly in
  /// "X-CSRF-Token". The refusal message (answered 403 {"msg"}), or nullopt
  /// when the request may pass; requests that are not cookieAuthenticated
  /// always pass.
  [[nodiscard]] std::optional<std::string_view> cookieAuthRefusal(const ProxyRequest& request, std::string_view secret);
}
