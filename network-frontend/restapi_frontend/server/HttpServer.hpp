// restapi_frontend/server/HttpServer.hpp - the HTTP/1.1 server of the REST front
// end.
//
// It listens on one address, serves each connection on a few I/O threads
// (keep-alive, header and idle time-outs), reads each request's head, runs
// it through the router and the request dispatch (client address, body,
// parsing, the one call through the dispatcher, the answers written once or
// streamed) and writes the answers. Boost stays inside its source.
#pragma once

#include <restapi_frontend/base/Errors.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace interop
{
  class ClientIntf;
  class ClientLogger;
}

namespace restapi_frontend
{
  struct Request;
  class Handler;

  class HttpServer
  {
  public:
    /// The route tables: a fresh handler for a request, or the error that
    /// answers it.
    using Router = std::function<std::expected<std::unique_ptr<Handler>, Error>(const Request&)>;

    /// `intf` and `logger` outlive the server.
    HttpServer(interop::ClientIntf& intf, const interop::ClientLogger& logger, Router router);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Binds and listens on host:port (port 0: a free one); the system's
    /// message on failure.
    std::expected<void, std::string> listen(const std::string& host, uint16_t port);
    /// The port listened on.
    [[nodiscard]] uint16_t port() const;
    /// Starts accepting and serving on the server's threads; `failed` is
    /// called once when accepting fails for good.
    void start(std::function<void(const std::string&)> failed);
    /// Closes the listener and idle connections, waits up to `deadline` for
    /// requests in progress, then closes every connection that is left and
    /// stops the threads. False when the deadline passed.
    bool shutdown(std::chrono::milliseconds deadline);

    /// The implementation, defined in the server's source (its sessions
    /// reach it).
    class D;

  private:
    std::unique_ptr<D> m_d;
  };
}
