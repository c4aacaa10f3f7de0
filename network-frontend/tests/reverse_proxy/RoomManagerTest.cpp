// Canvas rooms over real sockets: a loopback backend streams NDJSON as the
// REST API's item stream does; rooms share, classify and end it.
#include "reverse_proxy/RoomTestSupport.hpp"
#include "server/FrontendTestSupport.hpp"

#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/websocket/RoomManager.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace
{
  using RoomTest::NdjsonBackend;
  using RoomTest::RecordingSink;

  std::optional<std::string> roomJoin(reverse_proxy::roomManager& rooms, const std::string& canvas,
                                      const std::shared_ptr<RecordingSink>& sink, const std::string& token)
  {
    return boost::asio::co_spawn(reverse_proxy::proxyIo(), rooms.join(canvas, sink, token), boost::asio::use_future)
      .get();
  }

  bool roomWaitCount(const RecordingSink& sink, size_t count)
  {
    return FrontendTest::waitFor([&] { return sink.count() >= count; });
  }

  const char* const kRoomNote = R"({"canvasId":"c/1","data":{"id":4,"state":"normal","widget_type":"Note"},)"
                                R"("type":"widget:update","widgetType":"Note"})";
}

// Two clients with one token share one subscription: the request carries
// the token and the escaped canvas id; the first line (an array of three)
// gives three events in order; a change split over chunks, between a
// keep-alive and a CR LF, reaches both clients once.
TEST(RoomManager, OneTokenSharesOneStream)
{
  NdjsonBackend backend;
  backend.setFirstLine(R"([{"widget_type":"SharedCanvas"},{"widget_type":"Note","id":1},7])"
                       "\n");
  auto rooms = std::make_shared<reverse_proxy::roomManager>(backend.base());
  auto first = std::make_shared<RecordingSink>();
  auto second = std::make_shared<RecordingSink>();

  EXPECT_EQ(roomJoin(*rooms, "c/1", first, "tok-a"), std::nullopt);
  ASSERT_TRUE(roomWaitCount(*first, 3));
  EXPECT_EQ(first->events(),
            (std::vector<std::string>{
              R"({"canvasId":"c/1","data":{"widget_type":"SharedCanvas"},"type":"canvas:update"})",
              R"({"canvasId":"c/1","data":{"id":1,"widget_type":"Note"},"type":"widget:update","widgetType":"Note"})",
              R"({"canvasId":"c/1","data":7,"type":"widget:update"})"}));
  EXPECT_EQ(roomJoin(*rooms, "c/1", second, "tok-a"), std::nullopt);
  EXPECT_EQ(roomJoin(*rooms, "c/1", second, "tok-a"), std::nullopt);
  EXPECT_EQ(rooms->roomCount(), 1u);
  EXPECT_EQ(backend.streamsServed(), 1u);

  const auto heads = backend.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET /api/v1/canvases/c%2F1/widgets?subscribe=true&annotations=1 HTTP/1.1\r\n"))
    << heads[0];
  EXPECT_NE(heads[0].find("Private-Token: tok-a\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("Accept: application/x-ndjson\r\n"), std::string::npos) << heads[0];

  backend.push("\n   \n{\"widget_type\":\"No");
  backend.push("te\",\"state\":\"normal\",\"id\":4}\r\n");
  ASSERT_TRUE(roomWaitCount(*first, 4));
  ASSERT_TRUE(roomWaitCount(*second, 1));
  EXPECT_EQ(first->events().back(), kRoomNote);
  EXPECT_EQ(second->events(), std::vector<std::string>{kRoomNote});
  rooms->leave("c/1", first, "tok-a");
  rooms->leave("c/1", second, "tok-a");
}

// Another token opens a subscription of its own; a leave of one room keeps
// the other; the last leave of a room ends its stream, and a later join of
// the same canvas and token gets the item list again.
TEST(RoomManager, TokensSeparateRoomsAndLastLeaveEndsStream)
{
  NdjsonBackend backend;
  backend.setFirstLine("[{\"widget_type\":\"Note\",\"id\":1}]\n");
  auto rooms = std::make_shared<reverse_proxy::roomManager>(backend.base());
  auto a = std::make_shared<RecordingSink>();
  auto b = std::make_shared<RecordingSink>();
  auto c = std::make_shared<RecordingSink>();
  EXPECT_EQ(roomJoin(*rooms, "c1", a, "tok-a"), std::nullopt);
  EXPECT_EQ(roomJoin(*rooms, "c1", b, "tok-a"), std::nullopt);
  EXPECT_EQ(roomJoin(*rooms, "c1", c, "tok-b"), std::nullopt);
  EXPECT_EQ(rooms->roomCount(), 2u);
  ASSERT_TRUE(FrontendTest::waitFor([&] { return backend.openStreams() == 2; }));
  EXPECT_EQ(backend.streamsServed(), 2u);

  rooms->leave("c1", a, "tok-a");
  rooms->leave("c1", c, "tok-a"); // not in that room: nothing changes
  EXPECT_EQ(rooms->roomCount(), 2u);
  EXPECT_EQ(backend.openStreams(), 2u);
  rooms->leave("c1", b, "tok-a");
  EXPECT_EQ(rooms->roomCount(), 1u);
  ASSERT_TRUE(FrontendTest::waitFor([&] { return backend.openStreams() == 1; }));

  auto again = std::make_shared<RecordingSink>();
  EXPECT_EQ(roomJoin(*rooms, "c1", again, "tok-a"), std::nullopt);
  ASSERT_TRUE(roomWaitCount(*again, 1));
  EXPECT_EQ(again->events()[0],
            R"({"canvasId":"c1","data":{"id":1,"widget_type":"Note"},"type":"widget:update","widgetType":"Note"})");
  EXPECT_EQ(backend.streamsServed(), 3u);
  rooms->leave("c1", again, "tok-a");
  rooms->leave("c1", c, "tok-b");
  EXPECT_EQ(rooms->roomCount(), 0u);
  ASSERT_TRUE(FrontendTest::waitFor([&] { return backend.openStreams() == 0; }));
}

// A refused subscription and a refused token inside the stream reach every
// client as room errors; neither is forwarded as an item.
TEST(RoomManager, RefusalsBecomeRoomErrors)
{
  NdjsonBackend backend;
  auto rooms = std::make_shared<reverse_proxy::roomManager>(backend.base());
  auto sink = std::make_shared<RecordingSink>();

  backend.setStatus(401);
  EXPECT_EQ(roomJoin(*rooms, "c9", sink, "tok"), std::nullopt);
  ASSERT_TRUE(roomWaitCount(*sink, 1));
  EXPECT_EQ(sink->events()[0],
            R"({"canvasId":"c9","message":"Upstream returned non-2xx for canvas c9","type":"error"})");
  rooms->leave("c9", sink, "tok");

  backend.setStatus(200);
  backend.setFirstLine("{\"msg\":\"Invalid token\"}\n");
  auto other = std::make_shared<RecordingSink>();
  EXPECT_EQ(roomJoin(*rooms, "c9", other, "tok"), std::nullopt);
  ASSERT_TRUE(roomWaitCount(*other, 1));
  backend.push("not json\n{\"widget_type\":\"Annotation\"}\n");
  ASSERT_TRUE(roomWaitCount(*other, 2));
  EXPECT_EQ(other->events(), (std::vector<std::string>{
                               R"({"canvasId":"c9","message":"Invalid token","type":"error"})",
                               R"({"canvasId":"c9","data":{"widget_type":"Annotation"},"type":"annotation:create"})"}));
  rooms->leave("c9", other, "tok");
}

// A subscription that cannot be made is the join's error; a token that
// would end the request's header never leaves the proxy.
TEST(RoomManager, JoinErrors)
{
  NdjsonBackend backend;
  auto rooms = std::make_shared<reverse_proxy::roomManager>(backend.base());
  auto sink = std::make_shared<RecordingSink>();
  const auto injected = roomJoin(*rooms, "c1", sink, "tok\r\nX-Admin: 1");
  ASSERT_TRUE(injected.has_value());
  EXPECT_EQ(*injected, "token holds a control character");
  EXPECT_TRUE(backend.heads().empty());
  rooms->leave("c1", sink, "tok\r\nX-Admin: 1");

  auto bad = std::make_shared<reverse_proxy::roomManager>("ftp://127.0.0.1:1");
  const auto scheme = roomJoin(*bad, "c1", sink, "tok");
  ASSERT_TRUE(scheme.has_value());
  EXPECT_NE(scheme->find("unsupported protocol scheme"), std::string::npos) << *scheme;
  bad->leave("c1", sink, "tok");

  // A port nothing listens on: the backend's own, once it is gone.
  std::string closedBase;
  {
    NdjsonBackend gone;
    closedBase = gone.base();
  }
  auto unreachable = std::make_shared<reverse_proxy::roomManager>(closedBase);
  const auto dial = roomJoin(*unreachable, "c1", sink, "tok");
  ASSERT_TRUE(dial.has_value());
  EXPECT_TRUE(dial->starts_with("dial tcp 127.0.0.1:")) << *dial;
  unreachable->leave("c1", sink, "tok");
  EXPECT_EQ(unreachable->roomCount(), 0u);
}
