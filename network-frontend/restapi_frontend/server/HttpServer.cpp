// restapi_frontend/server/HttpServer.cpp - the HTTP/1.1 server of the REST front
// end: the listener and its accept loop, the I/O threads and the shutdown
// that waits for the requests in progress. Each connection is a Session
// (HttpSession.cpp).
#include <restapi_frontend/server/HttpServerPrivate.hpp>

#include <restapi_frontend/server/InProcessConnect.hpp>

#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace restapi_frontend
{
  using namespace http_server;


  void HttpServer::D::accept()
  {
    acceptor.async_accept(asio::make_strand(ioc), [self = this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted)
        return;
      {
        std::lock_guard lock(self->mutex);
        if (self->stopping)
          return;
      }
      if (ec)
      {
        // A lasting failure (such as the descriptor limit) rests a moment
        // instead of spinning; the listener itself failing ends the run.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory)
        {
          self->logger.logError("HttpServer::accept # %v", ec.message());
          auto timer = std::make_shared<asio::steady_timer>(self->acceptStrand, std::chrono::milliseconds(100));
          timer->async_wait([self, timer](boost::system::error_code) { self->accept(); });
          return;
        }
        if (ec == asio::error::connection_aborted)
          return self->accept();
        if (self->failed)
          self->failed(ec.message());
        return;
      }
      socket.set_option(tcp::no_delay(true));
      (void)self->adopt(StreamSocket(std::move(socket)));
      self->accept();
    });
  }

  bool HttpServer::D::adopt(StreamSocket socket)
  {
    auto session = std::make_shared<Session>(this, std::move(socket));
    {
      std::lock_guard lock(mutex);
      if (stopping)
        return false;
      sessions.insert(session);
    }
    session->start();
    return true;
  }

  namespace
  {
    // The listening servers of this process that take in-process
    // connections, from their start to the beginning of their shutdown.
    struct InProcessServer
    {
      HttpServer::D* server;
      asio::ip::address address;
      uint16_t port;
    };
    std::mutex gInProcessMutex;
    std::vector<InProcessServer> gInProcessServers;

    void withdrawInProcess(HttpServer::D* server)
    {
      std::lock_guard lock(gInProcessMutex);
      server->hub->listening = false;
      std::erase_if(gInProcessServers, [server](const InProcessServer& entry) { return entry.server == server; });
    }

    // A loopback connection to `target` would reach a listener on
    // `listened`.
    bool reaches(const asio::ip::address& listened, const asio::ip::address& target)
    {
      if (listened == target)
        return true;
      return listened.is_unspecified() && listened.is_v4() == target.is_v4();
    }
  }

  std::shared_ptr<InProcessHub> findInProcessHub(std::string_view host, uint16_t port)
  {
    // Each proxy thread asks for the same server at every request: the one
    // it found last is taken again while it still listens.
    struct Found
    {
      std::string host;
      uint16_t port = 0;
      std::weak_ptr<InProcessHub> hub;
    };
    thread_local Found found;
    if (found.port == port && found.host == host)
      if (auto hub = found.hub.lock(); hub && hub->listening)
        return hub;
    boost::system::error_code error;
    const auto target = asio::ip::make_address(std::string(host), error);
    if (error || !target.is_loopback())
      return nullptr;
    std::lock_guard lock(gInProcessMutex);
    for (const auto& entry : gInProcessServers)
      if (entry.port == port && reaches(entry.address, target))
      {
        found = Found{std::string(host), port, entry.server->hub};
        return entry.server->hub;
      }
    return nullptr;
  }

  int connectInProcess(std::string_view host, uint16_t port)
  {
    boost::system::error_code error;
    const auto target = asio::ip::make_address(std::string(host), error);
    if (error || !target.is_loopback())
      return -1;
    // Held while the server takes its end, so that a server whose shutdown
    // began (it withdraws under this lock first) is never handed one.
    std::lock_guard lock(gInProcessMutex);
    for (const auto& entry : gInProcessServers)
    {
      if (entry.port != port || !reaches(entry.address, target))
        continue;
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return -1;
      StreamSocket served(asio::make_strand(entry.server->ioc));
      served.assign(asio::generic::stream_protocol(AF_UNIX, 0), ends[1], error);
      if (error)
      {
        ::close(ends[0]);
        ::close(ends[1]);
        return -1;
      }
      if (!entry.server->adopt(std::move(served)))
      {
        ::close(ends[0]);
        return -1;
      }
      return ends[0];
    }
    return -1;
  }

  void HttpServer::D::sessionEnded(const void* session)
  {
    std::shared_ptr<Session> ended;
    {
      std::lock_guard lock(mutex);
      for (auto it = sessions.begin(); it != sessions.end(); ++it)
        if (it->get() == session)
        {
          ended = *it;
          sessions.erase(it);
          break;
        }
    }
    changed.notify_all();
    // `ended` lets go here, after the lock.
  }

  HttpServer::HttpServer(interop::ClientIntf& intf, const interop::ClientLogger& logger, Router router)
    : m_d(std::make_unique<D>(intf, logger, std::move(router)))
  {
  }

  HttpServer::~HttpServer() { shutdown(std::chrono::seconds(0)); }

  std::expected<void, std::string> HttpServer::listen(const std::string& host, uint16_t port)
  {
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host, error);
    if (error)
      return std::unexpected(interop::format("listen tcp %v:%v: %v", host, port, error.message()));
    const tcp::endpoint endpoint(address, port);
    auto& acceptor = m_d->acceptor;
    acceptor.open(endpoint.protocol(), error);
    if (!error)
      acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
      acceptor.bind(endpoint, error);
    if (!error)
      acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
    {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      return std::unexpected(interop::format("listen tcp %v:%v: %v", host, port, error.message()));
    }
    return {};
  }

  uint16_t HttpServer::port() const
  {
    boost::system::error_code error;
    const auto endpoint = m_d->acceptor.local_endpoint(error);
    return error ? 0 : endpoint.port();
  }

  void HttpServer::start(std::function<void(const std::string&)> failed)
  {
    m_d->failed = std::move(failed);
    boost::system::error_code error;
    const auto local = m_d->acceptor.local_endpoint(error);
    if (!error)
    {
      {
        std::unique_lock use(m_d->hub->use);
        m_d->hub->server = m_d.get();
      }
      std::lock_guard lock(gInProcessMutex);
      gInProcessServers.push_back({m_d.get(), local.address(), local.port()});
      m_d->hub->listening = true;
    }
    m_d->accept();
    for (int i = 0; i < IoThreads; ++i)
      m_d->threads.emplace_back([d = m_d.get()] {
        // sendfile has no MSG_NOSIGNAL: on a socket whose client left it
        // raises SIGPIPE at the sending thread, which would end the whole
        // process. Blocked here, the call fails with EPIPE instead and only
        // that connection ends.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        auto guard = asio::make_work_guard(d->ioc);
        d->ioc.run();
      });
  }

  bool HttpServer::shutdown(std::chrono::milliseconds deadline)
  {
    D& d = *m_d;
    withdrawInProcess(&d);
    std::vector<std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lock(d.mutex);
      if (d.stopping && d.threads.empty())
        return true;
      d.stopping = true;
      sessions.assign(d.sessions.begin(), d.sessions.end());
    }
    asio::post(d.acceptStrand, [d = m_d.get()] {
      boost::system::error_code ignored;
      d->acceptor.close(ignored);
    });
    for (const auto& session : sessions)
      session->closeWhenIdle();
    sessions.clear();

    bool inTime;
    {
      std::unique_lock lock(d.mutex);
      inTime = d.changed.wait_for(lock, deadline, [&d] { return d.activeRequests == 0; });
      sessions.assign(d.sessions.begin(), d.sessions.end());
    }
    // What is still open after the deadline ends: a request still waiting
    // for its answer is answered 503 ("The server is stopping"), a stream
    // ends, on the connections and for the proxy in process alike; a
    // connection that does not end so within a second is closed.
    for (const auto& session : sessions)
      session->endForStop();
    {
      std::lock_guard lock(d.hub->mutex);
      d.hub->ending = true;
      for (const auto& [exchange, end] : d.hub->exchanges)
        end();
    }
    const auto endsBy = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool endedSoon;
    {
      std::unique_lock lock(d.mutex);
      endedSoon = d.changed.wait_for(lock, std::chrono::seconds(1), [&d] { return d.sessions.empty(); });
    }
    if (!endedSoon)
      for (const auto& session : sessions)
        session->abort();
    sessions.clear();
    {
      std::unique_lock lock(d.mutex);
      d.changed.wait_until(lock, endsBy, [&d] { return d.sessions.empty(); });
    }
    {
      std::unique_lock lock(d.hub->mutex);
      d.hub->changed.wait_until(lock, endsBy, [&d] { return d.hub->exchanges.empty(); });
    }
    // From here on an exchange that is left finds the server gone.
    {
      std::unique_lock use(d.hub->use);
      d.hub->server = nullptr;
    }
    d.ioc.stop();
    for (auto& thread : d.threads)
      thread.join();
    d.threads.clear();
    d.parsePool.join();
    {
      std::lock_guard lock(d.mutex);
      d.sessions.clear();
    }
    return inTime;
  }
}
