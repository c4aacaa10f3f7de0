// reverse_proxy/ProxyTCP.cpp - classifying and dispatching a public-port
// connection.
#include <reverse_proxy/ProxyTCP.hpp>

#include <reverse_proxy/Classify.hpp>
#include <reverse_proxy/ConnectionInfoPosix.hpp>
#include <reverse_proxy/ProxyHTTP.hpp>
#include <reverse_proxy/ProxyTLS.hpp>
#include <reverse_proxy/ProxyTessary.hpp>

#include <interop/Format.hpp>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <functional>

namespace reverse_proxy
{
  namespace
  {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;

    void dispatchClassified(tessaryTCPConn conn, std::shared_ptr<tcp::socket> socket, std::string remote,
                            std::string head)
    {
      const interop::ClientLogger& logger = proxyLogger();
      const SettingsPtr settings = settingsSnapshot();
      boost::system::error_code ignored;
      if (!settings)
      {
        socket->close(ignored);
        return;
      }
      if (looksLikeTLS(head))
      {
        // The bytes are still in the socket, for the TLS layer to read.
        decryptTLSAndProxy(std::move(conn), std::move(*socket));
        return;
      }
      // Take the 8 bytes that were only looked at; they are there.
      std::string taken(peekLength, '\0');
      boost::system::error_code error;
      asio::read(*socket, asio::buffer(taken), error);
      if (error || taken != head)
      {
        logger.logError("Failed to  read %v bytes of %v connection, error %v", peekLength, remote,
                        error ? error.message() : std::string("the bytes changed"));
        socket->close(ignored);
        return;
      }
      if (looksLikeBrisko(head))
      {
        if (settings->SSLEnabled)
        {
          logger.logWarning("Rejecting %v attempt to connect Tessary Server on unencrypted TCP", remote);
          refuseAndClose(std::move(socket), unencryptedRefusal);
          return;
        }
        proxyTessary(std::move(conn), std::move(*socket), std::move(head));
        return;
      }
      proxyHTTP(std::move(*socket), std::move(head));
    }
  }

  void refuseAndClose(std::shared_ptr<tcp::socket> socket, std::string_view text)
  {
    asio::async_write(
      *socket, asio::buffer(text.data(), text.size()), [socket](const boost::system::error_code& error, size_t) {
        boost::system::error_code ignored;
        if (error)
        {
          socket->close(ignored);
          return;
        }
        // Closing with unread bytes would reset the
        // connection and could drop the text: read what the
        // client still sends until it closes, for a while.
        socket->shutdown(tcp::socket::shutdown_send, ignored);
        auto timer = std::make_shared<asio::steady_timer>(socket->get_executor());
        timer->expires_after(refusalDrainTime);
        timer->async_wait([socket](const boost::system::error_code& error) {
          boost::system::error_code ignored;
          if (!error)
            socket->close(ignored);
        });
        auto buffer = std::make_shared<std::array<char, 4096>>();
        auto drain = std::make_shared<std::function<void()>>();
        *drain = [socket, timer, buffer, drain] {
          socket->async_read_some(asio::buffer(*buffer),
                                  [socket, timer, drain](const boost::system::error_code& error, size_t) {
                                    if (error)
                                    {
                                      boost::system::error_code ignored;
                                      timer->cancel();
                                      socket->close(ignored);
                                      *drain = nullptr;
                                      return;
                                    }
                                    (*drain)();
                                  });
        };
        (*drain)();
      });
  }

  std::string endpointText(const tcp::endpoint& endpoint)
  {
    const std::string address = clientAddressText(endpoint);
    if (address.find(':') != std::string::npos)
      return interop::format("[%v]:%v", address, endpoint.port());
    return interop::format("%v:%v", address, endpoint.port());
  }

  void proxyTCP(const std::shared_ptr<RunContext>& ctx, tcp::socket accepted)
  {
    const interop::ClientLogger& logger = proxyLogger();
    boost::system::error_code error;
    const tcp::endpoint remote = accepted.remote_endpoint(error);
    if (error)
    {
      accepted.close(error);
      return;
    }
    const std::string remoteText = endpointText(remote);
    logger.logDebug("Got TCP connection from %v", remoteText);
    if (!PeekWaiting::tryEnter(ctx->settings()->maxPeekWaiting()))
    {
      logger.logWarning("Closing %v: %v connections already wait for their first bytes", remoteText,
                        ctx->settings()->maxPeekWaiting());
      accepted.close(error);
      return;
    }
    boost::system::error_code ignored;
    accepted.set_option(tcp::no_delay(true), ignored);
    tessaryTCPConn conn{wrapConn(accepted.native_handle()), remote};
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    peekRequest(*socket, ctx->settings()->peekTimeout(), remoteText,
                [conn, socket, remoteText](PeekResult head) mutable {
                  PeekWaiting::leave();
                  if (!head)
                  {
                    proxyLogger().logError("%v", head.error());
                    boost::system::error_code ignored;
                    socket->close(ignored);
                    return;
                  }
                  dispatchClassified(std::move(conn), std::move(socket), remoteText, std::move(*head));
                });
  }
}
