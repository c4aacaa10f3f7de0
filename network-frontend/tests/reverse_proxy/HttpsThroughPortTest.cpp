// The HTTPS side through the whole proxy: StartReverseProxy on a thread with
// TLS on, curl on its public port, the library's REST front end behind it:
// the REST API inside TLS, plain requests redirected by the host rule, and a
// certificate reload seen by the next request.
#include "reverse_proxy/HttpTestSupport.hpp"
#include "reverse_proxy/ProxyTestSupport.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <unistd.h>

namespace proxy_https_through_port_test
{
  using FrontendTest::SlotCall;
  using FrontendTest::waitFor;
  using ProxyHttpTest::curl;
  using ProxyTest::jsonText;
  using ProxyTest::runCommand;
  using ProxyTest::RunningProxy;
  namespace fs = std::filesystem;

  namespace
  {
    class HttpsThroughPort : public ::testing::Test
    {
    protected:
      static void SetUpTestSuite()
      {
        folder = new ProxyHttpTest::TempFolder;
        // Two pairs for 127.0.0.1, told apart by their serials.
        for (const char* serial : {"1001", "1002"})
        {
          const auto made =
            runCommand("cd " + folder->path().string() + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key" +
                       serial + ".pem -out cert" + serial + ".pem -days 2 -subj /CN=localhost -set_serial 0x" + serial +
                       " -addext subjectAltName=IP:127.0.0.1 2>&1");
          ASSERT_EQ(made.status, 0) << made.output;
        }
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

      static std::string file(const std::string& name) { return (folder->path() / name).string(); }

      // TLS settings on `port` with the pair in `cert` and `key`.
      static std::string settings(uint16_t port, const std::string& cert, const std::string& key,
                                  const std::string& more = "")
      {
        return R"({"Host": "127.0.0.1", "Port": )" + std::to_string(port) + R"(, "RestapiPort": )" +
               std::to_string(restPort) + R"(, "SSLEnabled": true, "SslCertFile": )" + jsonText(cert) +
               R"(, "SslKeyFile": )" + jsonText(key) + more + "}";
      }

      static bool isServerInfo(const std::string& body)
      {
        return body.starts_with(R"({"alpha":"x","frontend_runtime_version":")") && body.ends_with("\",\"zeta\":1}\n");
      }

      // One HTTPS request to `url` with curl -k: the body, then the served
      // certificate's details ("Serial Number:1001" among them).
      static std::string bodyAndCertificate(const std::string& url)
      {
        return runCommand("curl -sk --max-time 20 -w '%{certs}' '" + url + "'").output;
      }

      static inline ProxyHttpTest::TempFolder* folder = nullptr;
      static inline FrontendTest::LogRecorder* log = nullptr;
      static inline FrontendTest::Recorder* rest = nullptr;
      static inline std::future<int32_t>* frontend = nullptr;
      static inline uint16_t restPort = 0;
    };

    // A blocking HTTP/1.1 keep-alive client over TLS (no verification).
    class KeepAliveTlsClient
    {
    public:
      explicit KeepAliveTlsClient(uint16_t port) : m_fd(ProxyTest::connectFrom("127.0.0.1", "127.0.0.1", port))
      {
        SSL_set_fd(m_ssl, m_fd);
      }

      ~KeepAliveTlsClient()
      {
        SSL_free(m_ssl);
        SSL_CTX_free(m_ctx);
        ::close(m_fd);
      }

      KeepAliveTlsClient(const KeepAliveTlsClient&) = delete;
      KeepAliveTlsClient& operator=(const KeepAliveTlsClient&) = delete;

      bool handshake() { return SSL_connect(m_ssl) == 1; }

      /// The served certificate's serial in hex ("1001"), or "".
      std::string serial() const
      {
        X509* cert = SSL_get1_peer_certificate(m_ssl);
        if (!cert)
          return {};
        BIGNUM* number = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
        char* hex = BN_bn2hex(number);
        std::string text = hex;
        OPENSSL_free(hex);
        BN_free(number);
        X509_free(cert);
        return text;
      }

