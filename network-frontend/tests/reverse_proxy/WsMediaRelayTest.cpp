// Media signalling through the websocket bridge: the media server's address
// with the peer id, the rule that only a connection holding a room the REST
// API accepted may make the server dial, and the relay's close reports.
#include "reverse_proxy/RoomTestSupport.hpp"
#include "server/FrontendTestSupport.hpp"

#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/websocket/MediaRelay.hpp>
#include <reverse_proxy/websocket/WsBridge.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>

namespace
{
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  using tcp = asio::ip::tcp;

  /// A media server on threads of its own: records each upgrade's target;
  /// answers every message with a text that is not JSON and then the
  /// message itself; closes the connection on the message "bye".
  class MediaEchoServer
  {
  public:
    MediaEchoServer() : m_acceptor(m_io, {asio::ip::make_address("127.0.0.1"), 0})
    {
      m_port = m_acceptor.local_endpoint().port();
      m_thread = std::thread([this] { acceptLoop(); });
    }
    ~MediaEchoServer()
    {
      ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
      m_thread.join();
      {
        std::lock_guard lock(m_mutex);
        for (int fd : m_fds)
          ::shutdown(fd, SHUT_RDWR);
      }
      for (auto& worker : m_workers)
        worker.join();
    }
    [[nodiscard]] std::string base() const { return "ws://127.0.0.1:" + std::to_string(m_port) + "/media"; }
    [[nodiscard]] std::vector<std::string> targets() const
    {
      std::lock_guard lock(m_mutex);
      return m_targets;
    }

  private:
    void acceptLoop()
    {
      for (;;)
      {
        tcp::socket socket(m_io);
        boost::system::error_code error;
        m_acceptor.accept(socket, error);
        if (error)
          return;
        std::lock_guard lock(m_mutex);
        m_fds.push_back(socket.native_handle());
        m_workers.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
      }
    }
    void serve(tcp::socket socket)
    {
      boost::system::error_code error;
      websocket::stream<tcp::socket> ws(std::move(socket));
      boost::beast::flat_buffer buffer;
      boost::beast::http::request<boost::beast::http::empty_body> request;
      boost::beast::http::read(ws.next_layer(), buffer, request, error);
      if (error)
        return;
      {
        std::lock_guard lock(m_mutex);
        m_targets.emplace_back(request.target());
      }
      ws.accept(request, error);
      ws.text(true);
      while (!error)
      {
        boost::beast::flat_buffer message;
        ws.read(message, error);
        if (error)
          break;
        const auto text = boost::beast::buffers_to_string(message.data());
        if (text == "\"bye\"")
        {
          ws.close(websocket::close_code::normal, error);
          break;
        }
        ws.write(asio::buffer(std::string("not json")), error);
        ws.write(asio::buffer(text), error);
      }
    }

    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    uint16_t m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_targets;
    std::vector<int> m_fds;
    std::vector<std::thread> m_workers;
  };

  /// The bridge behind a loopback port, as in the bridge's own tests.
  class MediaBridgeServer
  {
  public:
    explicit MediaBridgeServer(std::shared_ptr<reverse_proxy::wsBridge> bridge)
      : m_bridge(std::move(bridge)),
        m_acceptor(asio::make_strand(reverse_proxy::proxyIo()), {asio::ip::make_address("127.0.0.1"), 0})
    {
      m_port = m_acceptor.local_endpoint().port();
      asio::co_spawn(m_acceptor.get_executor(), acceptLoop(m_bridge),
                     [this](std::exception_ptr) { m_done.set_value(); });
    }
    ~MediaBridgeServer()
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

  class MediaBrowser
  {
  public:
    explicit MediaBrowser(uint16_t port) : m_ws(m_io)
    {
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
      return error ? "read failed: " + error.message() : boost::beast::buffers_to_string(buffer.data());
    }
    /// The answer to an unknown action: what came before it was all the
    /// bridge sent for the messages before.
    std::string probe()
    {
      send(R"({"action":"fly"})");
      return read();
    }

