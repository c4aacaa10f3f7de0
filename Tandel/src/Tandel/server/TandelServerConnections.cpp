// Tandel/server/TandelServerConnections.cpp - connection intake and the handshake
// bookkeeping of the engine server: accepted TCP sockets and in-process
// transports get a connection id and a handshake handler on stream 0; a
// succeeded handshake becomes a client connection; a failed one keeps its
// transport a little longer so that the refusal still reaches the client.
#include <Tandel/server/TandelServer.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/BCrypt.hpp>
#include <Tandel/docstream/ServerDocumentHandler.hpp>
#include <Tandel/documents/DocumentHandlerInterface.hpp>
#include <Tandel/server/ServerHandShakeHandler.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServerPrivate.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <Brisko/TransportManager.hpp>
#include <Brisko/TransportManagerTCP.hpp>

#include <interop/NetworkFrontend.h>

#include <Torvik/log/Trace.hpp>
#include <Torvik/memory/HeapTrimmer.hpp>

#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

// The network front end's record of the connections its reverse proxy
// forwarded; absent (null) when the front-end library is not loaded.
#pragma weak GetReverseProxyRealIp

namespace Tandel
{
  namespace
  {
    /// The real client address of a connection the reverse proxy forwarded
    /// from `port`; empty when the front end does not know it.
    QString reverseProxyRealAddress(uint16_t port)
    {
      if (!&GetReverseProxyRealIp)
        return {};
      char buffer[256];
      std::memset(buffer, 0, sizeof buffer);
      size_t size = sizeof buffer;
      if (GetReverseProxyRealIp(int32_t(port), buffer, &size) <= 0)
        return {};
      buffer[sizeof buffer - 1] = '\0';
      return QString::fromLatin1(buffer);
    }

    /// Gives the transport its handshake handler on stream 0 and enters it
    /// in the pending handshakes; a creator that makes no handler leaves the
    /// transport refused and closed.
    void takeTransport(TandelServer& server, TandelServer::D& d, std::shared_ptr<Brisko::TransportManager> transport,
                       uint32_t id)
    {
      std::shared_ptr<ServerHandShakeHandler> handler;
      if (d.handShakeCreator)
        handler = d.handShakeCreator(server.shared_from_this(), transport, id, false);
      if (!handler)
      {
        Torvik::Trace::error("TandelServer::takeTransport # %u # No handshake handler, closing the connection", id);
        transport->closeConnection();
        return;
      }
      transport->setReceiver(0, handler.get());
      d.pendingHandshakes.append(HandShakeEntry{handler, std::move(transport), Torvik::TimeStamp()});
    }

    /// The budget over the server's connections and handshakes; a client
    /// connection it closes is taken off the list at once (it cannot be
    /// resumed, its buffers are gone).
    bool isGuestConnection(const ServerToClientConnection& connection)
    {
      return connection.actingUser().user.id == UserManager::guestUserId();
    }

    /// The budget over the server's connections and handshakes, or (with
    /// `guests`) the guests' share of it: the handshakes, not signed in yet,
    /// and the connections of the guest user, whose transports count in its
    /// account (and through it in the whole budget's).
    std::unique_ptr<BufferBudget> makeBufferBudget(TandelServer& server, TandelServer::D& d, bool guests)
    {
      auto holders = [&d, guests] {
        std::vector<BufferBudget::Holder> list;
        for (const auto& connection : d.connections)
        {
          if (!guests || isGuestConnection(*connection))
            list.push_back(BufferBudget::Holder{connection->transport(), connection->connectionId()});
        }
        for (const QList<HandShakeEntry>* entries : {&d.pendingHandshakes, &d.failedHandshakes})
        {
          for (const HandShakeEntry& entry : *entries)
            list.push_back(BufferBudget::Holder{entry.transport, entry.handler ? entry.handler->connectionId() : 0});
        }
        return list;
      };
      auto closed = [&server, &d](const BufferBudget::Holder& holder) {
        for (const auto& connection : d.connections)
        {
          if (connection->transport() == holder.transport)
          {
            server.removeConnection(connection);
            return;
          }
        }
      };
      if (!guests)
        return std::make_unique<BufferBudget>(d.settings.maxBufferedBytesTotal(), std::move(holders),
                                              std::move(closed));
      return std::make_unique<BufferBudget>(d.settings.maxBufferedBytesGuests(), std::move(holders), std::move(closed),
                                            QStringLiteral("connection/max-buffered-bytes-guests"),
                                            d.bufferBudget->account());
    }
  } // namespace

