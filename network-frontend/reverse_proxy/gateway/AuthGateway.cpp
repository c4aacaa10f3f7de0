// reverse_proxy/gateway/AuthGateway.cpp - the gateway object, its router, the CSRF
// wrapper, the session of a sign-in and the answer helpers of its routes.
#include <reverse_proxy/gateway/AuthGateway.hpp>
#include <reverse_proxy/gateway/Csrf.hpp>
#include <reverse_proxy/gateway/OriginGuard.hpp>

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cctype>

namespace reverse_proxy
{
  namespace asio = boost::asio;

  namespace
  {
    // Adds the "Set-Cookie" values of the CSRF wrapper to the head the
    // route writes; everything else goes to the connection's writer.
    class GatewayCookieWriter : public ResponseWriter
    {
    public:
      // The cookies are owned here but `inner` is only referenced, so the wrapped writer has to
      // outlive this one. In withCsrf it does: this object lives in the wrapper's coroutine frame
      // until the awaited route has ended.
      GatewayCookieWriter(ResponseWriter& inner, std::vector<std::string> cookies)
        : m_inner(inner), m_cookies(std::move(cookies))
      {
      }
      asio::awaitable<void> writeHead(unsigned status, const http::fields& headers) override
      {
        // The route's head is const, so the cookies go into a copy. insert() keeps fields of the
        // same name side by side; set() would let a CSRF cookie wipe out the "Set-Cookie" values
        // the route wrote, such as the session cookies of a sign-in.
        http::fields merged;
        for (const auto& field : headers)
          merged.insert(field.name_string(), field.value());
        for (const auto& cookie : m_cookies)
          merged.insert(http::field::set_cookie, cookie);
        co_await m_inner.writeHead(status, merged);
      }
      asio::awaitable<void> writeBody(asio::const_buffer bytes) override { co_await m_inner.writeBody(bytes); }
      asio::awaitable<void> finish() override { co_await m_inner.finish(); }
      [[nodiscard]] bool headWritten() const override { return m_inner.headWritten(); }
      [[nodiscard]] bool clientGone() const override { return m_inner.clientGone(); }
      std::unique_ptr<RawStream> takeOver() override { return m_inner.takeOver(); }
      void closeAfter() override { m_inner.closeAfter(); }
      void onClientGone(std::function<void()> hook) override { m_inner.onClientGone(std::move(hook)); }

    private:
      ResponseWriter& m_inner;
      std::vector<std::string> m_cookies;
    };

    // A path as a Location header carries it: bytes other than the
    // unreserved characters, the sub-delimiters, ":", "@" and "/" escaped.
    std::string gatewayEscapePath(std::string_view path)
    {
      static constexpr char hex[] = "0123456789ABCDEF";
      std::string out;
      for (const char ch : path)
      {
        // The byte is made unsigned first: std::isalnum has no defined result for negative values
        // other than EOF, and a negative byte would index in front of `hex` below.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/").find(char(c)) != std::string_view::npos)
          out += char(c);
        else
        {
          // High half first, in upper case: a space (0x20) becomes "%20" and the byte 0xC3 becomes
          // "%C3".
          out += '%';
          out += hex[c >> 4];
          out += hex[c & 15];
        }
      }
      return out;
    }
  }

  std::optional<upstreamLoginResponse> parseUpstreamLoginResponse(std::string_view body)
  {
    try
    {
      const auto value = nlohmann::json::parse(body);
      if (!value.is_object())
        return std::nullopt;
      upstreamLoginResponse out;
      if (const auto it = value.find("token"); it != value.end() && !it->is_null())
      {
        if (!it->is_string())
          return std::nullopt;
        out.Token = it->get<std::string>();
      }
      // The user is optional: {"token":"abc"} is accepted with a default User. A user that is
      // present but that sessionUserFromJSON cannot read refuses the whole answer, even when the
      // token is good.
      if (const auto it = value.find("user"); it != value.end() && !it->is_null())
      {
        const auto user = sessionUserFromJSON(*it);
        if (!user)
          return std::nullopt;
        out.User = *user;
      }
      // One test covers an absent, a null and an empty token. Callers rely on it: handleSession
      // counts a session with an empty Token as signed out.
      if (out.Token.empty())
        return std::nullopt;
      return out;
    }
    catch (const nlohmann::json::exception&)
    {
      return std::nullopt;
    }
  }

