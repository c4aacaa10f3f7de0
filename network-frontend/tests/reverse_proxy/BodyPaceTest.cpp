// Request heads and bodies on the public port, against a real proxy run and
// the library's HTTP server with its own REST side, clients on loopback
// sockets: bodies that drip are ended by the minimum rate with 408 while an
// honest slow one passes, the body of a request without a token has a
// bound on its whole time, the temporary space of uploads under way is held
// against the free space, over-cap heads and bodies written in one go read
// their 431 and 413 rather than a reset, and a head with bare LF line ends
// is answered 400.
#include "reverse_proxy/HttpTestSupport.hpp"
#include "reverse_proxy/ProxyTestSupport.hpp"

#include <restapi_frontend/base/Handler.hpp>
#include <restapi_frontend/base/Settings.hpp>
#include <restapi_frontend/routes/Mux.hpp>
#include <restapi_frontend/server/HttpServer.hpp>
#include <reverse_proxy/core/ProxyLimits.hpp>

#include <interop/ClientIntf.hpp>
#include <interop/ClientLogger.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

namespace proxy_body_pace_test
{
  using FrontendTest::waitFor;
  using ProxyTest::RunningProxy;
  using reverse_proxy::bodyRateWatch;
  using std::chrono::milliseconds;

  // The rate is averaged over the last window of waiting, once a window has
  // passed; only the time reads wait counts; a total bound ends a body
  // however fast it came.
  TEST(BodyRateWatch, judgesTheWaitedTimeOnly)
  {
    using Verdict = bodyRateWatch::Verdict;
    const auto t0 = bodyRateWatch::Clock::now();
    auto at = [&](int ms) { return t0 + milliseconds(ms); };
    const struct
    {
      const char* name;
      reverse_proxy::BodyPace pace;
      // Reads: start, end (ms since t0), bytes.
      std::vector<std::tuple<int, int, uint64_t>> reads;
      // A read open since this time when asked, or -1.
      int openSince;
      int askedAt;
      Verdict expected;
    } cases[] = {
      {"within the grace period nothing counts", {1000, milliseconds(2000), {}}, {}, 0, 1900, Verdict::Keeps},
      {"a body that sent nothing for a window", {1000, milliseconds(2000), {}}, {}, 0, 2100, Verdict::TooSlow},
      {"a drip below the rate",
       {1000, milliseconds(2000), {}},
       {{0, 900, 10}, {900, 1800, 10}},
       1800,
       2600,
       Verdict::TooSlow},
      {"steady above the rate",
       {1000, milliseconds(2000), {}},
       {{0, 500, 800}, {500, 1000, 800}, {1000, 1500, 800}},
       1500,
       2000,
       Verdict::Keeps},
      {"steady above the rate, then too long without bytes",
       {1000, milliseconds(2000), {}},
       {{0, 500, 800}, {500, 1000, 800}, {1000, 1500, 800}},
       1500,
       2600,
       Verdict::TooSlow},
      {"fast at first, then silent for a window",
       {1000, milliseconds(2000), {}},
       {{0, 100, 1000000}},
       100,
       2200,
       Verdict::TooSlow},
      {"a backend that took long between reads",
       {1000, milliseconds(2000), {}},
       {{0, 10, 3000}, {60000, 60010, 3000}},
       120000,
       120500,
       Verdict::Keeps},
      {"no minimum", {0, milliseconds(2000), {}}, {}, 0, 100000, Verdict::Keeps},
      {"past the total bound",
       {0, milliseconds(2000), milliseconds(3000)},
       {{0, 2000, 1000000}},
       2000,
       3100,
       Verdict::TooLong},
      {"the total bound counts only the waits",
       {0, milliseconds(2000), milliseconds(3000)},
       {{0, 1000, 10}, {50000, 51000, 10}},
       90000,
       90500,
       Verdict::Keeps},
    };
    for (const auto& row : cases)
    {
      SCOPED_TRACE(row.name);
      bodyRateWatch watch(row.pace);
      for (const auto& [start, end, bytes] : row.reads)
      {
        watch.readStarts(at(start));
        watch.readEnds(at(end), bytes);
      }
      if (row.openSince >= 0)
        watch.readStarts(at(row.openSince));
      EXPECT_EQ(watch.verdict(at(row.askedAt)), row.expected);
    }
  }

