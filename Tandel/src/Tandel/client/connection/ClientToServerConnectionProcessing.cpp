// Tandel/client/connection/ClientToServerConnectionProcessing.cpp - what a client
// connection does with its handshake results, its processing pass, its
// outgoing queues and its server configuration.
#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>

#include <Tandel/client/connection/ClientDocumentHandler.hpp>
#include <Tandel/client/connection/ClientFlushHandler.hpp>
#include <Tandel/client/connection/ClientHandShakeHandler.hpp>
#include <Tandel/client/connection/ClientNodeSyncHandler.hpp>
#include <Tandel/client/connection/ClientToServerConnectionPrivate.hpp>
#include <Tandel/client/connection/ClientVideoStreamHandler.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/connection/ConnectionManagerInternal.hpp>
#include <Tandel/client/connection/ConnectionManagerPrivate.hpp>
#include <Tandel/messages/EngineMessagesDocumentStream.hpp>
#include <Tandel/messages/MessageObject.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <Async/Future.hpp>
#include <Brisko/TransportManager.hpp>
#include <QtCore/QTimer>
#include <Torvik/log/Trace.hpp>

#include <Wendrel/BundleCore.hpp>

#include <stdexcept>

namespace Tandel
{
  void ClientToServerConnectionInternal::handShakeFinished(ClientHandShakeHandler* handler, int flags,
                                                           const QString& text)
  {
    // The log lines below need this address. It stays empty when the connection has no transport
    // yet.
    const QByteArray peer = m_d->transport ? m_d->transport->peerAddress() : QByteArray();
    if (flags != 0 && !handler->isResultTaken())
    {
      // The failure is written as debug output when the transport layer already knows of a
      // connection failure for this peer, and as an error otherwise. This runs before the obsolete
      // check, so a replaced handler's failure is logged too.
      if (Brisko::TransportManager::hasConnectionFailure(peer))
        Torvik::Trace::debug("Handshake to server at %s %p finished with error: %s(%d)", peer.constData(),
                             static_cast<void*>(m_d->transport.get()), text.toUtf8().constData(), flags);
      else
        Torvik::Trace::error("Handshake to server at %s %p finished with error: %s(%d)", peer.constData(),
                             static_cast<void*>(m_d->transport.get()), text.toUtf8().constData(), flags);
    }
    // Only the current handler may change the connection. A late result from a replaced one stops
    // here, before any field is touched.
    if (handler != m_d->handShakeHandler.get())
    {
      Torvik::Trace::error("ClientToServerConnectionInternal::handShakeFinished # Obsolete handler");
      return;
    }
    // A handler whose success was taken over reports later transport
    // failures; the connection's own transport listener has handled them.
    if (flags != 0 && handler->isResultTaken())
      return;
    std::shared_ptr<ClientToServerConnection> facade = m_d->facade ? m_d->facade->weak_from_this().lock() : nullptr;
    if (!facade)
    {
      Torvik::Trace::error(
        "ClientToServerConnectionInternal::handShakeFinished # internal connection does not have host");
      return;
    }
    // The facade must not die inside this call.
    QTimer::singleShot(0, [facade]() mutable { facade.reset(); });
    // Holds this object until the function returns, whatever the calls below release.
    auto self = shared_from_this();

    setErrorText(text);
    // Set on success too: flags of 0 and the handler's text then take the place of an earlier
    // error.
    setErrorFlags(ErrorFlags(unsigned(flags)));
    // A reconnect handshake leaves the server and user identity from the first handshake in place.
    if (!handler->isReconnect())
    {
      m_d->serverVersion = handler->serverVersion();
      m_d->serverId = handler->serverId();
      m_d->userId = handler->userId();
      m_d->username = handler->username();
      m_d->tokenHash = handler->tokenHash();
    }
    // An empty token means the handler brought none, so the last one received stays available for
    // the next reconnect.
    if (!handler->reconnectToken().isEmpty())
      m_d->reconnectToken = handler->reconnectToken();
    const int result = handler->state();
    // A reconnect may have been negotiated over a transport of its own. The existing transport
    // object takes that one over instead of being replaced, because the document and video
    // handlers were built with a pointer to it and are not rebuilt.
    if (m_d->reconnecting && result == ConnectionStateConnected && handler->transport() != m_d->transport)
    {
      m_d->transport->adoptTransport(handler->transport(), QByteArray());
      handler->setResultTaken();
    }
    if (result == ConnectionStateConnected)
    {
      auto manager = m_d->manager.lock();
      if (!manager)
      {
        Torvik::Trace::warning("ClientToServerConnectionInternal::handShakeFinished # NULL manager");
        return;
      }
      manager->setReportedServerId(facade->serverUrl(), m_d->serverId);
      // The three handlers are made only when missing, so they keep their state across reconnects.
      // From here on a non-null handler means that a handshake has connected once, not that the
      // connection is up now.
      if (!m_d->nodeSyncHandler)
        m_d->nodeSyncHandler = std::make_shared<ClientNodeSyncHandler>(this);
      if (!m_d->documentHandler)
        m_d->documentHandler =
          std::make_shared<ClientDocumentHandler>(this, m_d->transport, manager->importExportExecutor());
      if (!m_d->videoStreamHandler)
        m_d->videoStreamHandler =
          std::make_shared<ClientVideoStreamHandler>(this, m_d->transport, m_d->protocolVersion, m_d->connectionId);
      // From now on a non-zero result from this handler returns early at the top of this function
      // and can no longer alter the state.
      handler->setResultTaken();
    }
    else if (result == ConnectionStateFailedTemporary)
      scheduleReconnect();
    // A permanent failure is final and is not overwritten by the handshake result.
    if (m_d->state != ConnectionStateFailedPermanent)
      setState(ConnectionState(result));
  }

