// reverse_proxy/http/ProxyHTTPServer.hpp - the proxy's HTTP server (private to
// the proxy): it takes its connections from the queue listener, not from a
// socket, serves HTTP/1.x on each and cleartext HTTP/2 by prior knowledge
// or by an upgrade, and hands every request to one handler.
//
// A connection whose request is for "/ws" is handed to the websocket bridge
// with that request (out of TLS, or plain where TLS is not required), on
// the connection's strand; the connection counts as idle then, so shutdown
// ends it at once.
//
// The server bounds the wait for the next bytes of a request head
// (ReadHeaderTimeoutSec) and the time of the whole head from its first byte
// (ReadHeaderTotalSec), the wait for the next bytes of a request body
// (BodyReadTimeoutSec) and for the next request on a kept connection
// (IdleTimeoutSec); it sets no write time-out. A body must also keep a
// minimum rate once a grace period has passed (BodyMinBytesPerSec,
// BodyMinRateGraceSec), and the body of a request without a token comes
// whole within BodyWithoutTokenTotalSec; a body that stalls or falls behind
// is answered 408 over HTTP/1, its stream reset over HTTP/2. An answer that leaves the client's bytes unread (431,
// 413, 400, 408) is followed by a short linger that reads and drops them, so
// that the client reads the answer rather than a reset.
// A head is bounded to 64 KiB and 100 fields (431 beyond). Shutdown closes the listener and the idle connections,
// gives requests in progress a limit, then closes what is left.
#pragma once

#include <reverse_proxy/core/ProxyExchange.hpp>
#include <reverse_proxy/core/ProxyHTTP.hpp>
#include <reverse_proxy/core/ProxyLimits.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <reverse_proxy/core/TlsStream.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace reverse_proxy
{
  /// One connection handed to the HTTP server.
  struct HandedConnection
  {
    std::variant<boost::asio::ip::tcp::socket, std::unique_ptr<TlsStream>> stream;
    /// Bytes already read from it.
    std::string head;
    /// The peer's address text, as the marks use it.
    std::string remote;
  };

  /// Closes a handed-over connection.
  void closeHanded(HandedConnection& connection);

  /// The peer address text of a socket ("ip:port", IPv6 in brackets), empty
  /// when it has none.
  [[nodiscard]] std::string remoteAddressText(const boost::asio::ip::tcp::socket& socket);

  /// The in-process listener of the HTTP server (queueListener). A
  /// hand-over waits, queued, until the server takes it; once shutdown began
  /// every connection handed over or still waiting is closed.
  class QueueListener
  {
  public:
    using Acceptor = std::function<void(HandedConnection)>;

    /// Hands over `connection` (closed when shutdown began).
    void handOver(HandedConnection connection);
    /// Accept: the server's taker; every connection waiting and every later
    /// one goes to it.
    void accept(Acceptor acceptor);
    /// Close: sets inShutdown, closes every waiting connection and ends
    /// accepting.
    void Close();
    [[nodiscard]] bool inShutdown() const { return m_inShutdown.load() != 0; }

    void rememberTCPConn(const std::string& addr);
    void rememberTLSConn(const std::string& addr);
    /// True only for an address marked plain.
    [[nodiscard]] bool isTCPConn(const std::string& addr) const;
    void forgotConn(const std::string& addr);

  private:
    std::atomic<uint32_t> m_inShutdown{0};
    mutable std::mutex m_mutex;
    // Guarded by m_mutex.
    std::map<std::string, bool> m_level;
    std::deque<HandedConnection> m_queue;
    std::shared_ptr<Acceptor> m_acceptor;
  };

  /// What serves each request of the server.
  class RequestHandler
  {
  public:
    virtual ~RequestHandler() = default;
    virtual boost::asio::awaitable<void> serve(ProxyRequest& request, RequestBody& body, ResponseWriter& writer) = 0;
  };

  class wsBridge;

  class ProxyHttpServer : public std::enable_shared_from_this<ProxyHttpServer>
  {
  public:
    struct Limits
    {
      /// The longest wait for the next bytes of a request head.
      std::chrono::milliseconds readHeader{std::chrono::seconds(30)};
      /// The longest time of a whole head, from its first byte.
      std::chrono::milliseconds readHeaderTotal{std::chrono::seconds(60)};
      std::chrono::milliseconds idle{std::chrono::seconds(120)};
      /// The longest wait for the next bytes of a request body.
      std::chrono::milliseconds bodyRead{std::chrono::seconds(60)};
      /// The pace a request body must keep (its total bound applies to
      /// requests without a token only).
      BodyPace bodyPace;
    };

    ProxyHttpServer(std::shared_ptr<RequestHandler> handler, std::shared_ptr<QueueListener> listener, Limits limits);

    /// Takes connections from the listener from now on.
    void start();
    /// Stops taking connections (the listener is closed), closes idle
    /// connections, waits up to `limit` for requests in progress, then
    /// closes every connection. False when the limit passed.
    bool shutdown(std::chrono::milliseconds limit);

    /// The websocket bridge that takes the connections whose request is for
    /// "/ws", set before start().
    void setWsBridge(std::shared_ptr<wsBridge> bridge) { m_wsBridge = std::move(bridge); }
    [[nodiscard]] const std::shared_ptr<wsBridge>& webSocketBridge() const { return m_wsBridge; }

    // For the connections.
    class Connection
    {
    public:
      virtual ~Connection() = default;
      /// Closes now when no request is in progress, else after it.
      virtual void closeWhenIdle() = 0;
      virtual void abort() = 0;
    };
    void added(const std::shared_ptr<Connection>& connection);
    void removed(const Connection* connection);
    void requestStarted();
    void requestEnded();
    [[nodiscard]] bool stopping() const { return m_stopping.load(); }
    [[nodiscard]] RequestHandler& handler() const { return *m_handler; }
    [[nodiscard]] QueueListener& listener() const { return *m_listener; }
    [[nodiscard]] const Limits& limits() const { return m_limits; }

  private:
    void take(HandedConnection connection);

    std::shared_ptr<RequestHandler> m_handler;
    std::shared_ptr<QueueListener> m_listener;
    std::shared_ptr<wsBridge> m_wsBridge;
    Limits m_limits;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex.
    std::map<const Connection*, std::weak_ptr<Connection>> m_connections;
    // Counted without the lock: shutdown alone waits on it, and is woken
    // only once stopping is set.
    std::atomic<int> m_activeRequests{0};
  };

  /// The HTTP/2 side of a connection (ProxyHTTP2.cpp): serves the rest of
  /// the connection once its bytes are HTTP/2. `upgrade` is the request of
  /// an "Upgrade: h2c" (answered 101 already) with its settings payload, to
  /// serve as stream 1. `stopHook` is set, while it serves, to what tells it
  /// the server stops (it then ends after its streams).
  struct H2Upgrade
  {
    ProxyRequest request;
    std::string settings;
  };
  template <class Stream>
  boost::asio::awaitable<void> serveHttp2(std::shared_ptr<ProxyHttpServer> server, Stream& stream, std::string buffered,
                                          std::optional<H2Upgrade> upgrade, bool tls, std::string remote,
                                          std::function<void()>* stopHook);

  /// The client preface of HTTP/2.
  inline constexpr std::string_view http2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
}
