// reverse_proxy/gateway/Session.cpp - the gateway's session store and cookies.
#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/gateway/Session.hpp>

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace reverse_proxy
{
  namespace
  {
    constexpr char kSessionB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    constexpr char kSessionB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

    std::string sessionBase64(std::string_view bytes, const char* alphabet, bool pad)
    {
      std::string out;
      out.reserve((bytes.size() + 2) / 3 * 4);
      size_t i = 0;
      for (; i + 3 <= bytes.size(); i += 3)
      {
        const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                           uint32_t(uint8_t(bytes[i + 2]));
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
      }
      const size_t rest = bytes.size() - i;
      if (rest == 1)
      {
        const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad)
          out += "==";
      }
      else if (rest == 2)
      {
        const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad)
          out += "=";
      }
      return out;
    }

    std::string_view sessionTrim(std::string_view text)
    {
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
      return text;
    }
  }

  nlohmann::ordered_json sessionUserJSON(const sessionUser& user)
  {
    nlohmann::ordered_json out;
    out["id"] = user.ID;
    out["email"] = user.Email;
    out["name"] = user.Name;
    out["admin"] = user.Admin;
    return out;
  }

  std::optional<sessionUser> sessionUserFromJSON(const nlohmann::json& value)
  {
    if (value.is_null())
      return sessionUser{};
    if (!value.is_object())
      return std::nullopt;
    sessionUser user;
    if (const auto it = value.find("id"); it != value.end() && !it->is_null())
    {
      if (!it->is_number_integer())
        return std::nullopt;
      user.ID = it->get<int64_t>();
    }
    for (const auto& [key, field] : {std::pair{"email", &user.Email}, std::pair{"name", &user.Name}})
    {
      if (const auto it = value.find(key); it != value.end() && !it->is_null())
      {
        if (!it->is_string())
          return std::nullopt;
        *field = it->get<std::string>();
      }
    }
    if (const auto it = value.find("admin"); it != value.end() && !it->is_null())
    {
      if (!it->is_boolean())
        return std::nullopt;
      user.Admin = it->get<bool>();
    }
    return user;
  }

  std::string randomBytesOrDie(size_t n)
  {
    std::string out(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1)
    {
      std::fputs("reverse-proxy: the cryptographic random source failed; stopping\n", stderr);
      std::abort();
    }
    return out;
  }

  std::string base64Url(std::string_view bytes) { return sessionBase64(bytes, kSessionB64Url, false); }
  std::string base64Std(std::string_view bytes) { return sessionBase64(bytes, kSessionB64Std, true); }
  std::string newSessionID() { return base64Url(randomBytesOrDie(24)); }

  SessionStore::SessionStore(size_t maxEntries, Clock clock)
    : m_maxEntries(maxEntries), m_clock(std::move(clock)), m_lastSweep(now())
  {
  }

  std::chrono::steady_clock::time_point SessionStore::now() const
  {
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
  }

  SessionPtr SessionStore::create() const
  {
    auto session = std::make_shared<webSession>();
    session->ID = newSessionID();
    session->expiresAt = now() + kLifetime;
    return session;
  }

  bool SessionStore::save(const SessionPtr& session)
  {
    const auto t = now();
    std::lock_guard lock(m_mutex);
    sweepIfDueLocked(t);
    auto it = m_sessions.find(session->ID);
    if (it != m_sessions.end())
    {
      it->second = session;
      return true;
    }
    if (session->Token.empty() && m_sessions.size() >= m_maxEntries)
    {
      // Full of records that may all be live: sweep now rather than wait
      // for the minute, then refuse only when still full.
      sweepLocked(t);
      if (m_sessions.size() >= m_maxEntries)
      {
        proxyLogger().warning("SessionStore::save # session store full; refusing a new anonymous session (limit " +
                              std::to_string(m_maxEntries) + ")");
        return false;
      }
    }
    m_sessions.emplace(session->ID, session);
    return true;
  }

  SessionPtr SessionStore::get(std::string_view id)
  {
    const auto t = now();
    std::lock_guard lock(m_mutex);
    sweepIfDueLocked(t);
    const auto it = m_sessions.find(std::string(id));
    if (it == m_sessions.end())
      return nullptr;
    if (it->second->expiresAt < t)
    {
      m_sessions.erase(it);
      return nullptr;
    }
    return it->second;
  }

  void SessionStore::destroy(std::string_view id)
  {
    std::lock_guard lock(m_mutex);
    m_sessions.erase(std::string(id));
  }

  void SessionStore::destroyRecord(const SessionPtr& session)
  {
    if (!session)
      return;
    std::lock_guard lock(m_mutex);
    if (const auto it = m_sessions.find(session->ID); it != m_sessions.end() && it->second == session)
      m_sessions.erase(it);
  }

  bool SessionStore::tokenCheckedWithin(const SessionPtr& session, std::chrono::steady_clock::duration within) const
  {
    const auto t = now();
    std::lock_guard lock(m_mutex);
    return session && session->tokenCheckedAt != std::chrono::steady_clock::time_point{} &&
           t - session->tokenCheckedAt < within;
  }

  void SessionStore::markTokenChecked(const SessionPtr& session)
  {
    const auto t = now();
    std::lock_guard lock(m_mutex);
    if (session)
      session->tokenCheckedAt = t;
  }

  SessionPtr SessionStore::regenerate(const SessionPtr& old)
  {
    auto fresh = std::make_shared<webSession>();
    fresh->ID = newSessionID();
    const auto t = now();
    fresh->expiresAt = t + kLifetime;
    if (old)
    {
      fresh->Token = old->Token;
      fresh->UserID = old->UserID;
      fresh->Email = old->Email;
      fresh->User = old->User;
    }
    std::lock_guard lock(m_mutex);
    sweepIfDueLocked(t);
    if (old)
      m_sessions.erase(old->ID);
    m_sessions[fresh->ID] = fresh;
    return fresh;
  }

  size_t SessionStore::size() const
  {
    std::lock_guard lock(m_mutex);
    return m_sessions.size();
  }

  size_t SessionStore::sweepLocked(std::chrono::steady_clock::time_point t)
  {
    m_lastSweep = t;
    return std::erase_if(m_sessions, [t](const auto& entry) { return entry.second->expiresAt < t; });
  }

  void SessionStore::sweepIfDueLocked(std::chrono::steady_clock::time_point t)
  {
    if (t - m_lastSweep >= kSweepInterval)
      sweepLocked(t);
  }

  std::string sessionCookieValue(std::string_view sessionID, bool remember, bool secure)
  {
    std::string out = std::string(kSessionCookie) + "=" + std::string(sessionID) +
                      "; Path=/; Max-Age=" + std::to_string(remember ? kRememberMaxAge : kSessionMaxAge) + "; HttpOnly";
    if (secure)
      out += "; Secure";
    out += "; SameSite=Lax";
    return out;
  }

  std::string tessarySessionCookieValue(int64_t userID, std::string_view token, bool remember, bool secure)
  {
    // Keys in ascending order: "_maxAge" sorts before "passport".
    nlohmann::json body = nlohmann::json::object();
    if (remember)
      body["_maxAge"] = kRememberMaxAge * 1000;
    body["passport"]["user"]["id"] = userID;
    body["passport"]["user"]["token"] = std::string(token);
    std::string out = std::string(kTessarySessionCookie) + "=" + base64Std(body.dump()) + "; Path=/";
    if (remember)
      out += "; Max-Age=" + std::to_string(kRememberMaxAge);
    out += "; HttpOnly";
    if (secure)
      out += "; Secure";
    out += "; SameSite=Lax";
    return out;
  }

  std::string clearedCookieValue(std::string_view name) { return std::string(name) + "=; Path=/; Max-Age=0"; }

  void setSessionCookie(http::fields& response, std::string_view sessionID, bool remember, bool secure)
  {
    response.insert(http::field::set_cookie, sessionCookieValue(sessionID, remember, secure));
  }

  void writeTessarySessionCookie(http::fields& response, int64_t userID, std::string_view token, bool remember,
                                 bool secure)
  {
    response.insert(http::field::set_cookie, tessarySessionCookieValue(userID, token, remember, secure));
  }

  std::optional<std::string> requestCookie(const http::fields& headers, std::string_view name)
  {
    const auto range = headers.equal_range(http::field::cookie);
    for (auto it = range.first; it != range.second; ++it)
    {
      std::string_view line(it->value().data(), it->value().size());
      while (!line.empty())
      {
        const size_t semi = line.find(';');
        const std::string_view pair = sessionTrim(line.substr(0, semi));
        line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos || sessionTrim(pair.substr(0, eq)) != name)
          continue;
        std::string_view value = sessionTrim(pair.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
        return std::string(value);
      }
    }
    return std::nullopt;
  }

  SessionPtr sessionFromRequest(SessionStore& store, const http::fields& request)
  {
    const auto id = requestCookie(request, kSessionCookie);
    if (!id || id->empty())
      return nullptr;
    return store.get(*id);
  }

  SessionPtr ensureSession(SessionStore& store, http::fields& response, const http::fields& request, bool secure)
  {
    if (auto session = sessionFromRequest(store, request))
      return session;
    auto session = store.create();
    if (!store.save(session))
      return nullptr;
    setSessionCookie(response, session->ID, false, secure);
    return session;
  }
}
