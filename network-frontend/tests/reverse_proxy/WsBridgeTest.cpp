// The websocket endpoint over real sockets: its messages, the read limit,
// the room limit, and rooms streamed from a loopback NDJSON backend.
#include "reverse_proxy/ProxyTestSupport.hpp"
#include "reverse_proxy/RoomTestSupport.hpp"
#include "server/FrontendTestSupport.hpp"

#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/core/Settings.hpp>
#include <reverse_proxy/websocket/WsBridge.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <future>

namespace
{
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  using tcp = asio::ip::tcp;

  /// Accepts loopback connections on the proxy's I/O context and hands each
  /// to the bridge on a strand of its own; the acceptor has its own strand,
  /// so that closing it never races with the accept loop.
  class WsTestServer
  {
  public:
    explicit WsTestServer(std::shared_ptr<reverse_proxy::wsBridge> bridge)
      : m_bridge(std::move(bridge)),
        m_acceptor(asio::make_strand(reverse_proxy::proxyIo()), {asio::ip::make_address("127.0.0.1"), 0})
    {
      m_port = m_acceptor.local_endpoint().port();
      asio::co_spawn(m_acceptor.get_executor(), acceptLoop(m_bridge),
                     [this](std::exception_ptr) { m_done.set_value(); });
    }
    ~WsTestServer()
    {
      asio::post(m_acceptor.get_executor(), [this] { m_acceptor.close(); });
      m_done.get_future().wait();
    }
    [[nodiscard]] uint16_t port() const { return m_port; }

  private:
    asio::awaitable<void> acceptLoop(std::shared_ptr<reverse_proxy::wsBridge> bridge)
    {
      for (;;)
      {
        auto strand = asio::make_strand(reverse_proxy::proxyIo());
        tcp::socket socket(strand);
        boost::system::error_code error;
        co_await m_acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
        if (error)
          co_return;
        asio::co_spawn(strand, bridge->serve(std::move(socket)), asio::detached);
      }
    }

    std::shared_ptr<reverse_proxy::wsBridge> m_bridge;
    tcp::acceptor m_acceptor;
    uint16_t m_port = 0;
    std::promise<void> m_done;
  };

  void wsReadTimeout(int fd)
  {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  /// A websocket client; its reads give up after 10 s instead of hanging
  /// the test.
  class WsClient
  {
  public:
    /// `receiveBuffer`, when given, bounds the socket's receive buffer, so
    /// that a client that does not read stops the server's writes soon.
    explicit WsClient(uint16_t port, int receiveBuffer = 0) : m_ws(m_io)
    {
      m_ws.next_layer().open(tcp::v4());
      if (receiveBuffer > 0)
        m_ws.next_layer().set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
      m_ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      m_ws.handshake("127.0.0.1", "/ws");
      m_ws.text(true);
    }
    void send(const std::string& text) { m_ws.write(asio::buffer(text)); }
    std::string read()
    {
      boost::beast::flat_buffer buffer;
      boost::system::error_code error;
      bool done = false;
      m_ws.async_read(buffer, [&](boost::system::error_code e, size_t) {
        error = e;
        done = true;
      });
      m_io.restart();
      m_io.run_for(std::chrono::seconds(10));
      if (!done)
      {
        m_ws.next_layer().cancel();
        m_io.restart();
        m_io.run();
        return "read timed out";
      }
      if (error)
        return "read failed: " + error.message();
      return boost::beast::buffers_to_string(buffer.data());
    }
    void close() { m_ws.close(websocket::close_code::normal); }
    websocket::stream<tcp::socket>& ws() { return m_ws; }

  private:
    asio::io_context m_io;
    websocket::stream<tcp::socket> m_ws;
  };

  /// A plain HTTP exchange: the whole answer until the server closes.
  std::string wsPlainRequest(uint16_t port, const std::string& request)
  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    wsReadTimeout(socket.native_handle());
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code error;
    asio::read(socket, asio::dynamic_buffer(answer), error);
    return answer;
  }