  TandelServer::HandShakeCreator TandelServer::defaultHandShakeCreator()
  {
    return [](std::shared_ptr<TandelServer> server, std::shared_ptr<Brisko::TransportManager> transport,
              uint32_t connectionId,
              bool flag) { return std::make_shared<ServerHandShakeHandler>(server, transport, connectionId, flag); };
  }

  void TandelServer::newTcpConnection()
  {
    if (!m_d->tcpServer.hasPendingConnections())
    {
      Torvik::Trace::error("TandelServer::newTcpConnection # No pending connections!");
      return;
    }
    if (m_d->acceptFailures > 0)
    {
      Torvik::Trace::info("TandelServer::newTcpConnection # Accepting native clients again after %llu failed accepts",
                          (unsigned long long)m_d->acceptFailures);
      m_d->acceptFailures = 0;
    }
    while (m_d->tcpServer.hasPendingConnections())
    {
      std::unique_ptr<QTcpSocket> socket(m_d->tcpServer.nextPendingConnection());
      if (!socket)
      {
        Torvik::Trace::error("TandelServer::newTcpConnection # Null socket!");
        continue;
      }
      const uint32_t id = newConnectionId();
      const QByteArray name = QByteArrayLiteral("server-connection-initial-") + QByteArray::number(id);
      auto transport = Brisko::TransportManagerTCP::create(name.constData(), true);
      transport->setPingParameters(m_d->pingIntervalSeconds, m_d->pingTimeoutSeconds);
      transport->setClockShiftOffset(m_d->clockShiftOffset);
      transport->setUnsentOutputLimit(m_d->settings.tcpMaxUnsentBytes());
      if (!m_d->bufferBudget)
        m_d->bufferBudget = makeBufferBudget(*this, *m_d, false);
      if (!m_d->guestBudget && m_d->settings.maxBufferedBytesGuests() > 0)
        m_d->guestBudget = makeBufferBudget(*this, *m_d, true);
      // Not signed in yet: the guests' share holds it until a sign-in as a
      // user of its own (handShakeSucceeded).
      transport->setBufferAccount(m_d->guestBudget ? m_d->guestBudget->account() : m_d->bufferBudget->account());
      transport->setUnfinishedMessageTimeout(double(m_d->settings.tcpUnfinishedMessageTimeoutMs()) / 1000.0);
      // Until the login is done only the handshake's small messages may be
      // under way; handShakeSucceeded lifts the bound.
      transport->setReassemblyLimits(m_d->settings.tcpHandshakeUnfinishedBytes(),
                                     m_d->settings.tcpHandshakeUnfinishedBytes());

      QString peer = socket->peerAddress().toString();
      if (socket->peerAddress().isLoopback())
      {
        const QString real = reverseProxyRealAddress(socket->peerPort());
        if (!real.isEmpty())
          peer = real;
      }
      socket->setParent(nullptr);
      transport->init(std::move(socket));
      QUrl url;
      url.setScheme(QStringLiteral("tcp"));
      url.setHost(peer, QUrl::DecodedMode);
      transport->setPeerAddress(url);

      takeTransport(*this, *m_d, transport, id);
      // Reading, writing, pings and acknowledgements run on an I/O thread;
      // the handshake handler and the stream receivers stay here.
      if (m_d->transportThreads)
        transport->moveToIoThread(m_d->transportThreads->next(), m_d->transportThreads->deliveryTarget());
    }
  }

  void TandelServer::connectTransport(std::shared_ptr<Brisko::TransportManager> transport)
  {
    if (!transport)
    {
      Torvik::Trace::error("TandelServer::connectTransport # Null transport");
      return;
    }
    takeTransport(*this, *m_d, std::move(transport), newConnectionId());
  }

  void TandelServer::handShakeSucceeded(std::shared_ptr<ServerHandShakeHandler> handler, User user)
  {
    auto& pending = m_d->pendingHandshakes;
    const auto it = std::find_if(pending.begin(), pending.end(),
                                 [&handler](const HandShakeEntry& entry) { return entry.handler == handler; });
    if (it == pending.end())
      return;
    HandShakeEntry entry = *it;
    pending.erase(it);
    if (entry.transport)
    {
      entry.transport->setReassemblyLimits(Brisko::TransportManager::UNLIMITED, m_d->settings.tcpMaxUnfinishedBytes());
      // A user of its own leaves the guests' share for the whole budget.
      if (m_d->guestBudget && m_d->bufferBudget && user.id != UserManager::guestUserId())
        entry.transport->setBufferAccount(m_d->bufferBudget->account());
    }

    user.serverId = m_d->settings.serverId();
    auto connection =
      ServerToClientConnection::create(shared_from_this(), entry.transport, handler, handler->connectionId(), user);
    m_d->connections.append(connection);
    Torvik::Trace::info("New server connection created to %s, id = %u, now there are %d connections",
                        connection->peerAddress().constData(), connection->connectionId(),
                        int(m_d->connections.size()));
    // The connection holds the handler and the transport from now on. The
    // entry is not kept among the ended handshakes: only a failure starts
    // an erase pass, so every connection since the last failure would stay
    // there, and each close would search them all.
  }

