// reverse_proxy/gateway/SamlSP.hpp - the gateway as the service provider of the web
// client's single sign-on: the authentication request sent to the identity
// provider, the relay state, the identifiers of the requests issued and the
// assertion consumer service that hands the answer to the REST API.
//
// The request is unsigned: one XML text (identifier "_" and 20 random bytes
// in hexadecimal, every value escaped), raw DEFLATE, Base64 and URL
// encoding for the HTTP-Redirect binding. The gateway does not validate the
// identity provider's answer; the REST API does, against the identifier of
// the request the answer claims to reply to. That identifier comes back in
// the browser's "samlRequestId" cookie, which any client can set, so the
// gateway keeps the identifiers it issued (5 minutes, each taken once) and
// passes on only one of them: an answer to anything else is refused as
// "saml_rejected" before the REST API is asked.
#pragma once

#include <reverse_proxy/backends/ProxyBackend.hpp>
#include <reverse_proxy/core/ProxyExchange.hpp>
#include <reverse_proxy/gateway/AuthGateway.hpp>
#include <reverse_proxy/gateway/Session.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace reverse_proxy
{
  inline constexpr std::string_view kSamlNameIDFormat = "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress";
  inline constexpr std::string_view kSamlRedirectCookie = "redirectAfterLogin";
  inline constexpr std::string_view kSamlRememberCookie = "rememberSaml";
  inline constexpr std::string_view kSamlRequestIdCookie = "samlRequestId";
  inline constexpr std::string_view kSamlDefaultAcsPath = "/users/login/saml/callback";

  /// The service provider of one sign-in.
  struct samlServiceProvider
  {
    std::string entityID;
    /// The assertion consumer service address, checked to be a URL.
    std::string acsURL;
    std::string nameIDFormat{kSamlNameIDFormat};
  };

  /// Whether `url` is an absolute URL ("scheme://host[:port][/...]") with
  /// valid %-escapes and no space or control character: the parse error
  /// otherwise.
  [[nodiscard]] std::expected<void, std::string> checkAbsoluteURL(std::string_view url);

  /// The ACS address: `acsURL`, or `externalURL` followed by
  /// "/users/login/saml/callback" when it is empty.
  [[nodiscard]] std::string samlAcsAddress(std::string_view acsURL, std::string_view externalURL);
  /// The description, or "invalid ACS URL %q: %w" when the ACS address is
  /// no URL.
  [[nodiscard]] std::expected<samlServiceProvider, std::string> buildSamlSP(std::string_view spEntityID,
                                                                            std::string_view acsURL);

  /// "_" and 20 random bytes as lowercase hexadecimal: 41 characters.
  [[nodiscard]] std::string newSamlRequestID();
  /// `text` escaped for an XML attribute value or element text: the five
  /// markup characters as entities, tab, line feed and carriage return as
  /// character references, other control characters (not allowed in XML)
  /// as U+FFFD.
  [[nodiscard]] std::string samlXmlEscape(std::string_view text);
  /// The authentication request: `issueInstant` is an XML date-time in UTC.
  [[nodiscard]] std::string samlAuthnRequestXML(const samlServiceProvider& sp, std::string_view id,
                                                std::string_view destination, std::string_view issueInstant);
  /// Raw DEFLATE (no zlib header or trailer) of `bytes`, or zlib's error.
  [[nodiscard]] std::expected<std::string, std::string> samlDeflate(std::string_view bytes);
  /// Query escaping: letters, digits and "-_.~" stay, space is "+", every
  /// other byte %XX.
  [[nodiscard]] std::string samlQueryEscape(std::string_view text);
  /// `idpURL` with "SAMLRequest" (the request deflated, in Base64) and
  /// "RelayState" added to its query; the error when `idpURL` is no URL or
  /// the request does not compress.
  [[nodiscard]] std::expected<std::string, std::string>
  samlRedirectURL(std::string_view idpURL, std::string_view requestXML, std::string_view relayState);

  /// {"redirect": target, "remember": remember}, "<", ">" and "&" escaped.
  [[nodiscard]] std::string samlRelayState(std::string_view target, bool remember);
  struct samlRelay
  {
    std::string target;
    bool remember = false;
  };
  /// The relay state's values; nullopt when the text is not that JSON
  /// object (a present key of another type included).
  [[nodiscard]] std::optional<samlRelay> parseSamlRelayState(std::string_view text);

  /// Standard Base64 in the padded form (line ends are skipped); nullopt for
  /// any other character, a missing or misplaced "=" or leftover bits.
  [[nodiscard]] std::optional<std::string> decodeBase64Padded(std::string_view text);

  /// The fields of an "application/x-www-form-urlencoded" text in order;
  /// the error for a broken %-escape or a ";" separator.
  [[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, std::string>
  parseFormFields(std::string_view text);

  /// `text` for a double-quoted script string inside an HTML script
  /// element: every ASCII character other than letters, digits, space and
  /// ",.:_@-" as \u00XX, U+2028 and U+2029 as \u2028 and \u2029; other
  /// bytes as they stand.
  [[nodiscard]] std::string scriptStringEscape(std::string_view text);
  /// {"email","id","name","role"}: "role" is "admin" or "user".
  [[nodiscard]] std::string samlUserJSON(const sessionUser& user);
  /// The callback page: one fixed template whose script (admitted by
  /// `nonce`) stores the token and the user text in the tab's session
  /// storage and moves on to `target`.
  [[nodiscard]] std::string samlCallbackPage(std::string_view token, std::string_view userJSON, std::string_view target,
                                             std::string_view nonce);

  /// The identifiers of the authentication requests issued and not yet
  /// answered. Each lives 5 minutes and is taken once; the registry is
  /// bounded, and a new identifier while it is full of live ones is
  /// refused.
  class SamlRequestIds
  {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::minutes kLifetime{5};
    static constexpr size_t kDefaultMaxEntries = 100000;

    explicit SamlRequestIds(size_t maxEntries = kDefaultMaxEntries, Clock clock = {});

    /// Records `id`; false when the registry still holds its limit of live
    /// identifiers after dropping the expired ones.
    [[nodiscard]] bool issue(const std::string& id);
    /// True exactly once for an identifier issued less than 5 minutes ago.
    [[nodiscard]] bool consume(const std::string& id);
    [[nodiscard]] size_t size() const;

  private:
    [[nodiscard]] std::chrono::steady_clock::time_point now() const;

    size_t m_maxEntries;
    Clock m_clock;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> m_expiry;
  };

  /// The gateway's SAML settings.
  struct SamlConfig
  {
    bool enabled = false;
    std::string idpTargetURL;
    std::string spEntityID;
    /// The AcsURL setting (empty: derived from the external URL).
    std::string acsURL;
    std::string externalURL;
  };

  /// An answer of a SAML route: status, its headers ("Set-Cookie",
  /// "Location", "Content-Type", ...) and body.
  struct SamlAnswer
  {
    unsigned status = 200;
    http::fields headers;
    std::string body;
  };

  /// The two SAML routes as the gateway's router calls them.
  class SamlSignIn
  {
  public:
    /// Bodies of the callback beyond this are a form that does not parse.
    static constexpr size_t kMaxCallbackBody = 10 << 20;
    /// Makes the signed-in browser's new session (replacing the one the
    /// request names) and adds its cookies to the answer's headers: the
    /// gateway's establishSession.
    using EstablishSession = std::function<void(http::fields& response, const ProxyRequest& request, bool remember,
                                                const upstreamLoginResponse& login)>;

    /// `api` is the REST base address or the reason it does not parse.
    SamlSignIn(SamlRequestIds& requestIds, SamlConfig config, std::expected<BackendTarget, std::string> api,
               EstablishSession establish,
               std::chrono::steady_clock::duration upstreamTimeout = std::chrono::seconds(30));

    /// "/auth/saml/login": 302 to the identity provider with the three SAML
    /// cookies.
    [[nodiscard]] SamlAnswer login(const ProxyRequest& request);
    /// The assertion consumer service: the page of a signed-in browser, or
    /// 302 to "/users/login?error=..." (nothing changed then).
    /// The call of the REST API is bound to `context` (see postUpstreamJSON).
    [[nodiscard]] boost::asio::awaitable<SamlAnswer> callback(const ProxyRequest& request, RequestBody& body,
                                                              std::shared_ptr<RequestContext> context = nullptr);

  private:
    SamlRequestIds& m_requestIds;
    SamlConfig m_config;
    std::expected<BackendTarget, std::string> m_api;
    EstablishSession m_establish;
    std::chrono::steady_clock::duration m_upstreamTimeout;
  };

  /// Writes a SAML route's answer (its "Content-Type" header, if any, heads
  /// the body).
  boost::asio::awaitable<void> writeSamlAnswer(Exchange& exchange, const SamlAnswer& answer);
}
