#include "server/HttpServerTestFixture.hpp"

#include <restapi_frontend/base/Handler.hpp>
#include <restapi_frontend/base/Request.hpp>
#include <restapi_frontend/base/ResponseWriter.hpp>
#include <restapi_frontend/base/Settings.hpp>
#include <restapi_frontend/server/ClientAddress.hpp>
#include <restapi_frontend/server/HttpServer.hpp>

#include <interop/ClientIntf.hpp>
#include <interop/ProxyCredential.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utility>

using namespace FrontendTest;
using namespace restapi_frontend;


// Methods other than the four, compared exactly, give 405 with the error
// answer's headers and body.
TEST_F(HttpServerTest, otherMethodsGive405)
{
  for (const std::string method : {"PUT", "get"})
  {
    SCOPED_TRACE(method);
    FrontendTest::Client client(port);
    client.send(method + " /single/c1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string raw = client.readAll();
    EXPECT_EQ(responseStatus(raw), 405);
    EXPECT_EQ(responseHeader(raw, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(responseHeader(raw, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(responseBody(raw), "{\"msg\":\"Method " + method + " is not supported\"}\n");
  }
  EXPECT_TRUE(rest.calls().empty());
  EXPECT_TRUE(log.has("debug: Protocol: HTTP/1.1 Method: PUT Path: /single/c1 Query: "));
}

// A request that meets a stopped dispatcher (no callback table) is answered
// 503 at once and reaches no slot.
TEST_F(HttpServerTest, requestWithoutTheRestSideGives503)
{
  intf->stop();
  FrontendTest::Client client(port);
  client.send("GET /single/c1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string raw = client.readAll();
  EXPECT_EQ(responseStatus(raw), 503);
  EXPECT_EQ(responseBody(raw), "{\"msg\":\"The REST API is not running\"}\n");
  EXPECT_TRUE(rest.calls().empty());
}

// Single-shot answers: data, status 0, unknown code, a literal "%d", busy.
TEST_F(HttpServerTest, singleShotAnswers)
{
  struct Case
  {
    std::function<void(interop::ClientIntf&, int32_t)> answer;
    int status;
    std::string body;
    std::optional<std::string> retryAfter;
  };
  const std::vector<Case> cases{
    {[](auto& i, int32_t id) { i.receiveData(id, "{\"a\":1}"); }, 200, "{\"a\":1}\n", std::nullopt},
    {[](auto& i, int32_t id) { i.receiveStatus(id, 0, ""); }, 200, "", std::nullopt},
    {[](auto& i, int32_t id) { i.receiveStatus(id, 42, "ignored"); }, 500, "{\"msg\":\"Unknown API Status\"}\n",
     std::nullopt},
    {[](auto& i, int32_t id) { i.receiveStatus(id, 4, "bad %d value"); }, 400, "{\"msg\":\"bad %d value\"}\n",
     std::nullopt},
    {[](auto& i, int32_t id) { i.receiveStatus(id, 3, "no <doc>"); }, 404, "{\"msg\":\"no \\u003cdoc\\u003e\"}\n",
     std::nullopt},
    {[](auto& i, int32_t id) { i.receiveStatus(id, 8, "busy; try again"); }, 503, "{\"msg\":\"busy; try again\"}\n",
     std::nullopt},
    {[](auto& i, int32_t id) { i.receiveStatus(id, 8, "5 Busy; try again shortly."); }, 503,
     "{\"msg\":\"Busy; try again shortly.\"}\n", "5"},
    {[](auto& i, int32_t id) { i.receiveStatus(id, 8, "0 Now"); }, 503, "{\"msg\":\"Now\"}\n", "1"},
    {[](auto& i, int32_t id) { i.receiveStatus(id, 8, "3D view busy"); }, 503, "{\"msg\":\"3D view busy\"}\n",
     std::nullopt},
    {[](auto& i, int32_t id) { i.receiveStatus(id, 9, "3 Too many tries"); }, 429, "{\"msg\":\"Too many tries\"}\n",
     "3"},
    {[](auto& i, int32_t id) { i.receiveStatus(id, 9, "0 Now"); }, 429, "{\"msg\":\"Now\"}\n", "1"},
    {[](auto& i, int32_t id) { i.receiveStatus(id, 9, "soon"); }, 429, "{\"msg\":\"\"}\n", "1"},
  };
  for (size_t i = 0; i < cases.size(); ++i)
  {
    SCOPED_TRACE(i);
    FrontendTest::Client client(port);
    client.send(get("/single/c1?token=secret&x=1"));
    cases[i].answer(*intf, waitForCall(i));
    const std::string raw = client.readUntil([](const std::string& r) {
      const auto length = responseHeader(r, "Content-Length");
      return length && r.size() >= r.find("\r\n\r\n") + 4 + std::stoul(*length);
    });
    EXPECT_EQ(responseStatus(raw), cases[i].status);
    EXPECT_EQ(responseBody(raw), cases[i].body);
    EXPECT_EQ(responseHeader(raw, "Content-Length"), std::to_string(cases[i].body.size()));
    EXPECT_EQ(responseHeader(raw, "Retry-After"), cases[i].retryAfter);
  }
  EXPECT_EQ(rest.calls()[0].query, "token=secret&x=1");
  EXPECT_TRUE(log.has("debug: Protocol: HTTP/1.1 Method: GET Path: /single/c1 Query: token=&x=1"));
  EXPECT_TRUE(rest.unsubscribed().empty());
}

// A stream: status and headers with the first answer, keep-alive newlines
// only after it, status 0 writes nothing, status 3 after data ends the
// stream silently and unsubscribes.
TEST_F(HttpServerTest, streamKeepAliveAndObjectGone)
{
  FrontendTest::Client early(port);
  early.send(get("/stream/a"));
  const int32_t earlyId = waitForCall(0);
  FrontendTest::Client late(port);
  late.send(get("/stream/b"));
  const int32_t lateId = waitForCall(1);

  intf->receiveData(earlyId, "{\"n\":1}");
  // A keep-alive period passes: the early stream gets its newline...
  early.readUntil([](const std::string& r) { return r.ends_with("\r\n\n\r\n"); });
  ASSERT_TRUE(early.received().ends_with("\r\n\n\r\n")) << early.received();
  // ...while the late one, without an answer yet, got nothing at all.
  EXPECT_EQ(late.readUntil([](const std::string&) { return false; }, std::chrono::milliseconds(0)), "");
  intf->receiveData(lateId, "{\"n\":2}");
  const std::string lateRaw =
    late.readUntil([](const std::string& r) { return r.find("{\"n\":2}") != std::string::npos; });
  EXPECT_EQ(responseStatus(lateRaw), 200);
  EXPECT_EQ(responseHeader(lateRaw, "Transfer-Encoding"), "chunked");
  EXPECT_TRUE(responseBody(lateRaw + "0\r\n\r\n").starts_with("{\"n\":2}\n")) << lateRaw;

  // Status 0 writes nothing; status 3 after data ends the stream silently.
  intf->receiveStatus(earlyId, 0, "");
  intf->receiveData(earlyId, "{\"n\":3}");
  intf->receiveStatus(earlyId, 3, "gone");
  const std::string raw = early.readUntil(endsChunked);
  EXPECT_TRUE(endsChunked(raw)) << raw;
  std::string body = responseBody(raw);
  EXPECT_TRUE(body.starts_with("{\"n\":1}\n\n")) << body;
  std::erase(body, '\n');
  EXPECT_EQ(body, "{\"n\":1}{\"n\":3}");
  EXPECT_TRUE(rest.wasUnsubscribed(earlyId));
  EXPECT_FALSE(rest.wasUnsubscribed(lateId));
}

// A subscription's first answer status 3 gives 404 and is released.
TEST_F(HttpServerTest, streamFirstErrorAnswersAndUnsubscribes)
{
  FrontendTest::Client client(port);
  client.send(get("/stream/a"));
  const int32_t id = waitForCall(0);
  intf->receiveStatus(id, 3, "no such canvas");
  const std::string raw = client.readUntil([](const std::string& r) { return r.ends_with("}\n"); });
  EXPECT_EQ(responseStatus(raw), 404);
  EXPECT_EQ(responseBody(raw), "{\"msg\":\"no such canvas\"}\n");
  EXPECT_TRUE(waitFor([&] { return rest.wasUnsubscribed(id); }));
}

// An error after data is appended to the stream; a client that leaves,
// before or after its first answer, is unsubscribed.
TEST_F(HttpServerTest, everyWayOutOfAStreamUnsubscribes)
{
  FrontendTest::Client errorAfterData(port);
  errorAfterData.send(get("/stream/a"));
  const int32_t first = waitForCall(0);
  intf->receiveData(first, "{}");
  intf->receiveStatus(first, 6, "revoked");
  const std::string raw = errorAfterData.readUntil(endsChunked);
  EXPECT_EQ(responseBody(raw), "{}\n{\"msg\":\"revoked\"}\n");
  EXPECT_TRUE(waitFor([&] { return rest.wasUnsubscribed(first); }));

  for (const bool answered : {false, true})
  {
    SCOPED_TRACE(answered);
    auto client = std::make_unique<FrontendTest::Client>(port);
    client->send(get("/stream/b"));
    const int32_t id = waitForCall(answered ? 2 : 1);
    if (answered)
    {
      intf->receiveData(id, "{}");
      client->readUntil([](const std::string& r) { return r.find("{}\n") != std::string::npos; });
    }
    client.reset();
    EXPECT_TRUE(waitFor([&] { return rest.wasUnsubscribed(id); }));
  }
  EXPECT_TRUE(log.hasPrefix("debug: Client 127.0.0.1:"));
  EXPECT_TRUE(log.hasPrefix("debug: Done serving client 127.0.0.1:"));
}

// Body limits answer 413; a zero byte in a text for a slot answers 400;
// bodies within the limits reach the slot.
TEST_F(HttpServerTest, bodyLimitsAndZeroBytes)
{
  const auto post = [](const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  struct Case
  {
    std::string request;
    int status;
  };
  const std::vector<Case> cases{
    {post("/text/a", std::string(1001, 'x')), 413},
    {"POST /text/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'y') +
       "\r\n0\r\n\r\n",
     413},
    {post("/upload/a", std::string(100001, 'u')), 413},
    {post("/text/a", std::string("{\"a\":\"x\0y\"}", 11)), 400},
    {get("/single/a%00b"), 400},
    {get("/single/a%zz"), 400},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.request.substr(0, 40));
    FrontendTest::Client client(port);
    client.send(c.request);
    const std::string raw = client.readUntil([](const std::string& r) { return r.ends_with("}\n"); });
    EXPECT_EQ(responseStatus(raw), c.status) << raw;
    EXPECT_EQ(responseHeader(raw, "Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(rest.calls().empty());

  FrontendTest::Client text(port);
  text.send(post("/text/a", std::string(1000, 't')));
  waitForCall(0);
  FrontendTest::Client upload(port);
  upload.send(post("/upload/a", "0123456789" + std::string(99990, 'u')));
  waitForCall(1);
  const auto calls = rest.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params, std::string(1000, 't'));
  EXPECT_EQ(calls[1].params, "upload:100000:01234567:600:0");
}

// A client that stops reading never holds an answer call up, and its
// stream ends (its queue overflows) and is released.
TEST_F(HttpServerTest, aStoppedReaderNeitherBlocksAnswersNorKeepsItsStream)
{
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/stream/a";
  const pid_t curl = ::fork();
  if (curl == 0)
  {
    ::execlp("curl", "curl", "-s", "-N", "-o", "/dev/null", url.c_str(), nullptr);
    ::_exit(127);
  }
  const int32_t id = waitForCall(0);
  intf->receiveData(id, "{}");
  ASSERT_EQ(::kill(curl, SIGSTOP), 0);
  const std::string answer(1 << 20, 'a');
  std::chrono::nanoseconds longest{0};
  int sent = 0;
  while (!rest.wasUnsubscribed(id) && sent < 2000)
  {
    const auto start = std::chrono::steady_clock::now();
    intf->receiveData(id, answer);
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
    ++sent;
    if (sent % 64 == 0)
      waitFor([&] { return rest.wasUnsubscribed(id); }, std::chrono::milliseconds(50));
  }
  ::kill(curl, SIGCONT);
  ::kill(curl, SIGKILL);
  ::waitpid(curl, nullptr, 0);
  EXPECT_TRUE(rest.wasUnsubscribed(id)) << sent << " answers sent";
  // A call that waited for the stopped client would wait as long as curl
  // stays stopped, past the end of the loop; the bound is far above one call's own work (a 1 MiB copy)
  // because on a busy machine the calling thread, or the I/O thread while it
  // holds the queue, can lose its core for tens of milliseconds.
  EXPECT_LT(longest, std::chrono::seconds(1));
  EXPECT_TRUE(log.hasPrefix("warning: HttpServer::processAnswers # the client 127.0.0.1:"));
}

// No answer is lost at the keep-alive edge: answers sent around each
// period all arrive, in order.
TEST_F(HttpServerTest, answersAroundKeepAliveAllArrive)
{
  FrontendTest::Client client(port);
  client.send(get("/stream/a"));
  const int32_t id = waitForCall(0);
  std::string expected;
  for (int i = 0; i < 200; ++i)
  {
    intf->receiveData(id, std::to_string(i));
    expected += std::to_string(i) + "\n";
    std::this_thread::yield();
  }
  intf->receiveStatus(id, 1, "end");
  const std::string raw = client.readUntil(endsChunked);
  std::string body = responseBody(raw);
  std::string withoutKeepAlive;
  for (size_t i = 0; i < body.size(); ++i)
    if (!(body[i] == '\n' && (i == 0 || body[i - 1] == '\n')))
      withoutKeepAlive += body[i];
  EXPECT_EQ(withoutKeepAlive, expected + "{\"msg\":\"end\"}\n");
}

TEST(ClientAddress, forwardedForTable)
{
  const std::vector<InterfaceAddress> interfaces{{"127.0.0.1", 8}, {"10.1.2.3", 24}, {"fe80::1", 64}};
  const auto list = [&] { return std::expected<std::vector<InterfaceAddress>, std::string>(interfaces); };
  struct Case
  {
    std::string peer;
    std::string header;
    std::vector<std::string> trusted;
    std::string client;
  };
  const std::vector<Case> cases{
    {"127.0.0.1", "198.51.100.4, 127.0.0.1", {}, "198.51.100.4"},
    {"10.1.2.9", "198.51.100.4", {}, "10.1.2.9"},
    {"127.0.0.1", "::1", {}, "::1"},
    {"127.0.0.1", "fe80::1%eth0", {}, "fe80::1"},
    {"127.0.0.1", "203.0.113.9, 10.1.2.3", {}, "203.0.113.9"},
    {"127.0.0.1", "203.0.113.9, 10.1.2.7", {}, "10.1.2.7"},
    {"127.0.0.1", "203.0.113.9, 10.1.2.7", {"10.0.0.0/8"}, "203.0.113.9"},
    {"127.0.0.1", "203.0.113.9, 10.1.2.7", {"10.1.3.0/24", "nonsense"}, "10.1.2.7"},
    {"127.0.0.1", "bogus, 127.0.0.1", {}, "127.0.0.1"},
    {"127.0.0.1", "127.0.0.1, bogus", {}, "127.0.0.1"},
    {"127.0.0.1", "::ffff:192.0.2.1", {}, "192.0.2.1"},
    {"::1", "2001:db8:0:0:0:0:0:1", {}, "2001:db8::1"},
    {"notanaddress", "198.51.100.4", {}, "notanaddress"},
  };
  LogRecorder log;
  const interop::ClientLogger logger(log.table());
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.peer + " " + c.header);
    EXPECT_EQ(resolveXForwarded(c.peer, c.header, logger, c.trusted, list), c.client);
  }
  EXPECT_TRUE(log.has("error: Can't parse IP in the X-Forwarded-For list: bogus"));
  EXPECT_TRUE(log.has("error: Failed to parse IP address: notanaddress"));
  EXPECT_EQ(splitHostPort("[::1]:80"), (std::pair<std::string, std::string>{"::1", "80"}));
  EXPECT_EQ(splitHostPort("::1"), std::nullopt);
  EXPECT_EQ(splitHostPort("10.0.0.1"), std::nullopt);
}

// The header counts only from the reverse proxy of this process (its
// credential shows it) or from a proxy the settings name: a local process
// that forges it on the loopback port is served as itself. The resolved
// address is what the slot gets.
TEST_F(HttpServerTest, theSlotGetsTheForwardedAddressOnlyFromTheProxy)
{
  const std::string forged = "X-Forwarded-For: 198.51.100.4, 127.0.0.1\r\n";
  const std::string credential =
    std::string(interop::kProxyCredentialHeader) + ": " + interop::proxyCredential() + "\r\n";
  const std::string wrong =
    std::string(interop::kProxyCredentialHeader) + ": " + std::string(interop::proxyCredential().size(), '0') + "\r\n";
  const struct
  {
    const char* name;
    std::string headers;
    std::vector<std::string> trusted;
    std::string client;
  } rows[] = {
    {"forged by a local process", forged, {}, "127.0.0.1"},
    {"with a wrong credential", forged + wrong, {}, "127.0.0.1"},
    {"from the proxy", forged + credential, {}, "198.51.100.4"},
    {"from a proxy the settings name", forged, {"127.0.0.0/8"}, "198.51.100.4"},
    {"from a loopback the settings do not name", forged, {"10.0.0.0/8"}, "127.0.0.1"},
  };
  for (size_t i = 0; i < std::size(rows); ++i)
  {
    SCOPED_TRACE(rows[i].name);
    RestapiFrontendSettings changed = settings();
    changed.TrustedProxyNetworks = rows[i].trusted;
    replaceSettings(std::make_shared<RestapiFrontendSettings>(changed));
    FrontendTest::Client client(port);
    client.send(get("/single/a", rows[i].headers));
    waitForCall(i);
    const auto calls = rest.calls();
    ASSERT_GT(calls.size(), i);
    EXPECT_EQ(calls[i].remoteAddr, rows[i].client);
  }
  EXPECT_TRUE(log.hasPrefix("debug: Start serving client. Raw addr: 127.0.0.1:"));
}

// A file answer streams its parts with the sum as Content-Length; the
// connection then serves the next request, also one sent ahead.
TEST_F(HttpServerTest, fileAnswersAndKeptConnections)
{
  const auto path = std::filesystem::temp_directory_path() / ("frontend-file-" + std::to_string(::getpid()));
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = char('a' + (i * 7) % 26);
  std::ofstream(path, std::ios::binary) << content;
  rest.setOnCall([&](const SlotCall& call) {
    if (call.slot == "get_asset_by_hash")
      intf->receiveData(call.requestId, path.string());
  });

  FrontendTest::Client client(port);
  // Two requests at once: the second waits for the first's answer.
  client.send(get("/file/x") + get("/single/after"));
  const std::string expected = "head:" + content.substr(2, 4) + "tail:" + content.substr(1 << 20);
  const std::string raw = client.readUntil([&](const std::string& r) {
    return r.find("\r\n\r\n") != std::string::npos && r.size() >= r.find("\r\n\r\n") + 4 + expected.size();
  });
  EXPECT_EQ(responseStatus(raw), 200);
  EXPECT_EQ(responseHeader(raw, "Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(responseHeader(raw, "Content-Type"), "application/octet-stream");
  const size_t bodyStart = raw.find("\r\n\r\n") + 4;
  EXPECT_TRUE(raw.substr(bodyStart, expected.size()) == expected);

  const int32_t second = waitForCall(1);
  EXPECT_EQ(rest.calls()[1].docId, "after");
  intf->receiveData(second, "{}");
  const std::string both = client.readUntil([&](const std::string& r) { return r.ends_with("{}\n"); });
  EXPECT_TRUE(both.ends_with("Content-Length: 3\r\n\r\n{}\n")) << both.substr(bodyStart + expected.size());
  std::filesystem::remove(path);
}

// Clients that leave in the middle of a large file answer end only their own
// connections: sending the rest of the file to a closed socket raises no
// signal that would end the process, and the server goes on answering.
TEST_F(HttpServerTest, clientsLeavingDuringAFileAnswerEndOnlyTheirConnections)
{
  const auto path = std::filesystem::temp_directory_path() / ("frontend-left-" + std::to_string(::getpid()));
  std::string content(48 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = char('a' + (i * 13) % 26);
  std::ofstream(path, std::ios::binary) << content;
  rest.setOnCall([&](const SlotCall& call) {
    if (call.slot == "get_asset_by_hash")
      intf->receiveData(call.requestId, path.string());
  });

  for (int round = 0; round < 3; ++round)
  {
    FrontendTest::Client client(port);
    client.send(get("/file/x"));
    // Part of the file arrived; the rest is still to be sent.
    const std::string part = client.readUntil([](const std::string& r) { return r.size() > (256 << 10); });
    EXPECT_EQ(responseStatus(part), 200) << round;
    EXPECT_LT(part.size(), content.size()) << round;
    client.close();
  }

  FrontendTest::Client after(port);
  after.send(get("/single/after"));
  const int32_t id = waitForCall(3);
  EXPECT_EQ(rest.calls()[3].docId, "after");
  intf->receiveData(id, "{}");
  const std::string answer = after.readUntil([](const std::string& r) { return r.ends_with("{}\n"); });
  EXPECT_EQ(responseStatus(answer), 200);
  EXPECT_TRUE(answer.ends_with("{}\n")) << answer;
  std::filesystem::remove(path);
}

// HTTP/1.0: a stream has no chunks and ends with the connection.
TEST_F(HttpServerTest, http10StreamEndsWithTheConnection)
{
  FrontendTest::Client client(port);
  client.send("GET /stream/a HTTP/1.0\r\n\r\n");
  const int32_t id = waitForCall(0);
  intf->receiveData(id, "{\"x\":1}");
  intf->receiveStatus(id, 5, "conflict");
  const std::string raw = client.readAll();
  EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n")) << raw;
  EXPECT_EQ(responseHeader(raw, "Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(responseHeader(raw, "Connection"), "close");
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "{\"x\":1}\n{\"msg\":\"conflict\"}\n");
  EXPECT_TRUE(client.peerClosed());
}

// A shutdown waits for open streams until its deadline, then closes them;
// they are released and no slot is called afterwards.
TEST_F(HttpServerTest, shutdownClosesStreamsAfterItsDeadline)
{
  FrontendTest::Client idle(port);
  idle.send(get("/single/a"));
  intf->receiveData(waitForCall(0), "{}");
  idle.readUntil([](const std::string& r) { return r.ends_with("{}\n"); });
  FrontendTest::Client stream(port);
  stream.send(get("/stream/b"));
  const int32_t id = waitForCall(1);
  intf->receiveData(id, "{}");
  stream.readUntil([](const std::string& r) { return r.find("{}\n") != std::string::npos; });

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->shutdown(std::chrono::milliseconds(300)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  idle.readAll();
  EXPECT_TRUE(idle.peerClosed());
  stream.readAll();
  EXPECT_TRUE(stream.peerClosed());
  EXPECT_TRUE(rest.wasUnsubscribed(id));
  EXPECT_THROW(FrontendTest::Client{port}, std::runtime_error);
  intf->stop();
  EXPECT_EQ(rest.calls().size(), 2u);
}


// A head beyond 64 KiB gets 431, one that does not parse 400; both close
// the connection without a call.
TEST_F(HttpServerTest, unusableHeadsAreRefused)
{
  struct Case
  {
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases{
    {get("/single/a", "X-Big: " + std::string(70000, 'b') + "\r\n"),
     "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    {"GET /single/a HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    {"GET /single/a HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.answer);
    FrontendTest::Client client(port);
    client.send(c.request);
    const std::string raw = client.readAll();
    EXPECT_TRUE(raw.starts_with(c.answer)) << raw.substr(0, 100);
    EXPECT_TRUE(client.peerClosed());
  }
  EXPECT_TRUE(rest.calls().empty());
}

// A header value with a line break is not sent (and logged): it cannot add
// headers of its own to the answer.
TEST_F(HttpServerTest, headersThatWouldSplitTheAnswerAreDropped)
{
  FrontendTest::Client client(port);
  client.send(get("/single/split"));
  intf->receiveData(waitForCall(0), "{}");
  const std::string raw = client.readUntil([](const std::string& r) { return r.ends_with("{}\n"); });
  EXPECT_EQ(responseHeader(raw, "X-Kept"), "b");
  EXPECT_EQ(raw.find("stolen"), std::string::npos) << raw;
  EXPECT_EQ(responseHeader(raw, "X-Split"), std::nullopt);
  EXPECT_TRUE(log.has("error: HttpServer::head # the header \"X-Split\" holds a line break or a zero byte; not sent"));
}

// Answers that keep arriving while the server closes a stream: the request
// ends once, after the answer being written, and nothing is used after it
// ended (this crashed when an answer was taken after the close).
TEST(HttpServerShutdown, answersArrivingWhileTheStreamIsClosed)
{
  for (int round = 0; round < 30; ++round)
  {
    SCOPED_TRACE(round);
    LogRecorder log;
    Recorder rest;
    const interop::ClientLogger logger(log.table());
    interop::ClientIntf intf(log.table(), rest.table());
    HttpServer server(intf, logger, testRoute);
    ASSERT_TRUE(server.listen("127.0.0.1", 0));
    server.start([](const std::string&) {});
    FrontendTest::Client client(server.port());
    client.send("GET /stream/a HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(waitFor([&] { return rest.callId(0).has_value(); }));
    const int32_t id = *rest.callId(0);
    intf.receiveData(id, "{}");
    client.readUntil([](const std::string& r) { return r.find("{}\n") != std::string::npos; });
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      while (!stop)
        intf.receiveData(id, "{\"change\":1}");
    });
    server.shutdown(std::chrono::milliseconds(0));
    stop = true;
    sender.join();
    EXPECT_TRUE(rest.wasUnsubscribed(id));
    intf.stop();
  }
}
