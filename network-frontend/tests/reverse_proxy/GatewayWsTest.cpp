// Tests of "/ws" on the public port: the proxy's HTTP server hands a plain
// connection asking for "/ws" to the websocket bridge, which joins canvas
// rooms at the REST API (a stand-in streaming NDJSON here).
#include "reverse_proxy/GatewayTestSupport.hpp"
#include "reverse_proxy/RoomTestSupport.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gtest/gtest.h>

namespace
{
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  using tcp = asio::ip::tcp;

  // A websocket client of the public port whose reads give up after 10 s.
  class GatewayWsClient
  {
  public:
    // Connects and upgrades in one go. Both calls throw on failure, so a client that exists has an
    // open websocket.
    explicit GatewayWsClient(uint16_t port) : m_ws(m_io)
    {
      m_ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      m_ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
      m_ws.text(true);
    }
    void send(const std::string& text) { m_ws.write(asio::buffer(text)); }
    // Waits for one message. Failures come back as text, which makes them show up in a failed
    // comparison; a timeout and a closed connection have different texts, and
    // stoppingTheProxyEndsItsWebsockets relies on that.
    std::string read()
    {
      boost::beast::flat_buffer buffer;
      boost::system::error_code error;
      bool done = false;
      // Asynchronous because a blocking read could not be given up after a time. The handler
      // refers to locals of this call, so it must have run before read() returns.
      m_ws.async_read(buffer, [&](boost::system::error_code e, size_t) {
        error = e;
        done = true;
      });
      // A context that ran out of work in an earlier read() stays stopped until it is restarted.
      // run_for() returns as soon as the read completes, not after the full time.
      m_io.restart();
      m_io.run_for(std::chrono::seconds(10));
      if (!done)
      {
        // Cancelling only queues the handler with an error; the run() below executes it while
        // `buffer`, `error` and `done` still exist.
        m_ws.next_layer().cancel();
        m_io.restart();
        m_io.run();
        return "read timed out";
      }
      if (error)
        return "read failed: " + error.message();
      return boost::beast::buffers_to_string(buffer.data());
    }

  private:
    // Declared before the stream that uses it, so it is built first and destroyed last.
    asio::io_context m_io;
    websocket::stream<tcp::socket> m_ws;
  };

