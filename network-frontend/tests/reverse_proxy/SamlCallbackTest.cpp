// Tests of the SAML assertion consumer service against a loopback stand-in
// of the REST API's SAML sign-in: every failure's redirect, what the REST
// API is sent, the signed-in page with its headers and cookies, and the
// refusal of answers to requests the gateway did not issue.
#include "reverse_proxy/HttpTestSupport.hpp"

#include <reverse_proxy/gateway/SamlSP.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace reverse_proxy;

namespace
{
  // The time is held through a shared pointer, so a function taken from fn() before an advance
  // still sees the new time, even if it was copied into another object.
  struct SamlCallbackTestClock
  {
    std::shared_ptr<std::chrono::steady_clock::time_point> at =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    // The lambda captures the pointer by value and so keeps the time alive by itself, independent
    // of this clock object.
    std::function<std::chrono::steady_clock::time_point()> fn() const
    {
      return [at = at] { return *at; };
    }
    // Const is possible because only the time pointed to changes, not the pointer.
    void advance(std::chrono::steady_clock::duration by) const { *at += by; }
  };

  // The REST API's SAML sign-in on 127.0.0.1: records each request whole
  // and answers every one with the status and body set.
  class SamlTestRest
  {
  public:
    // The socket is already listening when the constructor returns, so a client may connect at
    // once, even before the thread reaches its first accept.
    SamlTestRest()
    {
      m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      // Only the loopback address is bound. The port stays 0 from the zeroed structure, which asks
      // the kernel for a free one, so tests running side by side do not collide.
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      EXPECT_EQ(::listen(m_listen, 8), 0);
      // Reads back the port that the kernel chose, which is the one callers get from port().
      socklen_t length = sizeof address;
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
      m_port = ntohs(address.sin_port);
      // The thread is started last, in the constructor's body, when the socket, the mutex and the
      // request list it uses all exist.
      m_thread = std::thread([this] { run(); });
    }
    // Shutting the listening socket down makes a blocked accept4 fail, which ends run(). The join
    // has to follow, because destroying a thread that is still joinable terminates the program.
    ~SamlTestRest()
    {
      ::shutdown(m_listen, SHUT_RDWR);
      ::close(m_listen);
      m_thread.join();
    }
    // Status and body change together under the lock, so a reply never mixes two settings. The
    // pair stays in force for all later requests until it is set again.
    void answer(unsigned status, std::string body)
    {
      std::lock_guard lock(m_mutex);
      m_status = status;
      m_body = std::move(body);
    }
    // Returns a copy made under the lock, so a test can go through it while the server thread adds
    // more requests.
    std::vector<std::string> requests() const
    {
      std::lock_guard lock(m_mutex);
      return m_requests;
    }
    uint16_t port() const { return m_port; }

  private:
    void run()
    {
      // Connections are served one after another, with one request each, as the reply announces
      // with "Connection: close".
      while (true)
      {
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
          return;
        std::string text;
        char chunk[4096];
        // The total number of bytes to read; npos means that the end of the headers has not been
        // seen yet.
        size_t wanted = std::string::npos;
        while (wanted == std::string::npos || text.size() < wanted)
        {
          const ssize_t n = ::read(fd, chunk, sizeof chunk);
          // A client that closes early, or a read error, ends the loop. Whatever arrived is still
          // recorded and answered.
          if (n <= 0)
            break;
          text.append(chunk, size_t(n));
          const size_t end = text.find("\r\n\r\n");
          // Runs once, when the blank line first shows up. If it begins at offset 100 and the
          // length is 20, wanted is 100 + 4 + 20 = 124, and reading goes on until that many bytes
          // are there.
          if (end != std::string::npos && wanted == std::string::npos)
          {
            size_t length = 0;
            // The header counts only if it lies before the blank line, so the same words inside a
            // body are ignored. Without it the length stays 0 and the request ends at its headers.
            // The 16 is the length of "Content-Length: ".
            if (const size_t at = text.find("Content-Length: "); at != std::string::npos && at < end)
              length = std::stoul(text.substr(at + 16));
            wanted = end + 4 + length;
          }
        }
        std::string reply;
        {
          // The request is recorded before any byte of the reply is sent. A test that has received
          // its answer can therefore rely on finding the request in requests().
          std::lock_guard lock(m_mutex);
          m_requests.push_back(text);
          reply = "HTTP/1.1 " + std::to_string(m_status) +
                  " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(m_body.size()) + "\r\n\r\n" + m_body;
        }
        size_t sent = 0;
        // send may accept only part of the reply, so the rest is offered again. MSG_NOSIGNAL turns
        // a connection closed by the client into an error return instead of a signal that would
        // end the test program.
        while (sent < reply.size())
        {
          const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (n <= 0)
            break;
          sent += size_t(n);
        }
        ::close(fd);
      }
    }

    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    // Guards the status, the body and the request list, which the test thread and the server
    // thread share. Mutable so that the const requests() can lock it.
    mutable std::mutex m_mutex;
    unsigned m_status = 200;
    std::string m_body;
    std::vector<std::string> m_requests;
  };

