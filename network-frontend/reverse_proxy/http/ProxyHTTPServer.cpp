// reverse_proxy/http/ProxyHTTPServer.cpp - the queue listener and the HTTP server's
// connection registry and shutdown (its HTTP/1.x connections are in
// ProxyHttp1Connection.cpp).
#include <reverse_proxy/http/ProxyHTTPServer.hpp>

#include <reverse_proxy/http/ProxyHttp1Connection.hpp>

#include <reverse_proxy/core/ProxyLimits.hpp>
#include <reverse_proxy/core/Settings.hpp>
#include <reverse_proxy/http/ProxyRouter.hpp>
#include <reverse_proxy/websocket/WsBridge.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <type_traits>

#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>

namespace reverse_proxy
{
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  using asio::use_awaitable;

  // Passes accepted connections from a mutex-guarded queue to the HTTP server, and tracks the open
  // ones so that they can be shut down. A connection enters through handOver, waits until accept
  // installs the server's taker, and then reaches take, which starts an HTTP/1 connection over a
  // plain or TLS stream. The listener also keeps a plain/TLS mark per peer address text. Shutdown
  // depends on order: the stopping flag is set first, then the listener closes, idle connections
  // end, active requests get their limit, and the rest are aborted.
  std::string remoteAddressText(const tcp::socket& socket)
  {
    boost::system::error_code ec;
    // The error_code overload reports a failure instead of throwing, for instance when the peer
    // has already disconnected; callers then get an empty string.
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec)
      return {};
    const auto address = endpoint.address();
    // Brackets keep the port apart from the colons of an IPv6 address: ::1 with port 443 gives
    // "[::1]:443".
    if (address.is_v6())
      return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
    return address.to_string() + ":" + std::to_string(endpoint.port());
  }

  void QueueListener::handOver(HandedConnection connection)
  {
    std::shared_ptr<Acceptor> acceptor;
    {
      std::lock_guard lock(m_mutex);
      // Tested under the mutex that Close holds while it sets the flag, so nothing can join the
      // queue after Close has emptied it.
      if (m_inShutdown.load())
      {
        m_level.erase(connection.remote);
        closeHanded(connection);
        return;
      }
      if (!m_acceptor)
      {
        m_queue.push_back(std::move(connection));
        return;
      }
      // The shared copy keeps the callable alive if Close resets m_acceptor meanwhile. It runs
      // after the lock is released, so it may call back into the listener without deadlock.
      acceptor = m_acceptor;
    }
    (*acceptor)(std::move(connection));
  }

  void QueueListener::accept(Acceptor acceptor)
  {
    std::deque<HandedConnection> waiting;
    auto taker = std::make_shared<Acceptor>(std::move(acceptor));
    {
      std::lock_guard lock(m_mutex);
      if (m_inShutdown.load())
        return;
      m_acceptor = taker;
      // Installing the taker and emptying the queue under one lock leaves no gap: a concurrent
      // handOver either queued before this swap or sees the taker.
      waiting.swap(m_queue);
    }
    for (auto& connection : waiting)
      (*taker)(std::move(connection));
  }

  void QueueListener::Close()
  {
    std::deque<HandedConnection> waiting;
    {
      std::lock_guard lock(m_mutex);
      m_inShutdown.store(1);
      // Drops only the listener's reference; a handOver that already copied the pointer still
      // completes its call, and take then checks the stopping flag.
      m_acceptor.reset();
      waiting.swap(m_queue);
      for (const auto& connection : waiting)
        m_level.erase(connection.remote);
    }
    for (auto& connection : waiting)
      closeHanded(connection);
  }

  void QueueListener::rememberTCPConn(const std::string& addr)
  {
    std::lock_guard lock(m_mutex);
    m_level[addr] = true;
  }

  void QueueListener::rememberTLSConn(const std::string& addr)
  {
    std::lock_guard lock(m_mutex);
    m_level[addr] = false;
  }

  bool QueueListener::isTCPConn(const std::string& addr) const
  {
    std::lock_guard lock(m_mutex);
    const auto it = m_level.find(addr);
    // An unknown address gives false, just like one marked TLS.
    return it != m_level.end() && it->second;
  }

  void QueueListener::forgotConn(const std::string& addr)
  {
    std::lock_guard lock(m_mutex);
    m_level.erase(addr);
  }

  ProxyHttpServer::ProxyHttpServer(std::shared_ptr<RequestHandler> handler, std::shared_ptr<QueueListener> listener,
                                   Limits limits)
    : m_handler(std::move(handler)), m_listener(std::move(listener)), m_limits(limits)
  {
  }

  void ProxyHttpServer::start()
  {
    // The server owns the listener, which stores this callable; a strong pointer here would form a
    // cycle lasting until Close. The server must already be owned by a shared_ptr, or the lock
    // fails and each connection is closed.
    m_listener->accept([weak = weak_from_this()](HandedConnection connection) {
      if (auto self = weak.lock())
        self->take(std::move(connection));
      else
        closeHanded(connection);
    });
  }

  void ProxyHttpServer::take(HandedConnection connection)
  {
    if (m_stopping.load())
    {
      closeHanded(connection);
      return;
    }
    if (auto* socket = std::get_if<tcp::socket>(&connection.stream))
      startHttp1Connection(shared_from_this(), std::make_unique<tcp::socket>(std::move(*socket)),
                           std::move(connection.head), std::move(connection.remote));
    else
      startHttp1Connection(shared_from_this(), std::move(std::get<std::unique_ptr<TlsStream>>(connection.stream)),
                           std::move(connection.head), std::move(connection.remote));
  }

  void ProxyHttpServer::added(const std::shared_ptr<Connection>& connection)
  {
    {
      std::lock_guard lock(m_mutex);
      // Registered before the flag is read, while shutdown sets the flag before it walks the map,
      // so at least one side notices the connection.
      m_connections[connection.get()] = connection;
    }
    // Taken while the shutdown ran: it may have missed this connection.
    if (m_stopping.load())
      connection->closeWhenIdle();
  }

  void ProxyHttpServer::removed(const Connection* connection)
  {
    {
      std::lock_guard lock(m_mutex);
      m_connections.erase(connection);
    }
    m_changed.notify_all();
  }

  // Every request passes here twice: no lock unless the server stops. The
  // count and the stopping flag are sequentially consistent, so an end that
  // does not see stopping set happened before shutdown first reads the
  // count; one that sees it wakes shutdown under its lock.
  void ProxyHttpServer::requestStarted() { m_activeRequests.fetch_add(1); }

  void ProxyHttpServer::requestEnded()
  {
    m_activeRequests.fetch_sub(1);
    if (!m_stopping.load())
      return;
    {
      // The empty critical section makes the notification wait until shutdown is either really
      // waiting or has yet to test the count, so the wake-up is not lost.
      std::lock_guard lock(m_mutex);
    }
    m_changed.notify_all();
  }

  bool ProxyHttpServer::shutdown(std::chrono::milliseconds limit)
  {
    m_stopping.store(true);
    m_listener->Close();
    auto each = [this](auto call) {
      // Strong references are collected under the lock and called after it, because a call that
      // leads to removed() needs the same mutex.
      std::vector<std::shared_ptr<Connection>> open;
      {
        std::lock_guard lock(m_mutex);
        for (const auto& [key, weak] : m_connections)
          if (auto connection = weak.lock())
            open.push_back(connection);
      }
      for (const auto& connection : open)
        call(*connection);
    };
    each([](Connection& c) { c.closeWhenIdle(); });
    bool inTime;
    {
      std::unique_lock lock(m_mutex);
      // Still false at the limit if requests remain; the aborts below do not change this result.
      inTime = m_changed.wait_for(lock, limit, [this] { return m_activeRequests.load() == 0; });
    }
    each([](Connection& c) { c.abort(); });
    {
      std::unique_lock lock(m_mutex);
      // Bounded separately, so the whole call can wait up to `limit` plus five seconds; running
      // out here is not reported.
      m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_connections.empty(); });
    }
    return inTime;
  }
}