  private:
    asio::io_context m_io;
    websocket::stream<tcp::socket> m_ws;
  };

  const char* const kMediaProbe = R"({"message":"unknown action","type":"error"})";
  const char* const kMediaSignal = R"({"action":"signaling","peerId":"p 1&x=/","payload":{"sdp":"v=0"}})";
}

// The peer id goes into the query escaped as a query value.
TEST(WsMediaRelay, BuildMediaURL)
{
  EXPECT_EQ(reverse_proxy::buildMediaURL("ws://m/s", "p1"), "ws://m/s?peerId=p1");
  EXPECT_EQ(reverse_proxy::buildMediaURL("ws://m/s?room=2", "p1"), "ws://m/s?room=2&peerId=p1");
  EXPECT_EQ(reverse_proxy::buildMediaURL("ws://m/s", "a b&c=d/e"), "ws://m/s?peerId=a+b%26c%3Dd%2Fe");
  EXPECT_EQ(reverse_proxy::buildMediaURL("ws://m/s", ""), "ws://m/s?peerId=");
}

// Signalling of a connection without a room, or with only a room the REST
// API refused, opens nothing; after a room was answered 2xx, the relay
// dials with the peer id, passes the payload on, drops the media server's
// text that is not JSON, and reports the media server closing.
TEST(WsMediaRelay, SignallingOnlyAfterAcceptedRoom)
{
  RoomTest::NdjsonBackend backend;
  MediaEchoServer media;
  auto rooms = std::make_shared<reverse_proxy::roomManager>(backend.base());
  MediaBridgeServer server(std::make_shared<reverse_proxy::wsBridge>(rooms, 32, media.base()));
  MediaBrowser browser(server.port());

  browser.send(kMediaSignal);
  EXPECT_EQ(browser.probe(), kMediaProbe);
  backend.setStatus(403);
  browser.send(R"({"action":"join","canvasId":"c1","token":"t"})");
  EXPECT_EQ(browser.read(), R"({"canvasId":"c1","message":"Upstream returned non-2xx for canvas c1","type":"error"})");
  browser.send(kMediaSignal);
  EXPECT_EQ(browser.probe(), kMediaProbe);
  EXPECT_TRUE(media.targets().empty());

  backend.setStatus(200);
  browser.send(R"({"action":"join","canvasId":"c2","token":"t"})");
  EXPECT_EQ(browser.probe(), kMediaProbe);
  browser.send(kMediaSignal);
  EXPECT_EQ(browser.read(), R"({"payload":{"sdp":"v=0"},"type":"signaling"})");
  EXPECT_EQ(media.targets(), std::vector<std::string>{"/media?peerId=p+1%26x%3D%2F"});

  browser.send(R"({"action":"signaling","peerId":"other","payload":"bye"})");
  EXPECT_EQ(browser.read(), R"({"reason":"upstream-closed","type":"signaling-closed"})");
  EXPECT_EQ(media.targets().size(), 1u);
}

// A media server that cannot be reached is reported for each attempt.
TEST(WsMediaRelay, UnreachableMediaServer)
{
  RoomTest::NdjsonBackend backend;
  std::string closed;
  {
    MediaEchoServer gone;
    closed = gone.base();
  }
  auto rooms = std::make_shared<reverse_proxy::roomManager>(backend.base());
  MediaBridgeServer server(std::make_shared<reverse_proxy::wsBridge>(rooms, 32, closed));
  MediaBrowser browser(server.port());
  browser.send(R"({"action":"join","canvasId":"c1","token":"t"})");
  EXPECT_EQ(browser.probe(), kMediaProbe);
  for (int attempt = 0; attempt < 2; ++attempt)
  {
    browser.send(kMediaSignal);
    EXPECT_EQ(browser.read(), R"({"reason":"upstream-unreachable","type":"signaling-closed"})");
  }
}