  // A request body served from memory, standing in for one read from a connection.
  class SamlTestBody : public RequestBody
  {
  public:
    explicit SamlTestBody(std::string bytes) : m_bytes(std::move(bytes)) {}
    boost::asio::awaitable<size_t> read(boost::asio::mutable_buffer buffer) override
    {
      // Hands out at most what the buffer holds, so a long body takes several reads. Once
      // everything is delivered, n is 0 and stays 0.
      const size_t n = std::min(buffer.size(), m_bytes.size() - m_at);
      std::memcpy(buffer.data(), m_bytes.data() + m_at, n);
      m_at += n;
      co_return n;
    }

  private:
    std::string m_bytes;
    size_t m_at = 0;
  };

  // The defaults describe the ordinary form post of an identity provider, so a test names only the
  // members that differ.
  struct SamlTestPost
  {
    std::string method = "POST";
    std::string target = "/users/login/saml/callback";
    std::string contentType = "application/x-www-form-urlencoded";
    std::string body;
    std::string cookies;
  };

  // Runs the callback coroutine to its end on an io_context of its own, so tests can call it like
  // a plain function. The request and the body are locals that outlive the run, as the coroutine
  // may use them until it finishes.
  SamlAnswer samlTestCallback(SamlSignIn& signIn, const SamlTestPost& post)
  {
    ProxyRequest request;
    request.method = post.method;
    request.target = post.target;
    // The SignedInPage test expects this address again in the X-Forwarded-For header sent to the
    // REST API.
    request.remoteIp = "203.0.113.5";
    // An empty content type or cookie string leaves the header out instead of sending it empty.
    if (!post.contentType.empty())
      request.headers.set(http::field::content_type, post.contentType);
    if (!post.cookies.empty())
      request.headers.set(http::field::cookie, post.cookies);
    SamlTestBody body(post.body);
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, signIn.callback(request, body), boost::asio::use_future);
    // run() returns when the coroutine is done, so get() does not wait; it passes on the answer or
    // rethrows what the coroutine threw.
    io.run();
    return future.get();
  }

  // Set-Cookie may occur many times and a lookup by name gives just one value, so all fields are
  // walked. The order of the answer is kept, and SignedInPage depends on it.
  std::vector<std::string> samlTestCookies(const SamlAnswer& answer)
  {
    std::vector<std::string> out;
    for (const auto& field : answer.headers)
      if (field.name() == http::field::set_cookie)
        out.emplace_back(field.value());
    return out;
  }

  // Everything after the first blank line; the request passed in must contain one.
  std::string samlTestBodyOf(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

  // Base64 uses "+", "/" and "=", and a form reader would turn a bare "+" into a space, so both
  // values are escaped.
  std::string samlTestForm(std::string_view xml, std::string_view relay)
  {
    return "SAMLResponse=" + samlQueryEscape(base64Std(xml)) + "&RelayState=" + samlQueryEscape(relay);
  }

  constexpr std::string_view kSamlTestGoodAnswer =
    R"({"token":"tok-saml-1","user":{"id":42,"email":"ada@example.org","name":"Ada","admin":true}})";

  // One gateway's SAML side: its session store, issued identifiers (on the
  // test's clock) and the REST stand-in.
  struct SamlCallbackTest : ::testing::Test
  {
    // Declared before ids, because members are initialised in order of declaration and ids takes
    // its time function from this clock.
    SamlCallbackTestClock clock;
    // The gateway below is given this same store, so a test can look up the sessions that a
    // sign-in made.
    std::shared_ptr<SessionStore> store = std::make_shared<SessionStore>();
    SessionStore& sessions = *store;
    SamlRequestIds ids{SamlRequestIds::kDefaultMaxEntries, clock.fn()};
    SamlTestRest rest;
    ProxyHttpTest::ProxyLog log;
    // The fourth value, the address of the callback, is empty, so it is derived from the external
    // URL in the last one.
    SamlConfig config{true, "https://idp.example/sso", "urn:sp", "", "https://canvas.example"};

    /// A gateway over the fixture's session store (secure cookies), whose
    /// establishSession makes the sessions of the SAML sign-ins.
    std::shared_ptr<authGateway> gateway = [this] {
      authGatewayConfig gatewayConfig;
      gatewayConfig.sessions = store;
      gatewayConfig.secret = "saml-callback-test-secret";
      // The reason why SignedInPage passes true for the secure argument when it rebuilds the
      // expected cookies.
      gatewayConfig.secure = true;
      return authGateway::newAuthGateway(std::move(gatewayConfig));
    }();

    // Each call makes a new sign-in, but all of them share ids. An identifier issued through one
    // can therefore be answered through another, even one that points to a different port.
    SamlSignIn signIn(uint16_t port)
    {
      // The session callback holds its own shared pointer to the gateway, so it does not depend on
      // the fixture's member.
      return SamlSignIn(ids, config, parseBackendURL("http://127.0.0.1:" + std::to_string(port)),
                        [gateway = gateway](http::fields& response, const ProxyRequest& request, bool remember,
                                            const upstreamLoginResponse& login) {
                          gateway->establishSession(response, request, remember, login);
                        });
    }
    /// A login through the gateway: the identifier its cookie carries.
    std::string issued()
    {
      auto sp = signIn(rest.port());
      ProxyRequest request;
      request.method = "GET";
      request.target = "/auth/saml/login";
      const auto answer = sp.login(request);
      // The prefix "samlRequestId=" has 14 characters, and the identifier after it has 41: an
      // underscore and 40 hexadecimal digits.
      for (const auto& cookie : samlTestCookies(answer))
        if (cookie.starts_with("samlRequestId="))
          return cookie.substr(14, 41);
      // The ASSERT macros return without a value and cannot be used in a function that returns a
      // string, so the failure is recorded and an empty identifier handed back.
      ADD_FAILURE() << "no samlRequestId cookie";
      return {};
    }
  };
}

