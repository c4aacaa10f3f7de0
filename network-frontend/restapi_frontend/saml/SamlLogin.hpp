// restapi_frontend/saml/SamlLogin.hpp - the pieces of the SAML login handler
// (private; the route table uses SamlLoginHandler.hpp).
#pragma once

#include <restapi_frontend/base/Errors.hpp>
#include <restapi_frontend/saml/SamlResponseCheck.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace restapi_frontend
{
  class Handler;
  struct RestapiFrontendSettings;

  /// What the check of a response takes from outside: the clock and the
  /// replay cache (the system clock and the process-wide cache in service;
  /// tests give their own).
  struct SamlCheckEnvironment
  {
    std::function<saml::Clock::time_point()> now;
    saml::ReplayCache* replayCache = nullptr;
  };

  [[nodiscard]] std::expected<std::unique_ptr<Handler>, Error>
  createSamlLoginHandler(const RestapiFrontendSettings& settings, SamlCheckEnvironment environment);

  /// The Base64 text (white space removed) of the certificate in the
  /// response's Assertion/Signature/KeyInfo/X509Data/X509Certificate, when
  /// its SHA-256 is `expected`.
  [[nodiscard]] std::expected<std::string, std::string> getAssertionCertificate(std::string_view responseXml,
                                                                                std::span<const uint8_t> expected);
  /// The PEM text without its certificate marker lines and white space.
  [[nodiscard]] std::string stripPEMArmor(std::string_view pem);
  /// The identity provider's metadata for the check; empty when it cannot
  /// be written.
  [[nodiscard]] std::string createIDPMetadataXML(std::string_view certificateBase64, std::string_view entityId);
}
