// interop/ProxyCredential.hpp - how the REST front end knows the requests
// that the reverse proxy and the sign-in gateway of the same process send
// it.
//
// The proxy is the one peer whose word on a client's address (its
// "X-Forwarded-For") the front end takes, and the gateway the one caller
// of the SAML login, which trusts the request identifier it is given. Each
// shows that a request comes from it with a header holding a random text
// made once per process: any other local process can reach the front
// end's loopback port but cannot know the text. The proxy's own credential
// rides on every request it passes through from the public port, so the
// gateway has a second one that nothing passed through can carry. The
// texts are never logged and never stored.
#pragma once

#include <string>
#include <string_view>

namespace interop
{
  /// The request headers that carry the credentials.
  inline constexpr std::string_view kProxyCredentialHeader = "X-Zorv-Proxy-Credential";
  inline constexpr std::string_view kGatewayCredentialHeader = "X-Zorv-Gateway-Credential";

  /// The process's credentials: 64 hexadecimal digits of random bytes each.
  [[nodiscard]] const std::string& proxyCredential();
  [[nodiscard]] const std::string& gatewayCredential();

  /// True when `text` is the process's proxy credential, or the
  /// `configured` one when that is not empty (a proxy in another process
  /// that was given it); compared in time that does not depend on where the
  /// texts differ.
  [[nodiscard]] bool isProxyCredential(std::string_view text, std::string_view configured = {});
  /// The same for the gateway's credential (the configured one stands for
  /// both).
  [[nodiscard]] bool isGatewayCredential(std::string_view text, std::string_view configured = {});
}