  // Replacing in place keeps each pattern in the table once, so match() never has to choose
  // between two equal patterns.
  void gatewayRouter::handle(std::string pattern, GatewayHandler handler)
  {
    for (auto& route : m_routes)
      if (route.first == pattern)
      {
        route.second = std::move(handler);
        return;
      }
    m_routes.emplace_back(std::move(pattern), std::move(handler));
  }

  // The pointer leads into m_routes and is good only until the next handle(), which may replace
  // the handler or move the whole vector. Routes therefore have to be registered before requests
  // are served.
  const GatewayHandler* gatewayRouter::match(std::string_view path) const
  {
    const GatewayHandler* best = nullptr;
    size_t bestLength = 0;
    for (const auto& [pattern, handler] : m_routes)
    {
      // "/auth/mobile-id/" takes "/auth/mobile-id/x/poll" but not "/auth/mobile-id", which needs a
      // pattern of its own. The length test below makes the result independent of the order of
      // registration.
      const bool hit = pattern.ends_with('/') ? path.starts_with(pattern) : path == pattern;
      if (hit && (!best || pattern.size() > bestLength))
      {
        best = &handler;
        bestLength = pattern.size();
      }
    }
    return best;
  }

  std::string canonicalPath(std::string_view path)
  {
    if (path.empty())
      return "/";
    // The segments are views into `path`, so nothing is copied until the result is joined.
    // "/a//b/../c/" collects a and b, drops b at "..", adds c and comes out as "/a/c/".
    std::vector<std::string_view> segments;
    size_t at = 0;
    while (at <= path.size())
    {
      const size_t slash = path.find('/', at);
      const size_t end = slash == std::string_view::npos ? path.size() : slash;
      const std::string_view segment = path.substr(at, end - at);
      if (segment == "..")
      {
        // A ".." with nothing left to remove is ignored, so a path cannot climb above the root:
        // "/../x" becomes "/x".
        if (!segments.empty())
          segments.pop_back();
      }
      else if (!segment.empty() && segment != ".")
        segments.push_back(segment);
      if (slash == std::string_view::npos)
        break;
      at = slash + 1;
    }
    std::string out;
    for (const auto segment : segments)
    {
      out += '/';
      out += segment;
    }
    // A trailing "/" (also one that a final "." or ".." stands for) stays.
    const bool trailing =
      path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..") || path == "." || path == "..";
    // A path that resolves to the root leaves `out` empty and still yields "/", as "/a/.." does;
    // "/a/b/.." yields "/a/". Applying the function to its own result changes nothing, which keeps
    // the redirect in ServeHTTP from looping.
    if (out.empty() || trailing)
      out += '/';
    return out;
  }

  // Members are initialized in the order the class declares them, not the order written here.
  // apiTarget parses the member apiBase because config.apiBaseURL has been moved from by then, so
  // apiBase has to stay declared before apiTarget.
  authGateway::authGateway(authGatewayConfig config)
    : sessions(config.sessions ? std::move(config.sessions) : std::make_shared<SessionStore>()),
      secret(std::move(config.secret)),
      secure(config.secure),
      apiBase(std::move(config.apiBaseURL)),
      apiTarget(parseBackendURL(apiBase)),
      extURL(std::move(config.externalURL)),
      samlEnabled(config.samlEnabled),
      idpTargetURL(std::move(config.idpTargetURL)),
      spEntityID(std::move(config.spEntityID)),
      acsURL(std::move(config.acsURL)),
      mobile(std::make_unique<MobileRegistry>(kMobileMaxEntries, kMobileLifetime)),
      ctx(std::move(config.ctx)),
      transport(std::move(config.transport)),
      upstreamTimeout(config.upstreamTimeout)
  {
  }

  // Construction has two steps: the shared pointer owns the object before routes() hands it to the
  // route groups, so shared_from_this() already works there. The constructor is private, which
  // rules out std::make_shared.
  std::shared_ptr<authGateway> authGateway::newAuthGateway(authGatewayConfig config)
  {
    std::shared_ptr<authGateway> gateway(new authGateway(std::move(config)));
    gateway->routes();
    return gateway;
  }