  // Accepts only an exact match with a supported entry and gives the same version to the asset
  // side. Without a match the version stays as it was. Packets are serialized with the version
  // current when they are queued, so a later change does not reach those already waiting.
  bool ClientToServerConnectionInternal::selectProtocol(const QByteArray& protocol)
  {
    for (const QByteArray& entry : supportedProtocols())
      if (entry == protocol)
      {
        m_d->protocolVersion = protocolVersionFromString(QString::fromLatin1(entry));
        m_d->assets->setProtocolVersion(m_d->protocolVersion);
        return true;
      }
    Torvik::Trace::error("ClientToServerConnectionInternal::selectProtocol # Failed to set protocol with %s",
                         protocol.constData());
    return false;
  }

  // Replaces the whole configuration, so keys missing from the new map are gone. The event comes
  // last so that its listeners read the new map and name. A missing server name gives an empty
  // string.
  void ClientToServerConnectionInternal::setServerConfig(const QMap<QByteArray, QByteArray>& config)
  {
    m_d->serverConfig = config;
    m_d->serverEndonym = QString::fromUtf8(config.value("system/server-name"));
    if (m_d->facade)
      m_d->facade->onServerConfig.raise();
  }

  QMap<QByteArray, QByteArray> ClientToServerConnectionInternal::serverConfig() const { return m_d->serverConfig; }
  QString ClientToServerConnectionInternal::serverEndonym() const { return m_d->serverEndonym; }

  // A missing or empty value is false, as are "0" and "false" in any letter case. Everything else
  // is true: "FALSE" gives false, but "no" gives true.
  bool ClientToServerConnectionInternal::configFlag(const QByteArray& key) const
  {
    const QByteArray value = m_d->serverConfig.value(key);
    if (value.isEmpty())
      return false;
    const QByteArray lower = value.toLower();
    return lower != "0" && lower != "false";
  }

  // Picks the first source that applies: a fixed form for internal connections, then the external
  // URL configured by the server, then the URL this client connected to.
  QUrl ClientToServerConnectionInternal::createCanvasUrl(const QByteArray& canvasId) const
  {
    const QString id = QString::fromUtf8(canvasId);
    QUrl url;
    if (m_d->serverUrl.scheme() == QLatin1String("internal"))
    {
      url.setScheme(QStringLiteral("tessary"));
      url.setHost(QStringLiteral("internal"));
      url.setPath(QLatin1Char('/') + id);
      return url;
    }
    const QByteArray external = m_d->serverConfig.value("system/external-url");
    if (!external.isEmpty())
    {
      // fromUserInput also accepts a host written without a scheme. Setting the path replaces
      // whatever path the configured value had.
      url = QUrl::fromUserInput(QString::fromUtf8(external));
      url.setPath(QStringLiteral("/open/") + id);
      return url;
    }
    url.setHost(m_d->serverUrl.host());
    // QUrl returns -1 when the URL names no port. A port is written only if it differs from the
    // default of the chosen scheme: tcp with 8080 becomes http with 8080, while tcp with 80
    // becomes http with no port.
    const int port = m_d->serverUrl.port();
    if (m_d->serverUrl.scheme() == QLatin1String("tcp"))
    {
      url.setScheme(QStringLiteral("http"));
      if (port != -1 && port != 80)
        url.setPort(port);
    }
    else
    {
      url.setScheme(QStringLiteral("https"));
      if (port != -1 && port != 443)
        url.setPort(port);
    }
    url.setPath(QStringLiteral("/open/") + id);
    return url;
  }

  // Node sync goes first and is the only step bound by the deadline. While it has actions pending,
  // video, idle work and flush responses wait for a later pass, so they do not overtake the node
  // changes received.
  void ClientToServerConnectionInternal::processIncomingMessages(Torvik::TimeStamp deadline)
  {
    if (!m_d->nodeSyncHandler || !m_d->facade)
      return;
    // These copies keep the connection and the handler alive if something run by the pass drops
    // them.
    auto self = shared_from_this();
    auto nodeSync = m_d->nodeSyncHandler;
    nodeSync->processIncomingMessages(deadline);
    if (nodeSync->hasPendingActions())
      return;
    if (auto video = m_d->videoStreamHandler)
      video->processIncomingMessages();
    m_d->idleExecutor.run();
    if (m_d->flushHandler)
      m_d->flushHandler->processFlushResponses();
  }