  // Sends the raw request and returns all that comes until the server closes. Callers ask for
  // "Connection: close", as a connection kept alive would not end the read.
  std::string gatewayWsPlain(uint16_t port, const std::string& request)
  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code error;
    // The end of the stream arrives as an error, which is expected here; whatever was received
    // until then is returned.
    asio::read(socket, asio::dynamic_buffer(answer), error);
    return answer;
  }

  TEST(GatewayWs, thePublicPortHandsTheWebsocketToTheBridge)
  {
    RoomTest::NdjsonBackend rest;
    // Set before the join, which is what makes the bridge open the stream that delivers this line.
    rest.setFirstLine("[{\"widget_type\":\"Note\",\"id\":1}]\n");
    GatewayTest::GatewaySite site(rest.port(), R"(, "MaxRoomsPerConnection": 1)");
    GatewayWsClient client(site.port());
    // An unknown action is answered with an error but leaves the websocket open, as the join on
    // the same connection shows.
    client.send(R"({"action":"fly"})");
    EXPECT_EQ(client.read(), R"({"message":"unknown action","type":"error"})");
    client.send(R"({"action":"join","canvasId":"c1","token":"tok"})");
    // The comparison is of exact text: the bridge writes keys in alphabetical order, so "id"
    // precedes "widget_type" although the backend sent them the other way round.
    EXPECT_EQ(client.read(),
              R"({"canvasId":"c1","data":{"id":1,"widget_type":"Note"},"type":"widget:update","widgetType":"Note"})");
    // The room limit of the settings holds on the public port.
    client.send(R"({"action":"join","canvasId":"c2","token":"tok"})");
    EXPECT_EQ(client.read(), R"({"message":"Too many canvases joined","type":"error"})");
    // The refused join of "c2" must not disturb "c1", which still gets its updates. The pushed
    // line is a single object, while the first one was an array.
    rest.push("{\"widget_type\":\"Note\",\"id\":1,\"text\":\"changed\"}\n");
    EXPECT_EQ(client.read(), R"({"canvasId":"c1","data":{"id":1,"text":"changed","widget_type":"Note"},)"
                             R"("type":"widget:update","widgetType":"Note"})");
    // Ends the test if nothing arrived, as front() needs an element. The token of the join message
    // has to reach the REST API as a header.
    ASSERT_FALSE(rest.heads().empty());
    EXPECT_NE(rest.heads().front().find("Private-Token: tok"), std::string::npos) << rest.heads().front();
  }

  TEST(GatewayWs, plainRequestsAndOtherPaths)
  {
    RoomTest::NdjsonBackend rest;
    GatewayTest::GatewaySite site(rest.port());
    // The bridge refuses a request for "/ws" that is no upgrade.
    const auto plain = gatewayWsPlain(site.port(), "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(plain.starts_with("HTTP/1.1 400 Bad Request\r\n")) << plain;
    // Other paths stay with the web client.
    const auto other = gatewayWsPlain(site.port(), "GET /ws/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(other.starts_with("HTTP/1.1 200 OK\r\n")) << other;
    EXPECT_TRUE(other.ends_with("<html>app</html>")) << other;
    EXPECT_TRUE(rest.heads().empty());
  }

  TEST(GatewayWs, stoppingTheProxyEndsItsWebsockets)
  {
    RoomTest::NdjsonBackend rest;
    GatewayTest::GatewaySite site(rest.port());
    GatewayWsClient client(site.port());
    // A full round trip before the stop proves that the bridge is serving this websocket, so what
    // ends later is a running session.
    client.send(R"({"action":"fly"})");
    EXPECT_EQ(client.read(), R"({"message":"unknown action","type":"error"})");
    site.run().stop();
    // A timeout would read "read timed out" and fail the test: the connection has to be ended, not
    // merely go silent.
    EXPECT_TRUE(client.read().starts_with("read failed")) << "the websocket outlived the proxy";
  }

  TEST(GatewayWs, withoutAWebClientFolderThereIsNoBridge)
  {
    ProxyHttpTest::TestBackend dashboard;
    // The settings name a dashboard but no "StaticPath", which is what leaves the bridge out.
    ProxyHttpTest::ProxyRun run(R"({"DashboardURL": "http://127.0.0.1:)" + std::to_string(dashboard.port()) + "\"}");
    const auto answer = gatewayWsPlain(run.port(), "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The dashboard backend answers it like any other path.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    // Has to hold before heads()[0] is read. The path must arrive unchanged.
    ASSERT_EQ(dashboard.heads().size(), 1u);
    EXPECT_TRUE(dashboard.heads()[0].starts_with("GET /ws HTTP/1.1")) << dashboard.heads()[0];
  }
}

namespace
{
  // Where TLS is required, a plain request for "/ws" is redirected like any
  // other: no websocket in the clear.
  TEST(GatewayWs, plainUpgradesAreRedirectedWhereTlsIsRequired)
  {
    RoomTest::NdjsonBackend rest;
    GatewayTest::GatewaySite site(rest.port(), R"(, "SSLEnabled": true, "RedirectHost": "example.test")");
    FrontendTest::Client client(site.port());
    // A complete, valid upgrade request, so the redirect cannot be put down to a malformed
    // handshake.
    client.send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    const std::string answer =
      client.readUntil([](const std::string& received) { return received.find("\r\n\r\n") != std::string::npos; });
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 308 ")) << answer;
    // The host comes from "RedirectHost", not from the "Host: x" of the request, and the path is
    // kept.
    EXPECT_EQ(FrontendTest::responseHeader(answer, "Location"), "https://example.test:4242/ws");
    EXPECT_TRUE(rest.heads().empty());
  }
}

#include "reverse_proxy/ProxyTestSupport.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace
{
  // Out of TLS on the public port (the whole proxy through its C entry
  // point), "/ws" reaches the bridge too.
  TEST(GatewayWs, theBridgeRunsOutOfTls)
  {
    ProxyHttpTest::TempFolder folder;
    folder.write("index.html", "<html>app</html>");
    // Makes a throwaway key and a self-signed certificate in the test's folder; -nodes leaves the
    // key without a passphrase. The error output is merged in, so the assertion below can show why
    // openssl failed.
    const auto made = ProxyTest::runCommand("cd " + folder.path().string() +
                                            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out "
                                            "cert.pem -days 2 -subj /CN=localhost 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    RoomTest::NdjsonBackend rest;
    rest.setFirstLine("[{\"widget_type\":\"Note\",\"id\":5}]\n");
    FrontendTest::LogRecorder log;
    // The literals around the paths contain no quotes, so jsonText() has to supply them. Port 0
    // lets the system choose, which is why the port is asked for afterwards.
    ProxyTest::RunningProxy proxy(R"({"Host": "127.0.0.1", "Port": 0, "SSLEnabled": true, "StaticPath": )" +
                                    ProxyTest::jsonText(folder.path().string()) + R"(, "RestapiPort": )" +
                                    std::to_string(rest.port()) + R"(, "SslCertFile": )" +
                                    ProxyTest::jsonText((folder.path() / "cert.pem").string()) + R"(, "SslKeyFile": )" +
                                    ProxyTest::jsonText((folder.path() / "key.pem").string()) + "}",
                                  log.table());
    const uint16_t port = proxy.port();
    ASSERT_NE(port, 0);

    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    // The certificate is signed by no authority the client knows, so verification would end the
    // handshake.
    tls.set_verify_mode(asio::ssl::verify_none);
    websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, tls);
    // The layers open from the bottom up: TCP first, then TLS, then the websocket upgrade inside
    // it.
    boost::beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), port});
    timeval limit{10, 0};
    ::setsockopt(boost::beast::get_lowest_layer(ws).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    ws.text(true);
    // One write and one read, which fits because each message sent below gets a single answer. A
    // failed read comes back as text, so the comparison shows it.
    auto exchange = [&ws](const std::string& text) {
      ws.write(asio::buffer(text));
      boost::beast::flat_buffer buffer;
      boost::system::error_code error;
      ws.read(buffer, error);
      return error ? "read failed: " + error.message() : boost::beast::buffers_to_string(buffer.data());
    };
    EXPECT_EQ(exchange(R"({"action":"fly"})"), R"({"message":"unknown action","type":"error"})");
    EXPECT_EQ(exchange(R"({"action":"join","canvasId":"c9","token":"tok"})"),
              R"({"canvasId":"c9","data":{"id":5,"widget_type":"Note"},"type":"widget:update","widgetType":"Note"})");
    boost::system::error_code ignored;
    // Closed before the proxy is stopped. Its outcome is not under test, so the error is dropped;
    // the exit value of stop() is what counts.
    ws.close(websocket::close_code::normal, ignored);
    EXPECT_EQ(proxy.stop(), 0);
  }
}