  // Starts from an empty router, then lets each group add its patterns. The groups read sessions,
  // mobile, apiTarget and other members, so this may run only on a fully constructed gateway.
  void authGateway::routes()
  {
    mux = gatewayRouter();
    registerAuthRoutes(*this);
    registerSamlRoutes(*this);
    registerMobileRoutes(*this);
  }

  asio::awaitable<void> authGateway::ServeHTTP(Exchange& exchange)
  {
    const std::string path = decodedPath(exchange.request);
    // The decoded path is compared, so an escaped dot segment is caught as well. Past this point
    // match() sees only canonical paths, and the patterns need no variants with doubled slashes.
    if (const std::string canonical = canonicalPath(path); canonical != path)
    {
      // The canonical path is in decoded form and has to be escaped again before it can stand in a
      // header.
      std::string location = gatewayEscapePath(canonical);
      if (const auto query = exchange.request.rawQuery(); !query.empty())
        location += "?" + gatewayEscapePath(query);
      co_await writeGatewayRedirect(exchange, 301, location);
      co_return;
    }
    const GatewayHandler* handler = mux.match(path);
    if (!handler)
    {
      co_await writeSimple(exchange.writer, 404, "text/plain; charset=utf-8", "404 page not found\n");
      co_return;
    }
    co_await (*handler)(exchange);
  }

  GatewayHandler authGateway::withCsrf(GatewayHandler next) const
  {
    // The handler owns copies of the secret and of `next`. A coroutine lambda reads its captures
    // from the lambda object, not from its frame, so the handler stored in the router must stay in
    // place until the awaited call has finished.
    return [secret = secret, secure = secure, next = std::move(next)](Exchange& exchange) -> asio::awaitable<void> {
      const CsrfDecision decision = withCsrfCheck(exchange.request, secret, secure);
      std::vector<std::string> cookies;
      if (decision.setCookie)
        cookies.push_back(*decision.setCookie);
      // Status 0 means the request passed. On any other the route is never called, so a refused
      // request has none of the route's effects.
      if (decision.status != 0)
      {
        nlohmann::ordered_json refusal;
        refusal["msg"] = decision.message;
        co_await writeGatewayJSON(exchange, decision.status, refusal, cookies);
        co_return;
      }
      if (cookies.empty())
      {
        co_await next(exchange);
        co_return;
      }
      // The route gets an exchange that differs only in its writer, so it needs no knowledge of
      // the extra cookie. `writer` and `wrapped` live in this frame and must not be used after
      // `next` returns.
      GatewayCookieWriter writer(exchange.writer, std::move(cookies));
      Exchange wrapped{exchange.request, exchange.body, writer, exchange.context, exchange.deadline};
      co_await next(wrapped);
    };
  }

  SessionPtr authGateway::establishSession(http::fields& response, const ProxyRequest& request, bool remember,
                                           const upstreamLoginResponse& login)
  {
    const SessionPtr current = sessionFromRequest(*sessions, request.headers);
    const SessionPtr fresh = sessions->regenerate(current);
    // The stored record may already be seen by other lookups: the signed-in
    // one is a new record saved in its place.
    auto filled = std::make_shared<webSession>(*fresh);
    filled->Token = login.Token;
    filled->UserID = login.User.ID;
    filled->Email = login.User.Email;
    filled->User = login.User;
    // Saved only once every field is set, so a lookup never meets a half-filled record. `filled`
    // keeps the ID copied from `fresh`, which is the ID the cookie below names.
    sessions->save(filled);
    setSessionCookie(response, filled->ID, remember, secure);
    writeTessarySessionCookie(response, filled->UserID, filled->Token, remember, secure);
    return filled;
  }

  asio::awaitable<std::expected<UpstreamAnswer, std::string>> authGateway::callUpstream(const Exchange& exchange,
                                                                                        std::string path,
                                                                                        std::string body,
                                                                                        std::string privateToken) const
  {
    if (!apiTarget)
      co_return std::unexpected(apiTarget.error());
    auto timeout = upstreamTimeout;
    // A deadline replaces upstreamTimeout, even when it allows more time: 90 s left gives 90 s,
    // not the default 30 s. A deadline passed 200 ms ago would give a negative duration, so the
    // lower bound makes it 1 ms.
    if (exchange.deadline)
      timeout = std::max<std::chrono::steady_clock::duration>(*exchange.deadline - std::chrono::steady_clock::now(),
                                                              std::chrono::milliseconds(1));
    co_return co_await postUpstreamJSON(*apiTarget, std::move(path), std::move(body), exchange.request.remoteIp,
                                        std::move(privateToken), timeout, boundToBrowser(exchange));
  }

