// reverse_proxy/gateway/AuthRoutes.cpp - the gateway's plain routes (sign-in by
// password or token, sign-out, the session query, whether SAML is set up)
// and its mobile sign-in routes.
#include <reverse_proxy/gateway/AuthRoutes.hpp>

#include <reverse_proxy/gateway/OriginGuard.hpp>

#include <sstream>

namespace reverse_proxy
{
  namespace asio = boost::asio;

  namespace
  {
    constexpr std::string_view kUpstreamLoginPath = "/api/v1/users/login";
    constexpr std::string_view kUpstreamLogoutPath = "/api/v1/users/logout";

    // A text member: absent and null leave `out` empty; false for another
    // type.
    bool authTextMember(const nlohmann::json& object, const char* key, std::string& out)
    {
      // `out` is written only for a string, so the caller's default stays for an absent or null
      // member. A number such as {"email": 5} returns false, which parseLoginRequest turns into a
      // refusal of the whole body.
      const auto it = object.find(key);
      if (it == object.end() || it->is_null())
        return true;
      if (!it->is_string())
        return false;
      out = it->get<std::string>();
      return true;
    }

    // Serves both "/auth/login" and "/auth/token"; `byToken` decides which credentials are
    // required. The checks run from cheap to costly, and each failed one answers and returns, so
    // the REST API is asked only with complete credentials.
    asio::awaitable<void> handleLogin(authGateway& gateway, Exchange& exchange, bool byToken)
    {
      if (exchange.request.method != "POST")
      {
        co_await writeGatewayMsg(exchange, 405, "method not allowed");
        co_return;
      }
      const auto body = co_await readGatewayBody(exchange, kGatewayBodyLimit);
      if (!body)
      {
        co_await writeGatewayMsg(exchange, 413, "request body too large");
        co_return;
      }
      const auto login = parseLoginRequest(*body);
      if (!login)
      {
        co_await writeGatewayMsg(exchange, 400, "invalid JSON body");
        co_return;
      }
      // A fresh request is built instead of passing on the parsed one, so only the credentials of
      // the chosen route travel. A token sent to "/auth/login" is ignored, and so are an email and
      // password sent to "/auth/token".
      loginRequest upstream;
      upstream.Remember = login->Remember;
      if (byToken)
      {
        if (login->Token.empty())
        {
          co_await writeGatewayMsg(exchange, 400, "token is required");
          co_return;
        }
        upstream.Token = login->Token;
      }
      else
      {
        if (login->Email.empty())
        {
          co_await writeGatewayMsg(exchange, 400, "email is required");
          co_return;
        }
        if (login->Password.empty())
        {
          co_await writeGatewayMsg(exchange, 400, "password is required");
          co_return;
        }
        upstream.Email = login->Email;
        upstream.Password = login->Password;
      }
      // `upstream` is passed by reference; it lives in this coroutine's frame, which stays until
      // the awaited call is done.
      co_await postUpstreamLogin(gateway, exchange, upstream);
    }

    asio::awaitable<void> handleLogout(authGateway& gateway, Exchange& exchange)
    {
      // Only a POST signs out: it passes the CSRF check, while a GET from a
      // link or an image on any page would sign the visitor out unasked.
      if (exchange.request.method != "POST")
      {
        co_await writeGatewayMsg(exchange, 405, "method not allowed");
        co_return;
      }
      const auto id = requestCookie(exchange.request.headers, kSessionCookie);
      // The lookup runs only for a non-empty cookie. `session` is a shared pointer held across the
      // call below, so the record stays valid even if another request destroys the session
      // meanwhile.
      if (id && !id->empty())
        if (const SessionPtr session = gateway.sessions->get(*id); session && !session->Token.empty())
        {
          // The token is revoked at the REST API when it can be reached;
          // signing out here never depends on it.
          const auto revoked =
            co_await gateway.callUpstream(exchange, std::string(kUpstreamLogoutPath), {}, session->Token);
          // `revoked` is false only when no usable answer came back. An answer with an error
          // status counts as an answer: it is not logged, and the local session is destroyed all
          // the same.
          if (!revoked)
            proxyLogger().warning("AuthRoutes::handleLogout # the REST API's sign-out failed: " + revoked.error());
          // Comes after the call because the REST API needs the session's token to revoke it.
          gateway.sessions->destroy(session->ID);
        }
      // The cookies are cleared even when no session was found, so a second sign-out, or one with
      // a stale cookie, also gets 200 and leaves the browser without them.
      const std::vector<std::string> cleared = {clearedCookieValue(kTessarySessionCookie),
                                                clearedCookieValue(kSessionCookie)};
      nlohmann::ordered_json body;
      body["msg"] = "Logged out";
      co_await writeGatewayJSON(exchange, 200, body, cleared);
    }