      /// GET `target` on the connection; the body of the answer, or "" when
      /// there is no whole answer with a Content-Length.
      std::string get(const std::string& target)
      {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (SSL_write(m_ssl, request.data(), int(request.size())) != int(request.size()))
          return {};
        std::string received;
        char buffer[4096];
        while (true)
        {
          if (const size_t end = received.find("\r\n\r\n"); end != std::string::npos)
          {
            const auto length = FrontendTest::responseHeader(received, "Content-Length");
            if (!length)
              return {};
            const size_t total = end + 4 + std::stoul(*length);
            if (received.size() >= total)
              return received.substr(end + 4, total - end - 4);
          }
          const int got = SSL_read(m_ssl, buffer, int(sizeof buffer));
          if (got <= 0)
            return {};
          received.append(buffer, size_t(got));
        }
      }

    private:
      SSL_CTX* m_ctx = SSL_CTX_new(TLS_client_method());
      SSL* m_ssl = SSL_new(m_ctx);
      int m_fd;
    };
  }

  // The REST API answers inside TLS 1.2 and 1.3, with the certificate the
  // settings name (curl verifies it against that file), and a forged
  // X-Forwarded-For does not reach the REST front end inside TLS either.
  TEST_F(HttpsThroughPort, restApiInsideTls)
  {
    RunningProxy proxy(settings(0, file("cert1001.pem"), file("key1001.pem")), log->table());
    const uint16_t port = proxy.port();
    ASSERT_NE(port, 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/v1/server-info";
    // The version is what ALPN chose: "h2" unless the client asks for
    // HTTP/1.1 alone.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-k", "--tlsv1.2", "--tls-max", "1.2"}, "2"},
      {{"-k", "--tlsv1.3"}, "2"},
      {{"-k", "--http1.1"}, "1.1"},
      {{"--cacert", file("cert1001.pem")}, "2"},
      {{"-k", "-H", "X-Forwarded-For: 203.0.113.9"}, "2"},
      {{"-k", "--http1.1", "-H", "X-Forwarded-For: 203.0.113.9"}, "1.1"},
    };
    for (auto [args, version] : cases)
    {
      SCOPED_TRACE(args.back());
      const size_t before = log->lines().size();
      args.push_back(url);
      const auto got = curl(args);
      EXPECT_EQ(got.status, 200) << got.headers;
      EXPECT_EQ(got.version, version);
      EXPECT_TRUE(isServerInfo(got.body)) << got.body;
      // The REST front end trusts X-Forwarded-For from loopback: it must
      // see the real address alone.
      const auto lines = log->lines();
      std::vector<std::string> served;
      for (size_t i = before; i < lines.size(); ++i)
        if (lines[i].starts_with("debug: Start serving client. Raw addr: "))
          served.push_back(lines[i]);
      ASSERT_EQ(served.size(), 1u);
      EXPECT_TRUE(served[0].ends_with(", X-Forwarded-For: 127.0.0.1, Real IP: 127.0.0.1")) << served[0];
    }
    // The other certificate is not what the port serves.
    EXPECT_EQ(curl({"--cacert", file("cert1002.pem"), url}).status, 0);
    EXPECT_EQ(proxy.stop(), 0);
  }

