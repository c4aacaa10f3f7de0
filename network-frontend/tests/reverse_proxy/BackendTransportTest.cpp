// The backend transport over real sockets: an "https" dashboard backend of
// the test's own (its certificate trusted through SSL_CERT_FILE), and the
// outgoing proxies of the environment (HTTPS_PROXY through a CONNECT
// tunnel, HTTP_PROXY in absolute form, NO_PROXY and loopback dialled
// directly) through a small proxy of the test's own.
#include "reverse_proxy/HttpTestSupport.hpp"
#include "reverse_proxy/ProxyTestSupport.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

namespace proxy_backend_transport_test
{
  using namespace ProxyHttpTest;

  namespace
  {
    int listenLoopback(uint16_t& port)
    {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::listen(fd, 16);
      socklen_t length = sizeof address;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      port = ntohs(address.sin_port);
      return fd;
    }

    int connectLoopback(uint16_t port)
    {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      {
        ::close(fd);
        return -1;
      }
      return fd;
    }

    // Accepts on a loopback port and serves each connection on a thread
    // of its own until the end of the object.
    class LoopbackServer
    {
    public:
      explicit LoopbackServer(std::function<void(int)> serve) : m_serve(std::move(serve))
      {
        m_listen = listenLoopback(m_port);
        m_thread = std::thread([this] {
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
            m_open.push_back(fd);
            m_workers.emplace_back([this, fd] { m_serve(fd); });
          }
        });
      }
      ~LoopbackServer()
      {
        m_stopping = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
        for (const int fd : m_open)
          ::shutdown(fd, SHUT_RDWR);
        for (auto& worker : m_workers)
          worker.join();
        for (const int fd : m_open)
          ::close(fd);
      }
      [[nodiscard]] uint16_t port() const { return m_port; }

    private:
      std::function<void(int)> m_serve;
      int m_listen = -1;
      uint16_t m_port = 0;
      std::atomic<bool> m_stopping{false};
      std::thread m_thread;
      std::mutex m_mutex;
      std::vector<std::thread> m_workers;
      std::vector<int> m_open;
    };

    // Reads a request head from `fd` (nullopt when the peer ends first).
    std::optional<std::string> readHead(int fd)
    {
      std::string head;
      char c;
      while (!head.ends_with("\r\n\r\n"))
      {
        if (::recv(fd, &c, 1, 0) != 1)
          return std::nullopt;
        head += c;
      }
      return head;
    }