    asio::awaitable<void> handleSession(authGateway& gateway, Exchange& exchange)
    {
      nlohmann::ordered_json body;
      // The order of the tests below matters: sessionTokenHolds may call the REST API, and &&
      // reaches it only for a session that exists and has a token.
      const SessionPtr session = sessionFromRequest(*gateway.sessions, exchange.request.headers);
      // A session whose token the REST API no longer takes answers as one
      // signed out (and is dropped); the answer of a live one is unchanged.
      if (session && !session->Token.empty() && co_await gateway.sessionTokenHolds(exchange, session))
      {
        body["authenticated"] = true;
        body["token"] = session->Token;
        body["user"] = nlohmann::ordered_json{{"email", session->Email}, {"id", session->UserID}};
      }
      else
      {
        // Being signed out is a normal answer, also sent with 200; the client tells the two cases
        // apart by "authenticated", not by the status.
        body["authenticated"] = false;
        body["user"] = nullptr;
      }
      co_await writeGatewayJSON(exchange, 200, body);
    }

    asio::awaitable<void> handleSamlEnabled(authGateway& gateway, Exchange& exchange)
    {
      nlohmann::ordered_json body;
      body["enabled"] = gateway.samlEnabled;
      co_await writeGatewayJSON(exchange, 200, body);
    }

    // Handles what the router matched by the prefix "/auth/mobile-id/" and picks the action by the
    // end of the path: "/auth/mobile-id/x/claim" goes to claim(), and an unknown ending gets 404.
    asio::awaitable<void> handleMobileDispatch(authGateway& gateway, MobileSignIn& signIn, Exchange& exchange)
    {
      const std::string path = decodedPath(exchange.request);
      // Polling comes before the check of apiTarget, so it is answered even when the REST base
      // address is unusable.
      if (path.ends_with("/poll"))
      {
        co_await writeGatewayAnswer(exchange, signIn.poll(exchange.request));
        co_return;
      }
      if (!path.ends_with("/claim"))
      {
        co_await writeGatewayMsg(exchange, 404, "No handler for this auth endpoint.");
        co_return;
      }
      // Has to precede claim(): with an unusable address, registerMobileRoutes built `signIn` over
      // an empty BackendTarget, and this test keeps claim() from being called with it.
      if (!gateway.apiTarget)
      {
        co_await writeGatewayMsg(exchange, 502, "Failed to build upstream request");
        co_return;
      }
      const auto body = co_await readGatewayBody(exchange, kGatewayBodyLimit);
      if (!body)
      {
        co_await writeGatewayMsg(exchange, 413, "request body too large");
        co_return;
      }
      const GatewayAnswer answer = co_await signIn.claim(exchange.request, *body, boundToBrowser(exchange));
      co_await writeGatewayAnswer(exchange, answer);
    }
  }

  std::optional<loginRequest> parseLoginRequest(std::string_view body)
  {
    nlohmann::json value;
    try
    {
      // One JSON value; what follows it is not read.
      std::istringstream in{std::string(body)};
      in >> value;
    }
    catch (const nlohmann::json::exception&)
    {
      return std::nullopt;
    }
    // A body of null counts as a request with no members, so handleLogin answers it with "email is
    // required" or "token is required" rather than "invalid JSON body".
    if (value.is_null())
      return loginRequest{};
    if (!value.is_object())
      return std::nullopt;
    loginRequest out;
    if (!authTextMember(value, "email", out.Email) || !authTextMember(value, "password", out.Password) ||
        !authTextMember(value, "token", out.Token))
      return std::nullopt;
    if (const auto it = value.find("remember"); it != value.end() && !it->is_null())
    {
      // Only true and false are taken; "true" as a string or 1 refuses the body. An absent or null
      // member leaves the default of Remember.
      if (!it->is_boolean())
        return std::nullopt;
      out.Remember = it->get<bool>();
    }
    return out;
  }