  // A plain request on the TLS port is sent to HTTPS on the public port:
  // the host is RedirectHost when set, else the Host header's name, never
  // Origin; a Host that cannot be a host name answers 400. An update of
  // RedirectHost moves the next redirect.
  TEST_F(HttpsThroughPort, plainRequestRedirectedByTheHostRule)
  {
    const uint16_t port = ProxyHttpTest::closedPort();
    const std::string cert = file("cert1001.pem");
    const std::string key = file("key1001.pem");
    const std::string plain = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/server-info?a=1";
    const std::string tail = ":" + std::to_string(port) + "/api/v1/server-info?a=1";
    struct Row
    {
      std::string redirectHost;
      std::string hostHeader;
      int status;
      std::string location;
    };
    const std::vector<Row> rows = {
      {"canvas.example", "board.example:8080", 308, "https://canvas.example" + tail},
      {"", "board.example:8080", 308, "https://board.example" + tail},
      {"", "[::1]:8080", 308, "https://[::1]" + tail},
      {"", "board.example/../x", 400, ""},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.redirectHost + " " + row.hostHeader);
      RunningProxy proxy(settings(port, cert, key, R"(, "RedirectHost": )" + jsonText(row.redirectHost)), log->table());
      ASSERT_EQ(proxy.port(), port);
      const size_t before = rest->calls().size();
      const auto got = curl({"-H", "Host: " + row.hostHeader, "-H", "Origin: https://evil.example", plain});
      EXPECT_EQ(got.status, row.status) << got.headers;
      if (row.status == 308)
        EXPECT_EQ(got.header("Location"), row.location);
      else
        EXPECT_EQ(got.body, "HTTP connection is not supported, use HTTPS\n");
      EXPECT_EQ(rest->calls().size(), before);
      EXPECT_EQ(proxy.stop(), 0);
    }