// Every failure redirects with its code and changes no cookie; the checks
// before the identifier's leave it unused.
TEST_F(SamlCallbackTest, FailuresRedirectWithTheirCode)
{
  // The REST API would accept any sign-in here, so a row that slipped past its check would show up
  // as a recorded request and a session.
  rest.answer(200, std::string(kSamlTestGoodAnswer));
  // One identifier serves all rows. That works only as long as no row takes it, which the last
  // line of the test verifies.
  const std::string id = issued();
  const std::string cookie = "samlRequestId=" + id;
  struct Row
  {
    const char* name;
    SamlTestPost post;
    const char* code;
  };
  // An empty SAMLResponse counts as missing, and so does one sent in the query or under a content
  // type that is not a form. A broken escape fails the parse even when it stands in the query and
  // the body is well formed. The oversized body exceeds the limit by the 13 characters of
  // "SAMLResponse=". The last row lacks its Base64 padding.
  const Row rows[] = {
    {"response in the query only",
     SamlTestPost{"GET", "/users/login/saml/callback?SAMLResponse=" + samlQueryEscape(base64Std("<r/>")), "", "",
                  cookie},
     "saml_missing_response"},
    {"empty response",
     SamlTestPost{"POST", "/auth/saml/callback", "application/x-www-form-urlencoded", "SAMLResponse=&RelayState=x",
                  cookie},
     "saml_missing_response"},
    {"another content type", SamlTestPost{"POST", "/auth/saml/callback", "text/plain", "SAMLResponse=PHIvPg==", cookie},
     "saml_missing_response"},
    {"broken escape in the body",
     SamlTestPost{"POST", "/auth/saml/callback", "application/x-www-form-urlencoded", "SAMLResponse=%zz", cookie},
     "saml_parse"},
    {"broken escape in the query",
     SamlTestPost{"POST", "/auth/saml/callback?a=%", "application/x-www-form-urlencoded", "SAMLResponse=PHIvPg%3D%3D",
                  cookie},
     "saml_parse"},
    {"body beyond the limit",
     SamlTestPost{"POST", "/auth/saml/callback", "application/x-www-form-urlencoded",
                  "SAMLResponse=" + std::string(SamlSignIn::kMaxCallbackBody, 'A'), cookie},
     "saml_parse"},
    {"not base64",
     SamlTestPost{"POST", "/auth/saml/callback", "application/x-www-form-urlencoded", "SAMLResponse=PHIvPg", cookie},
     "saml_decode"},
  };
  auto sp = signIn(rest.port());
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    const auto answer = samlTestCallback(sp, row.post);
    EXPECT_EQ(answer.status, 302u);
    EXPECT_EQ(answer.headers[http::field::location], std::string("/users/login?error=") + row.code);
    EXPECT_TRUE(samlTestCookies(answer).empty());
  }
  EXPECT_TRUE(rest.requests().empty());
  EXPECT_EQ(sessions.size(), 0u);

  // Off: the JSON refusal, for either path and method.
  config.enabled = false;
  auto off = signIn(rest.port());
  const auto answer = samlTestCallback(off, SamlTestPost{.body = samlTestForm("<r/>", ""), .cookies = cookie});
  EXPECT_EQ(answer.status, 404u);
  EXPECT_EQ(answer.body, "{\"msg\":\"SAML SSO is not configured on this server\"}\n");
  // consume takes the identifier as well as checking it, so this has to be the final step.
  EXPECT_TRUE(ids.consume(id)) << "none of these used the identifier";
}

