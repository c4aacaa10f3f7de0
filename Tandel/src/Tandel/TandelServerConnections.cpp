// Tandel/TandelServerConnections.cpp - connection intake and the handshake
// bookkeeping of the engine server.
//
// This file belongs to the connection code (the handshake handler and the
// client connection), which replaces it with the full intake. This version
// holds the part that needs neither class: without a handshake handler no
// transport can be admitted, so every accepted socket and every transport
// handed in is refused and closed, and the connection list stays empty.
#include <Tandel/TandelServer.hpp>

#include <Tandel/DocumentHandlerInterface.hpp>
#include <Tandel/TandelServerPrivate.hpp>
#include <Tandel/User.hpp>

#include <Brisko/TransportManager.hpp>

#include <Torvik/Trace.hpp>

#include <QtCore/QTimer>
#include <QtNetwork/QTcpSocket>

#include <algorithm>
#include <utility>

namespace Tandel
{
  // Returns an empty creator, so a caller must test it before invoking it.
  TandelServer::HandShakeCreator TandelServer::defaultHandShakeCreator()
  {
    return {};
  }

  void TandelServer::newTcpConnection()
  {
    if (!m_d->tcpServer.hasPendingConnections())
    {
      Torvik::Trace::error("TandelServer::newTcpConnection # No pending connections!");
      return;
    }
    // One call takes every socket that is waiting, not just the first, so none is left behind if
    // several arrived before this ran.
    while (m_d->tcpServer.hasPendingConnections())
    {
      QTcpSocket* socket = m_d->tcpServer.nextPendingConnection();
      if (!socket)
      {
        Torvik::Trace::error("TandelServer::newTcpConnection # Null socket!");
        continue;
      }
      // The refused connection still uses up an id, so that its log line can be told from the
      // others.
      const uint32_t id = newConnectionId();
      Torvik::Trace::error("TandelServer::newTcpConnection # %u # No handshake handler, closing the connection", id);
      // abort() drops the socket at once without flushing. The object itself is deleted later from
      // the event loop, since it may still have events or signals under way.
      socket->abort();
      socket->deleteLater();
    }
  }

  void TandelServer::connectTransport(std::shared_ptr<Brisko::TransportManager> transport)
  {
    if (!transport)
      return;
    const uint32_t id = newConnectionId();
    Torvik::Trace::error("TandelServer::connectTransport # %u # No handshake handler, closing the connection", id);
    transport->closeConnection();
  }

  void TandelServer::handShakeSucceeded(std::shared_ptr<ServerHandShakeHandler>, User) {}

  // Moves the handler's entry from the pending to the failed list, where it stays until a timer
  // calls eraseFailedHandshakes. A handler that is not pending changes nothing, so a second report
  // of the same failure is harmless.
  void TandelServer::handShakeFailed(std::shared_ptr<ServerHandShakeHandler> handler, bool closeNow)
  {
    auto& pending = m_d->pendingHandshakes;
    for (qsizetype i = 0; i < pending.size(); ++i)
    {
      if (pending[i].handler != handler)
        continue;
      HandShakeEntry entry = pending.takeAt(i);
      // The timers hold only a weak reference, so a waiting one does not keep the server alive.
      std::weak_ptr<TandelServer> weak = weak_from_this();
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
        // The entry expires after one second but the timer fires after two, so the strict
        // comparison in eraseFailedHandshakes finds it expired by then.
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
    // Each timer sweeps the whole list, so entries that have not expired yet must survive: they
    // wait for a later sweep.
    failed.erase(std::remove_if(failed.begin(), failed.end(),
                                [now](const HandShakeEntry& entry) { return entry.expiry < now; }),
                 failed.end());
  }

  void TandelServer::removeHandShakeHandler(std::shared_ptr<ServerHandShakeHandler> handler)
  {
    auto eraseFirst = [&handler](QList<HandShakeEntry>& list) {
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
    // This list keeps a strong reference for about 10 ms, so the handler outlives the call that
    // removes it, even when that call comes from the handler itself. The timer holds weak
    // references only; this entry is what lets its lock succeed.
    m_d->releasingHandShakeHandlers.append(handler);
    std::weak_ptr<TandelServer> weakServer = weak_from_this();
    std::weak_ptr<ServerHandShakeHandler> weakHandler = handler;
    QTimer::singleShot(10, this, [weakServer, weakHandler] {
      auto self = weakServer.lock();
      auto held = weakHandler.lock();
      if (self && held)
        self->removeHandshakeFinal(held);
    });
  }

  void TandelServer::removeHandshakeFinal(std::shared_ptr<ServerHandShakeHandler> handler)
  {
    // Takes out one entry per call, which matches the one entry that each removeHandShakeHandler
    // call appends.
    m_d->releasingHandShakeHandlers.removeOne(handler);
  }

  void TandelServer::removeConnection(std::shared_ptr<ServerToClientConnection> connection)
  {
    m_d->connections.removeOne(connection);
  }

  std::shared_ptr<ServerToClientConnection> TandelServer::findConnectionByToken(const QByteArray&) const
  {
    return nullptr;
  }

  QList<std::shared_ptr<ServerToClientConnection>> TandelServer::closeAllConnections()
  {
    // Empties the member list in the same step and hands the references to the caller. A later
    // removeConnection for one of them finds nothing and does nothing.
    return std::exchange(m_d->connections, {});
  }

  void TandelServer::distributeServerSettingsToClients() {}

  QList<std::shared_ptr<DocumentHandlerInterface>> TandelServer::documentHandlers() const
  {
    return {};
  }
} // namespace Tandel
