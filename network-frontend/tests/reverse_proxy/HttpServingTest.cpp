// The proxy's HTTP server with real clients: curl and raw sockets on
// 127.0.0.1 in front, the library's own REST front end (with a recording
// REST table) or a small recording backend behind.
#include "reverse_proxy/HttpTestSupport.hpp"

#include <reverse_proxy/http/ProxyHTTPServer.hpp>

#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <future>

namespace proxy_http_serving_test
{
  using namespace ProxyHttpTest;
  using FrontendTest::Client;
  using FrontendTest::Recorder;
  using FrontendTest::SlotCall;
  using FrontendTest::waitFor;

  namespace
  {
    class HttpServing : public ::testing::Test
    {
    protected:
      static void SetUpTestSuite()
      {
        log = new ProxyLog;
        rest = new Recorder;
        rest->setOnCall([](const SlotCall& call) {
          if (call.slot == "get_server_info")
            HttpFrontendReceiveData(call.requestId, R"({"zeta":1,"alpha":"x"})");
        });
        frontend = FrontendTest::startFrontendOnFreePort(log->recorder(), *rest, restPort);
      }

      static void TearDownTestSuite()
      {
        StopHttpFrontend();
        EXPECT_EQ(frontend->get(), 0);
        delete frontend;
        delete rest;
        delete log;
      }

      void SetUp() override { ASSERT_NE(restPort, 0); }

      static std::string restSettings(const std::string& more = "")
      {
        return R"({"RestapiHost": "127.0.0.1", "RestapiPort": )" + std::to_string(restPort) + more + "}";
      }

      std::vector<SlotCall> callsOf(const std::string& slot) const
      {
        std::vector<SlotCall> out;
        for (const auto& call : rest->calls())
          if (call.slot == slot)
            out.push_back(call);
        return out;
      }

      static inline ProxyLog* log = nullptr;
      static inline Recorder* rest = nullptr;
      static inline std::future<int32_t>* frontend = nullptr;
      static inline uint16_t restPort = 0;
    };

    const std::string serverInfoStart = R"({"alpha":"x","frontend_runtime_version":")";

    // Settings of a run whose dashboard is the test's backend on `port`.
    std::string dashboardSettings(uint16_t port, const std::string& more = "")
    {
      return R"({"RestapiPort": 1, "DashboardURL": "http://127.0.0.1:)" + std::to_string(port) + "\"" + more + "}";
    }

    // A chunked body's bytes without its framing ("" when it is not whole).
    std::string dechunk(std::string_view body)
    {
      std::string plain;
      size_t at = 0;
      while (true)
      {
        const size_t lineEnd = body.find("\r\n", at);
        if (lineEnd == std::string_view::npos)
          return {};
        const size_t size = std::stoul(std::string(body.substr(at, lineEnd - at)), nullptr, 16);
        if (size == 0)
          return plain;
        plain += body.substr(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
      }
    }

    // Descriptors this process holds.
    size_t openDescriptors()
    {
      size_t count = 0;
      for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
      return count;
    }
  }

  // server-info through the proxy: HTTP/1.1, HTTP/2 by prior knowledge and
  // HTTP/2 by upgrade all reach the REST front end and bring its answer.
  TEST_F(HttpServing, serverInfoOverHttp1AndCleartextHttp2)
  {
    ProxyRun run(restSettings());
    struct Row
    {
      const char* option;
      const char* version;
    };
    for (const Row& row : {Row{"--http1.1", "1.1"}, Row{"--http2-prior-knowledge", "2"}, Row{"--http2", "2"}})
    {
      SCOPED_TRACE(row.option);
      const auto got = curl({row.option, run.base() + "/api/v1/server-info"});
      EXPECT_EQ(got.status, 200) << got.headers;
      EXPECT_EQ(got.version, row.version);
      EXPECT_TRUE(got.body.starts_with(serverInfoStart)) << got.body;
      EXPECT_TRUE(got.body.ends_with("\",\"zeta\":1}\n")) << got.body;
    }
    EXPECT_EQ(callsOf("get_server_info").size(), 3u);
  }