    RunningProxy proxy(settings(port, cert, key, R"(, "RedirectHost": "canvas.example")"), log->table());
    ASSERT_EQ(proxy.port(), port);
    UpdateReverseProxySettings(settings(port, cert, key, R"(, "RedirectHost": "moved.example")").c_str());
    EXPECT_EQ(curl({plain}).header("Location"), "https://moved.example" + tail);
    EXPECT_EQ(proxy.stop(), 0);
  }

  // With "Port": 0 the redirect names the port actually bound, both for a
  // plain request on the public port and for one on the redirect port;
  // RedirectHost still comes before the Host header's name.
  TEST_F(HttpsThroughPort, redirectNamesTheBoundPortWhenTheConfiguredOneIsZero)
  {
    const std::string cert = file("cert1001.pem");
    const std::string key = file("key1001.pem");
    struct Row
    {
      std::string redirectHost;
      std::string host;
    };
    const std::vector<Row> rows = {{"canvas.example", "canvas.example"}, {"", "board.example"}};
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.redirectHost);
      RunningProxy proxy(
        settings(0, cert, key, R"(, "HTTPRedirectEnabled": true, "RedirectHost": )" + jsonText(row.redirectHost)),
        log->table());
      const uint16_t port = proxy.port();
      ASSERT_NE(port, 0);
      const uint16_t redirect = proxy.redirectPort();
      ASSERT_NE(redirect, 0);
      const std::string expected = "https://" + row.host + ":" + std::to_string(port) + "/api/v1/server-info?a=1";
      for (const uint16_t through : {port, redirect})
      {
        SCOPED_TRACE(through);
        const auto got = curl({"-H", "Host: board.example:8080",
                               "http://127.0.0.1:" + std::to_string(through) + "/api/v1/server-info?a=1"});
        EXPECT_EQ(got.status, 308) << got.headers;
        EXPECT_EQ(got.header("Location"), expected);
      }
      EXPECT_EQ(proxy.stop(), 0);
    }
  }

  // After a reload the next HTTPS request is served with the new
  // certificate, while a connection opened before it goes on with the old
  // one.
  TEST_F(HttpsThroughPort, reloadServesTheNewCertificateToTheNextRequest)
  {
    const std::string cert = file("live-cert.pem");
    const std::string key = file("live-key.pem");
    fs::copy_file(file("cert1001.pem"), cert, fs::copy_options::overwrite_existing);
    fs::copy_file(file("key1001.pem"), key, fs::copy_options::overwrite_existing);
    RunningProxy proxy(settings(0, cert, key), log->table());
    const uint16_t port = proxy.port();
    ASSERT_NE(port, 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/v1/server-info";

    std::string first = bodyAndCertificate(url);
    EXPECT_NE(first.find("\nSerial Number:1001\n"), std::string::npos) << first;
    EXPECT_TRUE(isServerInfo(first.substr(0, first.find("Subject:")))) << first;
    KeepAliveTlsClient before(port);
    ASSERT_TRUE(before.handshake());
    EXPECT_EQ(before.serial(), "1001");
    EXPECT_TRUE(isServerInfo(before.get("/api/v1/server-info")));

    fs::copy_file(file("cert1002.pem"), cert, fs::copy_options::overwrite_existing);
    fs::copy_file(file("key1002.pem"), key, fs::copy_options::overwrite_existing);
    EXPECT_EQ(ReloadReverseProxyTLSConfig(), 1);

    const std::string next = bodyAndCertificate(url);
    EXPECT_NE(next.find("\nSerial Number:1002\n"), std::string::npos) << next;
    EXPECT_TRUE(isServerInfo(next.substr(0, next.find("Subject:")))) << next;
    const auto verified = curl({"--cacert", file("cert1002.pem"), url});
    EXPECT_EQ(verified.status, 200);
    EXPECT_TRUE(isServerInfo(verified.body)) << verified.body;
    EXPECT_EQ(curl({"--cacert", file("cert1001.pem"), url}).status, 0);
    EXPECT_TRUE(isServerInfo(before.get("/api/v1/server-info")));
    EXPECT_EQ(proxy.stop(), 0);
  }
  // Bodies through the TLS port reach the backend whole, of every size
  // around the proxy's 64 KiB and 256 KiB pieces and large ones, with a
  // declared length and chunked.
  TEST_F(HttpsThroughPort, uploadsReachTheBackendWhole)
  {
    ProxyHttpTest::TestBackend digest(ProxyHttpTest::TestBackend::Mode::Digest);
    RunningProxy proxy(settings(0, file("cert1001.pem"), file("key1001.pem"),
                                R"(, "DashboardURL": "http://127.0.0.1:)" + std::to_string(digest.port()) + "\""),
                       log->table());
    const uint16_t port = proxy.port();
    ASSERT_NE(port, 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/upload";
    // Bytes no shift or repeat of a piece can keep equal.
    std::string bytes(100'000'000, '\0');
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (auto& byte : bytes)
    {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = char(state >> 56);
    }
    for (const size_t size : {size_t(1), size_t(65535), size_t(65536), size_t(65537), size_t(262143), size_t(262144),
                              size_t(262145), size_t(10'000'000), size_t(100'000'000)})
    {
      const std::string_view body(bytes.data(), size);
      const std::string path = file("body-" + std::to_string(size));
      {
        std::ofstream out(path, std::ios::binary);
        out.write(body.data(), std::streamsize(body.size()));
      }
      const std::string expected = std::to_string(size) + " " + ProxyHttpTest::sha256Hex(body);
      for (const char* framing : {"Content-Length", "chunked"})
      {
        SCOPED_TRACE(std::to_string(size) + " " + framing);
        std::vector<std::string> args = {"-k", "--max-time", "120", "-X", "POST", "-T", path};
        if (std::string_view(framing) == "chunked")
          args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
        args.push_back(url);
        const auto got = curl(args);
        EXPECT_EQ(got.status, 200) << got.headers;
        EXPECT_EQ(got.body, expected);
      }
      fs::remove(path);
    }
    EXPECT_EQ(proxy.stop(), 0);
  }

  // Bodies larger than the HTTP/2 windows on many streams of one
  // connection at once, each with bytes of its own: every one reaches its
  // backend request whole and in order, whatever the interleaving of their
  // frames on the connection.
  TEST_F(HttpsThroughPort, largeBodiesOnManyStreamsOfOneConnectionArriveWhole)
  {
    ProxyHttpTest::TestBackend digest(ProxyHttpTest::TestBackend::Mode::Digest);
    RunningProxy proxy(settings(0, file("cert1001.pem"), file("key1001.pem"),
                                R"(, "DashboardURL": "http://127.0.0.1:)" + std::to_string(digest.port()) + "\""),
                       log->table());
    const uint16_t port = proxy.port();
    ASSERT_NE(port, 0);
    constexpr int streams = 6;
    // Three times the stream's and the connection's window each, plus an
    // odd tail.
    constexpr size_t size = 3 * 1024 * 1024 + 12345;
    std::vector<std::string> expected;
    std::vector<std::string> argv = {"curl",
                                     "-s",
                                     "-k",
                                     "--max-time",
                                     "60",
                                     "--http2",
                                     "--parallel",
                                     "--parallel-max",
                                     "8",
                                     "-w",
                                     "=> %{http_code} %{num_connects} %{http_version}\n",
                                     "-X",
                                     "POST"};
    for (int i = 0; i < streams; ++i)
    {
      std::string body(size, '\0');
      uint64_t state = 0x9e3779b97f4a7c15ull + uint64_t(i) * 0x632be59bd9b4e019ull;
      for (auto& byte : body)
      {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = char(state >> 56);
      }
      const std::string path = file("stream-body-" + std::to_string(i));
      {
        std::ofstream out(path, std::ios::binary);
        out.write(body.data(), std::streamsize(body.size()));
      }
      expected.push_back(std::to_string(size) + " " + ProxyHttpTest::sha256Hex(body));
      argv.insert(argv.end(), {"-T", path, "-o", file("stream-answer-" + std::to_string(i)),
                               "https://127.0.0.1:" + std::to_string(port) + "/upload/" + std::to_string(i)});
    }
    FrontendTest::Child child(argv);
    const std::string out = child.readUntil([](const std::string&) { return false; }, std::chrono::seconds(90));
    EXPECT_EQ(child.wait(), 0) << out;
    // One line per transfer (curl's progress lines aside); the connections
    // they made add up to one.
    size_t lines = 0, connects = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
    {
      const size_t marker = line.find("=> ");
      if (marker == std::string::npos)
        continue;
      ++lines;
      std::istringstream fields(line.substr(marker + 3));
      int status = 0;
      size_t made = 0;
      std::string version;
      fields >> status >> made >> version;
      EXPECT_EQ(status, 200) << line;
      EXPECT_EQ(version, "2") << line;
      connects += made;
    }
    EXPECT_EQ(lines, size_t(streams)) << out;
    EXPECT_EQ(connects, 1u) << out;
    for (int i = 0; i < streams; ++i)
    {
      std::ifstream answer(file("stream-answer-" + std::to_string(i)), std::ios::binary);
      const std::string got((std::istreambuf_iterator<char>(answer)), std::istreambuf_iterator<char>());
      EXPECT_EQ(got, expected[size_t(i)]) << i;
      fs::remove(file("stream-body-" + std::to_string(i)));
      fs::remove(file("stream-answer-" + std::to_string(i)));
    }
    EXPECT_EQ(proxy.stop(), 0);
  }

  // A JSON body beyond the REST front end's bound for requests with a token
  // through the public port: its 413, which names the bound, reaches the
  // client although the body was not all sent.
  TEST_F(HttpsThroughPort, bodyBeyondTheRestBoundAnswered413)
  {
    RunningProxy proxy(settings(0, file("cert1001.pem"), file("key1001.pem")), log->table());
    const uint16_t port = proxy.port();
    ASSERT_NE(port, 0);
    const std::string path = file("big.json");
    {
      std::ofstream out(path, std::ios::binary);
      out << "{\"a\":\"" << std::string(17 << 20, 'x') << "\"}";
    }
    // Over either carrier the early answer reaches the client while its
    // body is still being sent; the rest of the body is dropped.
    const struct
    {
      const char* flag;
      const char* version;
    } rows[] = {{"--http1.1", "1.1"}, {"--http2", "2"}};
    for (const auto& row : rows)
    {
      const auto got =
        curl({"-k", row.flag, "-H", "Content-Type: application/json", "-H", "Private-Token: any", "--data-binary",
              "@" + path, "https://127.0.0.1:" + std::to_string(port) + "/api/v1/users/login"});
      EXPECT_EQ(got.status, 413) << row.flag << "\n" << got.headers;
      EXPECT_EQ(got.version, row.version) << row.flag;
      EXPECT_NE(got.body.find("The request body is larger than 16777216 bytes"), std::string::npos) << row.flag << "\n"
                                                                                                    << got.body;
    }
    fs::remove(path);
    EXPECT_EQ(proxy.stop(), 0);
  }
}