  std::shared_ptr<RequestContext> boundToBrowser(const Exchange& exchange)
  {
    // The hook holds the context weakly, so a writer that outlasts the request does not keep the
    // context alive; if the context is already gone, the hook does nothing.
    exchange.writer.onClientGone([weak = std::weak_ptr<RequestContext>(exchange.context)] {
      if (auto alive = weak.lock())
        alive->end(RequestContext::End::ClientGone);
    });
    return exchange.context;
  }

  asio::awaitable<std::optional<std::string>> readGatewayBody(Exchange& exchange, size_t limit)
  {
    // A declared length over the limit is refused before anything is read. A body without one is
    // held to the same limit by the running count in the loop.
    if (exchange.request.contentLength && *exchange.request.contentLength > limit)
      co_return std::nullopt;
    std::string out;
    char chunk[8192];
    try
    {
      while (true)
      {
        const size_t n = co_await exchange.body.read(asio::buffer(chunk, sizeof chunk));
        if (n == 0)
          break;
        // Tested before appending, so `out` never grows past the limit. A body of exactly `limit`
        // bytes is still accepted.
        if (out.size() + n > limit)
          co_return std::nullopt;
        out.append(chunk, n);
      }
    }
    catch (const boost::system::system_error& error)
    {
      // A body that stalled is answered 408 by its connection, not as one
      // too large.
      if (error.code() == asio::error::timed_out)
        throw;
      co_return std::nullopt;
    }
    co_return out;
  }

  asio::awaitable<void> writeGatewayJSON(Exchange& exchange, unsigned status, const nlohmann::ordered_json& value,
                                         const std::vector<std::string>& setCookies, const http::fields* extra)
  {
    http::fields headers;
    // insert() rather than set(), so repeated extra fields and several cookies each keep their own
    // line.
    if (extra)
      for (const auto& field : *extra)
        headers.insert(field.name_string(), field.value());
    for (const auto& cookie : setCookies)
      headers.insert(http::field::set_cookie, cookie);
    const std::string text = gatewayJSONText(value);
    co_await writeSimple(exchange.writer, status, "application/json", text, &headers);
  }

  asio::awaitable<void> writeGatewayMsg(Exchange& exchange, unsigned status, std::string_view message)
  {
    nlohmann::ordered_json body;
    body["msg"] = std::string(message);
    co_await writeGatewayJSON(exchange, status, body);
  }

  asio::awaitable<void> writeGatewayAnswer(Exchange& exchange, const GatewayAnswer& answer)
  {
    http::fields headers;
    for (const auto& cookie : answer.setCookies)
      headers.insert(http::field::set_cookie, cookie);
    if (!answer.retryAfter.empty())
      headers.set(http::field::retry_after, answer.retryAfter);
    if (answer.body.empty())
    {
      // A 204 answer may not carry Content-Length, and in a 304 it would describe the body left
      // out. For other statuses the explicit "0" tells the client that nothing follows, so the
      // connection can be reused.
      if (answer.status != 204 && answer.status != 304)
        headers.set(http::field::content_length, "0");
      co_await exchange.writer.writeHead(answer.status, headers);
      co_await exchange.writer.finish();
      co_return;
    }
    co_await writeSimple(exchange.writer, answer.status, "application/json", answer.body, &headers);
  }

  asio::awaitable<void> writeGatewayRedirect(Exchange& exchange, unsigned status, std::string_view location,
                                             const std::vector<std::string>& setCookies)
  {
    http::fields headers;
    headers.set(http::field::location, std::string(location));
    // The redirect has no body; the zero length lets the client see its end without waiting for
    // the connection to close.
    headers.set(http::field::content_length, "0");
    for (const auto& cookie : setCookies)
      headers.insert(http::field::set_cookie, cookie);
    co_await exchange.writer.writeHead(status, headers);
    co_await exchange.writer.finish();
  }

  // Until the SAML service provider is linked in, its routes are not
  // registered and their paths answer 404 like any unknown path; its own
  // definition of this function takes the place of this one.
  [[gnu::weak]] void registerSamlRoutes(authGateway&) {}
}
