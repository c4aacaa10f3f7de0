// The HTTP side through the whole proxy: StartReverseProxy on a thread,
// curl on its public port (plain, cleartext HTTP/2, TLS) and on its
// redirect port, the library's REST front end behind it.
#include "reverse_proxy/HttpTestSupport.hpp"
#include "reverse_proxy/ProxyTestSupport.hpp"

#include <gtest/gtest.h>

#include <future>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace proxy_http_through_port_test
{
  using FrontendTest::SlotCall;
  using FrontendTest::waitFor;
  using ProxyHttpTest::curl;
  using ProxyTest::jsonText;
  using ProxyTest::RunningProxy;

  namespace
  {
    class HttpThroughPort : public ::testing::Test
    {
    protected:
      static void SetUpTestSuite()
      {
        folder = new ProxyHttpTest::TempFolder;
        const auto made = ProxyTest::runCommand("cd " + folder->path().string() +
                                                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out "
                                                "cert.pem -days 2 -subj /CN=localhost 2>&1");
        ASSERT_EQ(made.status, 0) << made.output;
        log = new FrontendTest::LogRecorder;
        rest = new FrontendTest::Recorder;
        rest->setOnCall([](const SlotCall& call) {
          if (call.slot == "get_server_info")
            HttpFrontendReceiveData(call.requestId, R"({"zeta":1,"alpha":"x"})");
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

      static std::string settings(uint16_t port, const std::string& more = "")
      {
        return R"({"Host": "127.0.0.1", "Port": )" + std::to_string(port) + R"(, "RestapiPort": )" +
               std::to_string(restPort) + more + "}";
      }

      static std::string tls()
      {
        return R"(, "SSLEnabled": true, "SslCertFile": )" + jsonText((folder->path() / "cert.pem").string()) +
               R"(, "SslKeyFile": )" + jsonText((folder->path() / "key.pem").string());
      }

      static void expectServerInfo(const ProxyHttpTest::CurlResult& got, const char* version)
      {
        EXPECT_EQ(got.status, 200) << got.headers;
        EXPECT_EQ(got.version, version);
        EXPECT_TRUE(got.body.starts_with(R"({"alpha":"x","frontend_runtime_version":")")) << got.body;
      }

      static inline ProxyHttpTest::TempFolder* folder = nullptr;
      static inline FrontendTest::LogRecorder* log = nullptr;
      static inline FrontendTest::Recorder* rest = nullptr;
      static inline std::future<int32_t>* frontend = nullptr;
      static inline uint16_t restPort = 0;
    };
  }

  TEST_F(HttpThroughPort, restApiOnThePlainPort)
  {
    RunningProxy proxy(settings(0), log->table());
    const uint16_t port = proxy.port();
    ASSERT_NE(port, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/server-info";
    expectServerInfo(curl({"--http1.1", url}), "1.1");
    expectServerInfo(curl({"--http2-prior-knowledge", url}), "2");
    expectServerInfo(curl({"--http2", url}), "2");
    EXPECT_EQ(proxy.stop(), 0);
  }

  TEST_F(HttpThroughPort, restApiInsideTlsAndPlainRequestsRedirected)
  {
    const uint16_t port = ProxyHttpTest::closedPort();
    const uint16_t redirect = ProxyHttpTest::closedPort();
    RunningProxy proxy(
      settings(port, tls() + R"(, "HTTPRedirectEnabled": true, "HTTPRedirectPort": )" + std::to_string(redirect)),
      log->table());
    ASSERT_EQ(proxy.port(), port);
    ASSERT_EQ(proxy.redirectPort(), redirect);
    const std::string path = "/api/v1/server-info?a=1";
    // Inside TLS the protocol is the one ALPN chose: "h2" where the client
    // offers it, HTTP/1.1 where it asks for that alone.
    expectServerInfo(curl({"-k", "https://127.0.0.1:" + std::to_string(port) + path}), "2");
    expectServerInfo(curl({"-k", "--http1.1", "https://127.0.0.1:" + std::to_string(port) + path}), "1.1");
    for (const uint16_t plain : {port, redirect})
    {
      SCOPED_TRACE(plain);
      const auto got = curl({"-H", "Origin: https://evil.example", "http://127.0.0.1:" + std::to_string(plain) + path});
      EXPECT_EQ(got.status, 308);
      EXPECT_EQ(got.header("Location"), "https://127.0.0.1:" + std::to_string(port) + path);
    }
    EXPECT_EQ(proxy.stop(), 0);
  }

  namespace
  {
    // Reads one answer of an HTTP/1.1 keep-alive connection: its head and
    // Content-Length bytes of body; empty when the connection ended first.
    std::string readAnswer(int fd)
    {
      std::string received;
      while (true)
      {
        const size_t end = received.find("\r\n\r\n");
        if (end != std::string::npos)
        {
          const size_t at = received.find("Content-Length: ");
          const size_t length = at == std::string::npos ? 0 : std::stoul(received.substr(at + 16));
          if (received.size() >= end + 4 + length)
            return received;
        }
        const std::string more = ProxyTest::readExactly(fd, 1);
        if (more.empty())
          return {};
        received += more;
      }
    }

    // What the proxy logged, but its debug lines.
    std::string loggedLines(const FrontendTest::LogRecorder& log)
    {
      std::string all;
      for (const auto& line : log.lines())
        if (!line.starts_with("debug"))
          all += line + "\n";
      return all;
    }

    // The server closed the connection (it is readable with nothing to
    // read).
    bool closedByServer(int fd)
    {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 0) != 1)
        return false;
      char byte;
      return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
    }
  }

  // Descriptors short of their reserve (a soft limit that lets about 200
  // more descriptors open before the reserve): 300 idle keep-alive connections from 40
  // addresses, each served once, then a new client. The connections that
  // idled longest are closed to make room, never a newer one before an
  // older one, every connection was served, and the new client gets its
  // answer; the closes are logged once for the episode.
  TEST_F(HttpThroughPort, idleConnectionsCloseOldestFirstWhenDescriptorsRunShort)
  {
    // A soft limit 400 above the descriptors open now, 200 of them kept in
    // reserve; the crowd's two ends of each connection are in this process.
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    struct Restore
    {
      rlimit limit;
      ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{original};
    const int64_t reserve = 200;
    rlimit lowered = original;
    lowered.rlim_cur = rlim_t(ProxyTest::openDescriptors() + 2 * reserve);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    RunningProxy proxy(settings(0, R"(, "DescriptorReserve": )" + std::to_string(reserve)), log->table());
    const uint16_t port = proxy.port();
    ASSERT_NE(port, 0);
    const std::string request = "GET /api/v1/server-info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> crowd;
    std::vector<bool> closed;
    auto sweep = [&] {
      // A connection the server closed gives its descriptor back on this
      // side too, as a client's would.
      for (size_t j = 0; j < crowd.size(); ++j)
        if (!closed[j] && closedByServer(crowd[j]))
        {
          ::close(crowd[j]);
          closed[j] = true;
        }
    };
    for (int i = 0; i < 300; ++i)
    {
      sweep();
      const int fd = ProxyTest::connectFrom("127.0.4." + std::to_string(2 + i % 40), "127.0.0.1", port);
      ASSERT_TRUE(ProxyTest::writeAll(fd, request)) << "connection " << i << loggedLines(*log);
      const std::string answer = readAnswer(fd);
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << "connection " << i << ": " << answer << loggedLines(*log);
      crowd.push_back(fd);
      closed.push_back(false);
    }
    sweep();
    const auto firstOpen = std::find(closed.begin(), closed.end(), false) - closed.begin();
    EXPECT_GT(firstOpen, 0) << "idle connections were closed";
    EXPECT_EQ(std::count(closed.begin() + firstOpen, closed.end(), true), 0) << "oldest first";
    EXPECT_LT(firstOpen, 300 - 10) << "the newest stay open";

    const int bystander = ProxyTest::connectFrom("127.0.0.1", "127.0.0.1", port);
    ASSERT_TRUE(ProxyTest::writeAll(bystander, request));
    EXPECT_TRUE(readAnswer(bystander).starts_with("HTTP/1.1 200"));
    ::close(bystander);
    for (size_t j = 0; j < crowd.size(); ++j)
      if (!closed[j])
        ::close(crowd[j]);
    const std::string room = "warning: ConnectionAdmission::makeDescriptorRoom # Closing the connections that idled "
                             "or waited longest: the descriptors open reach into their reserve: ";
    EXPECT_TRUE(waitFor([&] { return log->hasPrefix(room); })) << loggedLines(*log);
    const auto lines = log->lines();
    EXPECT_LE(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(room); }), 2);
    EXPECT_EQ(proxy.stop(), 0);
  }
}

namespace proxy_http_through_port_test
{
  // The descriptor table full with files of the process's own (no
  // connection to close): a new client is accepted with the spare
  // descriptor and closed at once, so it learns at once instead of hanging,
  // the loop logs it once and serves again as soon as descriptors are free.
  // Every wait is bounded; a run that would not stop ends the program with
  // a message (RunningProxy::stop).
  TEST_F(HttpThroughPort, fullDescriptorTableClosesNewClientsAtOnceAndServesAgain)
  {
    RunningProxy proxy(settings(0), log->table());
    const uint16_t port = proxy.port();
    ASSERT_NE(port, 0);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    std::vector<int> fillers;
    struct Restore
    {
      rlimit limit;
      std::vector<int>& fillers;
      ~Restore()
      {
        for (const int fd : fillers)
          ::close(fd);
        fillers.clear();
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
    } restore{original, fillers};
    rlimit lowered = original;
    lowered.rlim_cur = rlim_t(ProxyTest::openDescriptors() + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::string refused = "warning: Accept::accepted # Out of descriptors and nothing idle to close; closing "
                                "new connections at once: ";
    // Full but for the client's own socket.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
      fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    const int refusedClient = ProxyTest::connectFrom("127.0.0.1", "127.0.0.1", port);
    std::string received;
    EXPECT_TRUE(ProxyTest::readUntilClosed(refusedClient, received, std::chrono::seconds(10)))
      << "the new client is closed at once" << loggedLines(*log);
    EXPECT_EQ(received, "");
    ::close(refusedClient);
    EXPECT_TRUE(waitFor([&] { return log->hasPrefix(refused); }, std::chrono::seconds(10))) << loggedLines(*log);

    for (const int fd : fillers)
      ::close(fd);
    fillers.clear();
    auto served = [&] {
      const int client = ProxyTest::connectFrom("127.0.0.1", "127.0.0.1", port);
      const bool written = ProxyTest::writeAll(client, "GET /api/v1/server-info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      const std::string answer = written ? readAnswer(client) : std::string();
      ::close(client);
      return answer.starts_with("HTTP/1.1 200");
    };
    // Served again: the admission's count of open descriptors, up to 50 ms
    // old, may still close a client at once until it is made again; then
    // every client is answered.
    ASSERT_TRUE(waitFor(served, std::chrono::seconds(10)))
      << "served again once descriptors are free" << loggedLines(*log);
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(served()) << "client " << i << loggedLines(*log);
    const auto lines = log->lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(refused); }),
              1)
      << "logged once, not once a retry";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.find("Too many open files") != std::string::npos &&
                                     l.find("a task failed") != std::string::npos;
                            }),
              0)
      << "no task of the proxy ended for want of a descriptor" << loggedLines(*log);
    EXPECT_EQ(proxy.stop(), 0);
  }
}
