// reverse_proxy/websocket/WsBridge.hpp - the websocket endpoint "/ws": a browser
// joins and leaves canvas rooms (roomManager) with small JSON messages and
// receives the rooms' events on the same websocket.
//
// The bridge holds no session: a join carries the REST access token in the
// message and no cookie is consulted, so an upgrade from any origin is
// accepted. Each message from the browser is at most 32768 bytes; a longer
// one ends the connection with close status 1009. A connection may have
// joined at most `maxRooms` canvases at once. Media signalling is relayed
// only for a connection that holds a room the REST API accepted (so an
// anonymous client cannot make the server dial the media server); and what
// waits to be written
// to a browser that does not read is bounded, past which that connection
// is closed; so is what waits for all browsers together, past which those
// that hold the most are closed first.
#pragma once

#include <reverse_proxy/core/ProxyHTTP.hpp>
#include <reverse_proxy/websocket/RoomManager.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace reverse_proxy
{
  /// Largest message read from a browser.
  inline constexpr size_t kWsReadLimit = 32768;
  /// Bytes that may wait for one browser before it counts as stuck and its
  /// connection is closed: checked when an event comes, against what the
  /// browser had not yet read of the events before it, so that one burst
  /// (the first line of a room, a whole item list, becomes one message per
  /// item) reaches a reading browser whole. Each message counts
  /// kWsQueuedMessageCost more for its own keeping.
  inline constexpr size_t kWsMaxQueuedBytes = size_t(1) << 20;
  inline constexpr size_t kWsQueuedMessageCost = 64;
  /// The process's queued websocket output (each shared event text counted
  /// once): past it, the connections that hold the most are closed first.
  inline constexpr int64_t kWsQueueBudgetBytes = int64_t(256) << 20;

  class wsBridge : public std::enable_shared_from_this<wsBridge>
  {
  public:
    /// `mediaURL`: the media server's websocket address; empty turns
    /// signalling off.
    wsBridge(std::shared_ptr<roomManager> rooms, int64_t maxRooms, std::string mediaURL = {},
             int64_t queueBudget = kWsQueueBudgetBytes);

    /// Runs one browser connection on `socket` (a strand's executor): reads
    /// its HTTP request, answers 404 "404 page not found" for a path other
    /// than "/ws", lets the websocket server refuse a request that is not a
    /// valid upgrade, and otherwise serves messages until reading fails;
    /// then leaves every joined room and closes with status 1000. The
    /// connection keeps the bridge alive.
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
    /// The same for a connection whose request for "/ws" was already read
    /// (the public port's HTTP server hands such connections over).
    boost::asio::awaitable<void> serveUpgrade(boost::asio::ip::tcp::socket socket,
                                              boost::beast::http::request<boost::beast::http::string_body> request);
    /// The same out of TLS (handshake done); every operation of the
    /// connection runs on `executor`, the connection's strand.
    boost::asio::awaitable<void> serveUpgrade(TlsStream stream, boost::asio::any_io_executor executor,
                                              boost::beast::http::request<boost::beast::http::string_body> request);

    [[nodiscard]] const std::shared_ptr<roomManager>& rooms() const { return m_rooms; }

  private:
    std::shared_ptr<roomManager> m_rooms;
    int64_t m_maxRooms;
    std::string m_mediaURL;
    int64_t m_queueBudget;
  };

  /// The bridge's answer object {"message": text, "type": "error"}.
  [[nodiscard]] nlohmann::json wsErrorMessage(std::string_view text);
}
