// Uploads from the reverse proxy to the REST front end of the same process,
// handed over piece by piece without a connection between them: the same
// refusals, the same end of a body cut short, nothing left in the temporary
// folder, and a REST side that has not taken the body holds the client
// back. A real HTTP server of the library with its own REST side, a real
// proxy run, clients on loopback sockets; every case beside the loopback
// TCP hop ("localhost"), which the proxy takes for any other backend.
#include "reverse_proxy/HttpTestSupport.hpp"
#include "reverse_proxy/ProxyTestSupport.hpp"

#include <restapi_frontend/base/Handler.hpp>
#include <restapi_frontend/base/Settings.hpp>
#include <restapi_frontend/routes/Mux.hpp>
#include <restapi_frontend/server/HttpServer.hpp>
#include <reverse_proxy/backends/BackendTransport.hpp>

#include <interop/ClientIntf.hpp>
#include <interop/ClientLogger.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace proxy_in_process_upload_test
{
  using FrontendTest::waitFor;
  using ProxyTest::RunningProxy;
  using ProxyTest::withoutDate;

  namespace
  {
    // The REST side: the upload check waits for the test (when offered),
    // a creation reads the stored file while its request holds it and
    // answers at once.
    class RestSide
    {
    public:
      struct Created
      {
        std::string bytes;
        std::thread::id thread;
      };

      RestSide()
      {
        m_table.callory = this;
        m_table.unsubscribe = [](void*, int32_t) {};
        m_table.create_element = [](void* c, const GoRequest* r, const GoDocumentLocator*, GoElementType,
                                    const char* params, const char*) {
          RestSide& self = *static_cast<RestSide*>(c);
          const auto parsed = nlohmann::json::parse(params, nullptr, false);
          std::ifstream in(parsed.is_object() ? parsed.value("source", std::string()) : std::string(),
                           std::ios::binary);
          {
            std::lock_guard lock(self.m_mutex);
            self.m_created.push_back({std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                                      std::this_thread::get_id()});
          }
          self.m_intf->receiveData(r->requestId, R"({"id":"e1"})");
        };
      }

      void offerUploadCheck()
      {
        m_table.check_upload = [](void* c, const GoRequest* r, const GoDocumentLocator*, GoElementType, const char*) {
          RestSide& self = *static_cast<RestSide*>(c);
          std::lock_guard lock(self.m_mutex);
          self.m_checks.push_back(r->requestId);
        };
      }

      [[nodiscard]] const GoCalloryIntf* table() const { return &m_table; }
      void setIntf(interop::ClientIntf* intf) { m_intf = intf; }

      std::vector<Created> created() const
      {
        std::lock_guard lock(m_mutex);
        return m_created;
      }
      std::vector<int32_t> checks() const
      {
        std::lock_guard lock(m_mutex);
        return m_checks;
      }

    private:
      GoCalloryIntf m_table{};
      interop::ClientIntf* m_intf = nullptr;
      mutable std::mutex m_mutex;
      std::vector<Created> m_created;
      std::vector<int32_t> m_checks;
    };

    // A multipart body whose "data" part is `data`.
    std::string uploadBody(const std::string& data)
    {
      return "--bnd\r\nContent-Disposition: form-data; name=\"data\"; filename=\"a.bin\"\r\n\r\n" + data +
             "\r\n--bnd--\r\n";
    }

    std::string uploadHead(uint64_t length, const std::string& extra = "")
    {
      return "POST /api/v1/canvases/c1/images HTTP/1.1\r\nHost: h\r\nPrivate-Token: t\r\n"
             "Content-Type: multipart/form-data; boundary=bnd\r\n" +
             extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    }

    // A server of the library on 127.0.0.1 and a free port, its temporary
    // folder ($TMPDIR) a folder of the test's own.
    class InProcessUpload : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        const char* old = std::getenv("TMPDIR");
        m_oldTmp = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TMPDIR", m_tmp.path().c_str(), 1);
        restapi_frontend::replaceSettings(std::make_shared<restapi_frontend::RestapiFrontendSettings>());
      }

      void start()
      {
        m_intf = std::make_unique<interop::ClientIntf>(m_log.table(), m_rest.table());
        m_rest.setIntf(m_intf.get());
        m_server = std::make_unique<restapi_frontend::HttpServer>(
          *m_intf, m_logger, [this](const restapi_frontend::Request& r) { return m_mux.route(r); });
        ASSERT_TRUE(m_server->listen("127.0.0.1", 0));
        m_server->start([](const std::string&) {});
      }

      void TearDown() override
      {
        if (m_server)
          m_server->shutdown(std::chrono::seconds(5));
        m_server.reset();
        if (m_intf)
          m_intf->stop();
        restapi_frontend::replaceSettings(std::make_shared<restapi_frontend::RestapiFrontendSettings>());
        if (m_oldTmp)
          ::setenv("TMPDIR", m_oldTmp->c_str(), 1);
        else
          ::unsetenv("TMPDIR");
      }

      // A proxy run whose REST backend is `restHost` and the server's port:
      // "127.0.0.1" is the server of this process, "localhost" the TCP hop.
      std::string settings(const std::string& restHost, const std::string& extra = "") const
      {
        return R"({"Host": "127.0.0.1", "Port": 0, "RestapiHost": )" + ProxyTest::jsonText(restHost) +
               R"(, "RestapiPort": )" + std::to_string(m_server->port()) + extra + "}";
      }

      [[nodiscard]] bool tmpEmpty() const { return std::filesystem::is_empty(m_tmp.path()); }

      size_t countLines(size_t from, const std::string& line) const
      {
        const auto lines = m_log.lines();
        return size_t(std::count(lines.begin() + long(std::min(from, lines.size())), lines.end(), line));
      }

      ProxyHttpTest::TempFolder m_tmp;
      std::optional<std::string> m_oldTmp;
      FrontendTest::LogRecorder m_log;
      RestSide m_rest;
      interop::ClientLogger m_logger{m_log.table()};
      restapi_frontend::Mux m_mux{m_logger};
      std::unique_ptr<interop::ClientIntf> m_intf;
      std::unique_ptr<restapi_frontend::HttpServer> m_server;
    };
  }

  // The refusals of an upload come in process with the bytes the TCP hop
  // gives (status, text, the client's connection closed after them), before
  // the rest of the body is read, and leave nothing in the temporary folder:
  // a declared size beyond the upload limit, one the free space cannot hold
  // twice and the REST side's check; a body without the parts it names is
  // answered once it is in.
  TEST_F(InProcessUpload, refusalsMatchTheTcpHop)
  {
    m_rest.offerUploadCheck();
    start();
    const std::string data(300000, 'd');
    const std::string body = uploadBody(data);
    const struct
    {
      const char* name;
      uint64_t maxUpload;
      std::string request;
      // The check's answer (code, text); none: not answered.
      std::optional<std::pair<int32_t, const char*>> check;
      int status;
      const char* text;
    } cases[] = {
      {"declared beyond the upload limit", 100000, uploadHead(body.size()) + body.substr(0, 1000), std::nullopt, 413,
       "The request upload is larger than 100000 bytes"},
      {"beyond twice the free space", uint64_t(1) << 62, uploadHead(uint64_t(1) << 61), std::nullopt, 507,
       "The upload needs 4611686018427387904 bytes of temporary space"},
      {"refused by the check", 1 << 20, uploadHead(body.size()) + body.substr(0, 1000),
       std::pair<int32_t, const char*>{3, "Failed to find canvas c1"}, 404, "Failed to find canvas c1"},
      {"a body of broken form", 1 << 20, uploadHead(body.size(), "Connection: close\r\n") + "--bnx" + body.substr(5),
       std::pair<int32_t, const char*>{0, ""}, 400, "Request doesn't have neither data nor json parts"},
    };
    for (const auto& row : cases)
    {
      SCOPED_TRACE(row.name);
      restapi_frontend::RestapiFrontendSettings limits;
      limits.MaxUploadBytes = row.maxUpload;
      restapi_frontend::replaceSettings(std::make_shared<restapi_frontend::RestapiFrontendSettings>(limits));
      std::string answers[2];
      for (const std::string host : {"127.0.0.1", "localhost"})
      {
        const size_t checksFrom = m_rest.checks().size();
        RunningProxy proxy(settings(host), nullptr);
        ASSERT_NE(proxy.port(), 0);
        FrontendTest::Client client(proxy.port());
        client.send(row.request);
        if (row.check)
        {
          ASSERT_TRUE(waitFor([&] { return m_rest.checks().size() > checksFrom; }));
          m_intf->receiveStatus(m_rest.checks().back(), row.check->first, row.check->second);
        }
        const std::string raw = withoutDate(client.readAll());
        EXPECT_TRUE(client.peerClosed()) << host;
        EXPECT_EQ(FrontendTest::responseStatus(raw), row.status) << host << ": " << raw;
        EXPECT_NE(FrontendTest::responseBody(raw).find(row.text), std::string::npos) << host << ": " << raw;
        EXPECT_TRUE(waitFor([&] { return tmpEmpty(); })) << host;
        answers[host == "localhost"] = raw;
        EXPECT_EQ(proxy.stop(), 0);
      }
      // The free space differs between two answers a moment apart.
      if (row.status != 507)
      {
        EXPECT_EQ(answers[0], answers[1]);
      }
    }
    EXPECT_TRUE(m_rest.created().empty());
  }

  // A client that stops mid-body ends its upload as over the TCP hop: one
  // that closes only its sending side reads the same answer, one that
  // closes the connection gets none; the front end logs the client's end,
  // no creation is called and nothing of the body stays in the temporary
  // folder.
  TEST_F(InProcessUpload, bodiesCutShortLeaveNothingBehind)
  {
    start();
    const std::string body = uploadBody(std::string(3 << 20, 'c'));
    const struct
    {
      const char* name;
      bool halfClose;
    } cases[] = {{"sending side closed", true}, {"connection closed", false}};
    for (const auto& row : cases)
    {
      SCOPED_TRACE(row.name);
      std::string answers[2];
      for (const std::string host : {"127.0.0.1", "localhost"})
      {
        const size_t logFrom = m_log.lines().size();
        RunningProxy proxy(settings(host), nullptr);
        ASSERT_NE(proxy.port(), 0);
        FrontendTest::Client client(proxy.port());
        client.send(uploadHead(body.size()) + body.substr(0, body.size() / 2));
        // The file part has begun to be stored.
        ASSERT_TRUE(waitFor([&] { return !tmpEmpty(); })) << host;
        if (row.halfClose)
        {
          client.finishSending();
          answers[host == "localhost"] = withoutDate(client.readAll());
        }
        else
          client.close();
        EXPECT_TRUE(waitFor([&] { return tmpEmpty(); })) << host;
        EXPECT_TRUE(waitFor([&] {
          const auto lines = m_log.lines();
          return std::any_of(lines.begin() + long(logFrom), lines.end(), [&](const std::string& line) {
            return line.starts_with("debug: Client 127.0.0.1:") && line.ends_with(" gone");
          });
        }))
          << host;
        if (host == "127.0.0.1")
        {
          EXPECT_EQ(countLines(logFrom, "debug: Client 127.0.0.1:0 gone"), 1u);
        }
        EXPECT_EQ(proxy.stop(), 0);
      }
      if (row.halfClose)
      {
        EXPECT_EQ(FrontendTest::responseStatus(answers[0]), 400) << answers[0];
        EXPECT_EQ(answers[0], answers[1]);
      }
    }
    EXPECT_TRUE(m_rest.created().empty());
  }

  // A client whose body stops half way and stays connected meets the
  // proxy's body time-out (BodyReadTimeoutSec) as over the TCP hop: it is
  // answered 408 and its connection closed, no creation is called and
  // nothing of the body stays in the temporary folder.
  TEST_F(InProcessUpload, aStalledBodyMeetsTheProxysBodyTimeout)
  {
    start();
    const std::string body = uploadBody(std::string(3 << 20, 't'));
    for (const std::string host : {"127.0.0.1", "localhost"})
    {
      RunningProxy proxy(settings(host, R"(, "BodyReadTimeoutSec": 1)"), nullptr);
      ASSERT_NE(proxy.port(), 0);
      FrontendTest::Client client(proxy.port());
      client.send(uploadHead(body.size()) + body.substr(0, body.size() / 2));
      ASSERT_TRUE(waitFor([&] { return !tmpEmpty(); })) << host;
      const std::string raw = client.readUntil([](const std::string&) { return false; }, std::chrono::seconds(20));
      EXPECT_TRUE(client.peerClosed()) << host;
      EXPECT_EQ(withoutDate(raw),
                "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
                "Connection: close\r\n\r\n408 Request Timeout")
        << host;
      EXPECT_TRUE(waitFor([&] { return tmpEmpty(); })) << host;
      EXPECT_EQ(proxy.stop(), 0);
    }
    EXPECT_TRUE(m_rest.created().empty());
  }

  // The front end's stop while an upload's client has sent half its body
  // and waits: the upload ends at once without answer of the front end
  // (the proxy answers 502, as when the TCP hop's connection closes), and
  // nothing of it stays in the temporary folder.
  TEST_F(InProcessUpload, theFrontEndsStopEndsAnUploadInProgress)
  {
    const std::string body = uploadBody(std::string(3 << 20, 's'));
    std::string answers[2];
    for (const std::string host : {"127.0.0.1", "localhost"})
    {
      start();
      RunningProxy proxy(settings(host), nullptr);
      ASSERT_NE(proxy.port(), 0);
      FrontendTest::Client client(proxy.port());
      client.send(uploadHead(body.size()) + body.substr(0, body.size() / 2));
      ASSERT_TRUE(waitFor([&] { return !tmpEmpty(); })) << host;
      m_server->shutdown(std::chrono::milliseconds(0));
      answers[host == "localhost"] = withoutDate(client.readAll());
      EXPECT_TRUE(client.peerClosed()) << host;
      EXPECT_TRUE(waitFor([&] { return tmpEmpty(); })) << host;
      m_server.reset();
      m_intf->stop();
      m_intf.reset();
      EXPECT_EQ(proxy.stop(), 0);
    }
    EXPECT_EQ(FrontendTest::responseStatus(answers[0]), 502) << answers[0];
    EXPECT_EQ(answers[0], answers[1]);
  }

  namespace
  {
    // Writes `bytes` to `fd` without blocking until the socket takes
    // nothing more for half a second; the bytes it took.
    size_t writeUntilHeld(int fd, std::string_view bytes)
    {
      size_t sent = 0;
      while (sent < bytes.size())
      {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
          sent += size_t(n);
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
          break;
        // Held back: the socket takes more only if the other end reads.
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, 500) != 1)
          break;
      }
      return sent;
    }
  }

  // A REST side that has not let the upload in (its check unanswered)
  // holds the client back: the proxy reads no more of the body than its
  // bounded block and the sockets' buffers hold, not the upload. Once the
  // check passes, the rest comes and the stored part is the client's bytes,
  // taken on the proxy's own thread.
  TEST_F(InProcessUpload, aRestSideThatHasNotTakenTheBodyHoldsTheClientBack)
  {
    m_rest.offerUploadCheck();
    start();
    std::string data(size_t(96) << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = char((i * 131) >> 7);
    const std::string request = uploadHead(uploadBody(data).size(), "Connection: close\r\n") + uploadBody(data);
    restapi_frontend::RestapiFrontendSettings limits;
    limits.MaxUploadBytes = uint64_t(1) << 30;
    restapi_frontend::replaceSettings(std::make_shared<restapi_frontend::RestapiFrontendSettings>(limits));
    const auto ioThreads = ProxyTest::proxyThreads();

    RunningProxy proxy(settings("127.0.0.1"), nullptr);
    ASSERT_NE(proxy.port(), 0);
    const int fd = ProxyTest::connectFrom("127.0.0.1", "127.0.0.1", proxy.port());
    ASSERT_GE(fd, 0);
    size_t sent = writeUntilHeld(fd, std::string_view(request).substr(0, 4096));
    ASSERT_TRUE(waitFor([&] { return m_rest.checks().size() == 1; }));
    sent += writeUntilHeld(fd, std::string_view(request).substr(sent));
    // Held well short of the body: what the kernel's buffers of both sides
    // take, and no more than one block of the proxy.
    EXPECT_LT(sent, size_t(40) << 20);
    EXPECT_TRUE(tmpEmpty());

    m_intf->receiveStatus(m_rest.checks().front(), 0, "");
    EXPECT_TRUE(ProxyTest::writeAll(fd, std::string_view(request).substr(sent)));
    std::string answer;
    EXPECT_TRUE(ProxyTest::readUntilClosed(fd, answer));
    ::close(fd);
    EXPECT_EQ(FrontendTest::responseStatus(answer), 200) << answer.substr(0, 300);
    const auto created = m_rest.created();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created.front().bytes.size(), data.size());
    EXPECT_TRUE(created.front().bytes == data) << "the stored bytes differ";
    EXPECT_TRUE(ioThreads.contains(created.front().thread));
    EXPECT_EQ(proxy.stop(), 0);
  }
}

