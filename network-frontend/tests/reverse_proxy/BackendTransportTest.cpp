// The backend transport over real sockets: an "https" dashboard backend of
// the test's own (its certificate trusted through SSL_CERT_FILE), and the
// outgoing proxies of the environment (HTTPS_PROXY through a CONNECT
// tunnel, HTTP_PROXY in absolute form, NO_PROXY and loopback dialled
// directly) through a small proxy of the test's own.
#include "reverse_proxy/HttpTestSupport.hpp"
#include "reverse_proxy/ProxyTestSupport.hpp"

#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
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

    // What an HTTP/2 backend saw of one stream.
    struct H2Seen
    {
      std::string method;
      std::string path;
      std::string authority;
      std::map<std::string, std::string> headers;
      std::string body;
      // The code of the RST_STREAM the proxy sent, if it sent one.
      std::optional<uint32_t> reset;
      bool ended = false;
    };

    // A TLS backend. It picks by ALPN from `protocols` (in its order of
    // preference) what the client offers; over HTTP/1.1 (or without ALPN)
    // it answers one request per connection with "tls", the protocol chosen
    // ("-" for none) and the request line; over HTTP/2 it answers each
    // stream 201 with "x-backend: h2" and `h2Body` (by default "h2 ", the
    // method and the path; the path "/silent" is never answered), and keeps
    // what it saw of it.
    class TlsBackend
    {
    public:
      TlsBackend(const std::string& cert, const std::string& key, std::vector<std::string> protocols = {"http/1.1"})
        : m_server([this](int fd) { serve(fd); })
      {
        for (const auto& protocol : protocols)
        {
          m_wire += char(protocol.size());
          m_wire += protocol;
        }
        SSL_CTX_use_certificate_chain_file(m_ctx, cert.c_str());
        SSL_CTX_use_PrivateKey_file(m_ctx, key.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_alpn_select_cb(
          m_ctx,
          [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in, unsigned inLength,
             void* user) {
            auto* self = static_cast<TlsBackend*>(user);
            {
              std::lock_guard lock(self->m_mutex);
              self->m_offered = std::string(reinterpret_cast<const char*>(in), inLength);
            }
            unsigned char* selected = nullptr;
            if (SSL_select_next_proto(&selected, outLength, reinterpret_cast<const unsigned char*>(self->m_wire.data()),
                                      unsigned(self->m_wire.size()), in, inLength) != OPENSSL_NPN_NEGOTIATED)
              return SSL_TLSEXT_ERR_NOACK;
            *out = selected;
            return SSL_TLSEXT_ERR_OK;
          },
          this);
      }
      ~TlsBackend() { SSL_CTX_free(m_ctx); }
      [[nodiscard]] uint16_t port() const { return m_server.port(); }

      // The answer body of every HTTP/2 stream from now on.
      void setH2Body(std::string body)
      {
        std::lock_guard lock(m_mutex);
        m_h2Body = std::move(body);
      }
      // The next `count` HTTP/2 connections are refused with GOAWAY.
      void refuseConnections(int count)
      {
        std::lock_guard lock(m_mutex);
        m_refuse = count;
      }
      [[nodiscard]] int h2Connections() const
      {
        std::lock_guard lock(m_mutex);
        return m_h2Connections;
      }
      // The protocols the last client offered, in ALPN's wire form.
      [[nodiscard]] std::string offered() const
      {
        std::lock_guard lock(m_mutex);
        return m_offered;
      }
      [[nodiscard]] std::vector<H2Seen> streams() const
      {
        std::lock_guard lock(m_mutex);
        return m_streams;
      }
      // Waits (10 s at most) until a stream was reset; its code, or none.
      std::optional<uint32_t> awaitReset()
      {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
          return std::any_of(m_streams.begin(), m_streams.end(), [](const H2Seen& s) { return s.reset.has_value(); });
        });
        for (const auto& stream : m_streams)
          if (stream.reset)
            return stream.reset;
        return std::nullopt;
      }

    private:
      void serve(int fd)
      {
        // A write to a connection the proxy closed fails here instead of
        // ending the test program (the signal stays with this thread).
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1)
        {
          const unsigned char* alpn = nullptr;
          unsigned alpnLength = 0;
          SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
          const std::string protocol = alpnLength ? std::string(reinterpret_cast<const char*>(alpn), alpnLength) : "-";
          if (protocol == "h2")
            serveH2(ssl);
          else
          {
            std::string head;
            char c;
            while (!head.ends_with("\r\n\r\n") && SSL_read(ssl, &c, 1) == 1)
              head += c;
            const std::string reply = answer("tls " + protocol + " " + head.substr(0, head.find("\r\n")));
            SSL_write(ssl, reply.data(), int(reply.size()));
          }
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::shutdown(fd, SHUT_RDWR);
      }

      // One HTTP/2 connection, served until either side ends it.
      struct H2Connection
      {
        TlsBackend* backend = nullptr;
        nghttp2_session* session = nullptr;
        // Per stream: its index in the backend's list, and the answer's
        // bytes still to send.
        std::map<int32_t, size_t> index;
        std::map<int32_t, std::pair<std::string, size_t>> out;
      };

      void serveH2(SSL* ssl)
      {
        bool refuse = false;
        {
          std::lock_guard lock(m_mutex);
          ++m_h2Connections;
          if (m_refuse > 0)
          {
            --m_refuse;
            refuse = true;
          }
        }
        H2Connection connection;
        connection.backend = this;
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(
          callbacks,
          [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength, const uint8_t* value,
             size_t valueLength, uint8_t, void* user) -> int {
            auto* c = static_cast<H2Connection*>(user);
            const std::string key(reinterpret_cast<const char*>(name), nameLength);
            const std::string text(reinterpret_cast<const char*>(value), valueLength);
            std::lock_guard lock(c->backend->m_mutex);
            auto [at, added] = c->index.try_emplace(frame->hd.stream_id, c->backend->m_streams.size());
            if (added)
              c->backend->m_streams.emplace_back();
            H2Seen& seen = c->backend->m_streams[at->second];
            if (key == ":method")
              seen.method = text;
            else if (key == ":path")
              seen.path = text;
            else if (key == ":authority")
              seen.authority = text;
            else
              seen.headers[key] = text;
            return 0;
          });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
          callbacks, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* user) -> int {
            auto* c = static_cast<H2Connection*>(user);
            std::lock_guard lock(c->backend->m_mutex);
            if (const auto at = c->index.find(id); at != c->index.end())
              c->backend->m_streams[at->second].body.append(reinterpret_cast<const char*>(data), length);
            return 0;
          });
        nghttp2_session_callbacks_set_on_frame_recv_callback(
          callbacks, [](nghttp2_session* session, const nghttp2_frame* frame, void* user) -> int {
            auto* c = static_cast<H2Connection*>(user);
            const int32_t id = frame->hd.stream_id;
            std::unique_lock lock(c->backend->m_mutex);
            const auto at = c->index.find(id);
            if (at == c->index.end())
              return 0;
            if (frame->hd.type == NGHTTP2_RST_STREAM)
            {
              c->backend->m_streams[at->second].reset = frame->rst_stream.error_code;
              c->backend->m_changed.notify_all();
              return 0;
            }
            if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
                !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
              return 0;
            H2Seen& seen = c->backend->m_streams[at->second];
            seen.ended = true;
            // This one is never answered.
            if (seen.path == "/silent")
              return 0;
            std::string body =
              c->backend->m_h2Body.empty() ? "h2 " + seen.method + " " + seen.path : c->backend->m_h2Body;
            lock.unlock();
            c->out[id] = {std::move(body), 0};
            static const char status[] = "201";
            static const char type[] = "text/plain";
            static const char backend[] = "h2";
            const nghttp2_nv head[] = {
              {(uint8_t*)":status", (uint8_t*)status, 7, 3, NGHTTP2_NV_FLAG_NONE},
              {(uint8_t*)"content-type", (uint8_t*)type, 12, sizeof type - 1, NGHTTP2_NV_FLAG_NONE},
              {(uint8_t*)"x-backend", (uint8_t*)backend, 9, 2, NGHTTP2_NV_FLAG_NONE}};
            nghttp2_data_provider provider{};
            provider.read_callback = [](nghttp2_session*, int32_t stream, uint8_t* buffer, size_t length,
                                        uint32_t* flags, nghttp2_data_source*, void* user) -> ssize_t {
              auto& [bytes, sent] = static_cast<H2Connection*>(user)->out[stream];
              const size_t n = std::min(length, bytes.size() - sent);
              std::memcpy(buffer, bytes.data() + sent, n);
              sent += n;
              if (sent == bytes.size())
                *flags |= NGHTTP2_DATA_FLAG_EOF;
              return ssize_t(n);
            };
            nghttp2_submit_response(session, id, head, 3, &provider);
            return 0;
          });
        nghttp2_session_server_new(&connection.session, callbacks, &connection);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(connection.session, NGHTTP2_FLAG_NONE, nullptr, 0);
        // A refused connection says GOAWAY before any stream: none of them
        // is processed.
        if (refuse)
          nghttp2_submit_goaway(connection.session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
        char block[16384];
        while (true)
        {
          const uint8_t* data = nullptr;
          ssize_t n = 0;
          bool failed = false;
          while ((n = nghttp2_session_mem_send(connection.session, &data)) > 0)
            if (SSL_write(ssl, data, int(n)) != int(n))
            {
              failed = true;
              break;
            }
          if (failed || n < 0 ||
              (!nghttp2_session_want_read(connection.session) && !nghttp2_session_want_write(connection.session)))
            break;
          const int got = SSL_read(ssl, block, sizeof block);
          if (got <= 0 ||
              nghttp2_session_mem_recv(connection.session, reinterpret_cast<uint8_t*>(block), size_t(got)) < 0)
            break;
        }
        nghttp2_session_del(connection.session);
      }

      SSL_CTX* m_ctx = SSL_CTX_new(TLS_server_method());
      std::string m_wire;
      mutable std::mutex m_mutex;
      std::condition_variable m_changed;
      std::string m_offered;
      std::string m_h2Body;
      std::vector<H2Seen> m_streams;
      int m_refuse = 0;
      int m_h2Connections = 0;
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
      // HTTP/2 was offered first; the backend chose the other.
      EXPECT_EQ(backend.offered(), std::string("\x02h2\x08http/1.1"));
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

  // A TLS backend that offers "h2" is spoken to in HTTP/2: it sees the
  // request's method, path, authority, headers and whole body, and its
  // answer (status, headers, body) reaches the HTTP/1.1 client whole.
  TEST_F(BackendTransport, httpsBackendOfferingHttp2IsSpokenToInHttp2)
  {
    TlsBackend backend(file("backend-cert.pem"), file("backend-key.pem"), {"h2", "http/1.1"});
    std::string answerBody;
    for (int i = 0; answerBody.size() < 700 * 1024; ++i)
      answerBody += "answer line " + std::to_string(i) + "\n";
    backend.setH2Body(answerBody);
    std::string upload;
    for (int i = 0; upload.size() < 300 * 1024; ++i)
      upload += "upload line " + std::to_string(i) + "\n";
    const std::string uploadFile = file("upload.txt");
    std::ofstream(uploadFile, std::ios::binary) << upload;
    const std::string url = "https://127.0.0.1:" + std::to_string(backend.port()) + "/base";
    Environment trusted({{"SSL_CERT_FILE", file("backend-cert.pem").c_str()}, {"SSL_CERT_DIR", "/nonexistent"}});
    ProxyRun run(R"({"RestapiPort": 1, "DashboardURL": ")" + url + "\"}");
    struct Row
    {
      const char* name;
      std::vector<std::string> args;
      std::string method;
      std::string body;
    };
    const Row rows[] = {
      {"GET", {run.base() + "/page?x=1", "-H", "X-Test: yes"}, "GET", ""},
      {"POST with a declared length",
       {run.base() + "/page?x=1", "-H", "X-Test: yes", "--data-binary", "@" + uploadFile},
       "POST",
       upload},
      // No "100 Continue" comes: the body goes after a second.
      {"POST expecting 100 Continue",
       {run.base() + "/page?x=1", "-H", "X-Test: yes", "-H", "Expect: 100-continue", "--data-binary", "@" + uploadFile},
       "POST",
       upload},
      {"PUT chunked",
       {run.base() + "/page?x=1", "-X", "PUT", "-H", "X-Test: yes", "-H", "Transfer-Encoding: chunked", "--data-binary",
        "@" + uploadFile},
       "PUT",
       upload},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.name);
      const size_t before = backend.streams().size();
      const auto got = curl(row.args);
      EXPECT_EQ(got.status, 201);
      EXPECT_EQ(got.header("X-Backend").value_or(""), "h2");
      EXPECT_EQ(got.header("Content-Type").value_or(""), "text/plain");
      EXPECT_EQ(got.body.size(), answerBody.size());
      EXPECT_EQ(sha256Hex(got.body), sha256Hex(answerBody));
      const auto streams = backend.streams();
      ASSERT_EQ(streams.size(), before + 1);
      const H2Seen& seen = streams.back();
      EXPECT_TRUE(seen.ended);
      EXPECT_EQ(seen.method, row.method);
      EXPECT_EQ(seen.path, "/base/page?x=1");
      EXPECT_EQ(seen.authority, "127.0.0.1:" + std::to_string(run.port()));
      EXPECT_EQ(seen.headers.count("x-test") ? seen.headers.at("x-test") : "", "yes");
      EXPECT_EQ(seen.headers.count("x-forwarded-for") ? seen.headers.at("x-forwarded-for") : "", "127.0.0.1");
      EXPECT_EQ(seen.headers.count("transfer-encoding"), 0u);
      const bool expects = std::find(row.args.begin(), row.args.end(), "Expect: 100-continue") != row.args.end();
      EXPECT_EQ(seen.headers.count("expect") ? seen.headers.at("expect") : "", expects ? "100-continue" : "");
      EXPECT_EQ(seen.headers.count("host"), 0u);
      EXPECT_EQ(seen.body.size(), row.body.size());
      EXPECT_EQ(sha256Hex(seen.body), sha256Hex(row.body));
    }
  }

  // Through HTTPS_PROXY's CONNECT tunnel HTTP/2 is still chosen.
  TEST_F(BackendTransport, http2ThroughTheOutgoingProxy)
  {
    TlsBackend backend(file("backend-cert.pem"), file("backend-key.pem"), {"h2", "http/1.1"});
    TestOutgoingProxy proxy(backend.port());
    const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
    const std::string port = std::to_string(backend.port());
    Environment environment({{"SSL_CERT_FILE", file("backend-cert.pem").c_str()},
                             {"SSL_CERT_DIR", "/nonexistent"},
                             {"HTTPS_PROXY", proxyURL.c_str()},
                             {"HTTP_PROXY", nullptr},
                             {"NO_PROXY", nullptr}});
    ProxyRun run(R"({"RestapiPort": 1, "DashboardURL": "https://backend.invalid:)" + port + "\"}");
    const auto got = curl({run.base() + "/page"});
    EXPECT_EQ(got.status, 201) << got.body;
    EXPECT_EQ(got.body, "h2 GET /page");
    const auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads.back().starts_with("CONNECT backend.invalid:" + port + " HTTP/1.1\r\n")) << heads.back();
    const auto streams = backend.streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams.back().path, "/page");
  }

  // A client leaving in the middle of a large answer resets the backend's
  // stream (RST_STREAM CANCEL); the proxy serves the next request.
  TEST_F(BackendTransport, clientLeavingMidAnswerResetsTheHttp2Stream)
  {
    TlsBackend backend(file("backend-cert.pem"), file("backend-key.pem"), {"h2", "http/1.1"});
    backend.setH2Body(std::string(32 * 1024 * 1024, 'x'));
    Environment trusted({{"SSL_CERT_FILE", file("backend-cert.pem").c_str()}, {"SSL_CERT_DIR", "/nonexistent"}});
    const std::string url = "https://127.0.0.1:" + std::to_string(backend.port());
    ProxyRun run(R"({"RestapiPort": 1, "DashboardURL": ")" + url + "\"}");
    const int client = connectLoopback(run.port());
    ASSERT_GE(client, 0);
    sendText(client, "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The head and the start of the body, then the client goes.
    std::string got;
    char block[16384];
    while (got.size() < 256 * 1024)
    {
      const ssize_t n = ::recv(client, block, sizeof block, 0);
      ASSERT_GT(n, 0);
      got.append(block, size_t(n));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 201 ")) << got.substr(0, 80);
    const linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(client);
    EXPECT_EQ(backend.awaitReset(), std::optional<uint32_t>(NGHTTP2_CANCEL));
    backend.setH2Body("");
    const auto next = curl({run.base() + "/after"});
    EXPECT_EQ(next.status, 201);
    EXPECT_EQ(next.body, "h2 GET /after");
  }

  // No answer head within the response-head time-out: the stream is reset
  // and the client is answered 504.
  TEST_F(BackendTransport, http2ResponseHeadTimeoutResetsTheStream)
  {
    TlsBackend backend(file("backend-cert.pem"), file("backend-key.pem"), {"h2", "http/1.1"});
    Environment trusted({{"SSL_CERT_FILE", file("backend-cert.pem").c_str()}, {"SSL_CERT_DIR", "/nonexistent"}});
    const std::string url = "https://127.0.0.1:" + std::to_string(backend.port());
    ProxyRun run(R"({"RestapiPort": 1, "BackendResponseHeaderTimeoutSec": 1, "DashboardURL": ")" + url + "\"}");
    const auto got = curl({run.base() + "/silent"});
    EXPECT_EQ(got.status, 504);
    EXPECT_EQ(got.body, "{\"msg\":\"Backend did not respond in time\"}\n");
    EXPECT_EQ(backend.awaitReset(), std::optional<uint32_t>(NGHTTP2_CANCEL));
    EXPECT_TRUE(log.hasLineContaining("warning: [dashboardProxy] GET /silent timed out waiting for the backend: "
                                      "timeout awaiting response headers"));
  }

  // A GOAWAY before the request was processed: a request the backend may
  // see twice is sent once more on a new connection; one with a body is
  // not, and fails 502.
  TEST_F(BackendTransport, http2RefusedStreamIsRetriedOnce)
  {
    TlsBackend backend(file("backend-cert.pem"), file("backend-key.pem"), {"h2", "http/1.1"});
    Environment trusted({{"SSL_CERT_FILE", file("backend-cert.pem").c_str()}, {"SSL_CERT_DIR", "/nonexistent"}});
    const std::string url = "https://127.0.0.1:" + std::to_string(backend.port());
    ProxyRun run(R"({"RestapiPort": 1, "DashboardURL": ")" + url + "\"}");
    backend.refuseConnections(1);
    const auto again = curl({run.base() + "/again"});
    EXPECT_EQ(again.status, 201);
    EXPECT_EQ(again.body, "h2 GET /again");
    EXPECT_EQ(backend.h2Connections(), 2);
    backend.refuseConnections(2);
    const auto twice = curl({run.base() + "/twice"});
    EXPECT_EQ(twice.status, 502);
    EXPECT_EQ(twice.body, "{\"msg\":\"Proxy error\"}\n");
    EXPECT_EQ(backend.h2Connections(), 4);
    backend.refuseConnections(1);
    const auto posted = curl({run.base() + "/posted", "--data-binary", "body"});
    EXPECT_EQ(posted.status, 502);
    EXPECT_EQ(backend.h2Connections(), 5);
  }

  // An upgrade request keeps HTTP/1.1: only "http/1.1" is offered.
  TEST_F(BackendTransport, upgradeToAnHttp2BackendStaysOnHttp11)
  {
    TlsBackend backend(file("backend-cert.pem"), file("backend-key.pem"), {"h2", "http/1.1"});
    Environment trusted({{"SSL_CERT_FILE", file("backend-cert.pem").c_str()}, {"SSL_CERT_DIR", "/nonexistent"}});
    const std::string url = "https://127.0.0.1:" + std::to_string(backend.port());
    ProxyRun run(R"({"RestapiPort": 1, "DashboardURL": ")" + url + "\"}");
    const auto got = curl({run.base() + "/tunnel", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket"});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "tls http/1.1 GET /tunnel HTTP/1.1");
    EXPECT_EQ(backend.offered(), std::string("\x08http/1.1"));
    EXPECT_EQ(backend.h2Connections(), 0);
  }
}
