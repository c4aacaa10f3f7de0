// reverse_proxy/gateway/MobileId.hpp - mobile sign-in: a waiting browser takes over
// the sign-in of a browser where a user is signed in.
//
// The waiting browser mints a short-lived identifier (owned by its
// session), the signed-in browser deposits its token under it, the waiting
// browser polls and claims. At the claim the gateway signs in at the REST
// API with the deposited token (a token sign-in issues a new token) and
// gives the claimant that new token: the depositor's token never leaves
// its own session, and signing out on one browser leaves the other signed
// in. The registry is bounded: when it is full, the identifier that waited
// longest (one without a deposit first) is shed to make room for the new
// browser. Each client address holds a share of it and may mint at a rate
// (429 with "Retry-After" beyond either), so that one address cannot churn
// it for every other browser. A browser without a session gets one that
// lives only as long as its identifier waits; the claim gives it a new
// session of the full 24 hours. A refused request stores nothing.
#pragma once

#include <reverse_proxy/backends/ProxyBackend.hpp>
#include <reverse_proxy/core/ProxyExchange.hpp>
#include <reverse_proxy/gateway/Session.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <list>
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
    /// Mints one client address may make: a burst of this many, then one
    /// every two seconds.
    static constexpr size_t kDefaultMintBurst = 32;
    static constexpr double kDefaultMintsPerSecond = 0.5;

    explicit MobileRegistry(size_t maxEntries = kDefaultMaxEntries,
                            std::chrono::steady_clock::duration lifetime = kDefaultLifetime, Clock clock = {},
                            size_t maxPerAddress = kDefaultMaxPerAddress, size_t mintBurst = kDefaultMintBurst,
                            double mintsPerSecond = kDefaultMintsPerSecond);

    enum class MintRefusal
    {
      /// The address mints faster than its rate allows.
      Rate,
      /// The address holds its share of live identifiers.
      AddressFull,
      /// The registry holds no record at all (a limit of 0).
      Full
    };
    struct MintRefused
    {
      MintRefusal reason = MintRefusal::Rate;
      /// When the address may mint again (at least a second).
      std::chrono::seconds retryAfter{1};
    };
    /// A new identifier owned by `ownerSessionID`, minted for the client
    /// `address` (an empty address counts against no share and no rate).
    /// Every call from an address counts against its rate. When the
    /// registry is full the record that waited longest is shed, one
    /// without a deposit first. `sessionMadeForIt`: the owner's session
    /// was made for this identifier, and ends when it is shed
    /// (takeShedSessions).
    [[nodiscard]] std::expected<std::string, MintRefused>
    mint(std::string_view ownerSessionID, std::string_view address = {}, bool sessionMadeForIt = false);
    /// Removes an identifier minted just now (its session could not be
    /// stored).
    void forget(std::string_view id);
    /// The sessions of shed records that were made for them, since the
    /// last call.
    [[nodiscard]] std::vector<std::string> takeShedSessions();
    /// How long an identifier waits at most.
    [[nodiscard]] std::chrono::steady_clock::duration lifetime() const { return m_lifetime; }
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
      /// Its place in m_order.
      std::list<std::string>::iterator order;
      bool sessionMadeForIt = false;
    };
    using Records = std::unordered_map<std::string, Record>;
    struct Bucket
    {
      double tokens = 0;
      std::chrono::steady_clock::time_point refilled;
    };
    [[nodiscard]] std::chrono::steady_clock::time_point now() const;
    void pruneLocked(std::chrono::steady_clock::time_point now);
    Record* liveLocked(std::string_view id, std::chrono::steady_clock::time_point now);
    /// Removes the record, its place in the order and its count in its
    /// address's share.
    Records::iterator eraseLocked(Records::iterator it);
    /// Takes one mint from the address's bucket; the wait until the next
    /// one when there is none.
    std::optional<std::chrono::seconds> takeMintLocked(const std::string& address,
                                                       std::chrono::steady_clock::time_point now);
    /// Sheds the record that waited longest, one without a deposit first.
    void shedOldestLocked();

    size_t m_maxEntries;
    size_t m_maxPerAddress;
    double m_mintBurst;
    double m_mintsPerSecond;
    /// Live records per address (only addresses that hold any).
    std::unordered_map<std::string, size_t> m_perAddress;
    std::unordered_map<std::string, Bucket> m_buckets;
    size_t m_pruneBucketsAt = 1024;
    std::chrono::steady_clock::duration m_lifetime;
    Clock m_clock;
    mutable std::mutex m_mutex;
    Records m_records;
    /// Identifiers from the one that waits longest to the newest; expiry
    /// follows the same order, except for restored records.
    std::list<std::string> m_order;
    std::vector<std::string> m_shedSessions;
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
    /// "Retry-After" in seconds; empty for none.
    std::string retryAfter = {};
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

    /// "/auth/mobile-id": 200 {"mobileId"}; 429 with "Retry-After" when the
    /// client's address mints faster than its rate or holds its share of
    /// the registry; 503 when the session store is full. A browser without
    /// a session gets one that lives as long as the identifier waits; a
    /// refused request leaves no session and no identifier.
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