  struct WsFixture
  {
    explicit WsFixture(int64_t maxRooms = 32, std::string apiBase = {},
                       size_t maxMembers = reverse_proxy::kMaxRoomMembers,
                       size_t maxJoinsPerToken = reverse_proxy::kMaxJoinsPerToken,
                       int64_t queueBudget = reverse_proxy::kWsQueueBudgetBytes)
      : rooms(std::make_shared<reverse_proxy::roomManager>(apiBase.empty() ? backend.base() : apiBase, maxMembers,
                                                           maxJoinsPerToken)),
        bridge(std::make_shared<reverse_proxy::wsBridge>(rooms, maxRooms, std::string(), queueBudget)),
        server(bridge)
    {
    }
    RoomTest::NdjsonBackend backend;
    std::shared_ptr<reverse_proxy::roomManager> rooms;
    std::shared_ptr<reverse_proxy::wsBridge> bridge;
    WsTestServer server;
  };
}

// Each malformed or unknown message has its exact error answer and the
// connection stays open; a leave without canvas and signalling without a
// media relay get no answer (the next answer is that of the next message).
TEST(WsBridge, MessageAnswers)
{
  WsFixture fixture;
  WsClient client(fixture.server.port());
  const std::pair<const char*, const char*> rows[] = {
    {"not json", R"({"message":"Invalid message format","type":"error"})"},
    {"[1]", R"({"message":"Invalid message format","type":"error"})"},
    {R"({"canvasId":"c1"})", R"({"message":"Invalid message format","type":"error"})"},
    {R"({"action":""})", R"({"message":"Invalid message format","type":"error"})"},
    {R"({"action":5})", R"({"message":"Invalid message format","type":"error"})"},
    {R"({"action":"join","token":7})", R"({"message":"Invalid message format","type":"error"})"},
    {R"({"action":"fly"})", R"({"message":"unknown action","type":"error"})"},
    {R"({"action":"join"})", R"({"message":"canvasId required","type":"error"})"},
    {R"({"action":"join","canvasId":"","token":"t"})", R"({"message":"canvasId required","type":"error"})"},
  };
  for (const auto& [message, answer] : rows)
  {
    SCOPED_TRACE(message);
    client.send(message);
    EXPECT_EQ(client.read(), answer);
  }
  client.send(R"({"action":"leave"})");
  client.send(R"({"action":"leave","canvasId":"never-joined"})");
  client.send(R"({"action":"signaling","peerId":"p","payload":{"sdp":"x"}})");
  client.send(R"({"action":"fly"})");
  EXPECT_EQ(client.read(), R"({"message":"unknown action","type":"error"})");
  EXPECT_TRUE(fixture.backend.heads().empty());
  client.close();
}

// A message of exactly 32768 bytes is read; one byte more closes the
// connection with status 1009.
TEST(WsBridge, ReadLimitClosesWith1009)
{
  WsFixture fixture;
  WsClient client(fixture.server.port());
  const std::string head = R"({"action":"fly","pad":")";
  const std::string fits = head + std::string(reverse_proxy::kWsReadLimit - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(fits.size(), 32768u);
  client.send(fits);
  EXPECT_EQ(client.read(), R"({"message":"unknown action","type":"error"})");
  client.send(fits + " ");
  EXPECT_TRUE(client.read().starts_with("read failed"));
  EXPECT_EQ(client.ws().reason().code, 1009);
}

// Only the exact path "/ws" upgrades; a plain GET of it is refused by the
// websocket server.
TEST(WsBridge, PathsAndPlainRequests)
{
  WsFixture fixture;
  const auto trailing = wsPlainRequest(fixture.server.port(), "GET /ws/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(trailing.starts_with("HTTP/1.1 404 Not Found\r\n")) << trailing;
  EXPECT_TRUE(trailing.ends_with("\r\n\r\n404 page not found\n")) << trailing;
  const auto plain = wsPlainRequest(fixture.server.port(), "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 400 Bad Request\r\n")) << plain;
}

