// restapi_frontend/saml/SamlResponseCheck.hpp - the check of a posted SAML
// response (private to the SAML login).
//
// The check is this server's SAML service provider: it accepts a response
// only when the identity provider's configured certificate signed it (the
// response or its one assertion; no certificate carried by the document is
// trusted on its own), the signature's reference names the signed element
// itself (IDs come only from the ID attributes of Response and Assertion),
// the document reads the same after being written again, it answers the
// one allowed request at this server's ACS URL, comes from the identity
// provider with status Success, its assertion holds for `now` (with a clock
// skew of 90 s) and names this server as audience, and the assertion has not
// been used before. Every refusal carries its own reason.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace restapi_frontend::saml
{
  using Clock = std::chrono::system_clock;
  inline constexpr std::chrono::seconds clockSkew{90};

  /// What the check takes of the identity provider's metadata.
  struct IdpMetadata
  {
    std::string entityId;
    /// DER certificates of the signing key descriptors.
    std::vector<std::vector<uint8_t>> signingCertificates;
  };

  /// Reads identity-provider metadata (an EntityDescriptor with an
  /// IDPSSODescriptor whose signing KeyDescriptor holds an X.509
  /// certificate).
  [[nodiscard]] std::expected<IdpMetadata, std::string> parseIdpMetadata(std::string_view xml);

  /// An absolute URL with scheme and host, without control characters or
  /// broken percent escapes; the reason otherwise.
  [[nodiscard]] std::optional<std::string> checkUrl(std::string_view url);

  /// An xs:dateTime ("2026-12-19T12:00:00Z", fractions and offsets
  /// allowed; without a zone it is UTC).
  [[nodiscard]] std::optional<Clock::time_point> parseXmlDateTime(std::string_view text);

  /// Assertion IDs already accepted, each kept until its assertion expires.
  /// Bounded: when it is full of unexpired IDs, new assertions are refused
  /// rather than an old ID forgotten early.
  class ReplayCache
  {
  public:
    explicit ReplayCache(size_t capacity = 100000) : m_capacity(capacity) {}
    /// Records `id` until `expiry`; the reason when it is already recorded
    /// or there is no room.
    [[nodiscard]] std::optional<std::string> remember(const std::string& id, Clock::time_point expiry,
                                                      Clock::time_point now);
    /// The process-wide cache of the SAML login.
    static ReplayCache& shared();

  private:
    std::mutex m_mutex;
    size_t m_capacity;
    std::map<std::string, Clock::time_point> m_expiryById;
    std::set<std::pair<Clock::time_point, std::string>> m_byExpiry;
  };

  struct ServiceProvider
  {
    std::string entityId;
    std::string acsUrl;
    IdpMetadata idp;
  };

  /// The claims of the accepted assertion, read from the signed element.
  struct AcceptedAssertion
  {
    std::string assertionId;
    bool hasSubject = false;
    bool hasNameId = false;
    std::string nameIdFormat;
    std::string nameIdValue;
  };

  [[nodiscard]] std::expected<AcceptedAssertion, std::string>
  validateSamlResponse(const ServiceProvider& sp, std::string_view responseXml, std::string_view allowedRequestId,
                       Clock::time_point now, ReplayCache& replayCache);
}