namespace proxy_in_process_upload_test
{
  namespace
  {
    // An HTTP/2 client of the test's own over a connected socket, in TLS
    // when given a session: it sends all its requests at once, so that
    // their DATA frames go out interleaved (nghttp2 takes turns between
    // streams), and collects each stream's status.
    class Http2Uploads
    {
    public:
      Http2Uploads(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl)
      {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(
          callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                        const uint8_t* value, size_t valueLength, uint8_t, void* user) {
            if (std::string_view(reinterpret_cast<const char*>(name), nameLength) == ":status")
              static_cast<Http2Uploads*>(user)->m_status[frame->hd.stream_id] =
                std::atoi(std::string(reinterpret_cast<const char*>(value), valueLength).c_str());
            return 0;
          });
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                               [](nghttp2_session*, int32_t, uint32_t, void* user) {
                                                                 ++static_cast<Http2Uploads*>(user)->m_closed;
                                                                 return 0;
                                                               });
        nghttp2_session_client_new(&m_session, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(m_session, NGHTTP2_FLAG_NONE, nullptr, 0);
      }
      ~Http2Uploads() { nghttp2_session_del(m_session); }

      // POSTs `body` to `path` (multipart, boundary "bnd"); its stream id.
      int32_t post(const std::string& authority, const std::string& path, const std::string& body)
      {
        m_bodies.push_back(std::make_unique<Source>(Source{body, 0}));
        const std::string length = std::to_string(body.size());
        const std::pair<std::string, std::string> lines[] = {
          {":method", "POST"},       {":scheme", m_ssl ? "https" : "http"},
          {":authority", authority}, {":path", path},
          {"private-token", "t"},    {"content-type", "multipart/form-data; boundary=bnd"},
          {"content-length", length}};
        std::vector<nghttp2_nv> headers;
        for (const auto& [name, value] : lines)
          headers.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                             NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider provider{};
        provider.source.ptr = m_bodies.back().get();
        provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t room, uint32_t* flags,
                                    nghttp2_data_source* source, void*) -> ssize_t {
          auto& from = *static_cast<Source*>(source->ptr);
          const size_t n = std::min(room, from.bytes.size() - from.at);
          std::memcpy(buf, from.bytes.data() + from.at, n);
          from.at += n;
          if (from.at == from.bytes.size())
            *flags |= NGHTTP2_DATA_FLAG_EOF;
          return ssize_t(n);
        };
        return nghttp2_submit_request(m_session, nullptr, headers.data(), headers.size(), &provider, nullptr);
      }