  namespace
  {
    // The REST side: a creation reads the stored file while its request
    // holds it and answers at once.
    class RestSide
    {
    public:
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
            self.m_created.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          }
          self.m_intf->receiveData(r->requestId, R"({"id":"e1"})");
        };
      }

      [[nodiscard]] const GoCalloryIntf* table() const { return &m_table; }
      void setIntf(interop::ClientIntf* intf) { m_intf = intf; }
      std::vector<std::string> created() const
      {
        std::lock_guard lock(m_mutex);
        return m_created;
      }

    private:
      GoCalloryIntf m_table{};
      interop::ClientIntf* m_intf = nullptr;
      mutable std::mutex m_mutex;
      std::vector<std::string> m_created;
    };

    std::string uploadBody(const std::string& data)
    {
      return "--bnd\r\nContent-Disposition: form-data; name=\"data\"; filename=\"a.bin\"\r\n\r\n" + data +
             "\r\n--bnd--\r\n";
    }

    std::string uploadHead(uint64_t length, const std::string& extra = "Private-Token: t\r\n")
    {
      return "POST /api/v1/canvases/c1/images HTTP/1.1\r\nHost: h\r\n"
             "Content-Type: multipart/form-data; boundary=bnd\r\n" +
             extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    }

    // The library's server on 127.0.0.1 and a free port, its temporary
    // folder ($TMPDIR) a folder of the test's own.
    class BodyBounds : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        const char* old = std::getenv("TMPDIR");
        m_oldTmp = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TMPDIR", m_tmp.path().c_str(), 1);
        restapi_frontend::replaceSettings(std::make_shared<restapi_frontend::RestapiFrontendSettings>());
        m_intf = std::make_unique<interop::ClientIntf>(m_log.table(), m_rest.table());
        m_rest.setIntf(m_intf.get());
        m_server = std::make_unique<restapi_frontend::HttpServer>(
          *m_intf, m_logger, [this](const restapi_frontend::Request& r) { return m_mux.route(r); });
        ASSERT_TRUE(m_server->listen("127.0.0.1", 0));
        m_server->start([](const std::string&) {});
      }

      void TearDown() override
      {
        m_server->shutdown(std::chrono::seconds(5));
        m_server.reset();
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

      [[nodiscard]] uint64_t tmpFree() const
      {
        struct statvfs info = {};
        if (::statvfs(m_tmp.path().c_str(), &info) != 0)
          return 0;
        return uint64_t(info.f_bavail) * uint64_t(info.f_frsize);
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

  // Signed-in uploads that send a byte now and then are ended by the
  // minimum rate once its grace period has passed, every one of them with
  // 408 and the connection closed, long before the per-read time-out (60 s);
  // nothing is created and nothing stays in the temporary folder.
  TEST_F(BodyBounds, dripUploadsAreEndedByTheMinimumRate)
  {
    for (const std::string host : {"127.0.0.1", "localhost"})
    {
      SCOPED_TRACE(host);
      RunningProxy proxy(settings(host, R"(, "BodyMinBytesPerSec": 2000, "BodyMinRateGraceSec": 1)"), nullptr);
      ASSERT_NE(proxy.port(), 0);
      const std::string body = uploadBody(std::string(100000, 'd'));
      std::vector<std::unique_ptr<FrontendTest::Client>> clients;
      for (int i = 0; i < 20; ++i)
      {
        clients.push_back(std::make_unique<FrontendTest::Client>(proxy.port()));
        clients.back()->send(uploadHead(body.size()) + body.substr(0, 200));
      }
      // A byte for each every 100 ms (10 bytes a second, well below 2000)
      // until every one is answered, for at most 20 s.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      size_t at = 200;
      size_t answered = 0;
      while (answered < clients.size() && std::chrono::steady_clock::now() < until)
      {
        answered = 0;
        for (auto& client : clients)
        {
          if (client->peerClosed())
          {
            ++answered;
            continue;
          }
          client->send(body.substr(at, 1));
          client->readUntil([](const std::string&) { return false; }, milliseconds(5));
        }
        ++at;
      }
      for (auto& client : clients)
      {
        const std::string raw = client->readAll();
        EXPECT_EQ(FrontendTest::responseStatus(raw), 408) << raw;
        EXPECT_EQ(FrontendTest::responseHeader(raw, "Connection"), "close") << raw;
        EXPECT_TRUE(client->peerClosed());
      }
      // Far fewer than the body's bytes were sent.
      EXPECT_LT(at, size_t(1000));
      EXPECT_TRUE(waitFor([&] { return tmpEmpty(); }));
      EXPECT_EQ(proxy.stop(), 0);
    }
    EXPECT_TRUE(m_rest.created().empty());
  }

  // An upload that comes slowly but above the rate, for several grace
  // periods, passes whole.
  TEST_F(BodyBounds, anHonestSlowUploadPasses)
  {
    for (const std::string host : {"127.0.0.1", "localhost"})
    {
      SCOPED_TRACE(host);
      const size_t createdBefore = m_rest.created().size();
      RunningProxy proxy(settings(host, R"(, "BodyMinBytesPerSec": 2000, "BodyMinRateGraceSec": 1)"), nullptr);
      ASSERT_NE(proxy.port(), 0);
      std::string data(40000, '\0');
      for (size_t i = 0; i < data.size(); ++i)
        data[i] = char('a' + i % 23);
      const std::string request = uploadHead(uploadBody(data).size()) + uploadBody(data);
      FrontendTest::Client client(proxy.port());
      // 8,000 bytes a second (1,000 every 125 ms) for about 5 s.
      const auto start = std::chrono::steady_clock::now();
      for (size_t at = 0; at < request.size(); at += 1000)
      {
        client.send(std::string_view(request).substr(at, 1000));
        if (at + 1000 >= request.size())
          break;
        client.readUntil([](const std::string& r) { return !r.empty(); }, milliseconds(125));
        ASSERT_TRUE(client.received().empty()) << client.received();
      }
      EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
      const std::string raw = client.readUntil(
        [](const std::string& r) { return FrontendTest::responseBody(r).find("e1") != std::string::npos; });
      EXPECT_EQ(FrontendTest::responseStatus(raw), 200) << raw;
      const auto created = m_rest.created();
      ASSERT_EQ(created.size(), createdBefore + 1);
      EXPECT_TRUE(created.back() == data);
      EXPECT_EQ(proxy.stop(), 0);
    }
  }

  // The body of a request without a token must come whole within its
  // bound, however steadily; the same body with a token may take longer
  // (the rate alone bounds it, switched off here).
  TEST_F(BodyBounds, aBodyWithoutTokenHasABoundOnItsWholeTime)
  {
    const struct
    {
      const char* name;
      std::string extra;
      int status;
    } cases[] = {{"with a token", "Private-Token: t\r\n", 200}, {"without a token", "", 408}};
    RunningProxy proxy(settings("127.0.0.1", R"(, "BodyMinBytesPerSec": -1, "BodyWithoutTokenTotalSec": 1)"), nullptr);
    ASSERT_NE(proxy.port(), 0);
    for (const auto& row : cases)
    {
      SCOPED_TRACE(row.name);
      const std::string body = uploadBody(std::string(500, 'w'));
      const std::string request = uploadHead(body.size(), row.extra + "Connection: close\r\n") + body;
      FrontendTest::Client client(proxy.port());
      const size_t head = request.size() - body.size();
      client.send(std::string_view(request).substr(0, head));
      // 30 bytes every 100 ms: two seconds for the body.
      for (size_t at = head; at < request.size() && client.received().empty() && !client.peerClosed(); at += 30)
      {
        client.send(std::string_view(request).substr(at, 30));
        client.readUntil([](const std::string& r) { return !r.empty(); }, milliseconds(100));
      }
      const std::string raw = client.readAll();
      EXPECT_EQ(FrontendTest::responseStatus(raw), row.status) << raw;
      EXPECT_TRUE(client.peerClosed());
    }
    EXPECT_EQ(m_rest.created().size(), 1u);
  }

  // Twice an upload's announced size is held against the free temporary
  // space from its admission to its end: with two uploads of a fifth of the
  // free space under way, a third is refused (507) with the room they hold;
  // once one of them ended, however it ended, the next is admitted.
  TEST_F(BodyBounds, uploadsUnderWayHoldTheirRoom)
  {
    restapi_frontend::RestapiFrontendSettings limits;
    limits.MaxUploadBytes = uint64_t(1) << 62;
    restapi_frontend::replaceSettings(std::make_shared<restapi_frontend::RestapiFrontendSettings>(limits));
    const uint64_t free = tmpFree();
    ASSERT_GT(free, uint64_t(100) << 20);
    const uint64_t length = free / 5;
    const std::string head = uploadHead(length, "Private-Token: t\r\nExpect: 100-continue\r\n");
    auto admitted = [](FrontendTest::Client& client) {
      const std::string raw =
        client.readUntil([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
      return raw.starts_with("HTTP/1.1 100 Continue\r\n");
    };
    for (const std::string host : {"127.0.0.1", "localhost"})
    {
      SCOPED_TRACE(host);
      RunningProxy proxy(settings(host), nullptr);
      ASSERT_NE(proxy.port(), 0);
      auto first = std::make_unique<FrontendTest::Client>(proxy.port());
      first->send(head);
      ASSERT_TRUE(admitted(*first)) << first->received();
      first->send("--bnd\r\nContent-Disposition: form-data; name=\"data\"; filename=\"a.bin\"\r\n\r\nsome");
      FrontendTest::Client second(proxy.port());
      second.send(head);
      ASSERT_TRUE(admitted(second)) << second.received();

      FrontendTest::Client third(proxy.port());
      third.send(head);
      const std::string refused = third.readAll();
      EXPECT_EQ(FrontendTest::responseStatus(refused), 507) << refused;
      EXPECT_NE(FrontendTest::responseBody(refused).find("held for uploads under way"), std::string::npos) << refused;
      EXPECT_TRUE(third.peerClosed());

      // The first one's client leaves: its room is given back.
      first->close();
      first.reset();
      std::string last;
      EXPECT_TRUE(waitFor([&] {
        FrontendTest::Client next(proxy.port());
        next.send(head);
        const bool in = admitted(next);
        last = next.received();
        return in;
      }))
        << last;

      // The second one stops sending half way and closes only its sending
      // side: it is answered, and nothing stays held, so that one upload
      // of twice the size (four fifths of the free space) is admitted.
      second.send("--bnd\r\n");
      second.finishSending();
      const std::string cut = second.readAll();
      // After the "100 Continue" it read before.
      EXPECT_EQ(FrontendTest::responseStatus(cut.substr(cut.find("\r\n\r\n") + 4)), 400) << cut;
      const std::string twiceAsLarge = uploadHead(2 * length, "Private-Token: t\r\nExpect: 100-continue\r\n");
      EXPECT_TRUE(waitFor([&] {
        FrontendTest::Client next(proxy.port());
        next.send(twiceAsLarge);
        const bool in = admitted(next);
        last = next.received();
        return in;
      }))
        << last;
      EXPECT_EQ(proxy.stop(), 0);
    }
    EXPECT_TRUE(waitFor([&] { return tmpEmpty(); }));
    EXPECT_TRUE(m_rest.created().empty());
  }

  // A head or body over its cap written in one go, by a client that reads
  // only once all of it went: the client reads the 431 or 413 (the proxy
  // reads and drops the rest before it closes), every time, never a reset.
  TEST_F(BodyBounds, overCapHeadsAndBodiesSentInOneWriteAreAnswered)
  {
    const std::string bigLine = "X-Big: " + std::string(1000000, 'h') + "\r\n";
    const std::string bigBody(1000000, 'b');
    const struct
    {
      const char* name;
      std::string request;
      int status;
    } cases[] = {
      {"a head of a 1,000,000-byte line", "GET /api/v1/server-info HTTP/1.1\r\nHost: x\r\n" + bigLine + "\r\n", 431},
      {"a sign-in body beyond its bound",
       "POST /api/v1/users/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(bigBody.size()) + "\r\n\r\n" + bigBody,
       413},
    };
    RunningProxy proxy(settings("127.0.0.1"), nullptr);
    ASSERT_NE(proxy.port(), 0);
    for (const auto& row : cases)
    {
      SCOPED_TRACE(row.name);
      int answered = 0;
      constexpr int tries = 10;
      for (int i = 0; i < tries; ++i)
      {
        // A small send buffer, as over a real network: the client is still
        // writing when the answer comes.
        const int fd = ProxyTest::connectFrom("127.0.0.1", "127.0.0.1", proxy.port());
        ASSERT_GE(fd, 0);
        const int small = 16384;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        // Every byte is taken (no reset under the write), then the answer
        // is read whole.
        const bool wrote = ProxyTest::writeAll(fd, row.request);
        std::string raw;
        EXPECT_TRUE(ProxyTest::readUntilClosed(fd, raw));
        ::close(fd);
        answered += wrote && FrontendTest::responseStatus(raw) == row.status ? 1 : 0;
      }
      EXPECT_EQ(answered, tries);
    }
  }

  // A head whose lines end in a bare LF is answered 400 at once, not left
  // to the head's time-out (30 s); one with CR LF line ends is served.
  TEST_F(BodyBounds, aHeadWithBareLineFeedsIsAnswered400)
  {
    RunningProxy proxy(settings("127.0.0.1"), nullptr);
    ASSERT_NE(proxy.port(), 0);
    const struct
    {
      const char* name;
      std::string head;
    } cases[] = {
      {"every line", "GET /api/v1/server-info HTTP/1.1\nHost: x\n\n"},
      {"the request line only", "GET /api/v1/server-info HTTP/1.1\nHost: x\r\n\r\n"},
      {"one field", "GET /api/v1/server-info HTTP/1.1\r\nHost: x\nAccept: */*\r\n\r\n"},
    };
    for (const auto& row : cases)
    {
      SCOPED_TRACE(row.name);
      FrontendTest::Client client(proxy.port());
      client.send(row.head);
      const auto start = std::chrono::steady_clock::now();
      const std::string raw = client.readAll();
      EXPECT_EQ(FrontendTest::responseStatus(raw), 400) << raw;
      EXPECT_TRUE(client.peerClosed());
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
  }

  // The REST front end's own port, as a server without the proxy serves it:
  // a bare-LF head is answered 400 at once, an over-cap head written in one
  // go reads its 431 (the rest of it read and dropped before the close),
  // and a body that stops for the front end's 30 s is answered 408.
  TEST_F(BodyBounds, theFrontEndsOwnPortAnswersHeadsAndStalledBodies)
  {
    const uint16_t port = m_server->port();
    {
      FrontendTest::Client client(port);
      client.send("GET /api/v1/server-info HTTP/1.1\nHost: x\n\n");
      const auto start = std::chrono::steady_clock::now();
      const std::string raw = client.readAll();
      EXPECT_EQ(FrontendTest::responseStatus(raw), 400) << raw;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    for (int i = 0; i < 5; ++i)
    {
      const int fd = ProxyTest::connectFrom("127.0.0.1", "127.0.0.1", port);
      ASSERT_GE(fd, 0);
      const int small = 16384;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      const bool wrote = ProxyTest::writeAll(
        fd, "GET /api/v1/server-info HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1000000, 'h') + "\r\n\r\n");
      std::string raw;
      EXPECT_TRUE(ProxyTest::readUntilClosed(fd, raw));
      ::close(fd);
      EXPECT_TRUE(wrote);
      EXPECT_EQ(FrontendTest::responseStatus(raw), 431) << raw;
    }
    const std::string body = uploadBody(std::string(100000, 's'));
    FrontendTest::Client client(port);
    client.send(uploadHead(body.size()) + body.substr(0, 1000));
    const std::string raw = client.readUntil([](const std::string&) { return false; }, std::chrono::seconds(60));
    EXPECT_EQ(FrontendTest::responseStatus(raw), 408) << raw;
    EXPECT_TRUE(client.peerClosed());
    EXPECT_TRUE(waitFor([&] { return tmpEmpty(); }));
  }
}
