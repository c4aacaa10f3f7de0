// reverse_proxy/gateway/AuthRoutes.hpp - the gateway's sign-in by password or token
// (forwarded to the REST API's sign-in endpoint), sign-out, the session
// query and the mobile sign-in routes.
//
// Sign-in answers of the REST API other than 2xx reach the browser with
// their status and body as they stand; a 2xx answer with a token replaces
// the browser's session. Every call of the REST API carries the browser's
// address alone in X-Forwarded-For, so the audit log records the browser.
#pragma once

#include <reverse_proxy/gateway/AuthGateway.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace reverse_proxy
{
  /// The sign-in body as read from the browser and sent on to the REST API.
  struct loginRequest
  {
    std::string Email;
    std::string Password;
    std::string Token;
    bool Remember = false;
  };

  /// The first JSON value of `body` as a sign-in body (other keys ignored,
  /// text after the value not read); nullopt when it does not decode or a
  /// known key has another type.
  [[nodiscard]] std::optional<loginRequest> parseLoginRequest(std::string_view body);
  /// {"email", "password", "token", "remember"} in this order, each left
  /// out when empty or false.
  [[nodiscard]] std::string loginRequestJSON(const loginRequest& login);

  /// Signs in at the REST API with `login` and answers the browser: 200
  /// {"token", "user"} with the session cookies, the REST API's own
  /// refusal, or 502 {"msg"}.
  boost::asio::awaitable<void> postUpstreamLogin(authGateway& gateway, Exchange& exchange, const loginRequest& login);
}
