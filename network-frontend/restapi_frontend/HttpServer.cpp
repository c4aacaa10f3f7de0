// restapi_frontend/HttpServer.cpp - the HTTP/1.1 server of the REST front
// end: the listener and its accept loop, the I/O threads and the shutdown
// that waits for the requests in progress. Each connection is a Session
// (HttpSession.cpp).
#include <restapi_frontend/HttpServerPrivate.hpp>

#include <csignal>
#include <pthread.h>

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
      auto session = std::make_shared<Session>(self, std::move(socket));
      {
        std::lock_guard lock(self->mutex);
        self->sessions.insert(session);
      }
      session->start();
      self->accept();
    });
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
    // Streams still open after the deadline are closed.
    for (const auto& session : sessions)
      session->abort();
    sessions.clear();
    {
      std::unique_lock lock(d.mutex);
      d.changed.wait_for(lock, std::chrono::seconds(5), [&d] { return d.sessions.empty(); });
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