  std::string loginRequestJSON(const loginRequest& login)
  {
    // Starting from an object makes an empty request come out as {} instead of null. Empty members
    // are left out, so a sign-in by token sends just "token", plus "remember" when it is set.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (!login.Email.empty())
      out["email"] = login.Email;
    if (!login.Password.empty())
      out["password"] = login.Password;
    if (!login.Token.empty())
      out["token"] = login.Token;
    if (login.Remember)
      out["remember"] = true;
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw. The indent of -1 gives compact text on one line.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  asio::awaitable<void> postUpstreamLogin(authGateway& gateway, Exchange& exchange, const loginRequest& login)
  {
    // callUpstream would report this as well, but its error would then read as a failed
    // connection. Testing here keeps the two answers apart and puts the reason in the log only.
    if (!gateway.apiTarget)
    {
      proxyLogger().warning("AuthRoutes::postUpstreamLogin # the REST base address is unusable: " +
                            gateway.apiTarget.error());
      co_await writeGatewayMsg(exchange, 502, "Failed to build upstream request");
      co_return;
    }
    const auto answer =
      co_await gateway.callUpstream(exchange, std::string(kUpstreamLoginPath), loginRequestJSON(login));
    if (!answer)
    {
      co_await writeGatewayMsg(exchange, 502, "Failed to connect to upstream server: " + answer.error());
      co_return;
    }
    // Any status outside 200 to 299 ends here, a redirect included, so a session is made only from
    // a success answer.
    if (answer->status < 200 || answer->status > 299)
    {
      // The REST API's refusal reaches the browser as it stands, with the
      // wait a refusal for too many tries names.
      http::fields extra;
      if (!answer->retryAfter.empty())
        extra.set(http::field::retry_after, answer->retryAfter);
      co_await writeSimple(exchange.writer, answer->status, "application/json", answer->body, &extra);
      co_return;
    }
    // A success status alone is not enough: without a readable, non-empty token no session is
    // created and the browser keeps the one it had.
    const auto signedIn = parseUpstreamLoginResponse(answer->body);
    if (!signedIn)
    {
      co_await writeGatewayMsg(exchange, 502, "Upstream returned a malformed login response.");
      co_return;
    }
    // establishSession writes its cookies into a header set, while writeGatewayJSON takes plain
    // values, so the "Set-Cookie" fields are copied over one by one. Both session cookies have to
    // reach the answer, or the browser could not name the new session.
    http::fields cookies;
    gateway.establishSession(cookies, exchange.request, login.Remember, *signedIn);
    std::vector<std::string> setCookies;
    for (const auto& field : cookies)
      if (field.name() == http::field::set_cookie)
        setCookies.emplace_back(field.value());
    nlohmann::ordered_json body;
    body["token"] = signedIn->Token;
    body["user"] = sessionUserJSON(signedIn->User);
    co_await writeGatewayJSON(exchange, 200, body, setCookies);
  }

  void registerAuthRoutes(authGateway& gateway)
  {
    // The handlers keep a plain pointer because the gateway owns the router that stores them; a
    // shared pointer would form a cycle and the gateway would never be freed. Whoever calls
    // ServeHTTP has to keep the gateway alive until the answer is done.
    authGateway* self = &gateway;
    gateway.mux.handle("/auth/login", gateway.withCsrf([self](Exchange& exchange) -> asio::awaitable<void> {
      co_await handleLogin(*self, exchange, false);
    }));
    gateway.mux.handle("/auth/token", gateway.withCsrf([self](Exchange& exchange) -> asio::awaitable<void> {
      co_await handleLogin(*self, exchange, true);
    }));
    gateway.mux.handle("/auth/logout", gateway.withCsrf([self](Exchange& exchange) -> asio::awaitable<void> {
      co_await handleLogout(*self, exchange);
    }));
    gateway.mux.handle("/auth/session", gateway.withCsrf([self](Exchange& exchange) -> asio::awaitable<void> {
      co_await handleSession(*self, exchange);
    }));
    // The closing "/" makes this a prefix pattern: every path below "/api/dashboard/" goes to the
    // bridge, unless a longer pattern matches.
    gateway.mux.handle("/api/dashboard/", [self](Exchange& exchange) -> asio::awaitable<void> {
      co_await self->handleDashboardProxy(exchange);
    });
    // Registered with the plain routes, so the client can ask about SAML even when
    // registerSamlRoutes adds nothing.
    gateway.mux.handle("/auth/saml/enabled", gateway.withCsrf([self](Exchange& exchange) -> asio::awaitable<void> {
      co_await handleSamlEnabled(*self, exchange);
    }));
  }

  void registerMobileRoutes(authGateway& gateway)
  {
    authGateway* self = &gateway;
    // One MobileSignIn is shared by the three handlers below, so an id minted by one route can be
    // used through the others; it is freed with the last handler. It is built from the gateway's
    // own session store and registry, which the gateway has to keep alive.
    auto signIn =
      std::make_shared<MobileSignIn>(*gateway.sessions, *gateway.mobile, gateway.apiTarget.value_or(BackendTarget{}),
                                     gateway.secure, gateway.upstreamTimeout);
    gateway.mux.handle("/auth/mobile-id", gateway.withCsrf([signIn](Exchange& exchange) -> asio::awaitable<void> {
      co_await writeGatewayAnswer(exchange, signIn->mint(exchange.request));
    }));
    gateway.mux.handle("/auth/authenticate-mobile-id",
                       gateway.withCsrf([signIn](Exchange& exchange) -> asio::awaitable<void> {
                         const auto body = co_await readGatewayBody(exchange, kGatewayBodyLimit);
                         if (!body)
                         {
                           co_await writeGatewayMsg(exchange, 413, "request body too large");
                           co_return;
                         }
                         co_await writeGatewayAnswer(exchange, signIn->deposit(exchange.request, *body));
                       }));
    // The pattern above without the final "/" matches only itself and mints an id; this one takes
    // everything below it.
    gateway.mux.handle("/auth/mobile-id/",
                       gateway.withCsrf([self, signIn](Exchange& exchange) -> asio::awaitable<void> {
                         co_await handleMobileDispatch(*self, *signIn, exchange);
                       }));
  }
}
