// Gestra/NetBridgeServer.cpp - the listening loop with auto-standby.
#include <Gestra/touch/NetBridgeServer.hpp>

#include <Gestra/touch/NetBridgeProtocol.hpp>
#include <Gestra/touch/NetBridgeServerConnection.hpp>
#include <Gestra/touch/SampleProvider.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/net/TCPSocket.hpp>
#include <Torvik/time/Sleep.hpp>

#include <QtCore/QString>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <list>
#include <optional>

namespace Gestra
{
  namespace
  {
    using NetBridgeServerClock = std::chrono::steady_clock;
    /// Without a new sample for this long the listening socket closes.
    constexpr auto netBridgeStandbyDelay = std::chrono::milliseconds(4000);
    constexpr auto netBridgeReopenDelay = std::chrono::milliseconds(2000);
  } // namespace

  class NetBridgeServer::D
  {
  public:
    std::atomic<bool> running{false};
    std::atomic<bool> listening{false};
    QString host;
    int port = 0;
    int sendTimeoutMs = 0;
    std::atomic<bool> autoStandby{true};
    SampleProvider* provider = nullptr;
    std::atomic<TouchImageProvider*> imageProvider{nullptr};
    std::atomic<int> readTimeoutMs{NetBridgeProtocol::defaultReadTimeoutMs};
    /// Oldest first; the list owns the connections. Changed only by the
    /// server thread while it runs and by the destructor after it has ended.
    std::list<std::shared_ptr<ServerThread>> connections;
  };

  NetBridgeServer::NetBridgeServer(const QString& host, int port, int sendTimeoutMs)
    : Torvik::Thread(QStringLiteral("NetBridgeServer")), m_d(std::make_unique<D>())
  {
    m_d->host = host;
    m_d->port = port;
    m_d->sendTimeoutMs = sendTimeoutMs;
  }

  NetBridgeServer::~NetBridgeServer()
  {
    m_d->running = false;
    waitEnd(0);
    m_d->connections.clear();
  }

  bool NetBridgeServer::start(SampleProvider* provider)
  {
    if (m_d->running)
      return false;
    if (!provider)
    {
      Torvik::Trace::error("NetBridgeServer::start # no sample provider");
      return false;
    }
    m_d->provider = provider;
    m_d->running = true;
    run();
    return true;
  }

  bool NetBridgeServer::isListening() const { return m_d->listening; }
  bool NetBridgeServer::isAutoStandbyEnabled() const { return m_d->autoStandby; }
  void NetBridgeServer::setAutoStandbyEnabled(bool enabled) { m_d->autoStandby = enabled; }
  TouchImageProvider* NetBridgeServer::imageProvider() const { return m_d->imageProvider; }
  void NetBridgeServer::setImageProvider(TouchImageProvider* provider) { m_d->imageProvider = provider; }
  int NetBridgeServer::readTimeoutMs() const { return m_d->readTimeoutMs; }
  void NetBridgeServer::setReadTimeoutMs(int milliseconds) { m_d->readTimeoutMs = milliseconds; }

  void NetBridgeServer::childLoop()
  {
    Torvik::TCPServerSocket socket;
    std::optional<NetBridgeServerClock::time_point> lastOpenFailure;
    std::optional<NetBridgeServerClock::time_point> lastActivity;
    int64_t lastSeenSample = INT64_MIN;
    const QByteArray host = m_d->host.toUtf8();
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "Sockets opened, waiting for connections");
    while (m_d->running)
    {
      const auto now = NetBridgeServerClock::now();
      if (m_d->autoStandby && (!lastActivity || now - *lastActivity > netBridgeStandbyDelay))
      {
        m_d->connections.remove_if([](const std::shared_ptr<ServerThread>& c) { return !c->isRunning(); });
        const int64_t latest = m_d->provider->latestSampleNumber();
        if (latest == lastSeenSample)
        {
          if (socket.isOpen())
          {
            m_d->listening = false;
            socket.close();
          }
          // A second in steps, so that the destructor need not wait for all of it.
          for (int i = 0; i < 20 && m_d->running; ++i)
            Torvik::Sleep::sleepMs(50);
          continue;
        }
        lastActivity = now;
        lastSeenSample = latest;
      }

      if (!socket.isOpen() && m_d->port > 0 && (!lastOpenFailure || now - *lastOpenFailure > netBridgeReopenDelay))
      {
        const int result = socket.open(host.isEmpty() ? nullptr : host.constData(), m_d->port, 3);
        if (result != 0)
        {
          if (!lastOpenFailure)
            Torvik::Trace::error("Could not open NetBridgeServer socket to %s:%d (%s)", host.constData(), m_d->port,
                                 std::strerror(result));
          lastOpenFailure = now;
        }
        else
        {
          m_d->listening = true;
          Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "Opened a NetBridgeServer socket to %s:%d", host.constData(),
                               m_d->port);
        }
      }

      if (!socket.isOpen())
      {
        Torvik::Sleep::sleepMs(50);
        continue;
      }
      if (!socket.isPendingConnection(10000))
        continue;
      std::unique_ptr<Torvik::TCPSocket> client(socket.accept());
      if (!client)
        continue;
      client->setNoDelay(true);
      client->setSendTimeout(m_d->sendTimeoutMs);
      Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "NetBridgeServer connection accepted %p",
                           static_cast<void*>(client.get()));
      auto connection = std::make_shared<NetBridgeServerConnection>(m_d->provider, std::move(client), this);
      connection->setErrorDetection("strict");
      connection->start();
      m_d->connections.push_back(std::move(connection));
    }
    m_d->listening = false;
    Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "NetBridgeServer::childLoop # Finishing");
  }
} // namespace Gestra
