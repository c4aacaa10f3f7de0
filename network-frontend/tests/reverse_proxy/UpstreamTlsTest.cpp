// The gateway's calls of the REST API and the canvas rooms' item streams to
// an "https" REST base address, over real loopback sockets: a TLS server of
// the test's own whose certificate is trusted through SSL_CERT_FILE, one
// that nothing trusts, and a host name the certificate does not carry.
#include "reverse_proxy/GatewayTestSupport.hpp"
#include "reverse_proxy/HttpTestSupport.hpp"
#include "reverse_proxy/ProxyTestSupport.hpp"
#include "reverse_proxy/RoomTestSupport.hpp"
#include "server/FrontendTestSupport.hpp"

#include <reverse_proxy/backends/ProxyBackend.hpp>
#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/gateway/MobileId.hpp>
#include <reverse_proxy/websocket/RoomManager.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace upstream_tls_test
{
  using namespace ProxyHttpTest;

  namespace
  {
    // Sets environment variables for the life of the object, then puts back
    // what was there.
    class Environment
    {
    public:
      explicit Environment(const std::map<std::string, std::string>& values)
      {
        for (const auto& [name, value] : values)
        {
          const char* old = std::getenv(name.c_str());
          m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
          ::setenv(name.c_str(), value.c_str(), 1);
        }
      }
      ~Environment()
      {
        for (const auto& [name, value] : m_saved)
          if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
          else
            ::unsetenv(name.c_str());
      }

    private:
      std::map<std::string, std::optional<std::string>> m_saved;
    };

    // A TLS server on a loopback port. Each connection's request (head and a
    // body of Content-Length bytes) is kept; a POST is answered 200 with the
    // SHA-256 of the body it got, a GET with a chunked NDJSON stream of one
    // line that stays open until the client leaves.
    class TlsRestApi
    {
    public:
      TlsRestApi(const std::string& cert, const std::string& key)
      {
        SSL_CTX_use_certificate_chain_file(m_ctx, cert.c_str());
        SSL_CTX_use_PrivateKey_file(m_ctx, key.c_str(), SSL_FILETYPE_PEM);
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listen, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] {
          while (true)
          {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 || m_stopping)
            {
              if (fd >= 0)
                ::close(fd);
              return;
            }
            std::lock_guard lock(m_mutex);
            m_fds.push_back(fd);
            m_workers.emplace_back([this, fd] { serve(fd); });
          }
        });
      }
      ~TlsRestApi()
      {
        m_stopping = true;
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_acceptor.join();
        {
          std::lock_guard lock(m_mutex);
          for (const int fd : m_fds)
            ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& worker : m_workers)
          worker.join();
        for (const int fd : m_fds)
          ::close(fd);
        SSL_CTX_free(m_ctx);
      }

      [[nodiscard]] uint16_t port() const { return m_port; }
      [[nodiscard]] std::vector<std::string> requests() const
      {
        std::lock_guard lock(m_mutex);
        return m_requests;
      }
      [[nodiscard]] size_t handshakes() const { return m_handshakes; }

    private:
      void serve(int fd)
      {
        // OpenSSL writes with its own socket calls, which raise SIGPIPE on
        // a connection the client (or the end of the test) closed first:
        // blocked on this thread, such a write fails with EPIPE instead of
        // ending the test program.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1)
        {
          ++m_handshakes;
          std::string head;
          char c;
          while (!head.ends_with("\r\n\r\n") && SSL_read(ssl, &c, 1) == 1)
            head += c;
          size_t length = 0;
          if (const size_t at = head.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(head.substr(at + 16));
          std::string body(length, '\0');
          size_t got = 0;
          while (got < length)
          {
            const int n = SSL_read(ssl, body.data() + got, int(length - got));
            if (n <= 0)
              break;
            got += size_t(n);
          }
          body.resize(got);
          {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(head + body);
          }
          if (head.starts_with("POST ") || head.starts_with("GET /api/v1/users/"))
          {
            // A sign-in is answered as the REST API does, a user's record
            // with its id; any other call with the hash of its body.
            const std::string answer =
              head.starts_with("POST /api/v1/users/login ") && body.find("\"secret\"") != std::string::npos
                ? R"({"token":"tls-token","user":{"id":7,"email":"ada@example.com","name":"Ada"}})"
              : head.starts_with("GET ") ? std::string(R"({"id":7})")
                                         : "{\"sha256\":\"" + sha256Hex(body) + "\"}";
            const std::string reply =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.size()) +
              "\r\nConnection: close\r\n\r\n" + answer;
            SSL_write(ssl, reply.data(), int(reply.size()));
          }
          else
          {
            const std::string line = "[{\"widget_type\":\"Note\",\"id\":7}]\n";
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", line.size());
            const std::string reply =
              "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n" +
              std::string(size) + line + "\r\n";
            SSL_write(ssl, reply.data(), int(reply.size()));
            // Open until the client closes its side (or the server ends).
            while (SSL_read(ssl, &c, 1) == 1)
            {
            }
          }
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::shutdown(fd, SHUT_RDWR);
      }

      SSL_CTX* m_ctx = SSL_CTX_new(TLS_server_method());
      int m_listen = -1;
      uint16_t m_port = 0;
      std::atomic<bool> m_stopping{false};
      std::atomic<size_t> m_handshakes{0};
      mutable std::mutex m_mutex;
      std::vector<std::string> m_requests;
      std::vector<int> m_fds;
      std::thread m_acceptor;
      std::vector<std::thread> m_workers;
    };

    class UpstreamTls : public ::testing::Test
    {
    protected:
      static void SetUpTestSuite()
      {
        folder = new TempFolder;
        // The REST API's pair, for "rest.invalid" and 127.0.0.1, and one that
        // nothing trusts it by.
        for (const char* name : {"rest", "other"})
        {
          const auto made = ProxyTest::runCommand("cd " + folder->path().string() +
                                                  " && openssl req -x509 -newkey rsa:2048 -nodes -keyout " + name +
                                                  "-key.pem -out " + name + "-cert.pem -days 2 -subj /CN=" + name +
                                                  " -addext subjectAltName=DNS:rest.invalid,IP:127.0.0.1 2>&1");
          ASSERT_EQ(made.status, 0) << made.output;
        }
      }
      static void TearDownTestSuite() { delete folder; }
      static std::string file(const std::string& name) { return (folder->path() / name).string(); }

      static std::expected<reverse_proxy::UpstreamAnswer, std::string> post(const std::string& base,
                                                                            const std::string& body)
      {
        const auto api = reverse_proxy::parseBackendURL(base);
        if (!api)
          return std::unexpected(api.error());
        boost::asio::io_context io;
        auto future =
          boost::asio::co_spawn(io,
                                reverse_proxy::postUpstreamJSON(*api, "/api/v1/users/login", body, "192.0.2.7", "tok",
                                                                std::chrono::seconds(20)),
                                boost::asio::use_future);
        io.run();
        return future.get();
      }

      static inline TempFolder* folder = nullptr;
    };

    // A JSON body of about 600 KiB of random letters, so that it spans many
    // TLS records.
    std::string bigBody()
    {
      std::mt19937 random(7);
      std::string text(600 * 1024, 'a');
      for (char& c : text)
        c = char('a' + random() % 26);
      return "{\"email\":\"a@b\",\"password\":\"" + text + "\"}";
    }
  }

  // A call of the REST API at an "https" base address: the request and its
  // whole body arrive over TLS (the hash the server computed is the one of
  // the body sent), with the base path in front, X-Forwarded-For, the token
  // and the gateway's credential; the answer comes back.
  TEST_F(UpstreamTls, gatewayCallOverHttpsWithTrustedCertificate)
  {
    TlsRestApi api(file("rest-cert.pem"), file("rest-key.pem"));
    Environment trusted({{"SSL_CERT_FILE", file("rest-cert.pem")}, {"SSL_CERT_DIR", "/nonexistent"}});
    const std::string body = bigBody();
    const auto answer = post("https://127.0.0.1:" + std::to_string(api.port()) + "/base/", body);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, "{\"sha256\":\"" + sha256Hex(body) + "\"}");
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("POST /base/api/v1/users/login HTTP/1.1\r\n")) << requests[0].substr(0, 200);
    const std::string head = requests[0].substr(0, requests[0].find("\r\n\r\n") + 4);
    EXPECT_NE(head.find("X-Forwarded-For: 192.0.2.7\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Private-Token: tok\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Host: 127.0.0.1:" + std::to_string(api.port()) + "\r\n"), std::string::npos) << head;
  }

  // No call goes over a connection whose certificate is not checked: one
  // that no trusted root signed, and one that names another host, fail the
  // handshake, and the server never gets a request.
  TEST_F(UpstreamTls, gatewayCallRefusesUncheckedCertificates)
  {
    struct Row
    {
      const char* name;
      const char* trustedFile;
      const char* host;
    };
    const Row rows[] = {
      {"certificate nothing trusts", "other-cert.pem", "127.0.0.1"},
      {"certificate for other hosts", "rest-cert.pem", "localhost"},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.name);
      TlsRestApi api(file("rest-cert.pem"), file("rest-key.pem"));
      Environment trust({{"SSL_CERT_FILE", file(row.trustedFile)}, {"SSL_CERT_DIR", "/nonexistent"}});
      const auto answer = post(std::string("https://") + row.host + ":" + std::to_string(api.port()), "{}");
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with(std::string("tls handshake with ") + row.host + ":")) << answer.error();
      EXPECT_NE(answer.error().find("certificate verify failed"), std::string::npos) << answer.error();
      EXPECT_TRUE(api.requests().empty());
    }
  }

  // A canvas room at an "https" REST base address: the item stream is
  // subscribed over TLS and its line reaches the room's client; with a
  // certificate nothing trusts, the join fails at the handshake and no
  // token is sent.
  TEST_F(UpstreamTls, roomStreamOverHttps)
  {
    TlsRestApi api(file("rest-cert.pem"), file("rest-key.pem"));
    const std::string base = "https://127.0.0.1:" + std::to_string(api.port());
    auto join = [](reverse_proxy::roomManager& rooms, const std::shared_ptr<RoomTest::RecordingSink>& sink) {
      return boost::asio::co_spawn(reverse_proxy::proxyIo(), rooms.join("c1", sink, "tok-a"), boost::asio::use_future)
        .get();
    };
    {
      Environment trusted({{"SSL_CERT_FILE", file("rest-cert.pem")}, {"SSL_CERT_DIR", "/nonexistent"}});
      auto rooms = std::make_shared<reverse_proxy::roomManager>(base);
      auto sink = std::make_shared<RoomTest::RecordingSink>();
      EXPECT_EQ(join(*rooms, sink), std::nullopt);
      ASSERT_TRUE(FrontendTest::waitFor([&] { return sink->count() >= 1; }));
      EXPECT_EQ(sink->events().front(),
                R"({"canvasId":"c1","data":{"id":7,"widget_type":"Note"},"type":"widget:update","widgetType":"Note"})");
      const auto requests = api.requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_TRUE(requests[0].starts_with("GET /api/v1/canvases/c1/widgets?subscribe=true&annotations=1 HTTP/1.1\r\n"))
        << requests[0];
      EXPECT_NE(requests[0].find("Private-Token: tok-a\r\n"), std::string::npos) << requests[0];
      rooms->leave("c1", sink, "tok-a");
    }
    {
      Environment untrusted({{"SSL_CERT_FILE", file("other-cert.pem")}, {"SSL_CERT_DIR", "/nonexistent"}});
      auto rooms = std::make_shared<reverse_proxy::roomManager>(base);
      auto sink = std::make_shared<RoomTest::RecordingSink>();
      const auto refused = join(*rooms, sink);
      ASSERT_TRUE(refused.has_value());
      EXPECT_TRUE(refused->starts_with("tls handshake with 127.0.0.1:")) << *refused;
      EXPECT_EQ(api.requests().size(), 1u);
      rooms->leave("c1", sink, "tok-a");
    }
  }

  // The proxy's own settings: with "ApiBaseURL" naming the REST API over
  // https, a browser's password sign-in through the gateway reaches it over
  // TLS and the browser's session holds the token it issued; with a
  // certificate nothing trusts, the sign-in fails 502 and no session is
  // made.
  TEST_F(UpstreamTls, gatewaySignInThroughTheProxyOverHttps)
  {
    TlsRestApi api(file("rest-cert.pem"), file("rest-key.pem"));
    const std::string extra = R"(, "ApiBaseURL": "https://127.0.0.1:)" + std::to_string(api.port()) + "\"";
    {
      Environment trusted({{"SSL_CERT_FILE", file("rest-cert.pem")}, {"SSL_CERT_DIR", "/nonexistent"}});
      GatewayTest::GatewaySite site(1, extra);
      GatewayTest::Browser browser(site.base());
      const auto answer = browser.signIn();
      EXPECT_EQ(answer.status, 200) << answer.body;
      ASSERT_TRUE(browser.cookie("tessary.sid"));
      EXPECT_EQ(nlohmann::json::parse(browser.request("GET", "/auth/session").body).value("token", ""), "tls-token");
      // The session query asked the REST API, over TLS too, whether the
      // token holds.
      const auto requests = api.requests();
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_TRUE(requests[0].starts_with("POST /api/v1/users/login HTTP/1.1\r\n")) << requests[0];
      EXPECT_TRUE(requests[1].starts_with("GET /api/v1/users/7 HTTP/1.1\r\n")) << requests[1];
      EXPECT_NE(requests[1].find("Private-Token: tls-token\r\n"), std::string::npos) << requests[1];
    }
    {
      Environment untrusted({{"SSL_CERT_FILE", file("other-cert.pem")}, {"SSL_CERT_DIR", "/nonexistent"}});
      GatewayTest::GatewaySite site(1, extra);
      GatewayTest::Browser browser(site.base());
      const auto answer = browser.signIn();
      EXPECT_EQ(answer.status, 502) << answer.body;
      const auto msg = nlohmann::json::parse(answer.body).value("msg", "");
      EXPECT_TRUE(msg.starts_with("Failed to connect to upstream server: tls handshake with 127.0.0.1:")) << msg;
      EXPECT_FALSE(answer.setCookie("tessary.sid"));
      EXPECT_EQ(api.requests().size(), 2u);
    }
  }
}