// Two websockets joining one canvas with one token share one REST stream
// and both get a note's change; the item list reaches the first; when both
// disconnect, the stream ends.
TEST(WsBridge, RoomOverWebsockets)
{
  WsFixture fixture;
  fixture.backend.setFirstLine("[{\"widget_type\":\"Note\",\"id\":1}]\n");
  WsClient first(fixture.server.port());
  WsClient second(fixture.server.port());
  first.send(R"({"action":"join","canvasId":"c1","token":"tok"})");
  EXPECT_EQ(first.read(),
            R"({"canvasId":"c1","data":{"id":1,"widget_type":"Note"},"type":"widget:update","widgetType":"Note"})");
  second.send(R"({"action":"join","canvasId":"c1","token":"tok"})");
  ASSERT_TRUE(FrontendTest::waitFor([&] { return fixture.rooms->roomCount() == 1; }));
  // The second join is done once its room answers the probe after it.
  second.send(R"({"action":"fly"})");
  EXPECT_EQ(second.read(), R"({"message":"unknown action","type":"error"})");
  EXPECT_EQ(fixture.backend.streamsServed(), 1u);

  fixture.backend.push("{\"widget_type\":\"Note\",\"id\":1,\"text\":\"<hi>\"}\n");
  const std::string change = R"({"canvasId":"c1","data":{"id":1,"text":"\u003chi\u003e","widget_type":"Note"},)"
                             R"("type":"widget:update","widgetType":"Note"})";
  EXPECT_EQ(first.read(), change);
  EXPECT_EQ(second.read(), change);

  first.close();
  EXPECT_EQ(fixture.backend.openStreams(), 1u);
  second.ws().next_layer().close();
  ASSERT_TRUE(FrontendTest::waitFor([&] { return fixture.backend.openStreams() == 0; }));
  EXPECT_EQ(fixture.rooms->roomCount(), 0u);
}

// A connection joins at most its limit of canvases; joining a joined canvas
// again (with another token) replaces its room instead of counting; after
// a leave there is room for another.
TEST(WsBridge, RoomLimitPerConnection)
{
  WsFixture fixture(2);
  WsClient client(fixture.server.port());
  const auto probe = [&] {
    client.send(R"({"action":"fly"})");
    return client.read();
  };
  const std::string ok = R"({"message":"unknown action","type":"error"})";
  for (const char* canvas : {"a", "b"})
  {
    client.send(std::string(R"({"action":"join","token":"t","canvasId":")") + canvas + "\"}");
    EXPECT_EQ(probe(), ok);
  }
  client.send(R"({"action":"join","canvasId":"c","token":"t"})");
  EXPECT_EQ(client.read(), R"({"message":"Too many canvases joined","type":"error"})");
  EXPECT_EQ(fixture.backend.streamsServed(), 2u);

  client.send(R"({"action":"join","canvasId":"a","token":"t2"})");
  EXPECT_EQ(probe(), ok);
  EXPECT_EQ(fixture.rooms->roomCount(), 2u);
  EXPECT_EQ(fixture.backend.streamsServed(), 3u);
  client.send(R"({"action":"leave","canvasId":"b"})");
  EXPECT_EQ(probe(), ok);
  client.send(R"({"action":"join","canvasId":"c","token":"t"})");
  EXPECT_EQ(probe(), ok);
  EXPECT_EQ(fixture.rooms->roomCount(), 2u);
  EXPECT_EQ(fixture.backend.streamsServed(), 4u);
  ASSERT_TRUE(FrontendTest::waitFor([&] { return fixture.backend.openStreams() == 2; }));
  client.close();
}

// A subscription that cannot be made is answered "Failed to join canvas: "
// with the reason.
TEST(WsBridge, FailedJoin)
{
  WsFixture fixture(32, "ftp://127.0.0.1:1");
  WsClient client(fixture.server.port());
  client.send(R"({"action":"join","canvasId":"c1","token":"t"})");
  EXPECT_EQ(client.read(), R"({"message":"Failed to join canvas: parse \"ftp://127.0.0.1:1\": unsupported protocol )"
                           R"(scheme \"ftp\"","type":"error"})");
  client.close();
}

