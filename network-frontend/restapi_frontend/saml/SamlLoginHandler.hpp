// restapi_frontend/saml/SamlLoginHandler.hpp - the SAML login route's handler.
//
// The handler copies the SAML settings when the request arrives, checks the
// posted SAML response itself (signature by the identity provider's
// certificate, destination, in-response-to id, issuer, status, validity
// times, audience, an e-mail name id) and hands only the address and the
// "remember" choice to the saml_login slot.
#pragma once

#include <restapi_frontend/base/Errors.hpp>

#include <expected>
#include <memory>

namespace restapi_frontend
{
  class Handler;
  struct RestapiFrontendSettings;

  /// createSamlLoginHandler: forbidden "SAML authentication is disabled"
  /// unless `settings` enable SAML.
  [[nodiscard]] std::expected<std::unique_ptr<Handler>, Error>
  createSamlLoginHandler(const RestapiFrontendSettings& settings);
}
