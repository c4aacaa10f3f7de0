// restapi_frontend/base/Settings.hpp - the HTTP front end's settings.
//
// Parsed from the settings JSON of StartHttpFrontend and
// UpdateHttpFrontendSettings: member names matched without regard to case,
// unknown members ignored, a member of the wrong JSON type fails the whole
// text. The running front end's record is replaced whole; readers take a
// reference and use that record, so an update never mixes old and new
// fields within one request.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace restapi_frontend
{
  struct RestapiFrontendSettings
  {
    /// "Host": the address listened on.
    std::string BindAddress = "0.0.0.0";
    /// "Port": 0 binds a free port (which the start logs).
    uint16_t Port = 8090;
    /// "KeepAlive": seconds between keep-alive newlines of a stream; > 0.
    int64_t KeepAlive = 15;
    /// "TrustedProxyNetworks": CIDR texts of networks whose hosts may
    /// report client addresses; empty unless configured.
    std::vector<std::string> TrustedProxyNetworks;
    /// "ProxyCredential": a text with which a reverse proxy that does not
    /// run in this process shows its requests (X-Forwarded-For, the SAML
    /// login); empty: only the proxy of this process, which needs none.
    std::string ProxyCredential;
    /// "SamlEnabled" and the SAML identity provider and service provider.
    bool SamlEnabled = false;
    std::string IdpEntityID;
    std::string IdpCertSHA256Fingerprint;
    std::string AcsURL;
    std::string SpEntityID;
    std::string IdpCertPEM;
    /// "MaxBodyBytes": the largest body read whole (413 beyond it).
    uint64_t MaxBodyBytes = 16ull << 20;
    /// "MaxUploadBytes": the largest multipart upload (413 beyond it).
    uint64_t MaxUploadBytes = 4ull << 30;
    /// "MaxBodyBytesWithoutToken": the largest body read whole for a
    /// request without a token (sign-in, registration, password reset,
    /// guests), since anyone can send those (413 beyond it).
    uint64_t MaxBodyBytesWithoutToken = 16ull << 10;
  };

  /// parseCSettings: the defaults overwritten by the members of `json`, or
  /// the JSON reader's message.
  [[nodiscard]] std::expected<RestapiFrontendSettings, std::string> parseCSettings(std::string_view json);

  /// The current settings (gSettings, under gSettingsMutex); the defaults
  /// before any start.
  [[nodiscard]] std::shared_ptr<const RestapiFrontendSettings> currentSettings();
  void replaceSettings(std::shared_ptr<const RestapiFrontendSettings> settings);
}
