// Tests of the gateway's plain routes over real sockets: sign-in by
// password and token at a stand-in REST API on 127.0.0.1, sign-out, the
// session query, and the mobile sign-in routes through the router.
#include "reverse_proxy/GatewayTestSupport.hpp"

#include <reverse_proxy/gateway/AuthRoutes.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace GatewayTest;

namespace
{
  constexpr const char* kAuthTestSecret = "test-secret-of-the-gateway-0123456789";

  class AuthRoutes : public ::testing::Test
  {
  protected:
    ProxyHttpTest::ProxyLog log;
    StandInRest rest;

    // The proxy run of the test (one at a time: the runs share the
    // process's hand-over), made at first use.
    GatewaySite& site(uint16_t restPort = 0, const std::string& extra = {})
    {
      if (!m_site)
        m_site = std::make_unique<GatewaySite>(restPort ? restPort : rest.port(),
                                               std::string(R"(, "SessionSecret": ")") + kAuthTestSecret + "\"" + extra);
      return *m_site;
    }

    // No token, session id or secret in any line the proxy logged.
    void expectNoSecretsLogged(const std::vector<std::string>& secrets)
    {
      for (const auto& line : log.recorder().lines())
        for (const auto& secret : secrets)
        {
          EXPECT_TRUE(secret.empty() || line.find(secret) == std::string::npos) << line;
        }
    }

  private:
    std::unique_ptr<GatewaySite> m_site;
  };

  TEST_F(AuthRoutes, passwordSignInForwardsTheBrowserAndKeepsTheToken)
  {
    Browser browser(site().base());
    const auto answer = browser.signIn("ada@example.com", "secret", true);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(answer.body,
              R"({"token":"issued-token-1","user":{"id":7,"email":"ada@example.com","name":"Ada","admin":true}})"
              "\n");
    const auto sid = browser.cookie("tessary.sid");
    ASSERT_TRUE(sid);
    EXPECT_EQ(sid->size(), 32u);
    EXPECT_NE(answer.setCookie("tessary.sid")->find("Max-Age=1209600"), std::string::npos);
    const auto tessary = answer.setCookie("TessarySession");
    ASSERT_TRUE(tessary);
    EXPECT_NE(tessary->find("HttpOnly"), std::string::npos);

    const auto logins = rest.requestsTo("/api/v1/users/login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].method, "POST");
    EXPECT_EQ(logins[0].body, R"({"email":"ada@example.com","password":"secret","remember":true})");
    EXPECT_EQ(logins[0].header("content-type"), "application/json");
    // The browser's address alone: the audit log records the browser.
    EXPECT_EQ(logins[0].header("x-forwarded-for"), "127.0.0.2");
    EXPECT_EQ(logins[0].headerCounts.count("x-forwarded-for") ? logins[0].headerCounts.at("x-forwarded-for") : 0, 1);

    const auto session = browser.request("GET", "/auth/session");
    EXPECT_EQ(session.status, 200);
    EXPECT_EQ(session.body,
              R"({"authenticated":true,"token":"issued-token-1","user":{"email":"ada@example.com","id":7}})"
              "\n");
    expectNoSecretsLogged({"issued-token-1", *sid, kAuthTestSecret, *browser.cookie("tessary.csrf")});
  }

  TEST_F(AuthRoutes, signInAnswersOfTheRestApiPassThrough)
  {
    struct Row
    {
      const char* name;
      unsigned restStatus;
      std::string restBody;
      int status;
      std::string body;
      bool cookies;
    };
    const Row rows[] = {
      {"refused", 401, R"({"msg":"401 Unauthorized"})", 401, R"({"msg":"401 Unauthorized"})", false},
      {"blocked", 403, R"({"msg":"Your account has been blocked"})", 403, R"({"msg":"Your account has been blocked"})",
       false},
      {"not json", 500, "oops <b>", 500, "oops <b>", false},
      {"no token", 200, R"({"user":{"id":1}})", 502, "{\"msg\":\"Upstream returned a malformed login response.\"}\n",
       false},
      {"empty token", 200, R"({"token":"","user":{"id":1}})", 502,
       "{\"msg\":\"Upstream returned a malformed login response.\"}\n", false},
      {"token of another type", 200, R"({"token":5})", 502,
       "{\"msg\":\"Upstream returned a malformed login response.\"}\n", false},
      {"accepted", 201, R"({"token":"t-1","user":{"id":3,"email":"e@x","name":"E","admin":false}})", 200,
       "{\"token\":\"t-1\",\"user\":{\"id\":3,\"email\":\"e@x\",\"name\":\"E\",\"admin\":false}}\n", true},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.name);
      // A copy: the stand-in's thread may still hold the handler after the row is gone.
      const auto reply = [status = row.restStatus, body = row.restBody](const RestRequest&) {
        return RestReply{status, body};
      };
      rest.answerWith(reply);
      Browser browser(site().base());
      const auto answer = browser.signIn();
      EXPECT_EQ(answer.status, row.status);
      EXPECT_EQ(answer.body, row.body);
      EXPECT_EQ(answer.header("Content-Type"), "application/json");
      EXPECT_EQ(answer.setCookie("tessary.sid").has_value(), row.cookies);
      EXPECT_EQ(answer.setCookie("TessarySession").has_value(), row.cookies);
    }
  }