      // Runs until every stream closed; false on a failure or after 30 s.
      bool run()
      {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char buffer[65536];
        while (m_closed < m_bodies.size() && std::chrono::steady_clock::now() < until)
        {
          const uint8_t* data = nullptr;
          for (ssize_t n; (n = nghttp2_session_mem_send(m_session, &data)) > 0;)
            if (!sendAll(reinterpret_cast<const char*>(data), size_t(n)))
              return false;
          pollfd ready{m_fd, POLLIN, 0};
          if ((!m_ssl || SSL_pending(m_ssl) == 0) && ::poll(&ready, 1, 10) <= 0)
            continue;
          const ssize_t got =
            m_ssl ? SSL_read(m_ssl, buffer, int(sizeof buffer)) : ::recv(m_fd, buffer, sizeof buffer, 0);
          if (got <= 0 || nghttp2_session_mem_recv(m_session, reinterpret_cast<uint8_t*>(buffer), size_t(got)) < 0)
            return false;
        }
        return m_closed == m_bodies.size();
      }

      [[nodiscard]] int status(int32_t stream) const
      {
        const auto found = m_status.find(stream);
        return found == m_status.end() ? 0 : found->second;
      }

    private:
      struct Source
      {
        std::string bytes;
        size_t at;
      };

      bool sendAll(const char* data, size_t size)
      {
        while (size > 0)
        {
          const ssize_t n = m_ssl ? SSL_write(m_ssl, data, int(size)) : ::send(m_fd, data, size, MSG_NOSIGNAL);
          if (n <= 0)
            return false;
          data += n;
          size -= size_t(n);
        }
        return true;
      }