  // A client's own X-Forwarded-For is dropped: the REST front end, which
  // trusts the header from loopback, records the real address.
  TEST_F(HttpServing, forgedForwardedForDoesNotReachTheBackend)
  {
    ProxyRun run(restSettings());
    for (const char* option : {"--http1.1", "--http2-prior-knowledge"})
    {
      SCOPED_TRACE(option);
      const size_t before = log->recorder().lines().size();
      const auto got =
        curl({option, "-H", "X-Forwarded-For: 203.0.113.9, 198.51.100.7", run.base() + "/api/v1/server-info"});
      EXPECT_EQ(got.status, 200);
      const auto lines = log->recorder().lines();
      std::vector<std::string> served;
      for (size_t i = before; i < lines.size(); ++i)
        if (lines[i].starts_with("debug: Start serving client. Raw addr: "))
          served.push_back(lines[i]);
      ASSERT_EQ(served.size(), 1u);
      EXPECT_TRUE(served[0].ends_with(", X-Forwarded-For: 127.0.0.1, Real IP: 127.0.0.1")) << served[0];
    }

    TestBackend dashboard;
    ProxyRun toDashboard(restSettings(R"(, "Port": 4242, "DashboardURL": "http://127.0.0.1:)" +
                                      std::to_string(dashboard.port()) + R"(/base")"));
    const auto got = curl({"-H", "X-Forwarded-For: 203.0.113.9", "-H", "Referer: http://canvas.example:4242/page", "-H",
                           "Connection: keep-alive, X-Hop", "-H", "X-Hop: 1", toDashboard.base() + "/ws?room=1"});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.header("X-Backend"), "test");
    ASSERT_EQ(dashboard.heads().size(), 1u);
    const std::string head = dashboard.heads()[0];
    EXPECT_TRUE(head.starts_with("GET /base/ws?room=1 HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nX-Forwarded-For: 127.0.0.1\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("203.0.113.9"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(toDashboard.port()) + "\r\n"), std::string::npos)
      << head;
    EXPECT_NE(head.find("\r\nReferer: http://canvas.example:" + std::to_string(dashboard.port()) + "/page\r\n"),
              std::string::npos)
      << head;
    EXPECT_EQ(head.find("X-Hop"), std::string::npos) << head;
  }

  // TLS on: a plain request is sent to HTTPS on RedirectHost, else on the
  // Host header's name; Origin never chooses; without a host it is refused.
  TEST_F(HttpServing, plainRequestsWhileTlsIsRequired)
  {
    ProxyRun run(restSettings(R"(, "SSLEnabled": true, "Port": 4242, "RedirectHost": "canvas.example")"));
    Client client(run.port());
    for (int i = 0; i < 2; ++i)
    {
      SCOPED_TRACE(i);
      const size_t start = client.received().size();
      client.send("GET /a/b?x=1&y=%20 HTTP/1.1\r\nHost: public.example\r\nOrigin: https://evil.example\r\n\r\n");
      const std::string raw = client.readUntil(
        [start](const std::string& r) { return r.size() > start && r.find("\r\n\r\n", start) != std::string::npos; });
      const std::string answer = raw.substr(start);
      EXPECT_EQ(FrontendTest::responseStatus(answer), 308) << answer;
      EXPECT_EQ(FrontendTest::responseHeader(answer, "Location"), "https://canvas.example:4242/a/b?x=1&y=%20");
    }
    EXPECT_FALSE(client.peerClosed());

    reverse_proxy::updateSettings(restSettings(R"(, "SSLEnabled": true, "Port": 4242)"));
    auto got = curl({"-H", "Origin: https://evil.example", run.base() + "/api/v1/server-info?q=1"});
    EXPECT_EQ(got.status, 308);
    EXPECT_EQ(got.header("Location"), "https://127.0.0.1:4242/api/v1/server-info?q=1");

    Client bare(run.port());
    bare.send("GET /x HTTP/1.0\r\nOrigin: https://evil.example\r\n\r\n");
    const std::string refused = bare.readAll();
    EXPECT_EQ(FrontendTest::responseStatus(refused), 400) << refused;
    EXPECT_EQ(FrontendTest::responseBody(refused), "HTTP connection is not supported, use HTTPS\n");
  }

  // A request the server cannot read answers 400 and ends the connection.
  TEST_F(HttpServing, brokenRequestAnswers400)
  {
    ProxyRun run(restSettings());
    Client client(run.port());
    client.send("GET /x HTTP/1.1\r\nBad Header Line\r\n\r\n");
    const std::string raw = client.readAll();
    EXPECT_EQ(FrontendTest::responseStatus(raw), 400) << raw;
    EXPECT_TRUE(client.peerClosed());
  }

  TEST_F(HttpServing, backendDownAnswers502)
  {
    ProxyRun run(R"({"RestapiPort": )" + std::to_string(closedPort()) + "}");
    const auto got = curl({run.base() + "/api/v1/users?x=1"});
    EXPECT_EQ(got.status, 502);
    EXPECT_EQ(got.body, "{\"msg\":\"Proxy error\"}\n");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_TRUE(log->hasLineContaining("error: [apiProxy] GET /api/v1/users?x=1 failed: dial tcp 127.0.0.1:"));
  }

  // Without a web-client folder and without a dashboard address nothing
  // serves the paths outside the REST API: 404, and no address is dialled
  // (no line of a dashboard proxy), also for a websocket upgrade.
  TEST_F(HttpServing, noWebClientAndNoDashboardAnswers404)
  {
    ProxyRun run(R"({"RestapiPort": )" + std::to_string(closedPort()) + R"(, "DashboardURL": ""})");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{run.base() + "/?nodash=1"},
          std::vector<std::string>{run.base() + "/users/password/reset?token=nodash-2"},
          std::vector<std::string>{"--http1.1", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                                   "Sec-WebSocket-Version: 13", "-H",
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", run.base() + "/ws?nodash=3"}})
    {
      SCOPED_TRACE(args.back());
      const auto got = curl(args);
      EXPECT_EQ(got.status, 404) << got.headers;
      EXPECT_EQ(got.body, "{\"msg\":\"Not found\"}\n");
    }
    // No backend was asked: no proxy error names a request of this run.
    for (const char* target : {"/?nodash=1", "/users/password/reset?token=nodash-2", "/ws?nodash=3"})
      EXPECT_FALSE(log->hasLineContaining(std::string("GET ") + target + " failed")) << target;
    EXPECT_TRUE(log->hasLineContaining("No web-client folder and no dashboard configured: paths outside /api/v1 "
                                       "answer 404"));
  }

  // No response head within BackendResponseHeaderTimeoutSec, or the whole
  // request past BackendRequestTimeoutSec: 504.
  TEST_F(HttpServing, slowBackendAnswers504)
  {
    TestBackend silent(true);
    struct Row
    {
      const char* settings;
      const char* cause;
    };
    const Row rows[] = {
      {R"(, "BackendResponseHeaderTimeoutSec": 1)", "timeout awaiting response headers"},
      {R"(, "BackendResponseHeaderTimeoutSec": 60, "BackendRequestTimeoutSec": 1)", "context deadline exceeded"},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.cause);
      ProxyRun run(R"({"RestapiPort": )" + std::to_string(silent.port()) + row.settings + "}");
      const auto got = curl({run.base() + "/api/v1/slow"});
      EXPECT_EQ(got.status, 504);
      EXPECT_EQ(got.body, "{\"msg\":\"Backend did not respond in time\"}\n");
      EXPECT_TRUE(log->hasLineContaining("warning: [apiProxy] GET /api/v1/slow timed out waiting for the backend: " +
                                         std::string(row.cause)));
    }
  }

  // Stopping the run while a request waits for its backend answers it 503 at
  // once.
  TEST_F(HttpServing, stopDuringARequestAnswers503)
  {
    TestBackend silent(true);
    ProxyRun run(R"({"RestapiPort": )" + std::to_string(silent.port()) + "}");
    FrontendTest::Child client(
      {"curl", "-s", "--max-time", "20", "-w", "\n@@%{http_code}", run.base() + "/api/v1/long"});
    ASSERT_TRUE(waitFor([&] { return silent.heads().size() == 1; }));
    const auto started = std::chrono::steady_clock::now();
    run.stop();
    const std::string out = client.readUntil([](const std::string&) { return false; });
    EXPECT_EQ(out, "{\"msg\":\"Server is shutting down\"}\n\n@@503");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_TRUE(log->hasLineContaining("debug: [apiProxy] GET /api/v1/long abandoned: reverse proxy is shutting down"));
  }

  // A head must arrive within ReadHeaderTimeoutSec, the next request on a
  // kept connection within IdleTimeoutSec; else the connection is closed.
  TEST_F(HttpServing, headerAndIdleTimeoutsCloseConnections)
  {
    ProxyRun run(restSettings(R"(, "ReadHeaderTimeoutSec": 1, "IdleTimeoutSec": 1)"));
    Client partial(run.port());
    partial.send("GET /api/v1/server-info HTTP/1.1\r\nHost: x\r\n");
    EXPECT_EQ(partial.readUntil([](const std::string&) { return false; }, std::chrono::seconds(10)), "");
    EXPECT_TRUE(partial.peerClosed());

    Client kept(run.port());
    kept.send("GET /api/v1/server-info HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string raw = kept.readUntil([](const std::string&) { return false; }, std::chrono::seconds(10));
    EXPECT_EQ(FrontendTest::responseStatus(raw), 200) << raw;
    EXPECT_TRUE(kept.peerClosed());

    // An HTTP/2 connection without streams: told to go away, then closed.
    Client idle(run.port());
    idle.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9));
    const std::string frames = idle.readUntil([](const std::string&) { return false; }, std::chrono::seconds(10));
    EXPECT_TRUE(idle.peerClosed());
    // A GOAWAY frame: length 8, type 7, stream 0.
    EXPECT_NE(frames.find(std::string("\0\0\x08\x07\0\0\0\0\0", 9)), std::string::npos);
  }

  // On a kept connection the idle time runs from the end of its last
  // request, however many came before: a connection in use for longer than
  // both time-outs is served throughout, and closed once it idles for the
  // idle time.
  TEST_F(HttpServing, keptConnectionIdlesFromItsLastRequest)
  {
    ProxyRun run(restSettings(R"(, "ReadHeaderTimeoutSec": 1, "IdleTimeoutSec": 1)"));
    Client kept(run.port());
    const auto answers = [](const std::string& raw) {
      size_t count = 0;
      for (size_t at = raw.find("HTTP/1.1 200 OK"); at != std::string::npos; at = raw.find("HTTP/1.1 200 OK", at + 1))
        ++count;
      return count;
    };
    std::chrono::steady_clock::time_point lastAnswer;
    for (size_t i = 1; i <= 8; ++i)
    {
      kept.send("GET /api/v1/server-info HTTP/1.1\r\nHost: x\r\n\r\n");
      const std::string raw =
        kept.readUntil([&](const std::string& got) { return answers(got) == i && got.ends_with("}\n"); });
      lastAnswer = std::chrono::steady_clock::now();
      ASSERT_EQ(answers(raw), i);
      // A pause within the idle time.
      kept.readUntil([](const std::string&) { return false; }, std::chrono::milliseconds(400));
      ASSERT_FALSE(kept.peerClosed()) << i;
    }
    kept.readUntil([](const std::string&) { return false; }, std::chrono::seconds(10));
    EXPECT_TRUE(kept.peerClosed());
    EXPECT_GE(std::chrono::steady_clock::now() - lastAnswer, std::chrono::milliseconds(900));
  }

  // A head's deadline runs per read: a head whose pieces keep coming is
  // served although it takes longer than one wait; a head that trickles on
  // is closed at its total bound, unanswered.
  TEST_F(HttpServing, headDeadlineRunsPerReadWithinATotalBound)
  {
    ProxyRun run(restSettings(R"(, "ReadHeaderTimeoutSec": 1, "ReadHeaderTotalSec": 5)"));
    // The pause between the pieces a client sends.
    const auto pause = [](Client& client) {
      client.readUntil([](const std::string&) { return false; }, std::chrono::milliseconds(400));
    };

    Client steady(run.port());
    steady.send("GET /api/v1/server-info HTTP/1.1\r\n");
    for (int i = 0; i < 6 && !steady.peerClosed(); ++i)
    {
      pause(steady);
      steady.send("X-Piece: " + std::to_string(i) + "\r\n");
    }
    steady.send("Host: x\r\nConnection: close\r\n\r\n");
    const std::string raw = steady.readAll();
    EXPECT_EQ(FrontendTest::responseStatus(raw), 200) << raw;

    Client trickle(run.port());
    trickle.send("GET /api/v1/server-info HTTP/1.1\r\nX-Long: ");
    for (int i = 0; i < 60 && !trickle.peerClosed(); ++i)
    {
      pause(trickle);
      trickle.send("x");
    }
    EXPECT_TRUE(trickle.peerClosed());
    EXPECT_EQ(trickle.received(), "");
  }

  // A subscription streams through: each answer reaches the client as the
  // REST side sends it.
  TEST_F(HttpServing, subscriptionsStreamThrough)
  {
    ProxyRun run(restSettings());
    for (const char* option : {"--http1.1", "--http2-prior-knowledge"})
    {
      SCOPED_TRACE(option);
      const size_t before = callsOf("get_element_list").size();
      auto client = std::make_unique<FrontendTest::Child>(std::vector<std::string>{
        "curl", "-s", "-N", option, "-H", "Private-Token: tok", run.base() + "/api/v1/canvases/c1/notes?subscribe=1"});
      ASSERT_TRUE(waitFor([&] { return callsOf("get_element_list").size() == before + 1; }));
      const auto call = callsOf("get_element_list").back();
      EXPECT_TRUE(call.subscribe);
      HttpFrontendReceiveData(call.requestId, R"({"n":1})");
      EXPECT_TRUE(client->readUntil([](const std::string& out) { return out.size() >= 8; }).starts_with("{\"n\":1}\n"));
      HttpFrontendReceiveData(call.requestId, R"({"n":2})");
      EXPECT_TRUE(
        client->readUntil([](const std::string& o) { return o.ends_with("{\"n\":2}\n"); }).ends_with("{\"n\":2}\n"));
      client.reset();
    }
  }

  // Bodies pass through whole: a declared length and a chunked body over
  // HTTP/1.1, and a body over HTTP/2, whose window (1 MiB for the stream and
  // for the connection) opens only as the backend takes it: the body is
  // more than twice the window.
  TEST_F(HttpServing, requestBodiesReachTheBackend)
  {
    TestBackend dashboard;
    ProxyRun run(R"({"RestapiPort": 1, "DashboardURL": "http://127.0.0.1:)" + std::to_string(dashboard.port()) + "\"}");
    TempFolder folder;
    std::string payload;
    for (int i = 0; payload.size() < 2500000; ++i)
      payload += std::to_string(i) + ",";
    folder.write("payload", payload);
    const std::string file = "@" + (folder.path() / "payload").string();
    struct Row
    {
      std::vector<std::string> options;
      const char* framing;
    };
    const Row rows[] = {
      {{"--http1.1"}, "\r\nContent-Length: "},
      {{"--http1.1", "-H", "Transfer-Encoding: chunked"}, "\r\nTransfer-Encoding: chunked\r\n"},
      {{"--http2-prior-knowledge"}, "\r\nContent-Length: "},
      {{"--http2-prior-knowledge", "-H", "Content-Length:"}, "\r\nTransfer-Encoding: chunked\r\n"},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.options.back());
      auto args = row.options;
      args.insert(args.end(), {"--data-binary", file, "-H", "Content-Type: text/plain", run.base() + "/upload?x=1"});
      const auto got = curl(args);
      EXPECT_EQ(got.status, 200) << got.headers;
      const size_t headEnd = got.body.find("\r\n\r\n");
      ASSERT_NE(headEnd, std::string::npos) << got.body.substr(0, 500);
      const std::string head = got.body.substr(0, headEnd + 2);
      EXPECT_TRUE(head.starts_with("POST /upload?x=1 HTTP/1.1\r\n")) << head;
      EXPECT_NE(head.find(row.framing), std::string::npos) << head;
      std::string body = got.body.substr(headEnd + 4);
      if (head.find("chunked") != std::string::npos)
      {
        std::string plain;
        size_t at = 0;
        while (true)
        {
          const size_t lineEnd = body.find("\r\n", at);
          ASSERT_NE(lineEnd, std::string::npos);
          const size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
          if (size == 0)
            break;
          plain += body.substr(lineEnd + 2, size);
          at = lineEnd + 2 + size + 2;
        }
        body = plain;
      }
      EXPECT_EQ(body.size(), payload.size());
      EXPECT_TRUE(body == payload);
    }
  }

  // A head beyond 64 KiB or 100 fields is answered 431 by the proxy itself,
  // whatever its shape, and never reaches the backend.
  TEST_F(HttpServing, oversizedHeadsAnswer431)
  {
    TestBackend dashboard;
    ProxyRun run(dashboardSettings(dashboard.port()));
    auto fields = [](size_t count) {
      std::string out;
      for (size_t i = 0; i < count; ++i)
      {
        // 12 bytes each: "X-nnnnn: v\r\n" (room for any size_t, which the
        // compiler cannot rule out without optimising).
        char line[32];
        std::snprintf(line, sizeof line, "X-%05zu: v\r\n", i);
        out += line;
      }
      return out;
    };
    struct Row
    {
      const char* name;
      std::string fields;
      int status;
    };
    const Row rows[] = {
      {"one field of 70,000 bytes", "X-Big: " + std::string(70000, 'a') + "\r\n", 431},
      {"10,000 fields of 12 bytes", fields(10000), 431},
      // Host and Connection are two of them.
      {"101 fields", fields(99), 431},
      {"100 fields", fields(98), 200},
      {"a head of 60,000 bytes", "X-Big: " + std::string(60000, 'a') + "\r\n", 200},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.name);
      const size_t before = dashboard.heads().size();
      Client client(run.port());
      client.send("GET /page HTTP/1.1\r\nHost: x\r\n" + row.fields + "Connection: close\r\n\r\n");
      const std::string raw = client.readAll();
      EXPECT_EQ(FrontendTest::responseStatus(raw), row.status) << raw.substr(0, 200);
      EXPECT_TRUE(client.peerClosed());
      EXPECT_EQ(dashboard.heads().size(), before + (row.status == 200 ? 1 : 0));
      if (row.status == 431)
      {
        EXPECT_EQ(FrontendTest::responseBody(raw), "431 Request Header Fields Too Large");
      }
    }
    EXPECT_FALSE(log->hasLineContaining("a task failed"));
  }