// The room limit setting and its default.
TEST(WsBridge, RoomLimitSetting)
{
  EXPECT_EQ(reverse_proxy::parseCSettings("{}")->maxRoomsPerConnection(), 32);
  EXPECT_EQ(reverse_proxy::parseCSettings(R"({"MaxRoomsPerConnection": 0})")->maxRoomsPerConnection(), 32);
  EXPECT_EQ(reverse_proxy::parseCSettings(R"({"maxroomsperconnection": 3})")->maxRoomsPerConnection(), 3);
  EXPECT_FALSE(reverse_proxy::parseCSettings(R"({"MaxRoomsPerConnection": "3"})").has_value());
}

namespace
{
  // A note event of about `bytes` bytes, as the REST API streams it.
  std::string noteLine(size_t bytes)
  {
    return "{\"widget_type\":\"Note\",\"id\":1,\"text\":\"" + std::string(bytes, 'n') + "\"}\n";
  }

  std::string joinMessage(const std::string& canvas, const std::string& token)
  {
    return R"({"action":"join","canvasId":")" + canvas + R"(","token":")" + token + R"("})";
  }

  const std::string probeAnswer = R"({"message":"unknown action","type":"error"})";

  // Joins and waits for the join to be done (the probe's answer comes after
  // the join's).
  void joinAndProbe(WsClient& client, const std::string& canvas, const std::string& token)
  {
    client.send(joinMessage(canvas, token));
    client.send(R"({"action":"fly"})");
    EXPECT_EQ(client.read(), probeAnswer);
  }
}

// A room's members beyond its bound, and joins of one token beyond its
// bound, are refused with their reason and stay out; a leave makes room.
TEST(WsBridge, MembersPerRoomAndJoinsPerTokenAreBounded)
{
  WsFixture fixture(32, {}, 2, 3);
  WsClient a(fixture.server.port());
  WsClient b(fixture.server.port());
  WsClient c(fixture.server.port());
  joinAndProbe(a, "c1", "t");
  joinAndProbe(b, "c1", "t");
  c.send(joinMessage("c1", "t"));
  EXPECT_EQ(c.read(), R"({"message":"Failed to join canvas: the canvas has as many members as it may have",)"
                      R"("type":"error"})");
  EXPECT_EQ(fixture.rooms->memberCount("c1", "t"), 2u);
  joinAndProbe(a, "c2", "t");
  c.send(joinMessage("c3", "t"));
  EXPECT_EQ(c.read(), R"({"message":"Failed to join canvas: the token has joined as often as it may","type":"error"})");
  EXPECT_EQ(fixture.rooms->memberCount("c3", "t"), 0u);
  a.send(R"({"action":"leave","canvasId":"c1"})");
  ASSERT_TRUE(FrontendTest::waitFor([&] { return fixture.rooms->memberCount("c1", "t") == 1; }));
  joinAndProbe(c, "c1", "t");
  EXPECT_EQ(fixture.rooms->memberCount("c1", "t"), 2u);
  for (WsClient* client : {&a, &b, &c})
    client->close();
}

// 1,000 members of one room that never read while 16 KB notes stream in:
// each event is kept once for all of them, every member is closed once it
// holds its bound, and memory stays far below a copy per member.
TEST(WsBridge, NonReadingMembersAreClosed)
{
  WsFixture fixture;
  constexpr size_t members = 1000;
  const int64_t residentBefore = ProxyTest::residentBytes();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (size_t i = 0; i < members; ++i)
  {
    clients.push_back(std::make_unique<WsClient>(fixture.server.port(), 4096));
    clients.back()->send(joinMessage("big", "owner"));
  }
  ASSERT_TRUE(FrontendTest::waitFor([&] { return fixture.rooms->memberCount("big", "owner") == members; }));
  const std::string note = noteLine(16 * 1024);
  int64_t residentPeak = 0;
  for (int push = 0; push < 2000 && fixture.rooms->memberCount("big", "owner") > 0; ++push)
  {
    fixture.backend.push(note);
    if (push % 50 == 0)
      residentPeak = std::max(residentPeak, ProxyTest::residentBytes());
  }
  EXPECT_TRUE(FrontendTest::waitFor([&] { return fixture.rooms->memberCount("big", "owner") == 0; }));
  std::printf("resident memory at most %lld MB above the start while 1,000 members did not read\n",
              static_cast<long long>((residentPeak - residentBefore) >> 20));
  // A copy per member would be 1,000 x 1 MiB at the least. Not under the
  // sanitizers: freed memory stays resident there (quarantine, and shadow
  // memory for every thread that touches a buffer).
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(residentPeak - residentBefore, int64_t(200) << 20);
#endif
  EXPECT_TRUE(FrontendTest::waitFor([] { return reverse_proxy::wsSharedText::total() == 0; }));
}