      int m_fd;
      SSL* m_ssl;
      nghttp2_session* m_session = nullptr;
      std::vector<std::unique_ptr<Source>> m_bodies;
      std::map<int32_t, int> m_status;
      size_t m_closed = 0;
    };
  }

  // Two uploads at once on one HTTP/2 connection, cleartext and in TLS:
  // their DATA frames arrive interleaved in the proxy's reads (which go
  // straight into a waiting upload's block), and each part is stored whole,
  // the other's bytes in none of them.
  TEST_F(InProcessUpload, uploadsSharingAnHttp2ConnectionAreEachStoredWhole)
  {
    start();
    ProxyHttpTest::TempFolder keys;
    const auto made = ProxyTest::runCommand(
      "cd " + keys.path().string() +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=localhost "
      "-addext subjectAltName=IP:127.0.0.1 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    std::string data[2];
    for (int which = 0; which < 2; ++which)
    {
      // Different bytes in each, sizes off every frame and record edge.
      data[which].resize((size_t(3) << 20) + 4099 * size_t(which + 1));
      uint32_t state = 777u + uint32_t(which);
      for (char& byte : data[which])
      {
        state = state * 1103515245 + 12345;
        byte = char(state >> 24);
      }
    }
    const std::string tls = R"(, "SSLEnabled": true, "SslCertFile": )" +
                            ProxyTest::jsonText((keys.path() / "cert.pem").string()) + R"(, "SslKeyFile": )" +
                            ProxyTest::jsonText((keys.path() / "key.pem").string());
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    ASSERT_TRUE(context);
    SSL_CTX_set_alpn_protos(context.get(), reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    size_t createdBefore = 0;
    for (const bool inTls : {false, true})
    {
      SCOPED_TRACE(inTls ? "TLS" : "cleartext");
      RunningProxy proxy(settings("127.0.0.1", inTls ? tls : ""), nullptr);
      ASSERT_NE(proxy.port(), 0);
      const int fd = ProxyTest::connectFrom("127.0.0.1", "127.0.0.1", proxy.port());
      ASSERT_GE(fd, 0);
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(inTls ? SSL_new(context.get()) : nullptr, &SSL_free);
      if (inTls)
      {
        SSL_set_fd(ssl.get(), fd);
        ASSERT_EQ(SSL_connect(ssl.get()), 1);
      }
      int32_t streams[2] = {};
      {
        Http2Uploads client(fd, ssl.get());
        const std::string authority = "127.0.0.1:" + std::to_string(proxy.port());
        for (int which = 0; which < 2; ++which)
          streams[which] = client.post(authority, "/api/v1/canvases/c1/images", uploadBody(data[which]));
        ASSERT_TRUE(client.run());
        for (const int32_t stream : streams)
          EXPECT_EQ(client.status(stream), 200) << stream;
      }
      ssl.reset();
      ::close(fd);
      const auto created = m_rest.created();
      ASSERT_EQ(created.size(), createdBefore + 2);
      std::multiset<std::string> stored;
      for (size_t i = createdBefore; i < created.size(); ++i)
        stored.insert(created[i].bytes);
      createdBefore = created.size();
      EXPECT_TRUE(stored == (std::multiset<std::string>{data[0], data[1]})) << "the stored bytes differ";
      EXPECT_EQ(proxy.stop(), 0);
    }
  }
}