  // Request framing as the proxy reads it: a body it cannot frame for
  // sure is answered 400 (never a 200 the backend did not write), and
  // every body it takes reaches the backend framed anew, so that no byte
  // of one request can become a request of its own behind the proxy.
  TEST_F(HttpServing, requestFramingTable)
  {
    TestBackend dashboard;
    ProxyRun run(dashboardSettings(dashboard.port()));
    const std::string post = "POST /form HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    struct Row
    {
      const char* name;
      std::string request;
      int status;
      // For 200: the body the backend must have got.
      const char* body;
    };
    const Row rows[] = {
      {"chunk size above 2^64", chunked + "10000000000000000\r\nabc\r\n0\r\n\r\n", 400, nullptr},
      {"chunk size zz", chunked + "zz\r\nabc\r\n0\r\n\r\n", 400, nullptr},
      {"chunk lines ended by LF alone", chunked + "3\nabc\n0\n\n", 400, nullptr},
      {"chunk lines ended by LF alone, then CRLF", chunked + "3\nabc\n0\n\n\r\n", 400, nullptr},
      {"body cut short", post + "Content-Length: 10\r\n\r\nabc", 400, nullptr},
      {"Content-Length as a trailer", chunked + "3\r\nabc\r\n0\r\nContent-Length: 3\r\n\r\n", 400, nullptr},
      {"chunk data longer than its size", chunked + "3\r\nabcd\r\n0\r\n\r\n", 400, nullptr},
      {"Content-Length beside chunked",
       post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, nullptr},
      {"two different lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400, nullptr},
      {"a length and a list", post + "Content-Length: 3, 4\r\n\r\nabcd", 400, nullptr},
      {"negative length", post + "Content-Length: -1\r\n\r\nabc", 400, nullptr},
      {"length with a sign", post + "Content-Length: +3\r\n\r\nabc", 400, nullptr},
      {"length in hex", post + "Content-Length: 0x3\r\n\r\nabc", 400, nullptr},
      {"space before the colon", post + "Transfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, nullptr},

      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, nullptr},
      {"chunked before another coding", post + "Transfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400,
       nullptr},
      {"an unknown coding alone", post + "Transfer-Encoding: xchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, nullptr},
      {"a line ended by LF alone", "POST /form HTTP/1.1\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, nullptr},
      {"a length", post + "Content-Length: 3\r\n\r\nabc", 200, "abc"},
      {"the same length twice", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200, "abc"},
      {"chunked", chunked + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, "abcde"},
      {"upper-case chunked", post + "Transfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "abc"},
      {"chunk extension", chunked + "3;name=value\r\nabc\r\n0\r\n\r\n", 200, "abc"},
      {"a trailer field", chunked + "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n", 200, "abc"},
      // A folded line is read as its unfolded value.
      {"folded field", post + "Transfer-Encoding:\r\n chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "abc"},
      {"upper-case hex size", chunked + "A\r\n0123456789\r\n0\r\n\r\n", 200, "0123456789"},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.name);
      Client client(run.port());
      client.send(row.request);
      // The whole request is sent: the client says so, as a client that
      // sent its last byte and waits for the answer may.
      client.finishSending();
      const std::string raw = client.readAll();
      ASSERT_EQ(FrontendTest::responseStatus(raw), row.status) << raw.substr(0, 300);
      EXPECT_TRUE(client.peerClosed());
      // One answer only: nothing after it became a request of its own.
      EXPECT_EQ(raw.find("HTTP/1.1 ", 1), std::string::npos) << raw;
      if (row.status != 200)
      {
        EXPECT_EQ(FrontendTest::responseBody(raw), "400 Bad Request");
        continue;
      }
      // The echo holds the backend's head and body: the body is framed by a
      // length of its own or by chunks the proxy made.
      const std::string echoed = FrontendTest::responseBody(raw);
      const size_t headEnd = echoed.find("\r\n\r\n");
      ASSERT_NE(headEnd, std::string::npos) << echoed;
      const std::string head = echoed.substr(0, headEnd + 2);
      const std::string body = echoed.substr(headEnd + 4);
      if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos)
      {
        EXPECT_EQ(dechunk(body), row.body) << head;
      }
      else
      {
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(std::strlen(row.body)) + "\r\n"), std::string::npos)
          << head;
        EXPECT_EQ(body, row.body);
      }
      EXPECT_EQ(head.find("Transfer-Encoding: chunked, "), std::string::npos) << head;
    }
    // The backend never got a request of its own from a body's bytes.
    for (const auto& head : dashboard.heads())
      EXPECT_TRUE(head.starts_with("POST /form HTTP/1.1\r\n")) << head;
  }

  // The backend's answer before it took the body (413 for a body beyond
  // the REST front end's bound for a request without a token) reaches the
  // client at once, and the rest of
  // the body is not read: the connection closes after the answer.
  TEST_F(HttpServing, earlyAnswerOfTheBackendReachesTheClient)
  {
    ProxyRun run(restSettings());
    Client client(run.port());
    client.send("POST /api/v1/users/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                "Content-Length: 1000000000000\r\n\r\n{\"a\":\"b\"}");
    // Well before the body time-out (60 s), which would also end it.
    const std::string raw = client.readAll();
    EXPECT_EQ(FrontendTest::responseStatus(raw), 413) << raw;
    EXPECT_NE(FrontendTest::responseBody(raw).find("larger than 16384 bytes"), std::string::npos) << raw;
    EXPECT_EQ(FrontendTest::responseHeader(raw, "Connection"), "close");
    EXPECT_TRUE(client.peerClosed());
  }

  // A body whose bytes stop (never sent, or stalled half way) is ended by
  // BodyReadTimeoutSec: 2,000 of them at once are all answered 408 and
  // closed, and every descriptor they held is given back.
  TEST_F(HttpServing, stalledBodiesCloseByTheBodyTimeout)
  {
    ProxyRun run(restSettings(R"(, "BodyReadTimeoutSec": 1)"));
    const size_t before = openDescriptors();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 2000; ++i)
    {
      clients.push_back(std::make_unique<Client>(run.port()));
      // Half announce 100 bytes and send none, half stop after ten.
      clients.back()->send("POST /api/v1/users/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 100\r\n\r\n" +
                           std::string(i % 2 ? "{\"a\":\"bcd\"" : ""));
    }
    // One bound for them all (the time-out is a second).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t closed = 0;
    for (auto& client : clients)
    {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const std::string raw =
        client->readUntil([](const std::string&) { return false; }, std::max(left, std::chrono::milliseconds(1)));
      closed += client->peerClosed() ? 1 : 0;
      EXPECT_EQ(FrontendTest::responseStatus(raw), 408) << raw;
    }
    EXPECT_EQ(closed, clients.size());
    clients.clear();
    // The proxy's two sockets per request and the REST front end's one.
    EXPECT_TRUE(waitFor([&] { return openDescriptors() <= before + 8; })) << openDescriptors() << " " << before;
  }

  // A body announced with "Expect: 100-continue" waits for the backend: a
  // backend that never sends "100 Continue" gets the body after the wait
  // (a second), and one that answers at once (413 for a body beyond its
  // bound) answers without the client ever being asked for the body.
  TEST_F(HttpServing, expectContinueWaitsForTheBackend)
  {
    TestBackend dashboard;
    {
      ProxyRun run(dashboardSettings(dashboard.port()));
      Client client(run.port());
      client.send("POST /form HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\n"
                  "Content-Length: 5\r\n\r\n");
      const std::string interim =
        client.readUntil([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
      EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
      client.send("hello");
      const std::string raw = client.readAll();
      EXPECT_EQ(FrontendTest::responseStatus(raw.substr(interim.size())), 200) << raw;
      EXPECT_TRUE(raw.ends_with("\r\n\r\nhello")) << raw;
      ASSERT_FALSE(dashboard.heads().empty());
      EXPECT_NE(dashboard.heads().back().find("\r\nExpect: 100-continue\r\n"), std::string::npos);
    }
    ProxyRun run(restSettings());
    Client client(run.port());
    client.send("POST /api/v1/users/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                "Expect: 100-continue\r\nContent-Length: 1000000000000\r\n\r\n");
    const std::string raw = client.readAll();
    EXPECT_EQ(FrontendTest::responseStatus(raw), 413) << raw;
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
  }

  // A pooled connection that the backend closed just as it was taken again
  // fails before any byte of an answer: a GET is sent again on a new
  // connection, once, and answered; a POST is not sent twice.
  TEST_F(HttpServing, pooledConnectionClosedByTheBackendIsRetriedOnce)
  {
    TestBackend dashboard(TestBackend::Mode::CloseSecond);
    ProxyRun run(dashboardSettings(dashboard.port()));
    EXPECT_EQ(curl({run.base() + "/first"}).status, 200);
    const auto again = curl({run.base() + "/second"});
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_TRUE(again.body.starts_with("GET /second HTTP/1.1\r\n")) << again.body;
    // The second head reached the closing connection, then a new one.
    EXPECT_EQ(dashboard.connections(), 2u);
    ASSERT_EQ(dashboard.heads().size(), 3u);
    const auto post = curl({"-X", "POST", run.base() + "/third"});
    EXPECT_EQ(post.status, 502) << post.body;
    EXPECT_EQ(post.body, "{\"msg\":\"Proxy error\"}\n");
    EXPECT_EQ(dashboard.heads().size(), 4u);
  }

  // Each backend's idle connections are its own: requests to the REST front
  // end and to the dashboard in turns each reach their backend, and every
  // dashboard request after the first goes over the one pooled connection.
  TEST_F(HttpServing, eachBackendReusesItsOwnPooledConnection)
  {
    TestBackend dashboard;
    ProxyRun run(R"({"RestapiHost": "127.0.0.1", "RestapiPort": )" + std::to_string(restPort) +
                 R"(, "DashboardURL": "http://127.0.0.1:)" + std::to_string(dashboard.port()) + "\"}");
    const size_t infoCalls = callsOf("get_server_info").size();
    for (int i = 0; i < 3; ++i)
    {
      SCOPED_TRACE(i);
      const std::string path = "/page" + std::to_string(i);
      const auto page = curl({run.base() + path});
      EXPECT_EQ(page.status, 200) << page.body;
      EXPECT_TRUE(page.body.starts_with("GET " + path + " HTTP/1.1\r\n")) << page.body;
      const auto info = curl({run.base() + "/api/v1/server-info"});
      EXPECT_EQ(info.status, 200) << info.body;
      EXPECT_TRUE(info.body.starts_with(serverInfoStart)) << info.body;
    }
    EXPECT_EQ(dashboard.connections(), 1u);
    EXPECT_EQ(dashboard.heads().size(), 3u);
    EXPECT_EQ(callsOf("get_server_info").size(), infoCalls + 3);
  }

  // A connection handed over once shutdown began is closed, and a plain
  // connection's mark goes with it.
  TEST(HttpQueueListener, closesHandOversAfterShutdown)
  {
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor acceptor(reverse_proxy::proxyIo(), {asio::ip::make_address("127.0.0.1"), 0});
    FrontendTest::Client client(acceptor.local_endpoint().port());
    auto socket = acceptor.accept();
    const std::string remote = reverse_proxy::remoteAddressText(socket);
    EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;
    reverse_proxy::QueueListener listener;
    listener.rememberTCPConn(remote);
    EXPECT_TRUE(listener.isTCPConn(remote));
    listener.rememberTLSConn("127.0.0.1:1");
    EXPECT_FALSE(listener.isTCPConn("127.0.0.1:1"));
    EXPECT_FALSE(listener.isTCPConn("127.0.0.1:2"));
    listener.Close();
    EXPECT_TRUE(listener.inShutdown());
    listener.handOver({std::move(socket), std::string(), remote});
    EXPECT_EQ(client.readAll(), "");
    EXPECT_TRUE(client.peerClosed());
    EXPECT_FALSE(listener.isTCPConn(remote));
  }

  // An upgrade (a websocket of the dashboard) becomes a tunnel: the 101
  // reaches the client, then bytes flow both ways unchanged.
  TEST_F(HttpServing, upgradesAreTunnelled)
  {
    TestBackend dashboard;
    ProxyRun run(R"({"RestapiPort": 1, "DashboardURL": "http://127.0.0.1:)" + std::to_string(dashboard.port()) + "\"}");
    FrontendTest::Client client(run.port());
    client.send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    const std::string head =
      client.readUntil([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
    EXPECT_EQ(FrontendTest::responseStatus(head), 101) << head;
    EXPECT_EQ(FrontendTest::responseHeader(head, "Upgrade"), "websocket");
    ASSERT_EQ(dashboard.heads().size(), 1u);
    EXPECT_NE(dashboard.heads()[0].find("\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"), std::string::npos)
      << dashboard.heads()[0];
    const size_t at = client.received().size();
    client.send("frame one\x01\x02");
    const std::string echoed = client.readUntil([at](const std::string& r) { return r.size() >= at + 11; });
    EXPECT_EQ(echoed.substr(at), "frame one\x01\x02");
    // The end of the run closes the tunnel at once.
    const auto stopping = std::chrono::steady_clock::now();
    run.stop();
    client.readAll();
    EXPECT_TRUE(client.peerClosed());
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(4));
  }

  // A client that leaves while its stream waits for the backend ends the
  // backend exchange at once, without an answer.
  TEST_F(HttpServing, departedClientEndsTheBackendExchange)
  {
    TestBackend silent(true);
    ProxyRun run(R"({"RestapiPort": )" + std::to_string(silent.port()) + "}");
    for (const char* option : {"--http1.1", "--http2-prior-knowledge"})
    {
      SCOPED_TRACE(option);
      const size_t before = silent.heads().size();
      const std::string path =
        std::string("/api/v1/wait/") + (std::string(option) == "--http1.1" ? "h1" : "h2") + "?subscribe=1";
      auto client = std::make_unique<FrontendTest::Child>(
        std::vector<std::string>{"curl", "-s", option, "--max-time", "20", run.base() + path});
      ASSERT_TRUE(waitFor([&] { return silent.heads().size() == before + 1; }));
      client.reset();
      EXPECT_TRUE(waitFor(
        [&] { return log->hasLineContaining("debug: [apiProxy] GET " + path + " abandoned: client disconnected"); }));
    }
  }

  // Requests sent ahead on one connection are answered in order.
  TEST_F(HttpServing, pipelinedRequestsAreAnsweredInOrder)
  {
    TestBackend dashboard;
    ProxyRun run(R"({"RestapiPort": 1, "DashboardURL": "http://127.0.0.1:)" + std::to_string(dashboard.port()) + "\"}");
    FrontendTest::Client client(run.port());
    client.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\nGET /auth/login HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string raw = client.readUntil(
      [](const std::string& r) { return r.find("GET /auth/login") != std::string::npos && r.ends_with("\r\n\r\n"); });
    const size_t first = raw.find("GET /first HTTP/1.1\r\n");
    const size_t second = raw.find("GET /auth/login HTTP/1.1\r\n");
    ASSERT_NE(first, std::string::npos) << raw;
    ASSERT_NE(second, std::string::npos) << raw;
    EXPECT_LT(first, second);
    EXPECT_EQ(dashboard.heads().size(), 2u);
    EXPECT_FALSE(client.peerClosed());
  }
}