// A room of 1,000 browsers that read is served whole: every one gets every
// event.
TEST(WsBridge, ARoomOfAThousandReadersIsServed)
{
  WsFixture fixture;
  constexpr size_t members = 1000;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (size_t i = 0; i < members; ++i)
  {
    clients.push_back(std::make_unique<WsClient>(fixture.server.port()));
    clients.back()->send(joinMessage("busy", "owner"));
  }
  ASSERT_TRUE(FrontendTest::waitFor([&] { return fixture.rooms->memberCount("busy", "owner") == members; }));
  const std::string note = noteLine(2048);
  for (int push = 0; push < 3; ++push)
    fixture.backend.push(note);
  const std::string expectedStart = R"({"canvasId":"busy","data":{"id":1,"text":"nnn)";
  for (auto& client : clients)
    for (int event = 0; event < 3; ++event)
    {
      const std::string got = client->read();
      ASSERT_TRUE(got.starts_with(expectedStart)) << got.substr(0, 200);
    }
  EXPECT_EQ(fixture.rooms->memberCount("busy", "owner"), members);
}

// Past the server-wide budget of queued output, the connection that holds
// the most is closed first; one that holds less goes on.
TEST(WsBridge, TheBudgetClosesWhoHoldsTheMostFirst)
{
  WsFixture fixture(32, {}, reverse_proxy::kMaxRoomMembers, reverse_proxy::kMaxJoinsPerToken, 768 * 1024);
  WsClient early(fixture.server.port(), 4096);
  early.send(joinMessage("x", "a"));
  ASSERT_TRUE(FrontendTest::waitFor([&] { return fixture.rooms->memberCount("x", "a") == 1; }));
  const std::string note = noteLine(64 * 1024);
  // The early member's socket buffers take several notes before anything
  // waits in the bridge: notes are pushed until six wait there, so that it
  // holds clearly more than the late one, whatever the kernel took aside.
  for (int push = 0; push < 200; ++push)
  {
    fixture.backend.push(note);
    if (FrontendTest::waitFor([&] { return reverse_proxy::wsSharedText::total() >= int64_t(6 * note.size()); },
                              std::chrono::milliseconds(200)))
      break;
  }
  ASSERT_GE(reverse_proxy::wsSharedText::total(), int64_t(6 * note.size()));
  ASSERT_EQ(fixture.rooms->memberCount("x", "a"), 1u);
  WsClient late(fixture.server.port(), 4096);
  late.send(joinMessage("y", "b"));
  ASSERT_TRUE(FrontendTest::waitFor([&] { return fixture.rooms->memberCount("y", "b") == 1; }));
  // Both get the same from now on (the late one's socket takes some aside),
  // the early one holds six notes more: it is the first to go. The late one, which
  // never reads either, may follow once the notes pushed meanwhile reach
  // it, but never before the early one (its count read first: seen gone
  // while the early one is still there, it went first).
  bool lateWentFirst = false;
  for (int push = 0; push < 300 && fixture.rooms->memberCount("x", "a") == 1; ++push)
  {
    fixture.backend.push(note);
    if (fixture.rooms->memberCount("y", "b") == 0 && fixture.rooms->memberCount("x", "a") == 1)
      lateWentFirst = true;
  }
  EXPECT_TRUE(FrontendTest::waitFor([&] { return fixture.rooms->memberCount("x", "a") == 0; }));
  EXPECT_FALSE(lateWentFirst);
}