// Only an identifier the gateway issued, live and unanswered, reaches the
// REST API; any other answer is refused without asking it.
TEST_F(SamlCallbackTest, AnswersToRequestsNotIssuedAreRefused)
{
  rest.answer(200, std::string(kSamlTestGoodAnswer));
  auto sp = signIn(rest.port());
  // This identifier is spent by the successful sign-in just below, which also accounts for the
  // single request counted afterwards.
  const std::string used = issued();
  ASSERT_EQ(
    samlTestCallback(sp, SamlTestPost{.body = samlTestForm("<r/>", ""), .cookies = "samlRequestId=" + used}).status,
    200u);
  const std::string expiring = issued();
  // One second past the lifetime. The sign-in reads the same clock, so no real time has to pass.
  clock.advance(SamlRequestIds::kLifetime + std::chrono::seconds(1));
  ASSERT_EQ(rest.requests().size(), 1u);

  struct Row
  {
    const char* name;
    std::string cookies;
  };
  // The third identifier has the right form but was never handed out, so the form alone is not
  // enough.
  const Row rows[] = {
    {"no cookie", ""},
    {"empty cookie", "samlRequestId="},
    {"an identifier of the browser's own", "samlRequestId=_0000000000000000000000000000000000000000"},
    {"answered already", "samlRequestId=" + used},
    {"issued 5 min + 1 s ago", "samlRequestId=" + expiring},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    const auto answer = samlTestCallback(sp, SamlTestPost{.body = samlTestForm("<r/>", ""), .cookies = row.cookies});
    EXPECT_EQ(answer.status, 302u);
    EXPECT_EQ(answer.headers[http::field::location], "/users/login?error=saml_rejected");
    // A refusal leaves the browser's cookies as they are; not even the spent samlRequestId is
    // cleared.
    EXPECT_TRUE(samlTestCookies(answer).empty());
  }
  EXPECT_EQ(rest.requests().size(), 1u) << "the REST API was asked only for the issued identifier";
}