  void TandelServer::handShakeFailed(std::shared_ptr<ServerHandShakeHandler> handler, bool closeNow)
  {
    auto& pending = m_d->pendingHandshakes;
    for (qsizetype i = 0; i < pending.size(); ++i)
    {
      if (pending[i].handler != handler)
        continue;
      HandShakeEntry entry = pending.takeAt(i);
      const std::weak_ptr<TandelServer> weak = weak_from_this();
      if (closeNow)
      {
        if (entry.transport)
          entry.transport->closeConnection();
        QTimer::singleShot(1, this, [weak] {
          if (auto self = weak.lock())
            self->eraseFailedHandshakes();
        });
      }
      else
      {
        entry.expiry = Torvik::TimeStamp::currentTime() + Torvik::TimeStamp::ticksPerSecond();
        QTimer::singleShot(2000, this, [weak] {
          if (auto self = weak.lock())
            self->eraseFailedHandshakes();
        });
      }
      m_d->failedHandshakes.append(std::move(entry));
      return;
    }
  }

  void TandelServer::eraseFailedHandshakes()
  {
    auto& failed = m_d->failedHandshakes;
    if (failed.isEmpty())
      return;
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    // One pass over the list, in order, however many entries go.
    QList<HandShakeEntry> erased;
    QList<HandShakeEntry> kept;
    for (HandShakeEntry& entry : failed)
      (entry.expiry < now ? erased : kept).append(std::move(entry));
    failed = std::move(kept);
    // A handshake that failed is over: its transport closes with the entry,
    // unless a client connection took it over.
    for (const HandShakeEntry& entry : erased)
    {
      if (entry.transport && entry.handler && !entry.handler->clientConnection() &&
          entry.handler->state() == ServerHandShakeHandler::StateFailed)
        entry.transport->closeConnection();
    }
  }

  void TandelServer::removeHandShakeHandler(std::shared_ptr<ServerHandShakeHandler> handler)
  {
    const auto eraseFirst = [&handler](QList<HandShakeEntry>& list) {
      for (qsizetype i = 0; i < list.size(); ++i)
      {
        if (list[i].handler == handler)
        {
          list.removeAt(i);
          return;
        }
      }
    };
    eraseFirst(m_d->pendingHandshakes);
    eraseFirst(m_d->failedHandshakes);
    m_d->releasingHandShakeHandlers.append(handler);
    const std::weak_ptr<TandelServer> weakServer = weak_from_this();
    const std::weak_ptr<ServerHandShakeHandler> weakHandler = handler;
    QTimer::singleShot(10, this, [weakServer, weakHandler] {
      auto self = weakServer.lock();
      auto held = weakHandler.lock();
      if (self && held)
        self->removeHandshakeFinal(held);
    });
  }

  void TandelServer::removeHandshakeFinal(std::shared_ptr<ServerHandShakeHandler> handler)
  {
    m_d->releasingHandShakeHandlers.removeOne(handler);
    Torvik::HeapTrimmer::instance().noteReleased();
  }

  void TandelServer::removeConnection(std::shared_ptr<ServerToClientConnection> connection)
  {
    if (!connection)
      return;
    connection->close();
    if (!m_d->connections.removeOne(connection))
      return;
    Torvik::Trace::info("Removed connection to %s, id = %u, now there are %d connections",
                        connection->peerAddress().constData(), connection->connectionId(),
                        int(m_d->connections.size()));
    // The C library would keep a closed connection's buffers (on every
    // thread that held them) for later allocations; once a wave of closes
    // is over, the free pages go back to the system.
    Torvik::HeapTrimmer::instance().noteReleased();
  }

  const BufferBudget* TandelServer::bufferBudget() const { return m_d->bufferBudget.get(); }

  const BufferBudget* TandelServer::guestBudget() const { return m_d->guestBudget.get(); }

  ConnectionsByUser& TandelServer::connectionsByUser() { return m_d->connectionsByUser; }