  // Reports the same condition that cuts a processing pass short. The manager uses it to decide
  // whether to ask for another update.
  bool ClientToServerConnectionInternal::hasUnprocessedMessages() const
  {
    return m_d->nodeSyncHandler && m_d->nodeSyncHandler->hasPendingActions();
  }

  void ClientToServerConnectionInternal::requestProcessing() const
  {
    if (const auto manager = m_d->manager.lock())
      manager->requestUpdate();
  }

  // The function is queued before the update is requested, so the pass that follows finds it. Once
  // the manager is gone the function is still queued, but nothing is woken.
  void ClientToServerConnectionInternal::D::IdleExecutor::add(Async::Function<void()> func)
  {
    Async::ManualExecutor::add(std::move(func));
    if (const auto owner = manager.lock())
      owner->requestUpdate();
  }

  void ClientToServerConnectionInternal::sendOutgoingMessages()
  {
    // Done before the transport check, so old locks are released while disconnected as well.
    if (m_d->nodeSyncHandler)
      m_d->nodeSyncHandler->releaseOldLocks();
    // Without a connected transport the queues are left as they are, and their packets wait for a
    // later pass.
    if (!m_d->transport || m_d->transport->state() != Brisko::TransportManager::STATE_CONNECTED)
      return;
    bool wrote = false;
    // Lower stream numbers are emptied first, each queue in the order it was filled. The transport
    // is told to write once, after all streams have been handed over.
    for (int stream = 0; stream < STREAM_COUNT; ++stream)
    {
      auto& queue = m_d->queues[size_t(stream)];
      while (!queue.empty())
      {
        m_d->transport->addDataToWriteStream(stream, queue.front());
        queue.pop_front();
        wrote = true;
      }
    }
    if (wrote)
      m_d->transport->writePendingData();
  }

  // The packet is queued only after it has been written completely, so an exception from the check
  // or from writing leaves the queue unchanged. Being connected is not required.
  void ClientToServerConnectionInternal::enqueueMessage(int stream, std::shared_ptr<MessageObject> message)
  {
    if (stream < 0 || stream >= STREAM_COUNT || !message)
      throw std::invalid_argument("ClientToServerConnectionInternal::enqueueMessage # bad stream or message");
    // Written now: a field over its limit fails the sender here, and what is
    // queued is sent exactly once, in order.
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, &m_d->statistics, m_d->protocolVersion);
    message->write(writer);
    m_d->queues[size_t(stream)].push_back(bundle.packet());
    requestProcessing();
  }

  // An unknown stream counts as empty here, whereas enqueueMessage throws for it.
  int ClientToServerConnectionInternal::queuedMessages(int stream) const
  {
    return stream < 0 || stream >= STREAM_COUNT ? 0 : int(m_d->queues[size_t(stream)].size());
  }

  void ClientToServerConnectionInternal::setConnectionActive(uint32_t documentWireId)
  {
    // Only a change is sent: calls with 5, 5 and 7, starting from another id, queue two messages.
    if (documentWireId == m_d->activeDocumentWireId)
      return;
    m_d->activeDocumentWireId = documentWireId;
    auto message = std::make_shared<MessageDocumentConnectionActive>();
    message->wireId = documentWireId;
    enqueueMessage(2, std::move(message));
  }

  // The document handler appears with the first connected handshake. Before that the caller gets a
  // future that has already failed, not an exception, so both cases are handled in one place.
  Async::Future<std::shared_ptr<Documents>> ClientToServerConnectionInternal::requestListOfAllDocumentsFromServer()
  {
    if (m_d->documentHandler)
      return m_d->documentHandler->requestListOfAllDocuments();
    Torvik::Trace::error("ClientToServerConnectionInternal::requestListOfAllDocumentsFromServer # Document handler not "
                         "ready yet, you must wait for the \"connected\" event before calling this function");
    return Async::makeFuture<std::shared_ptr<Documents>>(std::runtime_error("Connection is not ready"));
  }

  Async::Future<Async::Unit>
  ClientToServerConnectionInternal::changeDocumentName(DocumentInfo* info, const QString& name, const QString& password)
  {
    if (!m_d->documentHandler)
      return Async::makeFuture<Async::Unit>(std::runtime_error("Connection is not ready"));
    return m_d->documentHandler->changeDocumentName(info, name, password);
  }

  // Work added here runs in processIncomingMessages, once node sync has nothing pending.
  Async::ManualExecutor& ClientToServerConnectionInternal::idleExecutor() { return m_d->idleExecutor; }
} // namespace Tandel