  TEST_F(AuthRoutes, badSignInRequestsNeverReachTheRestApi)
  {
    struct Row
    {
      const char* method;
      const char* path;
      std::string body;
      int status;
      const char* msg;
    };
    const Row rows[] = {
      {"GET", "/auth/login", "", 405, "method not allowed"},
      {"PUT", "/auth/token", R"({"token":"x"})", 405, "method not allowed"},
      {"POST", "/auth/login", "{", 400, "invalid JSON body"},
      {"POST", "/auth/login", "", 400, "invalid JSON body"},
      {"POST", "/auth/login", R"({"email":5,"password":"p"})", 400, "invalid JSON body"},
      {"POST", "/auth/login", R"({"email":"a@b","password":"p","remember":"yes"})", 400, "invalid JSON body"},
      {"POST", "/auth/login", R"({"password":"p"})", 400, "email is required"},
      {"POST", "/auth/login", R"({"email":"a@b"})", 400, "password is required"},
      {"POST", "/auth/login", R"({"email":"a@b","token":"t"})", 400, "password is required"},
      {"POST", "/auth/token", R"({"email":"a@b","password":"p"})", 400, "token is required"},
      {"POST", "/auth/token", R"([1])", 400, "invalid JSON body"},
    };
    Browser browser(site().base());
    for (const auto& row : rows)
    {
      SCOPED_TRACE(std::string(row.method) + " " + row.path + " " + row.body);
      const auto answer = browser.send(row.method, row.path, row.body);
      EXPECT_EQ(answer.status, row.status);
      const std::string expected = nlohmann::json{{"msg", row.msg}}.dump() + "\n";
      EXPECT_EQ(answer.body, expected);
    }
    EXPECT_TRUE(rest.requests().empty());
  }

