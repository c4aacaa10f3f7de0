// reverse_proxy/MobileId.hpp - mobile sign-in: a waiting browser takes over
// the sign-in of a browser where a user is signed in.
//
// The waiting browser mints a short-lived identifier (owned by its
// session), the signed-in browser deposits its token under it, the waiting
// browser polls and claims. At the claim the gateway signs in at the REST
// API with the deposited token (a token sign-in issues a new token) and
// gives the claimant that new token: the depositor's token never leaves
// its own session, and signing out on one browser leaves the other signed
// in. The registry is bounded (503 when full after dropping expired
// records), and so is each client address's share of it (429), so that one
// address cannot fill it for every other browser.
#pragma once

#include <reverse_proxy/ProxyBackend.hpp>
#include <reverse_proxy/ProxyExchange.hpp>
#include <reverse_proxy/Session.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace reverse_proxy
{
  /// What a signed-in browser leaves for the waiting one.
  struct depositPayload
  {
    std::string Token;
    sessionUser User;
  };

  /// 16 random bytes as lowercase hexadecimal: 32 characters.
  [[nodiscard]] std::string newMobileID();

  class MobileRegistry
  {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr size_t kDefaultMaxEntries = 10000;
    /// Live identifiers of one client address: room for the browsers of a
    /// small office behind one address that wait for a sign-in at once.
    static constexpr size_t kDefaultMaxPerAddress = 32;
    static constexpr std::chrono::minutes kDefaultLifetime{10};

    explicit MobileRegistry(size_t maxEntries = kDefaultMaxEntries,
                            std::chrono::steady_clock::duration lifetime = kDefaultLifetime, Clock clock = {},
                            size_t maxPerAddress = kDefaultMaxPerAddress);

    enum class MintRefusal
    {
      /// The registry is full after dropping expired records.
      Full,
      /// The address holds its share of live identifiers.
      AddressFull
    };
    /// A new identifier owned by `ownerSessionID`, minted for the client
    /// `address` (an empty address counts against no share).
    [[nodiscard]] std::expected<std::string, MintRefusal> mint(std::string_view ownerSessionID,
                                                               std::string_view address = {});
    /// Whether `address` holds less than its share of live identifiers.
    [[nodiscard]] bool hasRoomFor(std::string_view address);
    [[nodiscard]] bool isOwner(std::string_view id, std::string_view sessionID);
    /// Any signed-in session may deposit; a later deposit replaces one.
    [[nodiscard]] bool setDeposit(std::string_view id, depositPayload payload);
    [[nodiscard]] bool hasDeposit(std::string_view id, std::string_view sessionID);

    /// A deposit taken out of the registry, with what puts it back.
    struct Taken
    {
      depositPayload payload;
      std::string ownerSessionID;
      std::chrono::steady_clock::time_point validUntil;
      /// The address the identifier was minted for.
      std::string address;
    };
    /// Removes the record when it is live, owned by `sessionID` and holds a
    /// deposit.
    [[nodiscard]] std::optional<Taken> consumeDeposit(std::string_view id, std::string_view sessionID);
    /// Puts a taken deposit back (the claim could not finish), unless it
    /// expired meanwhile or the identifier was reused.
    void restore(std::string_view id, Taken taken);
    [[nodiscard]] size_t size() const;

  private:
    struct Record
    {
      std::string ownerSessionID;
      std::optional<depositPayload> deposit;
      std::chrono::steady_clock::time_point validUntil;
      /// The address it was minted for; empty when none counts.
      std::string address;
    };
    using Records = std::unordered_map<std::string, Record>;
    [[nodiscard]] std::chrono::steady_clock::time_point now() const;
    void pruneLocked(std::chrono::steady_clock::time_point now);
    Record* liveLocked(std::string_view id, std::chrono::steady_clock::time_point now);
    /// Removes the record and its count in its address's share.
    Records::iterator eraseLocked(Records::iterator it);

    size_t m_maxEntries;
    size_t m_maxPerAddress;
    /// Live records per address (only addresses that hold any).
    std::unordered_map<std::string, size_t> m_perAddress;
    std::chrono::steady_clock::duration m_lifetime;
    Clock m_clock;
    mutable std::mutex m_mutex;
    Records m_records;
  };

  /// The identifier in "/auth/mobile-id/<id><suffix>"; nullopt when it is
  /// empty or holds "/".
  [[nodiscard]] std::optional<std::string> parseMobileID(std::string_view path, std::string_view suffix);

  /// One answer of a gateway handler: status, JSON body (empty for none)
  /// and the "Set-Cookie" values it carries.
  struct GatewayAnswer
  {
    unsigned status = 200;
    std::string body;
    std::vector<std::string> setCookies;
  };

  /// The JSON text of a gateway answer: one line, "<", ">" and "&" escaped
  /// for safe embedding in HTML, ended by a newline.
  [[nodiscard]] std::string gatewayJSONText(const nlohmann::ordered_json& value);
  [[nodiscard]] GatewayAnswer gatewayMessage(unsigned status, std::string_view message);

  /// An answer of the REST API to a call of the gateway.
  struct UpstreamAnswer
  {
    unsigned status = 0;
    std::string body;
    /// The answer's "Retry-After" (empty when it has none): a refusal for
    /// too many requests keeps it on its way to the browser.
    std::string retryAfter = {};
  };

  /// POSTs `body` (JSON) to `path` of the REST API with "X-Forwarded-For"
  /// set to the browser's address alone and, when given, "Private-Token".
  /// The answer, or the failure text. Answers are read up to 1 MiB; the
  /// whole call has `timeout`. With `context`, the call is bound to the
  /// browser's request: when that ends (the browser left, the run stops)
  /// the call is let go at once and fails "context canceled".
  [[nodiscard]] boost::asio::awaitable<std::expected<UpstreamAnswer, std::string>>
  postUpstreamJSON(const BackendTarget& api, std::string path, std::string body, std::string clientIp,
                   std::string privateToken, std::chrono::steady_clock::duration timeout,
                   std::shared_ptr<RequestContext> context = nullptr);

  /// The mobile sign-in handlers as the gateway's router calls them (after
  /// its CSRF wrapper).
  class MobileSignIn
  {
  public:
    MobileSignIn(SessionStore& sessions, MobileRegistry& registry, BackendTarget api, bool secure,
                 std::chrono::steady_clock::duration upstreamTimeout = std::chrono::seconds(30));

    /// "/auth/mobile-id": 200 {"mobileId"}, 429 when the client's address
    /// holds its share of the registry (checked before a session is made
    /// for a browser without one), or 503 when the session store or the
    /// registry is full.
    [[nodiscard]] GatewayAnswer mint(const ProxyRequest& request);
    /// "/auth/authenticate-mobile-id" with the body {"id"}.
    [[nodiscard]] GatewayAnswer deposit(const ProxyRequest& request, std::string_view body);
    /// ".../poll": 200 {"ready":true} or 204.
    [[nodiscard]] GatewayAnswer poll(const ProxyRequest& request);
    /// ".../claim" with the body {"remember"}: signs in upstream with the
    /// deposited token and gives the browser a session with the new token.
    [[nodiscard]] boost::asio::awaitable<GatewayAnswer> claim(const ProxyRequest& request, std::string_view body,
                                                              std::shared_ptr<RequestContext> context = nullptr);

  private:
    SessionStore& m_sessions;
    MobileRegistry& m_registry;
    BackendTarget m_api;
    bool m_secure;
    std::chrono::steady_clock::duration m_upstreamTimeout;
  };
}
