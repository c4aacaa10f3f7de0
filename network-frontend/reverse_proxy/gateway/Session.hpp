// reverse_proxy/gateway/Session.hpp - the auth gateway's server-side browser
// sessions, their random identifiers and the session cookies.
//
// A session lives in memory for 24 hours from the moment it was made; use
// never extends it. The store is bounded: expired records are swept at
// most once a minute by the store's own operations, and a
// new anonymous record beyond the store's limit is refused, which the
// gateway answers 503. Sign-ins (regenerate) are not refused: they replace
// the browser's earlier record and are backed by the REST API.
#pragma once

#include <reverse_proxy/core/ProxyExchange.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace reverse_proxy
{
  /// The user as the REST API reports it.
  struct sessionUser
  {
    int64_t ID = 0;
    std::string Email;
    std::string Name;
    bool Admin = false;
  };

  /// {"id", "email", "name", "admin"} in this order.
  [[nodiscard]] nlohmann::ordered_json sessionUserJSON(const sessionUser& user);
  /// The user of a JSON object; nullopt when a present key has another type.
  [[nodiscard]] std::optional<sessionUser> sessionUserFromJSON(const nlohmann::json& value);

  struct webSession
  {
    std::string ID;
    /// The REST access token; empty in an anonymous session.
    std::string Token;
    int64_t UserID = 0;
    std::string Email;
    sessionUser User;
    std::chrono::steady_clock::time_point expiresAt;
    /// When the gateway last asked the REST API whether the token still
    /// holds; read and written by the store under its lock only.
    std::chrono::steady_clock::time_point tokenCheckedAt = {};
  };

  /// Records are shared between the store and the handlers that looked one
  /// up; a record is filled only before it is saved.
  using SessionPtr = std::shared_ptr<webSession>;

  /// `n` bytes of the operating system's cryptographic random source. A
  /// failure of that source stops the process with a message.
  [[nodiscard]] std::string randomBytesOrDie(size_t n);
  /// Base64url without padding.
  [[nodiscard]] std::string base64Url(std::string_view bytes);
  /// Standard Base64 with padding.
  [[nodiscard]] std::string base64Std(std::string_view bytes);
  /// 24 random bytes in base64url: 32 characters.
  [[nodiscard]] std::string newSessionID();

  class SessionStore
  {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::hours kLifetime{24};
    static constexpr std::chrono::minutes kSweepInterval{1};
    static constexpr size_t kDefaultMaxEntries = 100000;

    /// `clock` defaults to the steady clock.
    explicit SessionStore(size_t maxEntries = kDefaultMaxEntries, Clock clock = {});

    /// A new record with a fresh identifier, expiring in 24 hours; not
    /// stored.
    [[nodiscard]] SessionPtr create() const;
    /// Stores the record under its identifier, replacing one there. A new
    /// anonymous record while the store holds its limit of live records is
    /// refused: false.
    bool save(const SessionPtr& session);
    /// The live record of `id`; an expired one is deleted and not found.
    [[nodiscard]] SessionPtr get(std::string_view id);
    void destroy(std::string_view id);
    /// Deletes the entry of `session`'s identifier when it still holds
    /// this very record.
    void destroyRecord(const SessionPtr& session);
    /// Whether the token of `session` was checked (markTokenChecked) less
    /// than `within` ago.
    [[nodiscard]] bool tokenCheckedWithin(const SessionPtr& session, std::chrono::steady_clock::duration within) const;
    /// Notes that the token of `session` was checked now.
    void markTokenChecked(const SessionPtr& session);
    /// In one step: deletes `old`'s entry (when given), stores a new record
    /// with a fresh identifier and a new 24-hour life that carries `old`'s
    /// token and user, and returns it.
    [[nodiscard]] SessionPtr regenerate(const SessionPtr& old);
    [[nodiscard]] size_t size() const;
    [[nodiscard]] size_t maxEntries() const { return m_maxEntries; }

  private:
    [[nodiscard]] std::chrono::steady_clock::time_point now() const;
    size_t sweepLocked(std::chrono::steady_clock::time_point now);
    void sweepIfDueLocked(std::chrono::steady_clock::time_point now);

    size_t m_maxEntries;
    Clock m_clock;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, SessionPtr> m_sessions;
    std::chrono::steady_clock::time_point m_lastSweep;
  };

  inline constexpr std::string_view kSessionCookie = "tessary.sid";
  inline constexpr std::string_view kTessarySessionCookie = "TessarySession";
  inline constexpr int64_t kRememberMaxAge = 1209600;
  inline constexpr int64_t kSessionMaxAge = 86400;

  /// The "Set-Cookie" values the gateway writes (Path "/", no Domain, no
  /// Expires; Secure when `secure`).
  [[nodiscard]] std::string sessionCookieValue(std::string_view sessionID, bool remember, bool secure);
  [[nodiscard]] std::string tessarySessionCookieValue(int64_t userID, std::string_view token, bool remember,
                                                      bool secure);
  /// A cookie cleared: empty value, Path "/", Max-Age 0.
  [[nodiscard]] std::string clearedCookieValue(std::string_view name);

  /// Adds the cookies to an answer's headers.
  void setSessionCookie(http::fields& response, std::string_view sessionID, bool remember, bool secure);
  void writeTessarySessionCookie(http::fields& response, int64_t userID, std::string_view token, bool remember,
                                 bool secure);

  /// The value of the first cookie named `name` in the request's "Cookie"
  /// headers.
  [[nodiscard]] std::optional<std::string> requestCookie(const http::fields& headers, std::string_view name);

  /// The live session named by the request's first "tessary.sid" cookie.
  [[nodiscard]] SessionPtr sessionFromRequest(SessionStore& store, const http::fields& request);

  /// The request's live session, else a new anonymous one, stored, whose
  /// cookie (remember off) is added to `response`. Null when the store is
  /// full: the caller answers 503.
  [[nodiscard]] SessionPtr ensureSession(SessionStore& store, http::fields& response, const http::fields& request,
                                         bool secure);
}
