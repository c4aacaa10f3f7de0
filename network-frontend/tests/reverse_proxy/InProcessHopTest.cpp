// The hop from the reverse proxy to the REST front end of the same process:
// an in-process stream pair where the front end of this process listens on
// the proxy's REST address, and TCP for every other backend. Real runs of
// StartHttpFrontend and StartReverseProxy, clients on loopback sockets.
#include "reverse_proxy/HttpTestSupport.hpp"
#include "reverse_proxy/ProxyTestSupport.hpp"

#include <restapi_frontend/base/Handler.hpp>
#include <restapi_frontend/routes/Mux.hpp>
#include <restapi_frontend/server/HttpServer.hpp>
#include <restapi_frontend/server/InProcessConnect.hpp>
#include <reverse_proxy/backends/BackendTransport.hpp>

#include <interop/ClientIntf.hpp>
#include <interop/ClientLogger.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace proxy_in_process_hop_test
{
  using FrontendTest::SlotCall;
  using FrontendTest::waitFor;
  using ProxyTest::RunningProxy;
  using ProxyTest::withoutDate;

  namespace
  {
    // One request from 127.0.0.2 (so that the forwarded address shows) to
    // the proxy's port, read until the proxy closes.
    std::string throughProxy(uint16_t port, const std::string& request)
    {
      const int fd = ProxyTest::connectFrom("127.0.0.2", "127.0.0.1", port);
      EXPECT_TRUE(ProxyTest::writeAll(fd, request));
      std::string received;
      EXPECT_TRUE(ProxyTest::readUntilClosed(fd, received));
      ::close(fd);
      return received;
    }

    std::string get(const std::string& target)
    {
      return "GET " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    }

    std::string withBody(const std::string& method, const std::string& target, const std::string& body)
    {
      return method + " " + target +
             " HTTP/1.1\r\nHost: h\r\nPrivate-Token: t\r\nContent-Type: application/json\r\nConnection: "
             "close\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // The front end of the library on 127.0.0.1 and a free port, for every
    // test of the suite; its slots answer server-info, sign-in and a
    // document update at once, and an asset with the file `assetPath`.
    class InProcessHop : public ::testing::Test
    {
    protected:
      static void SetUpTestSuite()
      {
        folder = new ProxyHttpTest::TempFolder;
        log = new FrontendTest::LogRecorder;
        rest = new FrontendTest::Recorder;
        rest->setOnCall([](const SlotCall& call) {
          {
            std::lock_guard lock(threadsMutex);
            callThreads[call.requestId] = std::this_thread::get_id();
          }
          if (call.docId == "missing")
            HttpFrontendReceiveStatus(call.requestId, 3, "no such canvas");
          else if (call.slot == "get_server_info")
            HttpFrontendReceiveData(call.requestId, R"({"zeta":1,"alpha":"x"})");
          else if (call.slot == "login" || call.slot == "set_document")
            HttpFrontendReceiveData(call.requestId, (R"({"took":)" + std::to_string(call.params.size()) + "}").c_str());
          else if (call.slot == "create_element")
          {
            // The upload's stored body, read while the request still holds
            // it.
            const auto params = nlohmann::json::parse(call.params, nullptr, false);
            std::ifstream in(params.is_object() ? params.value("source", std::string()) : std::string(),
                             std::ios::binary);
            std::lock_guard lock(threadsMutex);
            uploaded.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            HttpFrontendReceiveData(call.requestId, R"({"id":"e1"})");
          }
          else if (call.slot == "get_element_list" && call.subscribe)
            HttpFrontendReceiveData(call.requestId, R"([{"id":"e1"}])");
          else if (call.slot == "get_asset_by_hash")
          {
            const std::string answer =
              R"({"msg":)" + ProxyTest::jsonText(assetPath().string()) + R"(,"original-filename":"a.bin"})";
            HttpFrontendReceiveData(call.requestId, answer.c_str());
          }
        });
        frontend = FrontendTest::startFrontendOnFreePort(*log, *rest, restPort);
      }

      static void TearDownTestSuite()
      {
        StopHttpFrontend();
        EXPECT_EQ(frontend->get(), 0);
        delete frontend;
        delete rest;
        delete log;
        delete folder;
      }

      void SetUp() override { ASSERT_NE(restPort, 0); }

      static std::filesystem::path assetPath() { return folder->path() / "asset"; }

      // A proxy run whose REST backend is `restHost` and the front end's
      // port.
      static std::string settings(const std::string& restHost)
      {
        return R"({"Host": "127.0.0.1", "Port": 0, "RestapiHost": )" + ProxyTest::jsonText(restHost) +
               R"(, "RestapiPort": )" + std::to_string(restPort) + "}";
      }

      // The front end's "Start serving client" lines logged since `from`.
      static std::vector<std::string> servedSince(size_t from)
      {
        std::vector<std::string> served;
        const auto lines = log->lines();
        for (size_t i = from; i < lines.size(); ++i)
          if (lines[i].starts_with("debug: Start serving client. Raw addr: "))
            served.push_back(lines[i]);
        return served;
      }

      // The thread each slot call ran on, by request id.
      static std::optional<std::thread::id> callThread(int32_t requestId)
      {
        std::lock_guard lock(threadsMutex);
        const auto found = callThreads.find(requestId);
        return found == callThreads.end() ? std::nullopt : std::optional(found->second);
      }

      static inline std::mutex threadsMutex;
      static inline std::map<int32_t, std::thread::id> callThreads;
      static inline std::string uploaded;
      static inline ProxyHttpTest::TempFolder* folder = nullptr;
      static inline FrontendTest::LogRecorder* log = nullptr;
      static inline FrontendTest::Recorder* rest = nullptr;
      static inline std::future<int32_t>* frontend = nullptr;
      static inline uint16_t restPort = 0;
    };
  }

  // The proxy's REST backend named by the front end's own address takes the
  // in-process pair, by a name ("localhost") the loopback TCP hop: the
  // answers are the same bytes, the REST side sees the same client address
  // (the forwarded one), and only the pair's requests come from the peer
  // text that stands for the pair.
  TEST_F(InProcessHop, answersAndClientAddressMatchTheTcpHop)
  {
    struct Seen
    {
      std::string serverInfo;
      std::string signIn;
      std::string signInAddress;
      std::string signInParams;
      std::vector<std::string> served;
    };
    auto through = [&](const std::string& restHost) {
      Seen seen;
      const size_t logFrom = log->lines().size();
      const size_t callsFrom = rest->calls().size();
      RunningProxy proxy(settings(restHost), nullptr);
      const uint16_t port = proxy.port();
      EXPECT_NE(port, 0);
      seen.serverInfo = withoutDate(throughProxy(port, get("/api/v1/server-info")));
      seen.signIn =
        withoutDate(throughProxy(port, withBody("POST", "/api/v1/users/login", R"({"username":"u","password":"p"})")));
      const auto calls = rest->calls();
      for (size_t i = callsFrom; i < calls.size(); ++i)
        if (const auto& call = calls[i]; call.slot == "login")
        {
          seen.signInAddress = call.remoteAddr;
          seen.signInParams = call.params;
        }
      seen.served = servedSince(logFrom);
      EXPECT_EQ(proxy.stop(), 0);
      return seen;
    };
    const Seen pair = through("127.0.0.1");
    const Seen tcp = through("localhost");

    EXPECT_TRUE(pair.serverInfo.starts_with("HTTP/1.1 200 OK\r\n")) << pair.serverInfo;
    EXPECT_TRUE(pair.serverInfo.ends_with(R"(","zeta":1})"
                                          "\n"))
      << pair.serverInfo;
    EXPECT_EQ(pair.serverInfo, tcp.serverInfo);
    EXPECT_TRUE(pair.signIn.starts_with("HTTP/1.1 200 OK\r\n")) << pair.signIn;
    EXPECT_EQ(pair.signIn, tcp.signIn);
    EXPECT_EQ(pair.signInAddress, "127.0.0.2");
    EXPECT_EQ(tcp.signInAddress, "127.0.0.2");
    EXPECT_EQ(pair.signInParams, tcp.signInParams);

    ASSERT_EQ(pair.served.size(), 2u);
    for (const auto& line : pair.served)
      EXPECT_TRUE(line.starts_with("debug: Start serving client. Raw addr: 127.0.0.1:0, X-Forwarded-For: 127.0.0.2,"))
        << line;
    ASSERT_EQ(tcp.served.size(), 2u);
    for (const auto& line : tcp.served)
    {
      EXPECT_TRUE(line.starts_with("debug: Start serving client. Raw addr: 127.0.0.1:")) << line;
      EXPECT_FALSE(line.starts_with("debug: Start serving client. Raw addr: 127.0.0.1:0,")) << line;
    }
  }

  namespace
  {
    std::set<std::thread::id> proxyThreads()
    {
      const auto threads = ProxyTest::proxyThreads();
      EXPECT_EQ(threads.size(), size_t(reverse_proxy::proxyIoThreadCount(reverse_proxy::usableCpuCount())));
      return threads;
    }
  }

  // Where the front end of this process is the REST backend, the proxy hands
  // it the requests it parsed directly (the REST side is called on the
  // proxy's own thread, no connection between them); the answers are the
  // bytes the loopback TCP hop gives, for answers, errors of every origin
  // and refusals, and the REST side sees the same calls.
  TEST_F(InProcessHop, directAnswersMatchTheTcpHop)
  {
    const std::string signIn = R"({"username":"u","password":"p"})";
    const struct
    {
      const char* name;
      std::string request;
      // The REST side is called (and on which thread it tells the paths
      // apart).
      bool called;
      int status;
    } cases[] = {
      {"server-info", get("/api/v1/server-info"), true, 200},
      {"sign-in without token",
       "POST /api/v1/users/login HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nConnection: "
       "close\r\nX-Forwarded-For: 192.0.2.9\r\nContent-Length: " +
         std::to_string(signIn.size()) + "\r\n\r\n" + signIn,
       true, 200},
      {"a body", withBody("PATCH", "/api/v1/canvases/c1", R"({"title":"t"})"), true, 200},
      {"a canvas the REST side does not know", withBody("PATCH", "/api/v1/canvases/missing", R"({"title":"t"})"), true,
       404},
      {"a body holding a zero byte", withBody("PATCH", "/api/v1/canvases/c1", std::string("{\"a\":\"\0\"}", 9)), false,
       400},
      {"a broken escape in the path", get("/api/v1/canvases/%zz"), false, 400},
      {"a path without route",
       "GET /api/v1/no-such-route HTTP/1.1\r\nHost: h\r\nPrivate-Token: t\r\nConnection: close\r\n\r\n", false, 400},
      {"HEAD", "HEAD /api/v1/server-info HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, 405},
      // Within the proxy's bound for a head, beyond the front end's once the
      // proxy's own headers are added.
      {"a head over the front end's bound",
       "GET /api/v1/server-info HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX-Pad: " + std::string(65480, 'p') +
         "\r\n\r\n",
       false, 431},
      // Declared beyond the bound of a body without token, and only begun:
      // refused before the body is read, and the connection closes.
      {"a body over the limit",
       "POST /api/v1/users/login HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nConnection: "
       "keep-alive\r\nContent-Length: 10000000\r\n\r\n" +
         std::string(100, 'x'),
       false, 413},
    };
    const auto ioThreads = proxyThreads();
    struct Seen
    {
      std::string answer;
      std::vector<SlotCall> calls;
      std::vector<std::optional<std::thread::id>> threads;
    };
    auto through = [&](const std::string& restHost) {
      std::vector<Seen> seen;
      RunningProxy proxy(settings(restHost), nullptr);
      const uint16_t port = proxy.port();
      EXPECT_NE(port, 0);
      for (const auto& row : cases)
      {
        Seen one;
        const size_t callsFrom = rest->calls().size();
        one.answer = withoutDate(throughProxy(port, row.request));
        const auto calls = rest->calls();
        one.calls.assign(calls.begin() + long(callsFrom), calls.end());
        for (const auto& call : one.calls)
          one.threads.push_back(callThread(call.requestId));
        seen.push_back(std::move(one));
      }
      EXPECT_EQ(proxy.stop(), 0);
      return seen;
    };
    const auto direct = through("127.0.0.1");
    const auto tcp = through("localhost");
    ASSERT_EQ(direct.size(), std::size(cases));
    ASSERT_EQ(tcp.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
    {
      const auto& row = cases[i];
      EXPECT_EQ(FrontendTest::responseStatus(direct[i].answer), row.status) << row.name << ": " << direct[i].answer;
      EXPECT_EQ(direct[i].answer, tcp[i].answer) << row.name;
      ASSERT_EQ(direct[i].calls.size(), row.called ? 1u : 0u) << row.name;
      ASSERT_EQ(tcp[i].calls.size(), direct[i].calls.size()) << row.name;
      if (!row.called)
        continue;
      const SlotCall& inProcess = direct[i].calls.front();
      const SlotCall& overTcp = tcp[i].calls.front();
      EXPECT_EQ(inProcess.slot, overTcp.slot) << row.name;
      EXPECT_EQ(inProcess.params, overTcp.params) << row.name;
      EXPECT_EQ(inProcess.token, overTcp.token) << row.name;
      EXPECT_EQ(inProcess.remoteAddr, overTcp.remoteAddr) << row.name;
      ASSERT_TRUE(direct[i].threads.front()) << row.name;
      EXPECT_TRUE(ioThreads.contains(*direct[i].threads.front())) << row.name;
      ASSERT_TRUE(tcp[i].threads.front()) << row.name;
      EXPECT_FALSE(ioThreads.contains(*tcp[i].threads.front())) << row.name;
    }
    // The forwarded address reaches the sign-in, never the client's own
    // X-Forwarded-For.
    EXPECT_EQ(direct[1].calls.front().remoteAddr, "127.0.0.2");
    // The refusal closes the client's connection in both.
    EXPECT_NE(direct.back().answer.find("\r\nConnection: close\r\n"), std::string::npos) << direct.back().answer;
  }

  // A request whose answer does not come ends as over the TCP hop: the
  // response-head time-out and the request's deadline answer 504, the end
  // of the proxy's run 503, and the front end's own stop (which ends the
  // request without answer) 502; the proxy's error lines name it alike.
  TEST_F(InProcessHop, unansweredRequestsEndAsOverTheTcpHop)
  {
    const std::string silent =
      "GET /api/v1/canvases/silent HTTP/1.1\r\nHost: h\r\nPrivate-Token: t\r\nConnection: close\r\n\r\n";
    const struct
    {
      const char* name;
      const char* settings;
      int status;
      const char* line;
    } cases[] = {
      {"no answer head in time", R"(, "BackendResponseHeaderTimeoutSec": 1)", 504,
       "warning: [apiProxy] GET /api/v1/canvases/silent timed out waiting for the backend: timeout awaiting "
       "response headers"},
      {"past the request's deadline", R"(, "BackendRequestTimeoutSec": 1)", 504,
       "warning: [apiProxy] GET /api/v1/canvases/silent timed out waiting for the backend: context deadline "
       "exceeded"},
    };
    for (const auto& row : cases)
    {
      std::string answers[2];
      for (int hop = 0; hop < 2; ++hop)
      {
        const size_t logFrom = log->lines().size();
        const std::string restHost = hop == 0 ? "127.0.0.1" : "localhost";
        RunningProxy proxy(R"({"Host": "127.0.0.1", "Port": 0, "RestapiHost": ")" + restHost + R"(", "RestapiPort": )" +
                             std::to_string(restPort) + row.settings + "}",
                           log->table());
        answers[hop] = withoutDate(throughProxy(proxy.port(), silent));
        EXPECT_EQ(FrontendTest::responseStatus(answers[hop]), row.status) << row.name << ": " << answers[hop];
        const auto lines = log->lines();
        EXPECT_NE(std::find(lines.begin() + long(logFrom), lines.end(), row.line), lines.end())
          << row.name << " " << restHost;
        EXPECT_EQ(proxy.stop(), 0);
      }
      EXPECT_EQ(answers[0], answers[1]) << row.name;
    }

    // The end of the run while the request waits.
    std::string stopped[2];
    for (int hop = 0; hop < 2; ++hop)
    {
      const size_t callsFrom = rest->calls().size();
      RunningProxy proxy(settings(hop == 0 ? "127.0.0.1" : "localhost"), nullptr);
      FrontendTest::Client client(proxy.port());
      client.send(silent);
      EXPECT_TRUE(waitFor([&] { return rest->calls().size() > callsFrom; }));
      EXPECT_EQ(proxy.stop(), 0);
      stopped[hop] = withoutDate(client.readAll());
    }
    EXPECT_EQ(FrontendTest::responseStatus(stopped[0]), 503) << stopped[0];
    EXPECT_EQ(stopped[0], stopped[1]);

    // The front end's stop while the request waits: a server of its own,
    // whose REST side never answers; the stop answers it.
    std::string ended[2];
    for (int hop = 0; hop < 2; ++hop)
    {
      interop::ClientLogger logger(nullptr);
      FrontendTest::Recorder mute;
      interop::ClientIntf intf(nullptr, mute.table());
      restapi_frontend::Mux mux(logger);
      auto server = std::make_unique<restapi_frontend::HttpServer>(
        intf, logger, [&mux](const restapi_frontend::Request& request) { return mux.route(request); });
      ASSERT_TRUE(server->listen("127.0.0.1", 0));
      server->start([](const std::string&) {});
      RunningProxy proxy(R"({"Host": "127.0.0.1", "Port": 0, "RestapiHost": ")" +
                           std::string(hop == 0 ? "127.0.0.1" : "localhost") + R"(", "RestapiPort": )" +
                           std::to_string(server->port()) + "}",
                         nullptr);
      FrontendTest::Client client(proxy.port());
      client.send(get("/api/v1/server-info"));
      EXPECT_TRUE(waitFor([&] { return mute.calls().size() == 1; }));
      server->shutdown(std::chrono::milliseconds(0));
      ended[hop] = withoutDate(client.readAll());
      server.reset();
      EXPECT_EQ(proxy.stop(), 0);
      intf.stop();
    }
    // The stop answers what can no longer be answered: 503, on both hops.
    EXPECT_EQ(FrontendTest::responseStatus(ended[0]), 503) << ended[0];
    EXPECT_NE(ended[0].find("The server is stopping"), std::string::npos) << ended[0];
    EXPECT_EQ(ended[0], ended[1]);
  }

  // A multipart upload is handed over directly, piece by piece (the REST
  // side called on the proxy's thread, the front end's lines once); a
  // subscription (whose answers stay open) is not: it takes the in-process
  // pair, whose connection the front end serves on its own threads, and
  // works as before.
  TEST_F(InProcessHop, uploadsGoDirectlyAndStreamsKeepThePair)
  {
    const auto ioThreads = proxyThreads();
    RunningProxy proxy(settings("127.0.0.1"), nullptr);
    const uint16_t port = proxy.port();
    ASSERT_NE(port, 0);
    const auto onlyCallOf = [&](const std::string& slot, size_t from) -> std::optional<SlotCall> {
      const auto calls = rest->calls();
      std::optional<SlotCall> found;
      for (size_t i = from; i < calls.size(); ++i)
        if (calls[i].slot == slot)
          found = calls[i];
      return found;
    };

    const std::string data(200000, 'u');
    const std::string body =
      "--bnd\r\nContent-Disposition: form-data; name=\"data\"; filename=\"a.bin\"\r\n\r\n" + data + "\r\n--bnd--\r\n";
    size_t from = rest->calls().size();
    const size_t logFrom = log->lines().size();
    const std::string created = throughProxy(
      port, "POST /api/v1/canvases/c1/images HTTP/1.1\r\nHost: h\r\nPrivate-Token: t\r\nConnection: close\r\n"
            "Content-Type: multipart/form-data; boundary=bnd\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(FrontendTest::responseStatus(created), 200) << created.substr(0, 300);
    const auto create = onlyCallOf("create_element", from);
    ASSERT_TRUE(create);
    {
      std::lock_guard lock(threadsMutex);
      EXPECT_TRUE(uploaded == data) << uploaded.size();
    }
    ASSERT_TRUE(callThread(create->requestId));
    EXPECT_TRUE(ioThreads.contains(*callThread(create->requestId)));
    // The front end's lines of the upload come once.
    const auto lines = log->lines();
    EXPECT_EQ(
      std::count(lines.begin() + long(logFrom), lines.end(), "debug: Requested to create Image inside canvas ID c1"),
      1);

    from = rest->calls().size();
    FrontendTest::Client stream(port);
    stream.send("GET /api/v1/canvases/c1/notes?subscribe=1 HTTP/1.1\r\nHost: h\r\nPrivate-Token: t\r\n\r\n");
    const std::string first =
      stream.readUntil([](const std::string& got) { return got.find("e1") != std::string::npos; });
    EXPECT_EQ(FrontendTest::responseStatus(first), 200) << first;
    EXPECT_NE(first.find(R"([{"id":"e1"}])"), std::string::npos) << first;
    EXPECT_FALSE(stream.peerClosed());
    const auto list = onlyCallOf("get_element_list", from);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->subscribe);
    ASSERT_TRUE(callThread(list->requestId));
    EXPECT_FALSE(ioThreads.contains(*callThread(list->requestId)));
    // The client leaving lets the subscription go.
    stream.close();
    EXPECT_TRUE(waitFor([&] { return rest->wasUnsubscribed(list->requestId); }));
    EXPECT_EQ(proxy.stop(), 0);
  }

  // An upload's file part is stored byte for byte however it crosses: over
  // HTTP/1.1 and HTTP/2, cleartext and inside TLS, through the proxy (which
  // hands it to the front end of this process piece by piece, the REST side
  // called on the proxy's own thread), and straight to the front end. The
  // part is larger than every piece size on the way (HTTP/2 frames and
  // windows, TLS records, the proxy's blocks, the front end's reads) and
  // holds near misses of the delimiter across those sizes' edges.
  TEST_F(InProcessHop, uploadedPartsAreStoredWholeOverEveryHop)
  {
    const auto made = ProxyTest::runCommand(
      "cd " + folder->path().string() +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=localhost "
      "-addext subjectAltName=IP:127.0.0.1 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string tlsSettings =
      R"({"Host": "127.0.0.1", "Port": 0, "RestapiHost": "127.0.0.1", "RestapiPort": )" + std::to_string(restPort) +
      R"(, "SSLEnabled": true, "SslCertFile": )" + ProxyTest::jsonText((folder->path() / "cert.pem").string()) +
      R"(, "SslKeyFile": )" + ProxyTest::jsonText((folder->path() / "key.pem").string()) + "}";
    const auto ioThreads = proxyThreads();
    // Pseudo-random bytes, which hold no delimiter of their own.
    const auto randomBytes = [](size_t size) {
      std::string bytes(size, '\0');
      uint32_t state = 12345;
      for (char& byte : bytes)
      {
        state = state * 1103515245 + 12345;
        byte = char(state >> 24);
      }
      return bytes;
    };
    std::string crafted = randomBytes((3 << 20) + 12345);
    const char* const nearMisses[] = {"\r\n--bn", "\r\n-", "\r\n--b\r\n--bnX", "\r", "\r\n--bn\r\n"};
    size_t miss = 0;
    for (const size_t edge : {size_t(16384), size_t(65536), size_t(262144), size_t(1) << 20})
      for (size_t at = edge; at + 16 < crafted.size(); at += edge * 3)
      {
        const std::string_view text = nearMisses[miss++ % std::size(nearMisses)];
        crafted.replace(at - text.size() / 2, text.size(), text);
      }
    struct Row
    {
      const char* name;
      // The proxy run's settings (one run at a time), none for the front
      // end itself; its scheme.
      std::optional<std::string> proxy;
      const char* scheme;
      const char* version;
      const char* httpVersion;
    };
    const Row rows[] = {
      {"HTTP/1.1 through the proxy", settings("127.0.0.1"), "http", "--http1.1", "1.1"},
      {"HTTP/2 through the proxy", settings("127.0.0.1"), "http", "--http2-prior-knowledge", "2"},
      {"HTTP/1.1 in TLS through the proxy", tlsSettings, "https", "--http1.1", "1.1"},
      {"HTTP/2 in TLS through the proxy", tlsSettings, "https", "--http2", "2"},
      {"HTTP/1.1 to the front end", std::nullopt, "http", "--http1.1", "1.1"},
    };
    // The crafted part over every hop; parts of 1 byte, 64 KiB and one byte
    // either side, 10 MB and 100 MB through the public port's TLS.
    struct Part
    {
      std::string data;
      std::vector<const Row*> rows;
    };
    std::vector<Part> parts;
    parts.push_back({std::move(crafted), {}});
    for (const Row& row : rows)
      parts.front().rows.push_back(&row);
    for (const size_t size :
         {size_t(1), size_t(65535), size_t(65536), size_t(65537), size_t(10'000'000), size_t(100'000'000)})
      parts.push_back({randomBytes(size), {&rows[2], &rows[3]}});
    const auto bodyFile = folder->path() / "upload-body";
    for (const Part& part : parts)
    {
      const std::string& data = part.data;
      SCOPED_TRACE(data.size());
      ASSERT_EQ(data.find("\r\n--bnd"), std::string::npos) << "the data holds the delimiter";
      folder->write("upload-body",
                    "--bnd\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n{\"title\":\"t\"}\r\n"
                    "--bnd\r\nContent-Disposition: form-data; name=\"data\"; filename=\"a.bin\"\r\n\r\n" +
                      data + "\r\n--bnd--\r\n");
      for (const Row* row : part.rows)
      {
        SCOPED_TRACE(row->name);
        std::optional<RunningProxy> proxy;
        if (row->proxy)
        {
          proxy.emplace(*row->proxy, nullptr);
          ASSERT_NE(proxy->port(), 0);
        }
        const uint16_t port = proxy ? proxy->port() : restPort;
        const size_t callsFrom = rest->calls().size();
        {
          std::lock_guard lock(threadsMutex);
          uploaded.clear();
        }
        const auto result = ProxyHttpTest::curl(
          {"-k", row->version, "-H", "Private-Token: t", "-H", "Content-Type: multipart/form-data; boundary=bnd", "-H",
           "Expect:", "--data-binary", "@" + bodyFile.string(),
           std::string(row->scheme) + "://127.0.0.1:" + std::to_string(port) + "/api/v1/canvases/c1/images"});
        EXPECT_EQ(result.status, 200) << result.body;
        EXPECT_EQ(result.version, row->httpVersion);
        {
          std::lock_guard lock(threadsMutex);
          EXPECT_EQ(uploaded.size(), data.size());
          EXPECT_EQ(ProxyHttpTest::sha256Hex(uploaded), ProxyHttpTest::sha256Hex(data));
          EXPECT_TRUE(uploaded == data) << "the stored bytes differ";
        }
        const auto calls = rest->calls();
        std::optional<SlotCall> create;
        for (size_t i = callsFrom; i < calls.size(); ++i)
          if (calls[i].slot == "create_element")
            create = calls[i];
        ASSERT_TRUE(create);
        EXPECT_EQ(create->remoteAddr, "127.0.0.1");
        // Through the proxy, the REST side is called on its thread.
        const auto thread = callThread(create->requestId);
        ASSERT_TRUE(thread);
        EXPECT_EQ(ioThreads.contains(*thread), proxy.has_value());
        if (proxy)
        {
          EXPECT_EQ(proxy->stop(), 0);
        }
      }
    }
  }

  // A body of several of the proxy's blocks reaches the REST side whole,
  // and a file answer comes back whole and with its ranges, from the front
  // end of this process.
  TEST_F(InProcessHop, bodiesAndFileAnswersCrossThePair)
  {
    std::string content(3 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i)
      content[i] = char(i * 31 + 7);
    std::ofstream(assetPath(), std::ios::binary) << content;
    const std::string title(1 << 20, 't');
    const std::string body = R"({"title":")" + title + R"("})";

    const size_t logFrom = log->lines().size();
    RunningProxy proxy(settings("127.0.0.1"), nullptr);
    const uint16_t port = proxy.port();
    ASSERT_NE(port, 0);

    const std::string updated = throughProxy(port, withBody("PATCH", "/api/v1/canvases/c1", body));
    EXPECT_EQ(FrontendTest::responseStatus(updated), 200) << updated.substr(0, 300);
    std::optional<SlotCall> update;
    for (const auto& call : rest->calls())
      if (call.slot == "set_document" && call.docId == "c1")
        update = call;
    ASSERT_TRUE(update);
    EXPECT_NE(update->params.find(title), std::string::npos) << update->params.size();
    EXPECT_EQ(FrontendTest::responseBody(updated), R"({"took":)" + std::to_string(update->params.size()) + "}\n");

    const std::string whole = throughProxy(port, get("/api/v1/assets/h1"));
    EXPECT_EQ(FrontendTest::responseStatus(whole), 200) << whole.substr(0, 300);
    EXPECT_EQ(FrontendTest::responseHeader(whole, "Content-Length"), std::to_string(content.size()));
    EXPECT_TRUE(FrontendTest::responseBody(whole) == content) << FrontendTest::responseBody(whole).size();

    const std::string range = throughProxy(port, "GET /api/v1/assets/h1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                                                 "Range: bytes=1048570-1048579\r\n\r\n");
    EXPECT_EQ(FrontendTest::responseStatus(range), 206) << range;
    EXPECT_EQ(FrontendTest::responseHeader(range, "Content-Range"),
              "bytes 1048570-1048579/" + std::to_string(content.size()));
    EXPECT_EQ(FrontendTest::responseBody(range), content.substr(1048570, 10));

    const auto served = servedSince(logFrom);
    ASSERT_EQ(served.size(), 3u);
    for (const auto& line : served)
      EXPECT_TRUE(line.starts_with("debug: Start serving client. Raw addr: 127.0.0.1:0,")) << line;
    EXPECT_EQ(proxy.stop(), 0);
  }

  namespace
  {
    int listenOn(const char* address, uint16_t& port)
    {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in where{};
      where.sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &where.sin_addr);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
      ::listen(fd, 16);
      socklen_t length = sizeof where;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
      port = ntohs(where.sin_port);
      return fd;
    }

    // Whether a connection waits on the listener `fd`.
    bool pendingAccept(int fd)
    {
      pollfd ready{fd, POLLIN, 0};
      return ::poll(&ready, 1, 0) == 1;
    }

    // A new connection of `transport` to `target`, made on a context of its
    // own.
    std::shared_ptr<reverse_proxy::BackendStream> dial(reverse_proxy::BackendTransport& transport,
                                                       const reverse_proxy::BackendTarget& target,
                                                       boost::asio::io_context& io, bool pooled = false,
                                                       bool* wasReused = nullptr)
    {
      std::string failure;
      bool reused = false;
      auto made =
        boost::asio::co_spawn(io, transport.connect(target, failure, reused, pooled), boost::asio::use_future);
      io.run();
      io.restart();
      auto stream = made.get();
      EXPECT_TRUE(stream) << failure;
      if (wasReused)
        *wasReused = reused;
      return stream;
    }
  }

  // Only an HTTP server of this process listening at the loopback address
  // and port given is reached through a pair: a port nothing of this
  // process serves, a name, another family, an address other than the
  // listener's, and a server whose shutdown began all answer -1.
  TEST_F(InProcessHop, pairsOnlyForThisProcessesListeningServer)
  {
    interop::ClientLogger logger(nullptr);
    interop::ClientIntf intf(nullptr, nullptr);
    auto refuse = [](const restapi_frontend::Request&) -> restapi_frontend::HttpServer::Router::result_type {
      return std::unexpected(restapi_frontend::makeError(restapi_frontend::ErrorKind::NotFound, "no route"));
    };
    auto wildcard = std::make_unique<restapi_frontend::HttpServer>(intf, logger, refuse);
    ASSERT_TRUE(wildcard->listen("0.0.0.0", 0));
    const uint16_t wildcardPort = wildcard->port();
    uint16_t otherPort = 0;
    const int other = listenOn("127.0.0.1", otherPort);
    // Not started yet: not reachable in process.
    EXPECT_EQ(restapi_frontend::connectInProcess("127.0.0.1", wildcardPort), -1);
    wildcard->start([](const std::string&) {});

    const struct
    {
      const char* name;
      std::string host;
      uint16_t port;
      bool paired;
      // The answer's status: the suite's front end answers server-info,
      // the wildcard server has no routes.
      int status;
    } cases[] = {
      {"the front end's own address and port", "127.0.0.1", restPort, true, 200},
      {"another loopback address than its own", "127.0.0.2", restPort, false, 0},
      {"a name, not an address", "localhost", restPort, false, 0},
      {"a port that a plain listener holds", "127.0.0.1", otherPort, false, 0},
      {"a server on every IPv4 address, by a loopback address", "127.0.0.3", wildcardPort, true, 404},
      {"the same server by the IPv6 loopback", "::1", wildcardPort, false, 0},
      {"an address that is not loopback", "192.0.2.1", restPort, false, 0},
    };
    for (const auto& row : cases)
    {
      const int fd = restapi_frontend::connectInProcess(row.host, row.port);
      EXPECT_EQ(fd >= 0, row.paired) << row.name;
      if (fd < 0)
        continue;
      // The pair is a Unix-domain stream, closed on exec.
      sockaddr_storage local{};
      socklen_t length = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
      EXPECT_EQ(local.ss_family, AF_UNIX) << row.name;
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << row.name;
      // The server answers on it as on an accepted connection.
      EXPECT_TRUE(ProxyTest::writeAll(fd, get("/api/v1/server-info")));
      std::string answer;
      EXPECT_TRUE(ProxyTest::readUntilClosed(fd, answer)) << row.name;
      EXPECT_EQ(FrontendTest::responseStatus(answer), row.status) << row.name << ": " << answer;
      ::close(fd);
    }

    wildcard->shutdown(std::chrono::seconds(5));
    EXPECT_EQ(restapi_frontend::connectInProcess("127.0.0.1", wildcardPort), -1);
    wildcard.reset();
    ::close(other);
    intf.stop();
  }

  // The backend transport dials a backend that is no HTTP server of this
  // process over TCP, exactly as before, and the front end of this process
  // through a pair without touching its TCP listener.
  TEST_F(InProcessHop, transportDialsOutsideBackendsOverTcp)
  {
    reverse_proxy::backendTimeouts timeouts;
    reverse_proxy::BackendTransport transport(timeouts);
    boost::asio::io_context io;

    uint16_t outsidePort = 0;
    const int outside = listenOn("127.0.0.1", outsidePort);
    reverse_proxy::BackendTarget outsideTarget;
    outsideTarget.host = "127.0.0.1";
    outsideTarget.port = outsidePort;
    auto toOutside = dial(transport, outsideTarget, io);
    ASSERT_TRUE(toOutside);
    EXPECT_FALSE(toOutside->inProcess());
    EXPECT_TRUE(waitFor([&] { return pendingAccept(outside); }));
    const int accepted = ::accept4(outside, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    // The transport's own TCP settings on it: no delay, keep-alive.
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ::getsockopt(toOutside->lowest().native_handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
    EXPECT_NE(noDelay, 0);

    reverse_proxy::BackendTarget frontTarget;
    frontTarget.host = "127.0.0.1";
    frontTarget.port = restPort;
    auto toFront = dial(transport, frontTarget, io);
    ASSERT_TRUE(toFront);
    EXPECT_TRUE(toFront->inProcess());
    EXPECT_TRUE(toFront->stillUsable());

    boost::system::error_code ignored;
    toOutside->close(ignored);
    toFront->close(ignored);
    ::close(accepted);
    ::close(outside);
  }

  // An idle backend connection is taken again only by a request on the I/O
  // context it was made on: one of another context makes a connection of
  // its own, and each context finds its own again.
  TEST_F(InProcessHop, idleConnectionsServeTheContextTheyWereMadeOn)
  {
    reverse_proxy::backendTimeouts timeouts;
    reverse_proxy::BackendTransport transport(timeouts);
    boost::asio::io_context first;
    boost::asio::io_context second;
    uint16_t port = 0;
    const int listener = listenOn("127.0.0.1", port);
    reverse_proxy::BackendTarget target;
    target.host = "127.0.0.1";
    target.port = port;
    std::vector<int> accepted;
    auto acceptOne = [&] {
      if (!waitFor([&] { return pendingAccept(listener); }))
        return false;
      accepted.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      return accepted.back() >= 0;
    };

    bool reused = true;
    auto ofFirst = dial(transport, target, first, true, &reused);
    EXPECT_FALSE(reused);
    EXPECT_TRUE(acceptOne());
    transport.release(target, ofFirst);

    auto ofSecond = dial(transport, target, second, true, &reused);
    EXPECT_FALSE(reused);
    EXPECT_NE(ofSecond, ofFirst);
    EXPECT_TRUE(acceptOne());
    transport.release(target, ofSecond);

    EXPECT_EQ(dial(transport, target, first, true, &reused), ofFirst);
    EXPECT_TRUE(reused);
    EXPECT_EQ(dial(transport, target, second, true, &reused), ofSecond);
    EXPECT_TRUE(reused);
    EXPECT_FALSE(pendingAccept(listener));

    boost::system::error_code ignored;
    ofFirst->close(ignored);
    ofSecond->close(ignored);
    for (const int fd : accepted)
      ::close(fd);
    ::close(listener);
  }

  // The proxy's contexts: proxyIoThreadCount of them, handed out in turn,
  // each run by one thread of its own.
  TEST(ProxyIo, oneThreadPerContextInTurn)
  {
    const int count = reverse_proxy::proxyIoThreadCount(reverse_proxy::usableCpuCount());
    std::vector<boost::asio::io_context*> contexts;
    for (int i = 0; i < 2 * count; ++i)
      contexts.push_back(&reverse_proxy::proxyIo());
    std::set<boost::asio::io_context*> distinct(contexts.begin(), contexts.end());
    EXPECT_EQ(distinct.size(), size_t(count));
    std::set<std::thread::id> threads;
    for (auto* context : distinct)
    {
      // Two tasks on one context run on the same thread.
      auto one = boost::asio::post(*context, boost::asio::use_future([] { return std::this_thread::get_id(); }));
      auto two = boost::asio::post(*context, boost::asio::use_future([] { return std::this_thread::get_id(); }));
      const auto id = one.get();
      EXPECT_EQ(two.get(), id);
      threads.insert(id);
    }
    EXPECT_EQ(threads.size(), distinct.size());
  }
}