  std::shared_ptr<ServerToClientConnection> TandelServer::findConnectionByToken(const QByteArray& token) const
  {
    if (token.isEmpty())
      return nullptr;
    // The token is a credential: compared in constant time.
    for (const auto& connection : m_d->connections)
    {
      if (BCrypt::constantTimeEquals(connection->token(), token))
        return connection;
    }
    return nullptr;
  }

  std::shared_ptr<ReconnectableConnection> TandelServer::reconnectableConnection(const QByteArray& token) const
  {
    return findConnectionByToken(token);
  }

  RefusalThrottle* TandelServer::refusalThrottle()
  {
    m_d->refusalThrottle.configure(m_d->settings.refusalsBeforeDelay(), m_d->settings.refusalDelayMaxMs(),
                                   m_d->settings.serverRefusalsBeforeDelay());
    return &m_d->refusalThrottle;
  }

  DocumentQuota* TandelServer::documentQuota()
  {
    m_d->documentQuota.configure(m_d->settings.maxDocumentsCreatedPerMinute(), m_d->settings.maxDocumentsPerUser());
    return &m_d->documentQuota;
  }

  bool TandelServer::canCheckCredentials() const { return m_d->authHandler != nullptr; }

  Async::Future<UserAndToken> TandelServer::validateToken(const QString& token)
  {
    if (!m_d->authHandler)
      return Async::makeFuture<UserAndToken>(std::logic_error("Server is not ready to accept clients"));
    return m_d->authHandler->validateToken(token);
  }

  Async::Future<User> TandelServer::connectAsGuest(const QString& peerAddress)
  {
    if (!m_d->authHandler)
      return Async::makeFuture<User>(std::logic_error("Server is not ready to accept clients"));
    return m_d->authHandler->connectAsGuest(peerAddress.toUtf8());
  }

  bool TandelServer::hasUserServices() const { return m_d->userManager != nullptr; }

  QList<std::shared_ptr<ServerToClientConnection>> TandelServer::closeAllConnections()
  {
    // Handshakes still running end with the server: their transports close.
    for (const HandShakeEntry& entry : std::exchange(m_d->pendingHandshakes, {}))
    {
      if (entry.transport)
        entry.transport->closeConnection();
    }
    m_d->failedHandshakes.clear();
    QList<std::shared_ptr<ServerToClientConnection>> closed = std::exchange(m_d->connections, {});
    for (const auto& connection : closed)
      connection->close();
    return closed;
  }

  void TandelServer::distributeServerSettingsToClients()
  {
    for (const auto& connection : m_d->connections)
      connection->sendConfig();
  }

  QList<std::shared_ptr<DocumentHandlerInterface>> TandelServer::documentHandlers() const
  {
    QList<std::shared_ptr<DocumentHandlerInterface>> handlers;
    for (const auto& connection : m_d->connections)
    {
      const auto receiver = connection->receiver(ServerToClientConnection::STREAM_DOCUMENT);
      if (const auto handler = std::dynamic_pointer_cast<ServerDocumentHandler>(receiver))
        handlers.append(handler);
    }
    return handlers;
  }

  void TandelServer::installStreamReceivers()
  {
    using Connection = std::shared_ptr<ServerToClientConnection>;
    // Stream 2: the node-sync handler, which finishes its document
    // connections when the connection closes.
    ServerToClientConnection::setReceiverCreator(ServerToClientConnection::STREAM_NODE_SYNC,
                                                 [](const Connection& connection) {
                                                   auto handler = std::make_shared<ServerNodeSyncHandler>(*connection);
                                                   const std::weak_ptr<ServerNodeSyncHandler> weak = handler;
                                                   connection->setFinishDocumentConnections([weak] {
                                                     if (const auto h = weak.lock())
                                                       h->finishDocumentConnections();
                                                   });
                                                   return std::static_pointer_cast<Brisko::TransportReceiver>(handler);
                                                 });
    // Stream 8: the document handler of a connection to a live server. It
    // opens documents through the node-sync handler made before it.
    ServerToClientConnection::setReceiverCreator(
      ServerToClientConnection::STREAM_DOCUMENT,
      [](const Connection& connection) -> std::shared_ptr<Brisko::TransportReceiver> {
        if (connection->server().expired())
          return nullptr;
        const auto syncHandler = std::dynamic_pointer_cast<ServerNodeSyncHandler>(
          connection->receiver(ServerToClientConnection::STREAM_NODE_SYNC));
        return ServerDocumentHandler::create(*connection, syncHandler);
      });
  }
} // namespace Tandel
