// reverse_proxy/ProxyTCP.cpp - classifying and dispatching a public-port
// connection.
#include <reverse_proxy/core/ProxyTCP.hpp>

#include <reverse_proxy/admission/Classify.hpp>
#include <reverse_proxy/admission/ConnectionAdmission.hpp>
#include <reverse_proxy/admission/EpisodeLog.hpp>
#include <reverse_proxy/core/ProxyHTTP.hpp>
#include <reverse_proxy/native/ConnectionInfoPosix.hpp>
#include <reverse_proxy/native/ProxyTessary.hpp>
#include <reverse_proxy/tls/ProxyTLS.hpp>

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

    // The refusals of new connections, one log per kind.
    EpisodeLog& refusalLog(AdmissionRefusal refusal)
    {
      auto make = [](AdmissionRefusal kind) {
        return new EpisodeLog(
          interop::format("ProxyTCP::proxyTCP # Closing new connections: %v", admissionRefusalText(kind)));
      };
      static EpisodeLog* const rate = make(AdmissionRefusal::Rate);
      static EpisodeLog* const connections = make(AdmissionRefusal::Connections);
      static EpisodeLog* const waiting = make(AdmissionRefusal::Waiting);
      static EpisodeLog* const descriptors = make(AdmissionRefusal::Descriptors);
      switch (refusal)
      {
      case AdmissionRefusal::Rate:
        return *rate;
      case AdmissionRefusal::Connections:
        return *connections;
      case AdmissionRefusal::Waiting:
        return *waiting;
      case AdmissionRefusal::Descriptors:
        return *descriptors;
      }
      return *waiting;
    }

    // Waiters shed to make room for newer ones.
    EpisodeLog& shedLog()
    {
      static EpisodeLog* const log = new EpisodeLog(
        "ProxyTCP::proxyTCP # Closing connections that waited longest for their first bytes: the queue is full");
      return *log;
    }

    // Plain connections that did not send their first bytes in time.
    EpisodeLog& firstBytesLog()
    {
      static EpisodeLog* const log =
        new EpisodeLog("ProxyTCP::proxyTCP # Closing connections that sent no first bytes");
      return *log;
    }

    // Plain connections that their client closed before their first bytes:
    // routine (spare browser connections, port checks), so information.
    EpisodeLog& closedEarlyLog()
    {
      static EpisodeLog* const log = new EpisodeLog(
        "ProxyTCP::proxyTCP # Connections closed by their client before their first bytes", EpisodeLog::Level::Info);
      return *log;
    }

    // Closed with a reset: a refused connection leaves no state behind on
    // this side (no TIME_WAIT), and its peer learns at once.
    void closeAtOnce(tcp::socket& socket)
    {
      boost::system::error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
    }

    AdmissionLimits admissionLimits(const reverseProxySettings& settings)
    {
      AdmissionLimits limits;
      limits.maxWaiting = settings.maxPeekWaiting();
      limits.maxWaitingPerAddress = settings.maxPeekWaitingPerAddress();
      limits.maxPerAddress = settings.maxConnectionsPerAddress();
      limits.newPerSecond = settings.newConnectionsPerAddressPerSec();
      limits.descriptorReserve = settings.descriptorReserve();
      return limits;
    }

    void dispatchClassified(tessaryTCPConn conn, std::shared_ptr<tcp::socket> socket, std::string remote,
                            std::string head, PeekTicketPtr ticket)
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
        decryptTLSAndProxy(std::move(conn), std::move(*socket), std::move(ticket));
        return;
      }
      ticket.reset();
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
    const tcp::endpoint local = accepted.local_endpoint(error);
    if (error)
    {
      accepted.close(error);
      return;
    }
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    // A waiter shed from the full queue has its read-ahead cancelled on its
    // own strand; the read-ahead's answer closes it.
    auto shed = [weak = std::weak_ptr<tcp::socket>(socket), executor = socket->get_executor()] {
      asio::post(executor, [weak] {
        boost::system::error_code ignored;
        if (auto held = weak.lock(); held && held->is_open())
          held->cancel(ignored);
      });
    };
    auto admitted = ConnectionAdmission::admit(socket->native_handle(), remote, local.port(),
                                               admissionLimits(*ctx->settings()), std::move(shed));
    if (!admitted)
    {
      refusalLog(admitted.error()).count(interop::format("the first from %v", remoteText));
      closeAtOnce(*socket);
      return;
    }
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    tessaryTCPConn conn{wrapConn(socket->native_handle()), remote};
    peekRequest(*socket, ctx->settings()->peekTimeout(), remoteText,
                [conn, socket, remoteText, ticket = std::move(*admitted)](PeekResult head) mutable {
                  if (!head)
                  {
                    if (ticket->wasShed())
                      shedLog().count(interop::format("the first from %v", remoteText));
                    else if (head.error().closedByClient)
                      closedEarlyLog().count(head.error().text);
                    else
                      firstBytesLog().count(head.error().text);
                    ticket.reset();
                    closeAtOnce(*socket);
                    return;
                  }
                  dispatchClassified(std::move(conn), std::move(socket), remoteText, std::move(*head),
                                     std::move(ticket));
                });
  }
}
