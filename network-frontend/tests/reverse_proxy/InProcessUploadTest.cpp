// Uploads from the reverse proxy to the REST front end of the same process,
// handed over piece by piece without a connection between them: the same
// refusals, the same end of a body cut short, nothing left in the temporary
// folder, and a REST side that has not taken the body holds the client
// back. A real HTTP server of the library with its own REST side, a real
// proxy run, clients on loopback sockets; every case beside the loopback
// TCP hop ("localhost"), which the proxy takes for any other backend.
#include "reverse_proxy/HttpTestSupport.hpp"
#include "reverse_proxy/ProxyTestSupport.hpp"

#include <restapi_frontend/HttpServer.hpp>
#include <restapi_frontend/Mux.hpp>
#include <restapi_frontend/Settings.hpp>
#include <reverse_proxy/BackendTransport.hpp>

#include <interop/ClientIntf.hpp>
#include <interop/ClientLogger.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
  // proxy's body time-out (BodyReadTimeoutSec) as over the TCP hop: its
  // connection is closed without an answer, no creation is called and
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
      EXPECT_EQ(raw, "") << host;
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
