// reverse_proxy/gateway/MobileId.cpp - the mobile sign-in registry, its handlers and
// the gateway's call of the REST API's sign-in.
#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/gateway/MobileId.hpp>
#include <reverse_proxy/gateway/OriginGuard.hpp>
#include <reverse_proxy/tls/BackendTls.hpp>

#include <interop/ProxyCredential.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace reverse_proxy
{
  namespace
  {
    // A longer answer makes the read fail, so the call ends as a failure and not with a cut-off
    // body.
    constexpr size_t kMobileUpstreamBodyLimit = 1 << 20;

    // Given alike for an unknown, an expired and another session's identifier, so the answer does
    // not reveal which identifiers exist.
    GatewayAnswer mobileUnknown() { return gatewayMessage(404, "mobile id is unknown or has expired"); }
  }

  // 16 random bytes give 32 hexadecimal characters. The identifier alone lets a signed-in session
  // deposit, so it has to stay unguessable.
  std::string newMobileID()
  {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : randomBytesOrDie(16))
    {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }

  // A burst of 0 is raised to 1, since a bucket that cannot hold one whole token would refuse
  // every mint. A rate of 0 or less falls back to the default because takeMintLocked divides by
  // it.
  MobileRegistry::MobileRegistry(size_t maxEntries, std::chrono::steady_clock::duration lifetime, Clock clock,
                                 size_t maxPerAddress, size_t mintBurst, double mintsPerSecond)
    : m_maxEntries(maxEntries),
      m_maxPerAddress(maxPerAddress),
      m_mintBurst(double(std::max<size_t>(mintBurst, 1))),
      m_mintsPerSecond(mintsPerSecond > 0 ? mintsPerSecond : kDefaultMintsPerSecond),
      m_lifetime(lifetime),
      m_clock(std::move(clock))
  {
  }

  // An empty clock means the steady clock; a supplied one lets expiry and refill run on other
  // time.
  std::chrono::steady_clock::time_point MobileRegistry::now() const
  {
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
  }

  // The one place where records leave: m_records, m_order and the address's count must change
  // together. The count and the order entry go first because both are reached through the record,
  // which the last line destroys. A count that falls to 0 is removed, so m_perAddress holds only
  // addresses with records. As with the other "Locked" methods, the caller holds m_mutex.
  MobileRegistry::Records::iterator MobileRegistry::eraseLocked(Records::iterator it)
  {
    if (!it->second.address.empty())
    {
      const auto share = m_perAddress.find(it->second.address);
      if (share != m_perAddress.end() && --share->second == 0)
        m_perAddress.erase(share);
    }
    m_order.erase(it->second.order);
    return m_records.erase(it);
  }

  void MobileRegistry::pruneLocked(std::chrono::steady_clock::time_point t)
  {
    // Oldest first: the sweep stops at the first live record, so a mint
    // costs no walk over the whole registry. A restored record out of
    // order is found by its own lookup (liveLocked).
    while (!m_order.empty())
    {
      // Each entry of m_order has its record, so the lookup is not tested. A record whose deadline
      // equals `t` is still live, as in liveLocked.
      const auto it = m_records.find(m_order.front());
      if (it->second.validUntil >= t)
        break;
      // The registry only notes the session's ID; MobileSignIn::mint fetches the list and ends
      // those sessions outside this lock.
      if (it->second.sessionMadeForIt)
        m_shedSessions.push_back(it->second.ownerSessionID);
      eraseLocked(it);
    }
  }

  // An expired record is erased on sight, so even plain queries can change the registry. The
  // pointer is valid only while the lock is held and the record stays.
  MobileRegistry::Record* MobileRegistry::liveLocked(std::string_view id, std::chrono::steady_clock::time_point t)
  {
    const auto it = m_records.find(std::string(id));
    if (it == m_records.end())
      return nullptr;
    if (it->second.validUntil < t)
    {
      eraseLocked(it);
      return nullptr;
    }
    return &it->second;
  }

  // A token bucket for each address: nullopt means a token was taken and the mint may go on,
  // otherwise the result is the wait until a whole token is there. With 0.5 mints a second and
  // 0.25 tokens left, the wait is 0.75 / 0.5 = 1.5 seconds, rounded up to 2.
  std::optional<std::chrono::seconds> MobileRegistry::takeMintLocked(const std::string& address,
                                                                     std::chrono::steady_clock::time_point t)
  {
    // The sweep runs only when the map reaches the threshold, which is then set to twice what was
    // left, at least 1024. If 3000 buckets stay, the next sweep comes at 6000, so its cost is
    // spread over many new addresses.
    if (m_buckets.size() >= m_pruneBucketsAt)
    {
      // Buckets that have filled again hold nothing worth keeping.
      for (auto it = m_buckets.begin(); it != m_buckets.end();)
      {
        const double refill = std::chrono::duration<double>(t - it->second.refilled).count() * m_mintsPerSecond;
        // Dropping a full bucket changes nothing for its address, since a new bucket starts full
        // as well.
        it = it->second.tokens + refill >= m_mintBurst ? m_buckets.erase(it) : std::next(it);
      }
      m_pruneBucketsAt = std::max<size_t>(1024, 2 * m_buckets.size());
    }
    auto [it, created] = m_buckets.try_emplace(address);
    Bucket& bucket = it->second;
    // A new bucket has no refill time yet, so it is filled outright and no elapsed time is
    // computed for it.
    if (created)
      bucket.tokens = m_mintBurst;
    else
      bucket.tokens = std::min(m_mintBurst, bucket.tokens + std::chrono::duration<double>(t - bucket.refilled).count() *
                                                              m_mintsPerSecond);
    // Set on a refusal too: the time up to `t` has been credited above and would otherwise count
    // twice.
    bucket.refilled = t;
    if (bucket.tokens >= 1)
    {
      bucket.tokens -= 1;
      return std::nullopt;
    }
    const double wait = (1 - bucket.tokens) / m_mintsPerSecond;
    return std::chrono::seconds(std::max<int64_t>(1, int64_t(std::ceil(wait))));
  }

  // Needs at least one record. The look-ahead bounds the cost under the lock; when the 64 oldest
  // all hold deposits, the very oldest goes, deposit included.
  void MobileRegistry::shedOldestLocked()
  {
    // A record with a deposit is a sign-in about to be claimed: the first
    // without one among the oldest goes instead.
    constexpr size_t lookAhead = 64;
    auto victim = m_order.begin();
    size_t seen = 0;
    for (auto it = m_order.begin(); it != m_order.end() && seen < lookAhead; ++it, ++seen)
      if (!m_records.find(*it)->second.deposit)
      {
        victim = it;
        break;
      }
    const auto record = m_records.find(*victim);
    if (record->second.sessionMadeForIt)
      m_shedSessions.push_back(record->second.ownerSessionID);
    eraseLocked(record);
  }

  // The checks run from the caller's own limits to the shared one: rate, then the address's share,
  // then the total. Reaching the total does not refuse a mint; older records make room for it. An
  // empty address skips both address limits and is not counted in m_perAddress.
  std::expected<std::string, MobileRegistry::MintRefused>
  MobileRegistry::mint(std::string_view ownerSessionID, std::string_view address, bool sessionMadeForIt)
  {
    const auto t = now();
    std::lock_guard lock(m_mutex);
    pruneLocked(t);
    if (!address.empty())
    {
      const std::string key(address);
      // The token is spent before the share is looked at, so requests refused for a full share use
      // up the rate as well.
      if (const auto wait = takeMintLocked(key, t))
        return std::unexpected(MintRefused{MintRefusal::Rate, *wait});
      const auto share = m_perAddress.find(key);
      if (share != m_perAddress.end() && share->second >= m_maxPerAddress)
      {
        // Free again once the address's oldest record expires.
        auto wait = std::chrono::duration_cast<std::chrono::seconds>(m_lifetime);
        // m_order starts with the oldest, so the first match is the one whose place is freed next.
        for (const std::string& id : m_order)
          if (const Record& record = m_records.find(id)->second; record.address == key)
          {
            // Rounded up so that the caller does not come back too early: 12.3 seconds left become
            // 13. A record expiring exactly at `t` would give 0, which the line below raises to 1.
            wait = std::chrono::ceil<std::chrono::seconds>(record.validUntil - t);
            break;
          }
        return std::unexpected(MintRefused{MintRefusal::AddressFull, std::max(wait, std::chrono::seconds(1))});
      }
    }
    // Has to come before the loop: with a limit of 0 its condition would hold even for an empty
    // registry, and shedOldestLocked would have no record to take.
    if (m_maxEntries == 0)
      return std::unexpected(
        MintRefused{MintRefusal::Full, std::chrono::duration_cast<std::chrono::seconds>(m_lifetime)});
    // A loop, not a single test, because restore can take the registry above its limit.
    while (m_records.size() >= m_maxEntries)
      shedOldestLocked();
    std::string id = newMobileID();
    // Minted records share one lifetime, so adding at the back keeps the first to expire in front,
    // which pruneLocked relies on. The record keeps its position here so that eraseLocked can drop
    // it without a search.
    const auto order = m_order.insert(m_order.end(), id);
    m_records[id] =
      Record{std::string(ownerSessionID), std::nullopt, t + m_lifetime, std::string(address), order, sessionMadeForIt};
    if (!address.empty())
      ++m_perAddress[std::string(address)];
    return id;
  }

  // Takes back a mint whose session could not be stored. It does not list the session for
  // shedding, since the store never took it.
  void MobileRegistry::forget(std::string_view id)
  {
    std::lock_guard lock(m_mutex);
    const auto it = m_records.find(std::string(id));
    if (it != m_records.end())
      eraseLocked(it);
  }

  // Hands the list over and leaves it empty, so each entry is reported once. The caller works on
  // it without m_mutex held.
  std::vector<std::string> MobileRegistry::takeShedSessions()
  {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_shedSessions, {});
  }

  bool MobileRegistry::isOwner(std::string_view id, std::string_view sessionID)
  {
    std::lock_guard lock(m_mutex);
    const Record* record = liveLocked(id, now());
    return record && record->ownerSessionID == sessionID;
  }

  // The owner is not compared, because the deposit comes from a different session than the one
  // that waits. A second deposit replaces the first, and the record's expiry stays as it was.
  bool MobileRegistry::setDeposit(std::string_view id, depositPayload payload)
  {
    std::lock_guard lock(m_mutex);
    Record* record = liveLocked(id, now());
    if (!record)
      return false;
    record->deposit = std::move(payload);
    return true;
  }

  // Looks without taking, so polling can be repeated; only consumeDeposit removes the deposit.
  bool MobileRegistry::hasDeposit(std::string_view id, std::string_view sessionID)
  {
    std::lock_guard lock(m_mutex);
    const Record* record = liveLocked(id, now());
    return record && record->ownerSessionID == sessionID && record->deposit.has_value();
  }

  // Owner test, deposit test and removal happen under one lock, so of two claims at the same
  // moment only one gets the deposit.
  std::optional<MobileRegistry::Taken> MobileRegistry::consumeDeposit(std::string_view id, std::string_view sessionID)
  {
    std::lock_guard lock(m_mutex);
    Record* record = liveLocked(id, now());
    if (!record || record->ownerSessionID != sessionID || !record->deposit)
      return std::nullopt;
    // The address is copied while the payload and owner are moved: eraseLocked still reads the
    // record's address to lower that address's count.
    Taken taken{std::move(*record->deposit), std::move(record->ownerSessionID), record->validUntil, record->address};
    eraseLocked(m_records.find(std::string(id)));
    return taken;
  }

  // Undoes consumeDeposit after a claim that failed without a verdict on the token. The original
  // expiry is kept, so repeated failures do not prolong an identifier, and one that expired
  // meanwhile is dropped. The size limits are not applied here; the next mint sheds down to the
  // total.
  void MobileRegistry::restore(std::string_view id, Taken taken)
  {
    std::lock_guard lock(m_mutex);
    if (taken.validUntil < now() || m_records.contains(std::string(id)))
      return;
    // Counted before the address is moved into the record below.
    if (!taken.address.empty())
      ++m_perAddress[taken.address];
    // Older than most: it goes to the front, where the sweep and the shed
    // look first.
    const auto order = m_order.insert(m_order.begin(), std::string(id));
    // The last field, sessionMadeForIt, becomes false: when this record later expires or is shed,
    // its owner's session is not listed for ending.
    m_records[std::string(id)] = Record{std::move(taken.ownerSessionID),
                                        std::move(taken.payload),
                                        taken.validUntil,
                                        std::move(taken.address),
                                        order,
                                        false};
  }

  size_t MobileRegistry::size() const
  {
    std::lock_guard lock(m_mutex);
    return m_records.size();
  }

  // "/auth/mobile-id/abc/poll" with suffix "/poll" gives "abc"; "/auth/mobile-id//poll" and
  // "/auth/mobile-id/a/b/poll" give nullopt. The form of the identifier is not checked, as one
  // that was not minted is simply not found in the registry.
  std::optional<std::string> parseMobileID(std::string_view path, std::string_view suffix)
  {
    constexpr std::string_view prefix = "/auth/mobile-id/";
    if (path.starts_with(prefix))
      path.remove_prefix(prefix.size());
    if (path.ends_with(suffix))
      path.remove_suffix(suffix.size());
    if (path.empty() || path.find('/') != std::string_view::npos)
      return std::nullopt;
    return std::string(path);
  }

  std::string gatewayJSONText(const nlohmann::ordered_json& value)
  {
    // Invalid UTF-8 is replaced by U+FFFD; the default handler would throw, and these texts can
    // come from the REST API.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + 1);
    // The three characters appear only inside strings of the JSON text.
    for (const char c : text)
    {
      if (c == '<')
        out += "\\u003c";
      else if (c == '>')
        out += "\\u003e";
      else if (c == '&')
        out += "\\u0026";
      else
        out += c;
    }
    out += '\n';
    return out;
  }

  GatewayAnswer gatewayMessage(unsigned status, std::string_view message)
  {
    nlohmann::ordered_json body;
    body["msg"] = std::string(message);
    return GatewayAnswer{status, gatewayJSONText(body), {}};
  }

  namespace
  {
    // The connection of one call of the REST API: TCP, with TLS over it
    // for an "https" REST base address. The call's whole time limit is the
    // TCP stream's, so that it holds for the handshake too.
    struct UpstreamConnection
    {
      explicit UpstreamConnection(const boost::asio::any_io_executor& executor) : plain(std::in_place, executor) {}
      // Exactly one of the two streams is in use: `plain` until the TLS stream is made from it,
      // `tls` from then on. Callers ask each time and do not keep the reference over that change.
      boost::beast::tcp_stream& tcp() { return tls ? tls->next_layer() : *plain; }

      // Declared before `tls`, so it is destroyed after the stream built on it.
      std::unique_ptr<boost::asio::ssl::context> tlsContext;
      std::optional<boost::beast::tcp_stream> plain;
      std::optional<boost::asio::ssl::stream<boost::beast::tcp_stream>> tls;
    };

    // Sends the request and reads the answer over `stream`; the failure
    // text's step is set in `step`.
    template <class Stream>
    boost::asio::awaitable<boost::system::error_code>
    upstreamRoundTrip(Stream& stream, http::request<http::string_body>& request, boost::beast::flat_buffer& buffer,
                      http::response_parser<http::string_body>& parser, std::string& step)
    {
      namespace asio = boost::asio;
      // Errors are returned and not thrown, so that the caller can join them to the step, as in
      // "read from upstream: " and the error's message.
      boost::system::error_code ec;
      co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
      if (ec)
      {
        step = "write to upstream: ";
        co_return ec;
      }
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec)
        step = "read from upstream: ";
      co_return ec;
    }
  }

  // Makes one POST on a connection of its own: resolve, connect, TLS where needed, write, read.
  // Any HTTP status counts as an answer, refusals included; the error text is only for a call that
  // brought none. `api` is held by reference over the suspensions and must outlive the call, while
  // the other arguments are owned by the coroutine.
  boost::asio::awaitable<std::expected<UpstreamAnswer, std::string>>
  postUpstreamJSON(const BackendTarget& api, std::string path, std::string body, std::string clientIp,
                   std::string privateToken, std::chrono::steady_clock::duration timeout,
                   std::shared_ptr<RequestContext> context)
  {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    using asio::ip::tcp;
    static constexpr std::string_view cancelled = "context canceled";
    auto executor = co_await asio::this_coro::executor;
    if (context && context->ended() != RequestContext::End::None)
      co_return std::unexpected(std::string(cancelled));
    const std::string address = api.host + ":" + std::to_string(api.port);
    boost::system::error_code ec;
    tcp::resolver resolver(executor);
    const auto endpoints = co_await resolver.async_resolve(api.host, std::to_string(api.port),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return std::unexpected("dial tcp " + address + ": " + ec.message());
    // Shared with the hook below, whose posted close may run after this coroutine has returned.
    auto owned = std::make_shared<UpstreamConnection>(executor);
    // The end of the browser's request closes the call's socket on this
    // executor, which fails whatever step waits on it.
    struct Unbind
    {
      RequestContext* context;
      ~Unbind()
      {
        // Runs on each way out of the coroutine, so the request's context does not keep a hook for
        // a finished call. The raw pointer is valid because the `context` parameter outlives this
        // local object.
        if (context)
          context->clearHook();
      }
    } unbind{context.get()};
    // tcp() is called when the posted close runs, not when the hook is set, so it finds the right
    // stream even after the change to TLS.
    if (context)
      context->setHook([owned, executor] { asio::post(executor, [owned] { owned->tcp().close(); }); });
    // A socket closed by the hook fails with an ordinary error; asking the context tells the
    // browser's departure from a real upstream failure.
    auto failure = [&](std::string text) {
      return std::unexpected(context && context->ended() != RequestContext::End::None ? std::string(cancelled)
                                                                                      : std::move(text));
    };
    // Set once and not renewed between steps: of a 10-second limit, 4 seconds spent connecting
    // leave 6 for the handshake, the request and the answer.
    owned->tcp().expires_after(timeout);
    co_await owned->tcp().async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return failure("dial tcp " + address + ": " + ec.message());
    if (api.tls)
    {
      // The REST API's certificate is checked against the trusted roots
      // for its host; a call is never made over an unchecked connection.
      owned->tlsContext = newBackendTlsContext();
      owned->tls.emplace(std::move(*owned->plain), *owned->tlsContext);
      // Only the moved-from shell is left. The choice of stream further down goes by `tls`.
      owned->plain.reset();
      // Has to come before the handshake, which is when the host name is used.
      if (!prepareBackendTls(owned->tls->native_handle(), api.host))
        co_return failure("tls handshake with " + address + ": bad host name");
      co_await owned->tls->async_handshake(asio::ssl::stream_base::client,
                                           asio::redirect_error(asio::use_awaitable, ec));
      if (ec)
        co_return failure("tls handshake with " + address + ": " + ec.message());
    }

    // Trailing slashes go because `path` brings its own: "/rest/" and "/api/v1/users/login" join
    // to "/rest/api/v1/users/login", and a lone "/" becomes empty.
    std::string base = api.path;
    while (base.ends_with('/'))
      base.pop_back();
    http::request<http::string_body> request(http::verb::post, base + path, 11);
    request.set(http::field::host, api.host + api.portSuffix());
    request.set(http::field::content_type, "application/json");
    request.set(http::field::connection, "close");
    if (!clientIp.empty())
      request.set("X-Forwarded-For", clientIp);
    // The REST front end takes the address, and a SAML sign-in, only from
    // this gateway.
    request.set(interop::kGatewayCredentialHeader, interop::gatewayCredential());
    if (!privateToken.empty())
      request.set("Private-Token", privateToken);
    request.body() = std::move(body);
    // Derives Content-Length from the body, so it has to follow the assignment of the body.
    request.prepare_payload();

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMobileUpstreamBodyLimit);
    std::string step;
    if (owned->tls)
      ec = co_await upstreamRoundTrip(*owned->tls, request, buffer, parser, step);
    else
      ec = co_await upstreamRoundTrip(*owned->plain, request, buffer, parser, step);
    if (ec)
      co_return failure(step + ec.message());
    // The whole answer has been read, so an error of the shutdown no longer matters and no closing
    // exchange of TLS is awaited.
    boost::system::error_code ignored;
    owned->tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    auto response = parser.release();
    co_return UpstreamAnswer{response.result_int(), std::move(response.body()),
                             std::string(response[http::field::retry_after])};
  }

  // The store and the registry are kept by reference and must outlive this object.
  MobileSignIn::MobileSignIn(SessionStore& sessions, MobileRegistry& registry, BackendTarget api, bool secure,
                             std::chrono::steady_clock::duration upstreamTimeout)
    : m_sessions(sessions),
      m_registry(registry),
      m_api(std::move(api)),
      m_secure(secure),
      m_upstreamTimeout(upstreamTimeout)
  {
  }

  namespace
  {
    GatewayAnswer tooManyFromAddress()
    {
      return gatewayMessage(429, "Too many mobile sign-ins from this address; try again later");
    }
  } // namespace

  // The waiting browser's first step: it gets an identifier bound to its session, and a new
  // anonymous session if it has none. The identifier is then polled and claimed under that same
  // session.
  GatewayAnswer MobileSignIn::mint(const ProxyRequest& request)
  {
    auto session = sessionFromRequest(m_sessions, request.headers);
    const bool fresh = !session;
    if (fresh)
    {
      // Not stored before the registry took its identifier: a refused
      // request leaves nothing behind. It lives as long as the identifier
      // waits; the claim makes the 24-hour session.
      session = m_sessions.create();
      // With a registry lifetime of 5 minutes and a session lifetime of 24 hours, 23 hours and 55
      // minutes are taken off. The minimum keeps the difference from going negative, which would
      // lengthen the session.
      session->expiresAt -= SessionStore::kLifetime - std::min<std::chrono::steady_clock::duration>(
                                                        m_registry.lifetime(), SessionStore::kLifetime);
    }
    const auto id = m_registry.mint(session->ID, request.remoteIp, fresh);
    // Done before the result is looked at, since a refused mint may have swept expired records
    // too. A session that has gained a token meanwhile belongs to a signed-in user and is kept.
    for (const std::string& shed : m_registry.takeShedSessions())
      if (const auto ended = m_sessions.get(shed); ended && ended->Token.empty())
        m_sessions.destroy(shed);
    if (!id)
    {
      GatewayAnswer refused = id.error().reason == MobileRegistry::MintRefusal::Full
                                ? gatewayMessage(503, "Mobile sign-in is busy; try again shortly")
                                : tooManyFromAddress();
      refused.retryAfter = std::to_string(id.error().retryAfter.count());
      return refused;
    }
    GatewayAnswer answer;
    if (fresh)
    {
      // When the store does not take the session, the identifier is given up as well: no browser
      // could own it, yet it would fill a place until it expired.
      if (!m_sessions.save(session))
      {
        m_registry.forget(*id);
        return gatewayMessage(503, "Mobile sign-in is busy; try again shortly");
      }
      answer.setCookies.push_back(sessionCookieValue(session->ID, false, m_secure));
    }
    else if (session->Token.empty() && session->expiresAt < std::chrono::steady_clock::now() + m_registry.lifetime())
    {
      // An anonymous session made for an earlier identifier lives on as
      // long as the new one waits (a stored record is replaced, not
      // changed).
      auto longer = std::make_shared<webSession>(*session);
      longer->expiresAt = std::chrono::steady_clock::now() + m_registry.lifetime();
      m_sessions.save(longer);
    }
    nlohmann::ordered_json body;
    body["mobileId"] = *id;
    answer.body = gatewayJSONText(body);
    return answer;
  }

  // The signed-in device's step: it leaves its token and user under the identifier for the waiting
  // browser to claim. Sign-in is checked before the body is parsed.
  GatewayAnswer MobileSignIn::deposit(const ProxyRequest& request, std::string_view body)
  {
    const auto session = sessionFromRequest(m_sessions, request.headers);
    if (!session || session->Token.empty())
      return gatewayMessage(401, "Authentication required");
    std::string id;
    // A body that is not JSON, is no object or has an "id" of another type leaves `id` empty, and
    // all of them get the same 400.
    try
    {
      const auto value = nlohmann::json::parse(body);
      if (value.is_object())
        if (const auto it = value.find("id"); it != value.end() && it->is_string())
          id = it->get<std::string>();
    }
    catch (const nlohmann::json::exception&)
    {
    }
    if (id.empty())
      return gatewayMessage(400, "id is required");
    if (!m_registry.setDeposit(id, depositPayload{session->Token, session->User}))
      return mobileUnknown();
    return gatewayMessage(200, "ok");
  }

  // 204 means keep waiting, 200 that a claim can follow, 404 that the identifier is gone or
  // belongs to another session. Nothing is changed for the deposit.
  GatewayAnswer MobileSignIn::poll(const ProxyRequest& request)
  {
    const auto id = parseMobileID(decodedPath(request), "/poll");
    if (!id)
      return gatewayMessage(400, "mobile id required");
    const auto session = sessionFromRequest(m_sessions, request.headers);
    if (!session || !m_registry.isOwner(*id, session->ID))
      return mobileUnknown();
    // A separate lock from the owner test: a record that expires between the two gives one more
    // 204, and the next poll answers 404.
    if (!m_registry.hasDeposit(*id, session->ID))
      return GatewayAnswer{204, {}, {}};
    return GatewayAnswer{200, gatewayJSONText(nlohmann::ordered_json{{"ready", true}}), {}};
  }

  // The waiting browser's last step. It takes the deposit, trades its token for a new one at the
  // REST API and turns the anonymous session into a signed-in one. The deposit goes back when the
  // call fails or its answer cannot be used.
  boost::asio::awaitable<GatewayAnswer> MobileSignIn::claim(const ProxyRequest& request, std::string_view body,
                                                            std::shared_ptr<RequestContext> context)
  {
    const auto id = parseMobileID(decodedPath(request), "/claim");
    if (!id)
      co_return gatewayMessage(400, "mobile id required");
    const auto session = sessionFromRequest(m_sessions, request.headers);
    if (!session || !m_registry.isOwner(*id, session->ID))
      co_return mobileUnknown();
    // An unreadable body is no error here: it counts as not remembering.
    bool remember = false;
    try
    {
      const auto value = nlohmann::json::parse(body);
      if (value.is_object())
        if (const auto it = value.find("remember"); it != value.end() && it->is_boolean())
          remember = it->get<bool>();
    }
    catch (const nlohmann::json::exception&)
    {
    }
    // Taken before the call and not after it: the coroutine is suspended meanwhile, and a second
    // claim could use the same deposit.
    auto taken = m_registry.consumeDeposit(*id, session->ID);
    if (!taken)
      co_return gatewayMessage(409, "No deposit is ready yet");

    // A token sign-in issues a new token: the claimant gets that one, and
    // the depositor's token stays with the depositor's session.
    nlohmann::ordered_json login;
    login["token"] = taken->payload.Token;
    // The deposited token travels in the body alone; the empty argument leaves out the
    // "Private-Token" header.
    auto upstream = co_await postUpstreamJSON(m_api, "/api/v1/users/login", login.dump(), request.remoteIp, {},
                                              m_upstreamTimeout, std::move(context));
    if (!upstream)
    {
      proxyLogger().warning("MobileSignIn::claim # the REST API's sign-in failed: " + upstream.error());
      // The token was not judged, so the browser may claim again with the same identifier until it
      // expires.
      m_registry.restore(*id, std::move(*taken));
      co_return gatewayMessage(502, "Failed to connect to upstream server: " + upstream.error());
    }
    // Unlike the failures around it, a refusal does not restore the deposit: the same token would
    // most likely be refused again, so the browser starts over with a new identifier.
    if (upstream->status < 200 || upstream->status > 299)
    {
      // The REST API's refusal (the deposited token was revoked, ...)
      // reaches the browser as it stands.
      co_return GatewayAnswer{upstream->status, upstream->body, {}};
    }
    std::string token;
    std::optional<sessionUser> user;
    try
    {
      const auto value = nlohmann::json::parse(upstream->body);
      if (value.is_object())
      {
        if (const auto it = value.find("token"); it != value.end() && it->is_string())
          token = it->get<std::string>();
        user = sessionUserFromJSON(value.contains("user") ? value["user"] : nlohmann::json());
      }
    }
    catch (const nlohmann::json::exception&)
    {
    }
    // Both are needed before the session is touched; a body that did not parse ends here too, with
    // the token still empty.
    if (token.empty() || !user)
    {
      m_registry.restore(*id, std::move(*taken));
      co_return gatewayMessage(502, "Upstream returned a malformed login response.");
    }

    // The sign-in goes into the session that regenerate returns, and the cookie below carries that
    // session's ID, so the browser moves over to it.
    auto fresh = m_sessions.regenerate(session);
    // Filled in a copy and then saved, because a stored record is replaced and not changed while
    // other requests may hold it.
    auto filled = std::make_shared<webSession>(*fresh);
    filled->Token = token;
    filled->UserID = user->ID;
    filled->Email = user->Email;
    filled->User = *user;
    m_sessions.save(filled);

    GatewayAnswer answer;
    answer.setCookies.push_back(sessionCookieValue(filled->ID, remember, m_secure));
    // The second cookie carries the new token for direct "/api/v1" requests, while the first only
    // names the gateway's session. `remember` applies to both.
    answer.setCookies.push_back(tessarySessionCookieValue(user->ID, token, remember, m_secure));
    nlohmann::ordered_json out;
    out["token"] = token;
    out["user"] = sessionUserJSON(*user);
    answer.body = gatewayJSONText(out);
    co_return answer;
  }
}