// The REST API's answers: down, refusing (logged with status and body),
// and accepting without a usable token.
TEST_F(SamlCallbackTest, RestApiFailures)
{
  // With down set, the sign-in is pointed at a closed port, and the row's status and body are not
  // used.
  struct Row
  {
    const char* name;
    bool down;
    unsigned status;
    std::string body;
    const char* code;
  };
  // The code tells the cases apart: no connection gives saml_upstream, an error status
  // saml_rejected, and a 200 whose content cannot be used saml_malformed. The last row has a
  // token, but its id is the text "1" instead of a number.
  const Row rows[] = {
    {"down", true, 0, "", "saml_upstream"},
    {"refuses", false, 400, R"({"msg":"SAML assertion Subject NameID is not an email"})", "saml_rejected"},
    {"no token", false, 200, R"({"user":{"id":1}})", "saml_malformed"},
    {"empty token", false, 200, R"({"token":"","user":{"id":1}})", "saml_malformed"},
    {"not JSON", false, 200, "<html>", "saml_malformed"},
    {"user of another type", false, 200, R"({"token":"t","user":{"id":"1"}})", "saml_malformed"},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    rest.answer(row.status, row.body);
    auto sp = signIn(row.down ? ProxyHttpTest::closedPort() : rest.port());
    // Each row gets a new identifier, so none can fail merely because an earlier row used one up.
    const auto answer =
      samlTestCallback(sp, SamlTestPost{.body = samlTestForm("<r/>", ""), .cookies = "samlRequestId=" + issued()});
    EXPECT_EQ(answer.status, 302u);
    EXPECT_EQ(answer.headers[http::field::location], std::string("/users/login?error=") + row.code);
    EXPECT_TRUE(samlTestCookies(answer).empty());
  }
  EXPECT_EQ(sessions.size(), 0u);
  // The browser sees only the short code; the status and the REST API's own message go to the log.
  EXPECT_TRUE(log.recorder().has("error: SamlSignIn::callback # SAML callback rejected by validator (status 400): "
                                 "{\"msg\":\"SAML assertion Subject NameID is not an email\"}"));
}