  TEST_F(AuthRoutes, tokenSignInSendsTheTokenAlone)
  {
    Browser first(site().base());
    ASSERT_EQ(first.signIn().status, 200);
    Browser browser(site().base());
    // Text after the first JSON value is not read.
    const auto answer = browser.send("POST", "/auth/token", R"({"token":"issued-token-1","email":"x"} trailing)");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto logins = rest.requestsTo("/api/v1/users/login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1].body, R"({"token":"issued-token-1"})");
    // Without remember: a session cookie for a day and a TessarySession
    // cookie for the browser's session.
    EXPECT_NE(answer.setCookie("tessary.sid")->find("Max-Age=86400"), std::string::npos);
    EXPECT_EQ(answer.setCookie("TessarySession")->find("Max-Age"), std::string::npos);
  }

  TEST_F(AuthRoutes, signInWithTheRestApiDownAnswers502)
  {
    // A port bound here but not listening refuses every connection, and no
    // other process can take it meanwhile.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t closed = ntohs(address.sin_port);
    Browser browser(site(closed).base());
    const auto answer = browser.signIn();
    ::close(held);
    EXPECT_EQ(answer.status, 502);
    const auto msg = nlohmann::json::parse(answer.body).value("msg", "");
    EXPECT_TRUE(msg.starts_with("Failed to connect to upstream server: dial tcp 127.0.0.1:" + std::to_string(closed)))
      << msg;
    EXPECT_FALSE(answer.setCookie("tessary.sid"));
  }

  // A browser that leaves while its sign-in waits for the REST API lets
  // that call go at once: its connection is closed, not held to the call's
  // time-out (30 s).
  TEST_F(AuthRoutes, browserLeavingEndsTheRestCall)
  {
    ProxyHttpTest::TestBackend silent(true);
    auto& gatewaySite = site(silent.port());
    Browser browser(gatewaySite.base());
    browser.request("GET", "/auth/session");
    const auto csrf = browser.cookie("tessary.csrf");
    ASSERT_TRUE(csrf);
    const std::string body = R"({"email":"ada@example.com","password":"secret"})";
    FrontendTest::Client client(gatewaySite.port());
    client.send(
      "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gatewaySite.port()) +
      "\r\nOrigin: " + gatewaySite.base() + "\r\nCookie: tessary.csrf=" + *csrf + "\r\nX-CSRF-Token: " + *csrf +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(FrontendTest::waitFor([&] { return silent.heads().size() == 1; }));
    EXPECT_TRUE(silent.heads()[0].starts_with("POST /api/v1/users/login HTTP/1.1\r\n")) << silent.heads()[0];
    EXPECT_EQ(silent.ended(), 0u);
    client.close();
    EXPECT_TRUE(FrontendTest::waitFor([&] { return silent.ended() == 1; }, std::chrono::seconds(15)));
  }

  TEST_F(AuthRoutes, aSecondSignInDeletesTheOldSession)
  {
    Browser browser(site().base());
    ASSERT_EQ(browser.signIn().status, 200);
    const std::string firstID = *browser.cookie("tessary.sid");
    ASSERT_EQ(browser.signIn().status, 200);
    const std::string secondID = *browser.cookie("tessary.sid");
    EXPECT_NE(firstID, secondID);

    Browser old(site().base());
    old.setCookie("tessary.sid", firstID);
    EXPECT_EQ(old.request("GET", "/auth/session").body, "{\"authenticated\":false,\"user\":null}\n");
    EXPECT_EQ(browser.request("GET", "/auth/session").body,
              R"({"authenticated":true,"token":"issued-token-2","user":{"email":"ada@example.com","id":7}})"
              "\n");

    // A failed sign-in leaves the session as it was.
    EXPECT_EQ(browser.signIn("ada@example.com", "wrong").status, 401);
    EXPECT_EQ(browser.cookie("tessary.sid"), secondID);
    EXPECT_EQ(nlohmann::json::parse(browser.request("GET", "/auth/session").body).value("authenticated", false), true);
  }

  TEST_F(AuthRoutes, signOutRevokesTheTokenUpstream)
  {
    Browser browser(site().base());
    ASSERT_EQ(browser.signIn().status, 200);
    const std::string sid = *browser.cookie("tessary.sid");
    ASSERT_TRUE(rest.tokenValid("issued-token-1"));
    const auto answer = browser.send("POST", "/auth/logout");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"msg\":\"Logged out\"}\n");
    EXPECT_EQ(answer.setCookie("TessarySession"), "TessarySession=; Path=/; Max-Age=0");
    EXPECT_EQ(answer.setCookie("tessary.sid"), "tessary.sid=; Path=/; Max-Age=0");
    EXPECT_FALSE(rest.tokenValid("issued-token-1"));
    const auto logouts = rest.requestsTo("/api/v1/users/logout");
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].method, "POST");
    EXPECT_EQ(logouts[0].header("private-token"), "issued-token-1");
    EXPECT_EQ(logouts[0].header("x-forwarded-for"), "127.0.0.2");
    EXPECT_TRUE(logouts[0].body.empty());

