// reverse_proxy/ProxyHTTPPending.cpp - TEMPORARY: the HTTP side of the
// reverse proxy until its server lands (that change deletes this file).
//
// There is no HTTP server yet: every hand-over is logged as an error and its
// connection closed, and the HTTP task ends at once, so native forwarding
// runs without HTTP.
#include <reverse_proxy/ProxyHTTP.hpp>

namespace reverse_proxy
{
  class QueueListener
  {};

  std::shared_ptr<QueueListener> newQueueListener() { return std::make_shared<QueueListener>(); }

  void startHTTPProxy(std::shared_ptr<RunContext>, std::shared_ptr<EndSignal> done)
  {
    proxyLogger().logError("startHTTPProxy # the HTTP server of the reverse proxy is not built");
    done->signal();
  }

  void proxyHTTP(boost::asio::ip::tcp::socket socket, std::string)
  {
    proxyLogger().logError("HTTP proxy is not running");
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  void proxyHTTPS(std::unique_ptr<TlsStream> stream, std::string)
  {
    proxyLogger().logError("HTTP proxy is not running");
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
  }
}