// A valid answer: the REST API gets the response XML, the issued identifier
// and the remember choice; the browser gets a new session, the cleared SAML
// cookies and the page, which no cache keeps and whose only script is its
// own.
TEST_F(SamlCallbackTest, SignedInPage)
{
  rest.answer(200, std::string(kSamlTestGoodAnswer));
  // The session the browser holds before signing in. It is sent along in the cookie and must not
  // survive the sign-in.
  auto old = sessions.create();
  ASSERT_TRUE(sessions.save(old));
  struct Row
  {
    const char* name;
    std::string relay;
    std::string extraCookie;
    bool remember;
    std::string target;
  };
  // A relay state that is not JSON is not taken as a path, so "/canvas/7" leads to "/". The
  // remember choice can then still come from the rememberSaml cookie. "//evil.example/x" starts
  // with a slash, but browsers read it as another host, so it is replaced by "/".
  const Row rows[] = {
    {"relay state", samlRelayState("/canvas/7?a=b", true), "", true, "/canvas/7?a=b"},
    {"relay state not JSON", "/canvas/7", "", false, "/"},
    {"remember by cookie", "not json", "; rememberSaml=true", true, "/"},
    {"unsafe target", samlRelayState("//evil.example/x", false), "", false, "/"},
    {"no relay state", "", "", false, "/"},
  };
  auto sp = signIn(rest.port());
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    // Requests pile up over the rows, so each row checks that exactly one was added to the earlier
    // count.
    const size_t before = rest.requests().size();
    const std::string id = issued();
    // The quotes in this text show that the XML reaches the REST API unchanged, as an escaped JSON
    // string.
    const std::string xml = "<samlp:Response ID=\"r\" InResponseTo=\"" + id + "\"/>";
    const auto answer = samlTestCallback(
      sp, SamlTestPost{.body = samlTestForm(xml, row.relay),
                       .cookies = "tessary.sid=" + old->ID + "; samlRequestId=" + id + row.extraCookie});
    ASSERT_EQ(answer.status, 200u) << answer.headers[http::field::location];

    const auto requests = rest.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_TRUE(requests.back().starts_with("POST /api/v1/users/login/saml HTTP/1.1\r\n")) << requests.back();
    EXPECT_NE(requests.back().find("\r\nX-Forwarded-For: 203.0.113.5\r\n"), std::string::npos);
    // The body is compared as text, so the order of the keys counts, and remember must be a JSON
    // boolean and not a string.
    EXPECT_EQ(samlTestBodyOf(requests.back()),
              "{\"inResponseTo\":\"" + id + "\",\"remember\":" + (row.remember ? "true" : "false") +
                ",\"responseXml\":\"<samlp:Response ID=\\\"r\\\" InResponseTo=\\\"" + id + "\\\"/>\"}");

    const auto cookies = samlTestCookies(answer);
    // Two cookies sign the browser in and three are cleared by a Max-Age of 0. They are checked by
    // position, so a change in their order fails here.
    ASSERT_EQ(cookies.size(), 5u);
    ASSERT_TRUE(cookies[0].starts_with("tessary.sid="));
    // "tessary.sid=" has 12 characters, and the identifier runs from there to the first semicolon.
    const std::string sid = cookies[0].substr(12, cookies[0].find(';') - 12);
    // The expected value comes from the program's own function. The check is therefore about the
    // identifier, the remember choice and the secure flag passed to it, not about the cookie's
    // format.
    EXPECT_EQ(cookies[0], sessionCookieValue(sid, row.remember, true));
    EXPECT_EQ(cookies[1], tessarySessionCookieValue(42, "tok-saml-1", row.remember, true));
    EXPECT_EQ(cookies[2], "redirectAfterLogin=; Path=/; Max-Age=0");
    EXPECT_EQ(cookies[3], "rememberSaml=; Path=/; Max-Age=0");
    EXPECT_EQ(cookies[4], "samlRequestId=; Path=/; Max-Age=0");
    const auto session = sessions.get(sid);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->Token, "tok-saml-1");
    EXPECT_EQ(session->UserID, 42);
    EXPECT_EQ(session->Email, "ada@example.org");
    EXPECT_TRUE(session->User.Admin);
    EXPECT_FALSE(sessions.get(old->ID)) << "the browser's earlier session is gone";
    // The new session becomes the earlier one of the next row, so every row tests the replacement.
    old = session;

    EXPECT_EQ(answer.headers[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(answer.headers[http::field::cache_control], "no-store");
    EXPECT_EQ(answer.headers["Referrer-Policy"], "no-referrer");
    const std::string csp(answer.headers["Content-Security-Policy"]);
    const size_t at = csp.find("script-src 'nonce-");
    ASSERT_NE(at, std::string::npos) << csp;
    // The nonce starts after the 18 characters of "script-src 'nonce-" and ends at the next single
    // quote.
    const std::string nonce = csp.substr(at + 18, csp.find('\'', at + 18) - at - 18);
    EXPECT_EQ(nonce.size(), 24u);
    EXPECT_TRUE(csp.starts_with("default-src 'none'; ")) << csp;
    // The page is rebuilt with the nonce found in the header, so equality proves that header and
    // script element carry the same one. The REST API's "admin":true has become the role "admin".
    EXPECT_EQ(answer.body,
              samlCallbackPage("tok-saml-1", R"({"email":"ada@example.org","id":42,"name":"Ada","role":"admin"})",
                               row.target, nonce));
  }
  // Neither the token, the form field, the encoded response nor the identifier of the latest
  // session may appear in a log line, since each could help someone to act as the user.
  for (const auto& line : log.recorder().lines())
  {
    EXPECT_EQ(line.find("tok-saml-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("SAMLResponse"), std::string::npos) << line;
    EXPECT_EQ(line.find(base64Std("<samlp:Response")), std::string::npos) << line;
    EXPECT_EQ(line.find(old->ID), std::string::npos) << line;
  }
}

// Through the proxy's HTTP server with a web-client folder: the login
// redirects to the identity provider, the identity provider's cross-site
// form post to the callback signs the browser in once, and an answer to a
// request the gateway did not issue is refused.
TEST(SamlGatewayTest, SignInThroughThePublicPort)
{
  SamlTestRest rest;
  rest.answer(200, std::string(kSamlTestGoodAnswer));
  ProxyHttpTest::ProxyLog log;
  ProxyHttpTest::TempFolder site;
  site.write("index.html", "<html></html>");
  ProxyHttpTest::ProxyRun run(R"({"StaticPath": ")" + site.path().string() + R"(", "RestapiPort": )" +
                              std::to_string(rest.port()) +
                              R"(, "SamlEnabled": true, "IdpTargetURL": "https://idp.example/sso", )"
                              R"("SpEntityID": "urn:sp", "ExternalURL": "https://canvas.example"})");
  using ProxyHttpTest::curl;

  const auto login = curl({run.base() + "/auth/saml/login?redirect=%2Fcanvas%2F9&remember=true"});
  ASSERT_EQ(login.status, 302) << login.headers;
  EXPECT_TRUE(login.header("Location").value_or("").starts_with("https://idp.example/sso?SAMLRequest="));
  // Reads the identifier out of the raw header text: 14 characters for the name and the equals
  // sign, then 41 for the value.
  const size_t at = login.headers.find("samlRequestId=");
  ASSERT_NE(at, std::string::npos) << login.headers;
  const std::string id = login.headers.substr(at + 14, 41);
  // The cookie holds the decoded path, although the query carried it as %2Fcanvas%2F9.
  EXPECT_NE(login.headers.find("redirectAfterLogin=/canvas/9; Path=/; Max-Age=60; HttpOnly; Secure; SameSite=None"),
            std::string::npos);
  EXPECT_NE(login.headers.find("tessary.csrf="), std::string::npos) << "the CSRF wrapper runs on the login";

  const std::string form = samlTestForm("<samlp:Response/>", samlRelayState("/canvas/9", true));
  // The Origin is the identity provider's, and no CSRF token is sent. A form post from another
  // site can supply none, so the callback has to work without it.
  const std::vector<std::string> post = {"-X",
                                         "POST",
                                         "-H",
                                         "Origin: https://idp.example",
                                         "-H",
                                         "Content-Type: application/x-www-form-urlencoded",
                                         "--data-binary",
                                         form,
                                         "-b",
                                         "samlRequestId=" + id + "; rememberSaml=true; redirectAfterLogin=/canvas/9",
                                         run.base() + "/users/login/saml/callback"};
  const auto page = curl(post);
  ASSERT_EQ(page.status, 200) << page.headers << page.body;
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
  EXPECT_NE(page.body.find("window.location.replace(\"\\u002fcanvas\\u002f9\")"), std::string::npos) << page.body;
  EXPECT_NE(page.headers.find("tessary.sid="), std::string::npos);
  EXPECT_NE(page.headers.find("samlRequestId=; Path=/; Max-Age=0"), std::string::npos);
  ASSERT_EQ(rest.requests().size(), 1u);
  EXPECT_EQ(samlTestBodyOf(rest.requests()[0]),
            "{\"inResponseTo\":\"" + id + "\",\"remember\":true,\"responseXml\":\"<samlp:Response/>\"}");

  // Exactly the same post with the same cookies. The first one took the identifier, so this one is
  // refused before the REST API is asked.
  const auto replay = curl(post);
  EXPECT_EQ(replay.status, 302);
  EXPECT_EQ(replay.header("Location"), "/users/login?error=saml_rejected");
  // The other callback path, with GET: a response in the query is not read, so it counts as
  // missing.
  const auto query = curl({run.base() + "/auth/saml/callback?SAMLResponse=" + samlQueryEscape(base64Std("<r/>"))});
  EXPECT_EQ(query.status, 302);
  EXPECT_EQ(query.header("Location"), "/users/login?error=saml_missing_response");
  EXPECT_EQ(rest.requests().size(), 1u);

  for (const auto& line : log.recorder().lines())
  {
    EXPECT_EQ(line.find("tok-saml-1"), std::string::npos) << line;
    EXPECT_EQ(line.find(base64Std("<samlp:Response/>")), std::string::npos) << line;
  }
}