    Browser old(site().base());
    old.setCookie("tessary.sid", sid);
    EXPECT_EQ(old.request("GET", "/auth/session").body, "{\"authenticated\":false,\"user\":null}\n");
    expectNoSecretsLogged({"issued-token-1", sid, kAuthTestSecret});
  }

  // The REST API's refusal of a guesser (429 with the wait) reaches the
  // browser with its Retry-After, and signs nobody in.
  TEST_F(AuthRoutes, tooManyTriesKeepTheirWait)
  {
    rest.answerWith([](const RestRequest& request) -> std::optional<RestReply> {
      if (request.target == "/api/v1/users/login")
        return RestReply{429, R"({"msg":"Too many failed logins, try again later"})", "Retry-After: 4\r\n"};
      return std::nullopt;
    });
    Browser browser(site().base());
    const auto answer = browser.signIn();
    EXPECT_EQ(answer.status, 429);
    EXPECT_EQ(answer.header("Retry-After"), "4");
    EXPECT_EQ(answer.body, R"({"msg":"Too many failed logins, try again later"})");
    EXPECT_FALSE(answer.setCookie("TessarySession"));
    const auto wrong = [&] {
      rest.answerWith([](const RestRequest&) -> std::optional<RestReply> { return std::nullopt; });
      return browser.signIn("ada@example.com", "wrong");
    }();
    EXPECT_EQ(wrong.status, 401);
    EXPECT_FALSE(wrong.header("Retry-After"));
  }

  // A sign-out is a POST: a link or an image (GET) or another method ends
  // no session and reaches no REST API.
  // The session query shows a signed-in session's token to the REST API
  // (a GET of the user's own record with the token and the browser's
  // address) and ends the session only when the REST API refuses the token
  // ("Invalid token"): then it answers as for a signed-out browser, and the
  // session is gone (asked again, it answers so without a question). Any
  // other answer leaves the session as it was. The answer stands a few
  // seconds: a second query right after the first asks nothing.
  TEST_F(AuthRoutes, sessionQueryEndsASessionWhoseTokenTheRestApiRefuses)
  {
    struct Case
    {
      const char* name;
      RestReply answer;
      bool signedIn;
    };
    const std::vector<Case> cases = {
      {"the user's record", {200, R"({"id":7,"email":"ada@example.com"})"}, true},
      {"403 Invalid token", {403, R"({"msg":"Invalid token"})"}, false},
      {"401 Invalid token", {401, R"({"msg":"Invalid token"})"}, false},
      {"another refusal", {403, R"({"msg":"Not allowed"})"}, true},
      {"a failure of the REST API", {500, R"({"msg":"Internal error"})"}, true},
    };
    for (const Case& row : cases)
    {
      SCOPED_TRACE(row.name);
      rest.answerWith([&row](const RestRequest& request) -> std::optional<RestReply> {
        if (request.method == "GET" && request.target == "/api/v1/users/7")
          return row.answer;
        return std::nullopt;
      });
      Browser browser(site().base());
      const auto signedIn = browser.signIn();
      ASSERT_EQ(signedIn.status, 200);
      const std::string token = nlohmann::json::parse(signedIn.body).value("token", "");
      ASSERT_FALSE(token.empty());
      const std::string expected = row.signedIn ? R"({"authenticated":true,"token":")" + token +
                                                    R"(","user":{"email":"ada@example.com","id":7}})" + "\n"
                                                : std::string("{\"authenticated\":false,\"user\":null}\n");
      const size_t asked = rest.requestsTo("/api/v1/users/7").size();
      const auto started = std::chrono::steady_clock::now();
      const auto first = browser.request("GET", "/auth/session");
      EXPECT_EQ(first.status, 200);
      EXPECT_EQ(first.body, expected);
      const auto questions = rest.requestsTo("/api/v1/users/7");
      ASSERT_EQ(questions.size(), asked + 1);
      EXPECT_EQ(questions.back().method, "GET");
      EXPECT_EQ(questions.back().header("private-token"), token);
      EXPECT_EQ(questions.back().header("x-forwarded-for"), "127.0.0.2");

      const auto second = browser.request("GET", "/auth/session");
      EXPECT_EQ(second.body, expected);
      // A refused session is gone; a standing one is not asked about again
      // within the few seconds its answer stands.
      if (!row.signedIn || std::chrono::steady_clock::now() - started < reverse_proxy::authGateway::kTokenRecheck)
      {
        EXPECT_EQ(rest.requestsTo("/api/v1/users/7").size(), asked + 1);
      }
    }
    rest.answerWith([](const RestRequest&) -> std::optional<RestReply> { return std::nullopt; });
  }

  // The dashboard bridge passes the REST API's refusal of the session's
  // token through unchanged and ends the session with it; a refusal of a
  // token the request brought itself leaves the session alone.
  TEST_F(AuthRoutes, bridgeRefusalOfTheSessionsTokenEndsTheSession)
  {
    const std::string refusal = R"({"msg":"Invalid token"})";
    rest.answerWith([&refusal](const RestRequest& request) -> std::optional<RestReply> {
      if (request.target.starts_with("/api/v1/canvases"))
        return RestReply{403, refusal};
      return std::nullopt;
    });
    Browser browser(site().base());
    ASSERT_EQ(browser.signIn().status, 200);
    const auto own = browser.request("GET", "/api/dashboard/canvases", {}, {"Private-Token: a-token-of-its-own"});
    EXPECT_EQ(own.status, 403);
    EXPECT_EQ(nlohmann::json::parse(browser.request("GET", "/auth/session").body).value("authenticated", false), true);
    const size_t asked = rest.requestsTo("/api/v1/users/7").size();

    const auto refused = browser.request("GET", "/api/dashboard/canvases");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, refusal);
    EXPECT_EQ(browser.request("GET", "/auth/session").body, "{\"authenticated\":false,\"user\":null}\n");
    EXPECT_EQ(rest.requestsTo("/api/v1/users/7").size(), asked) << "the session was gone: nothing to ask";
    rest.answerWith([](const RestRequest&) -> std::optional<RestReply> { return std::nullopt; });
  }

  TEST_F(AuthRoutes, signOutOnlyByPost)
  {
    Browser browser(site().base());
    ASSERT_EQ(browser.signIn().status, 200);
    const std::string sid = *browser.cookie("tessary.sid");
    const struct
    {
      const char* name;
      const char* method;
      bool withCsrf;
    } rows[] = {{"a link", "GET", false},
                {"a link with the CSRF header", "GET", true},
                {"DELETE", "DELETE", true},
                {"PUT", "PUT", true}};
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.name);
      const auto answer =
        row.withCsrf ? browser.send(row.method, "/auth/logout") : browser.request(row.method, "/auth/logout");
      EXPECT_EQ(answer.status, 405);
      EXPECT_FALSE(answer.setCookie("tessary.sid"));
      EXPECT_EQ(browser.cookie("tessary.sid"), sid);
      EXPECT_EQ(nlohmann::json::parse(browser.request("GET", "/auth/session").body).value("authenticated", false),
                true);
    }
    EXPECT_TRUE(rest.requestsTo("/api/v1/users/logout").empty());
    EXPECT_TRUE(rest.tokenValid("issued-token-1"));
  }

  TEST_F(AuthRoutes, signOutNeverFailsTowardsTheBrowser)
  {
    // Without any cookie: the CSRF cookie is fetched first, nothing else.
    Browser stranger(site().base());
    const auto none = stranger.send("POST", "/auth/logout");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "{\"msg\":\"Logged out\"}\n");
    EXPECT_TRUE(none.setCookie("tessary.sid"));
    EXPECT_TRUE(rest.requests().empty());

    // With the REST API gone, the local session still ends.
    Browser browser(site().base());
    ASSERT_EQ(browser.signIn().status, 200);
    const std::string sid = *browser.cookie("tessary.sid");
    rest.answerWith([](const RestRequest& request) -> std::optional<RestReply> {
      if (request.target == "/api/v1/users/logout")
        return RestReply{500, "down"};
      return std::nullopt;
    });
    EXPECT_EQ(browser.send("POST", "/auth/logout").status, 200);
    Browser old(site().base());
    old.setCookie("tessary.sid", sid);
    EXPECT_EQ(old.request("GET", "/auth/session").body, "{\"authenticated\":false,\"user\":null}\n");
  }

  TEST_F(AuthRoutes, samlEnabledTellsTheSettingOff)
  {
    Browser browser(site().base());
    EXPECT_EQ(browser.request("GET", "/auth/saml/enabled").body, "{\"enabled\":false}\n");
  }

  TEST_F(AuthRoutes, samlEnabledTellsTheSettingOn)
  {
    Browser browser(site(0, R"(, "SamlEnabled": true)").base());
    EXPECT_EQ(browser.request("GET", "/auth/saml/enabled").body, "{\"enabled\":true}\n");
  }

  TEST_F(AuthRoutes, mobileSignInGivesTheClaimantATokenOfItsOwn)
  {
    Browser depositor(site().base());
    ASSERT_EQ(depositor.signIn().status, 200);
    Browser waiting(site().base(), "127.0.0.3");
    const auto minted = waiting.send("POST", "/auth/mobile-id");
    ASSERT_EQ(minted.status, 200) << minted.body;
    const std::string id = nlohmann::json::parse(minted.body).value("mobileId", "");
    ASSERT_EQ(id.size(), 32u);
    // The anonymous session of the waiting browser is no sign-in.
    EXPECT_EQ(waiting.request("GET", "/auth/session").body, "{\"authenticated\":false,\"user\":null}\n");
    EXPECT_EQ(waiting.request("GET", "/auth/mobile-id/" + id + "/poll").status, 204);
    EXPECT_EQ(waiting.send("POST", "/auth/mobile-id/" + id + "/claim").status, 409);

    Browser stranger(site().base());
    EXPECT_EQ(stranger.send("POST", "/auth/authenticate-mobile-id", R"({"id":")" + id + "\"}").status, 401);
    EXPECT_EQ(depositor.send("POST", "/auth/authenticate-mobile-id", R"({"id":")" + id + "\"}").body,
              "{\"msg\":\"ok\"}\n");
    EXPECT_EQ(waiting.request("GET", "/auth/mobile-id/" + id + "/poll").body, "{\"ready\":true}\n");
    const auto claimed = waiting.send("POST", "/auth/mobile-id/" + id + "/claim", R"({"remember":true})");
    ASSERT_EQ(claimed.status, 200) << claimed.body;
    const std::string claimantToken = nlohmann::json::parse(claimed.body).value("token", "");
    EXPECT_EQ(claimantToken, "issued-token-2");
    EXPECT_NE(claimed.setCookie("tessary.sid")->find("Max-Age=1209600"), std::string::npos);
    const auto logins = rest.requestsTo("/api/v1/users/login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1].body, R"({"token":"issued-token-1"})");
    EXPECT_EQ(logins[1].header("x-forwarded-for"), "127.0.0.3");

    // The claimant signing out leaves the depositor signed in.
    EXPECT_EQ(waiting.send("POST", "/auth/logout").status, 200);
    EXPECT_FALSE(rest.tokenValid("issued-token-2"));
    EXPECT_TRUE(rest.tokenValid("issued-token-1"));
    EXPECT_EQ(nlohmann::json::parse(depositor.request("GET", "/auth/session").body).value("token", ""),
              "issued-token-1");
    EXPECT_EQ(waiting.request("GET", "/auth/mobile-id/" + id + "/poll").status, 404);
    EXPECT_EQ(waiting.request("GET", "/auth/mobile-id/" + id + "/other").body,
              "{\"msg\":\"No handler for this auth endpoint.\"}\n");
  }

  TEST(AuthLoginBody, decodesAsTheRestApiExpects)
  {
    using reverse_proxy::loginRequestJSON;
    using reverse_proxy::parseLoginRequest;
    struct Row
    {
      const char* body;
      bool valid;
      const char* forwarded;
    };
    const Row rows[] = {
      {R"({"email":"a","password":"b","remember":true,"extra":[1]})", true,
       R"({"email":"a","password":"b","remember":true})"},
      {R"({"token":"t","remember":false})", true, R"({"token":"t"})"},
      {R"({"email":null,"token":"t"})", true, R"({"token":"t"})"},
      {R"({"email":"a"} {"x")", true, R"({"email":"a"})"},
      {"null", true, "{}"},
      {R"({"token":["t"]})", false, ""},
      {R"({"remember":1})", false, ""},
      {R"("text")", false, ""},
      {"", false, ""},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.body);
      const auto login = parseLoginRequest(row.body);
      ASSERT_EQ(login.has_value(), row.valid);
      if (login)
      {
        EXPECT_EQ(loginRequestJSON(*login), row.forwarded);
      }
    }
  }
}