    void sendText(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

    std::string answer(const std::string& body)
    {
      return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // A TLS backend: answers one request per connection with "tls", the
    // protocol chosen by ALPN ("-" for none) and the request line.
    class TlsBackend
    {
    public:
      TlsBackend(const std::string& cert, const std::string& key) : m_server([this](int fd) { serve(fd); })
      {
        SSL_CTX_use_certificate_chain_file(m_ctx, cert.c_str());
        SSL_CTX_use_PrivateKey_file(m_ctx, key.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_alpn_select_cb(
          m_ctx,
          [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in, unsigned inLength,
             void*) {
            static const unsigned char offered[] = "\x08http/1.1";
            unsigned char* selected = nullptr;
            if (SSL_select_next_proto(&selected, outLength, offered, sizeof offered - 1, in, inLength) !=
                OPENSSL_NPN_NEGOTIATED)
              return SSL_TLSEXT_ERR_NOACK;
            *out = selected;
            return SSL_TLSEXT_ERR_OK;
          },
          nullptr);
      }
      ~TlsBackend() { SSL_CTX_free(m_ctx); }
      [[nodiscard]] uint16_t port() const { return m_server.port(); }

    private:
      void serve(int fd)
      {
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1)
        {
          std::string head;
          char c;
          while (!head.ends_with("\r\n\r\n") && SSL_read(ssl, &c, 1) == 1)
            head += c;
          const unsigned char* alpn = nullptr;
          unsigned alpnLength = 0;
          SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
          const std::string protocol = alpnLength ? std::string(reinterpret_cast<const char*>(alpn), alpnLength) : "-";
          const std::string reply = answer("tls " + protocol + " " + head.substr(0, head.find("\r\n")));
          SSL_write(ssl, reply.data(), int(reply.size()));
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::shutdown(fd, SHUT_RDWR);
      }

      SSL_CTX* m_ctx = SSL_CTX_new(TLS_server_method());
      LoopbackServer m_server;
    };

    // An outgoing proxy: a CONNECT opens a tunnel to 127.0.0.1 at the
    // port `tunnelPort` (whatever host it names); any other request is
    // answered by the proxy itself with its request line and its
    // Proxy-Authorization. Every head it got is kept.
    class TestOutgoingProxy
    {
    public:
      explicit TestOutgoingProxy(uint16_t tunnelPort)
        : m_tunnelPort(tunnelPort), m_server([this](int fd) { serve(fd); })
      {
      }
      [[nodiscard]] uint16_t port() const { return m_server.port(); }
      [[nodiscard]] std::vector<std::string> heads() const
      {
        std::lock_guard lock(m_mutex);
        return m_heads;
      }

    private:
      void serve(int fd)
      {
        const auto head = readHead(fd);
        if (!head)
          return;
        {
          std::lock_guard lock(m_mutex);
          m_heads.push_back(*head);
        }
        if (!head->starts_with("CONNECT "))
        {
          const auto authorization = FrontendTest::responseHeader(
            "HTTP/1.1 200 OK\r\n" + head->substr(head->find("\r\n") + 2), "Proxy-Authorization");
          sendText(fd,
                   answer("proxied " + head->substr(0, head->find("\r\n")) + " auth " + authorization.value_or("-")));
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
        const int backend = connectLoopback(m_tunnelPort);
        if (backend < 0)
        {
          sendText(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
          return;
        }
        sendText(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        pollfd both[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
        char block[16384];
        while (::poll(both, 2, 20000) > 0)
        {
          const int from = (both[0].revents & (POLLIN | POLLHUP | POLLERR)) ? 0 : 1;
          const ssize_t got = ::recv(both[from].fd, block, sizeof block, 0);
          if (got <= 0 || ::send(both[1 - from].fd, block, size_t(got), MSG_NOSIGNAL) != got)
            break;
        }
        ::shutdown(backend, SHUT_RDWR);
        ::close(backend);
        ::shutdown(fd, SHUT_RDWR);
      }

      uint16_t m_tunnelPort;
      mutable std::mutex m_mutex;
      std::vector<std::string> m_heads;
      LoopbackServer m_server;
    };

    // Sets (or, for nullptr, removes) environment variables for the life of
    // the object, then puts back what was there.
    class Environment
    {
    public:
      explicit Environment(const std::map<std::string, const char*>& values)
      {
        for (const auto& [name, value] : values)
        {
          const char* old = std::getenv(name.c_str());
          m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
          if (value)
            ::setenv(name.c_str(), value, 1);
          else
            ::unsetenv(name.c_str());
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

    class BackendTransport : public ::testing::Test
    {
    protected:
      static void SetUpTestSuite()
      {
        folder = new TempFolder;
        // The backend's pair, for "backend.invalid" and 127.0.0.1, and one
        // that nothing trusts it by.
        for (const char* name : {"backend", "other"})
        {
          const auto made = ProxyTest::runCommand("cd " + folder->path().string() +
                                                  " && openssl req -x509 -newkey rsa:2048 -nodes -keyout " + name +
                                                  "-key.pem -out " + name + "-cert.pem -days 2 -subj /CN=" + name +
                                                  " -addext subjectAltName=DNS:backend.invalid,IP:127.0.0.1 2>&1");
          ASSERT_EQ(made.status, 0) << made.output;
        }
      }
      static void TearDownTestSuite() { delete folder; }

      static std::string file(const std::string& name) { return (folder->path() / name).string(); }

      ProxyLog log;
      static inline TempFolder* folder = nullptr;
    };
  }

  // An "https" dashboard backend: the answer comes over TLS with HTTP/1.1
  // chosen by ALPN when its certificate is trusted (SSL_CERT_FILE), and the
  // request is refused 502 when it is not.
  TEST_F(BackendTransport, httpsBackendWithItsCertificateTrusted)
  {
    TlsBackend backend(file("backend-cert.pem"), file("backend-key.pem"));
    const std::string url = "https://127.0.0.1:" + std::to_string(backend.port());
    {
      Environment trusted({{"SSL_CERT_FILE", file("backend-cert.pem").c_str()}, {"SSL_CERT_DIR", "/nonexistent"}});
      ProxyRun run(R"({"RestapiPort": 1, "DashboardURL": ")" + url + "\"}");
      const auto got = curl({run.base() + "/page?x=1"});
      EXPECT_EQ(got.status, 200) << got.body;
      EXPECT_EQ(got.body, "tls http/1.1 GET /page?x=1 HTTP/1.1");
    }
    {
      Environment untrusted({{"SSL_CERT_FILE", file("other-cert.pem").c_str()}, {"SSL_CERT_DIR", "/nonexistent"}});
      ProxyRun run(R"({"RestapiPort": 1, "DashboardURL": ")" + url + "\"}");
      const auto got = curl({run.base() + "/page"});
      EXPECT_EQ(got.status, 502) << got.body;
      EXPECT_EQ(got.body, "{\"msg\":\"Proxy error\"}\n");
      EXPECT_TRUE(log.hasLineContaining("error: [dashboardProxy] GET /page failed: tls handshake with 127.0.0.1:"));
    }
  }

  // The environment's outgoing proxies: HTTPS_PROXY carries a TLS backend
  // through a CONNECT tunnel, HTTP_PROXY takes a plain backend's request in
  // absolute form with the authorization of its address; the hosts
  // NO_PROXY names and loopback hosts are dialled directly. No name is
  // resolved here: only the proxy knows "backend.invalid".
  TEST_F(BackendTransport, outgoingProxiesOfTheEnvironment)
  {
    TlsBackend tlsBackend(file("backend-cert.pem"), file("backend-key.pem"));
    TestBackend plain;
    TestOutgoingProxy proxy(tlsBackend.port());
    const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
    const std::string proxyWithUser = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
    struct Row
    {
      const char* name;
      std::map<std::string, const char*> environment;
      std::string dashboard;
      int status;
      std::string body;
      // The head the proxy got, or "" for none.
      std::string proxyHead;
    };
    const std::string tlsPort = std::to_string(tlsBackend.port());
    const std::string plainPort = std::to_string(plain.port());
    const Row rows[] = {
      {"https through a tunnel",
       {{"HTTPS_PROXY", proxyURL.c_str()}, {"HTTP_PROXY", nullptr}, {"NO_PROXY", nullptr}},
       "https://backend.invalid:" + tlsPort,
       200,
       "tls http/1.1 GET /page HTTP/1.1",
       "CONNECT backend.invalid:" + tlsPort + " HTTP/1.1\r\nHost: backend.invalid:" + tlsPort + "\r\n\r\n"},
      {"lower-case name",
       {{"https_proxy", proxyURL.c_str()}, {"HTTPS_PROXY", nullptr}, {"HTTP_PROXY", nullptr}, {"NO_PROXY", nullptr}},
       "https://backend.invalid:" + tlsPort,
       200,
       "tls http/1.1 GET /page HTTP/1.1",
       "CONNECT backend.invalid:" + tlsPort + " HTTP/1.1\r\n"},
      {"plain in absolute form",
       {{"HTTP_PROXY", proxyWithUser.c_str()}, {"HTTPS_PROXY", nullptr}, {"NO_PROXY", nullptr}},
       "http://backend.invalid:81/base",
       200,
       "proxied GET http://backend.invalid:81/base/page HTTP/1.1 auth Basic dXNlcjpwQHNz",
       "GET http://backend.invalid:81/base/page HTTP/1.1\r\n"},
      {"NO_PROXY names other hosts",
       {{"HTTPS_PROXY", proxyURL.c_str()}, {"NO_PROXY", "example.org, .other.invalid, backend.invalid:1"}},
       "https://backend.invalid:" + tlsPort,
       200,
       "tls http/1.1 GET /page HTTP/1.1",
       "CONNECT backend.invalid:" + tlsPort + " HTTP/1.1\r\n"},
      // 0.0.0.0 dials this machine: reached directly only when NO_PROXY
      // names it (with no name to resolve).
      {"NO_PROXY address",
       {{"HTTP_PROXY", proxyURL.c_str()}, {"NO_PROXY", "example.org,0.0.0.0"}},
       "http://0.0.0.0:" + plainPort,
       200,
       "GET /page HTTP/1.1\r\n",
       ""},
      {"NO_PROXY everything",
       {{"HTTP_PROXY", proxyURL.c_str()}, {"NO_PROXY", "*"}},
       "http://0.0.0.0:" + plainPort,
       200,
       "GET /page HTTP/1.1\r\n",
       ""},
      {"NO_PROXY address with another port",
       {{"HTTP_PROXY", proxyURL.c_str()}, {"NO_PROXY", "0.0.0.0:1"}},
       "http://0.0.0.0:" + plainPort,
       200,
       "proxied GET http://0.0.0.0:" + plainPort + "/page HTTP/1.1 auth -",
       "GET http://0.0.0.0:" + plainPort + "/page HTTP/1.1\r\n"},
      {"loopback is never proxied",
       {{"HTTP_PROXY", proxyURL.c_str()}, {"NO_PROXY", nullptr}},
       "http://127.0.0.1:" + plainPort,
       200,
       "GET /page HTTP/1.1\r\n",
       ""},
    };
    Environment trusted({{"SSL_CERT_FILE", file("backend-cert.pem").c_str()}, {"SSL_CERT_DIR", "/nonexistent"}});
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.name);
      Environment environment(row.environment);
      const size_t before = proxy.heads().size();
      ProxyRun run(R"({"RestapiPort": 1, "DashboardURL": ")" + row.dashboard + "\"}");
      const auto got = curl({run.base() + "/page"});
      EXPECT_EQ(got.status, row.status) << got.body;
      EXPECT_TRUE(got.body.starts_with(row.body)) << got.body;
      const auto heads = proxy.heads();
      if (row.proxyHead.empty())
      {
        EXPECT_EQ(heads.size(), before);
      }
      else
      {
        ASSERT_EQ(heads.size(), before + 1);
        EXPECT_TRUE(heads.back().starts_with(row.proxyHead)) << heads.back();
      }
    }
  }
}
