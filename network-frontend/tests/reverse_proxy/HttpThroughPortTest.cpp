// The HTTP side through the whole proxy: StartReverseProxy on a thread,
// curl on its public port (plain, cleartext HTTP/2, TLS) and on its
// redirect port, the library's REST front end behind it.
#include "reverse_proxy/HttpTestSupport.hpp"
#include "reverse_proxy/ProxyTestSupport.hpp"

#include <gtest/gtest.h>

#include <future>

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
}
