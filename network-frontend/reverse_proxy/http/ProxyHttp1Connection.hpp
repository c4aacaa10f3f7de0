// reverse_proxy/http/ProxyHttp1Connection.hpp - starts the HTTP server's HTTP/1.x
// connections.
#pragma once

#include <reverse_proxy/http/ProxyHTTPServer.hpp>

#include <memory>
#include <string>

namespace reverse_proxy
{
  /// Registers an HTTP/1.x connection over `stream` with `server` and starts
  /// it; `head` holds the bytes already read from the client, `remote` its
  /// address for the log.
  void startHttp1Connection(const std::shared_ptr<ProxyHttpServer>& server,
                            std::unique_ptr<boost::asio::ip::tcp::socket> stream, std::string head, std::string remote);
  void startHttp1Connection(const std::shared_ptr<ProxyHttpServer>& server, std::unique_ptr<TlsStream> stream,
                            std::string head, std::string remote);
} // namespace reverse_proxy
