/*
 * Serves as the server's end of one client's engine connection once the handshake has produced a
 * user. `create` constructs the object and then runs `init`, which attaches the stream receivers
 * to the transport, passes them the negotiated protocol version and subscribes to transport,
 * account and permission events. Incoming data goes from the transport to the receiver of its
 * stream, and the sliced receivers share one intake queue; outgoing messages are serialized
 * through a single reused writer and bundle, then added to a write stream. A failed transport
 * leaves the object in place for a while so that `adoptTransport` can revive it. Otherwise a
 * timer, a closed transport or `stopAfterError` asks the server to remove it, while `close`
 * releases the transport and what depends on it.
 */
#include <Tandel/server/ServerToClientConnection.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/assets/AssetReader.hpp>
#include <Tandel/assets/AssetSyncHandler.hpp>
#include <Tandel/base/MemTracker.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/messages/EngineMessagesHandShake.hpp>
#include <Tandel/messages/MessageStatistics.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/server/ConnectionIntake.hpp>
#include <Tandel/server/ConnectionsByUser.hpp>
#include <Tandel/server/ServerFlushHandler.hpp>
#include <Tandel/server/ServerHandShakeHandler.hpp>
#include <Tandel/server/ServerVideoStreamHandler.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <Brisko/MiniReceiver.hpp>
#include <Brisko/TransportManager.hpp>
#include <Brisko/TransportReceiver.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/memory/Prefetch.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QMap>
#include <QtCore/QTimer>

#include <atomic>
#include <optional>
#include <stdexcept>

namespace Tandel
{
  namespace
  {
    // Raised in the constructor and lowered in the destructor, so a closed connection that
    // something still references is counted too.
    std::atomic<int> s_connectionCount{0};

    /// Creators of the engine's stream receivers; main thread only.
    QMap<int, ServerToClientConnection::ReceiverCreator>& receiverCreators()
    {
      // A function-local static is built on first use, so a creator registered during static
      // initialization finds a constructed map.
      static QMap<int, ServerToClientConnection::ReceiverCreator> creators;
      return creators;
    }

    // Callers test this before casting the stream to `size_t` as an array index; -1 would
    // otherwise turn into a huge index. RECEIVER_COUNT itself is already out of range.
    bool validStream(int stream) { return stream >= 0 && stream < ServerToClientConnection::RECEIVER_COUNT; }
  } // namespace

  class ServerToClientConnection::D
  {
  public:
    // Weak, so a connection does not keep the server alive; each use locks it and has to cope with
    // null.
    std::weak_ptr<TandelServer> server;
    // Null after `close`, which is why the methods that send or attach test it first.
    std::shared_ptr<Brisko::TransportManager> transport;
    uint32_t connectionId = 0;
    QByteArray token;
    // Set by `stopAfterError` and `close` and not reset here; `sendConfig` sends nothing once it
    // is true.
    bool closing = false;
    uint32_t protocolVersion = 0;
    // Time of the failure now pending; a value of 0 or less means none. It also identifies the
    // failure, so that a removal timer can tell whether it belongs to the current one.
    Torvik::TimeStamp transportFailedAt;
    Wendrel::BundleCore bundle;
    std::shared_ptr<MessageStatistics> statistics = std::make_shared<MessageStatistics>();
    // Built from `bundle` and `statistics`, so both have to stay declared above it: members are
    // initialized in declaration order.
    MessageWriter writer{bundle, statistics.get(), 0};
    Documents documents;
    std::shared_ptr<ServerDocument> clientStateDocument;
    std::shared_ptr<ServerHandShakeHandler> handShakeHandler;
    std::function<void()> finishDocumentConnections;
    /// The queue of the sliced stream receivers (node sync, documents,
    /// flush): what they are delivered is handled in arrival order, in
    /// slices. Made by `init`.
    std::shared_ptr<ConnectionIntake> intake;
    std::unique_ptr<ServerFlushHandler> flushHandler;
    std::shared_ptr<ServerVideoStreamHandler> videoStreamHandler;
    /// The sending and the receiving end of the asset stream (9).
    std::shared_ptr<AssetReader> assetReader;
    std::shared_ptr<AssetSyncHandler> assetSyncHandler;
    // Owns the receivers. The transport gets only raw pointers taken from here, so a receiver must
    // stay in its slot for as long as the transport may deliver to it.
    std::array<std::shared_ptr<Brisko::TransportReceiver>, RECEIVER_COUNT> receivers;
    MemTracker memTracker{"ServerToClientConnection"};
    ActingUser actingUser;
    /// Ties the permission listener to this connection's life.
    std::shared_ptr<int> listenerOwner = std::make_shared<int>(0);
    /// The user id this connection is entered under in the server's
    /// connections by user; empty while it is not entered.
    std::optional<int32_t> registeredUserId;
    // -1 while no listener is registered on the transport.
    int stateListenerId = -1;
  };

  // An empty creator removes the entry for the stream. Connections already initialized keep their
  // receivers, because the map is read only in `init`.
  void ServerToClientConnection::setReceiverCreator(int stream, ReceiverCreator creator)
  {
    if (!validStream(stream))
    {
      Torvik::Trace::error("ServerToClientConnection::setReceiverCreator # Stream %d out of range", stream);
      return;
    }
    if (creator)
      receiverCreators().insert(stream, std::move(creator));
    else
      receiverCreators().remove(stream);
  }

  // Construction takes two steps because `weak_from_this` and `shared_from_this`, which `init`
  // relies on, work only once a `shared_ptr` owns the object.
  std::shared_ptr<ServerToClientConnection> ServerToClientConnection::create(
    const std::shared_ptr<TandelServer>& server, std::shared_ptr<Brisko::TransportManager> transport,
    std::shared_ptr<ServerHandShakeHandler> handler, uint32_t connectionId, const User& user)
  {
    std::shared_ptr<ServerToClientConnection> connection(
      new ServerToClientConnection(server, std::move(transport), std::move(handler), connectionId, user));
    connection->init();
    return connection;
  }

  ServerToClientConnection::ServerToClientConnection(const std::shared_ptr<TandelServer>& server,
                                                     std::shared_ptr<Brisko::TransportManager> transport,
                                                     std::shared_ptr<ServerHandShakeHandler> handler,
                                                     uint32_t connectionId, const User& user)
    : d(std::make_unique<D>())
  {
    d->server = server;
    d->transport = std::move(transport);
    d->handShakeHandler = std::move(handler);
    d->connectionId = connectionId;
    // The handler makes this token when it sends the connect response, so that response must have
    // gone out before the connection is constructed.
    if (d->handShakeHandler)
      d->token = d->handShakeHandler->reconnectToken();

    d->actingUser.user = user;
    // Taken once here, so `peerAddress` still answers after `close` has dropped the transport.
    d->actingUser.ipAddress = d->transport ? d->transport->peerAddress() : QByteArray();
    // The handler stores a raw pointer to this object; the destructor sets it back to null.
    if (d->handShakeHandler)
      d->handShakeHandler->setClientConnection(this);
    ++s_connectionCount;
  }

  // The order matters. The intake comes first because `setReceiver` hands it to sliced receivers;
  // the receivers come before `setProtocolVersion` so that those listening for the version hear
  // it; the asset stream and video handler come later because they are constructed with that
  // version.
  void ServerToClientConnection::init()
  {
    const auto server = d->server.lock();
    d->intake = std::make_shared<ConnectionIntake>(weak_from_this());
    if (d->transport)
    {
      // The connection owns the transport that stores this listener, so capturing a strong pointer
      // would form a cycle and keep both alive.
      const std::weak_ptr<ServerToClientConnection> weak = weak_from_this();
      d->stateListenerId = d->transport->eventAddListener("state-changed", this, [weak] {
        if (const auto self = weak.lock())
          self->transportStateChanged();
      });
    }

    // A server that is already gone counts as mode 0, the normal set of receivers.
    const int mode = server ? int(server->mode()) : 0;
    if (mode == 1)
    {
      // Transport test mode: one collecting receiver answers every stream;
      // the flush handler below still takes stream 10.
      auto testReceiver = std::make_shared<Brisko::TransportTestUtils::MiniReceiver>();
      for (int stream = 0; stream < RECEIVER_COUNT; ++stream)
        setReceiver(stream, testReceiver);
    }
    else if (mode == 0)
    {
      // Iterates over a copy, so a creator that changes the registry while it runs does not
      // disturb the loop.
      const auto creators = receiverCreators();
      const std::shared_ptr<ServerToClientConnection> self = shared_from_this();
      for (auto it = creators.cbegin(); it != creators.cend(); ++it)
      {
        // A creator may return null, which leaves its stream without a receiver.
        if (auto receiver = it.value()(self))
          setReceiver(it.key(), std::move(receiver));
      }
    }
    else
    {
      Torvik::Trace::fatal("ServerToClientConnection::ServerToClientConnection # Unknown mode %d", mode);
    }

    // Version 0 means that no protocol has been selected. Besides storing the number, this raises
    // the change event for the receivers just created.
    setProtocolVersion(d->handShakeHandler ? d->handShakeHandler->protocolVersion() : 0);
    initAssetStream();
    d->flushHandler = std::make_unique<ServerFlushHandler>(*this, d->transport);
    d->flushHandler->setQueue(d->intake);
    // Made after the receivers of either mode, so stream 6 reaches it also
    // in the transport test mode; it finds the document handler (stream 8)
    // at each look-up.
    d->videoStreamHandler =
      std::make_shared<ServerVideoStreamHandler>(*this, d->transport, d->protocolVersion, d->connectionId);

    Torvik::Trace::info("%s: protocol version: %d", peerAddress().constData(), int(d->protocolVersion));

    if (!server)
      return;
    // The account events reach this connection through the server's
    // register of connections by user, which looks up only the connections
    // of the user a change names.
    if (server->userManager())
    {
      server->connectionsByUser().add(shared_from_this(), d->actingUser.user);
      // Remembered separately so that the destructor removes the entry under the same id it was
      // added under, and skips the removal if nothing was added.
      d->registeredUserId = d->actingUser.user.id;
    }
    // Changed rights on a folder-tree node reach this client's document
    // handler and document connections at once, on the thread that changed
    // them (the main thread).
    if (PermissionManager* permissions = server->permissionManager())
    {
      const std::weak_ptr<ServerToClientConnection> weak = weak_from_this();
      permissions->permissionsChanged.addListener(d->listenerOwner, [weak](const std::shared_ptr<ServerNode>& node) {
        if (const auto self = weak.lock())
          self->nodePermissionsChanged.raise(node);
      });
    }
  }

  ServerToClientConnection::~ServerToClientConnection()
  {
    --s_connectionCount;
    // The handler is shared and may outlive this object, whose reference it was given, so it has
    // to be detached first.
    if (d->videoStreamHandler)
      d->videoStreamHandler->detachConnection();
    // The document handler unbinds itself from the transport, which must
    // still be there.
    d->receivers[size_t(STREAM_DOCUMENT)].reset();
    if (d->registeredUserId)
    {
      // Passes the raw pointer because `shared_from_this` no longer works during destruction.
      if (const auto server = d->server.lock())
        server->connectionsByUser().remove(this, *d->registeredUserId);
    }
    if (d->handShakeHandler)
    {
      d->handShakeHandler->setClientConnection(nullptr);
      if (const auto server = d->server.lock())
        server->removeHandShakeHandler(d->handShakeHandler);
    }
    // The flush handler was constructed with this connection and its transport, so it goes while
    // both still exist.
    d->flushHandler.reset();
    if (d->transport)
    {
      // After `close` the transport is null and this block is skipped; it serves connections
      // destroyed without having been closed.
      if (d->stateListenerId >= 0)
        d->transport->eventRemoveListener(d->stateListenerId);
      d->transport->setAllReceivers(nullptr);
    }
  }

  int ServerToClientConnection::totalConnectionCount() { return s_connectionCount.load(); }

  // Ignores changes to other users. A forced reset takes precedence over a block, so one change
  // stops the connection at most once.
  void ServerToClientConnection::onUserChanged(const User& user, bool forcedReset)
  {
    if (user.id != d->actingUser.user.id)
      return;
    // The new record replaces the whole user except `serverId`, which keeps the value this
    // connection already had.
    const QString serverId = d->actingUser.user.serverId;
    d->actingUser.user = user;
    d->actingUser.user.serverId = serverId;
    if (forcedReset)
      stopAfterError(QStringLiteral("Password was reset forcefully"));
    else if (user.blocked)
      stopAfterError(QStringLiteral("User was blocked"));
  }

  void ServerToClientConnection::onUserDeleted(int32_t userId)
  {
    if (userId == d->actingUser.user.id)
      stopAfterError(QStringLiteral("User was deleted"));
  }

  // Runs from the transport's listener and also directly from `adoptTransport`. States other than
  // failed and closed need no action.
  void ServerToClientConnection::transportStateChanged()
  {
    if (!d->transport)
      return;
    const auto server = d->server.lock();
    // The server's setting is in seconds: 15 becomes a delay of 15000 ms. Without a server the
    // delay is 1000 ms.
    const double timeout = server ? double(server->connectionFailureTimeoutSeconds()) : 1.0;
    const int delayMs = int(timeout * 1000.0);
    switch (d->transport->state())
    {
    case Brisko::TransportManager::STATE_FAILED:
    {
      d->transportFailedAt = Torvik::TimeStamp::currentTime();
      // A broken upload would hold its asset's one writer slot until the
      // connection goes; the client resumes from the stored size instead.
      if (d->assetSyncHandler)
        d->assetSyncHandler->cancelTransfers();
      const Torvik::TimeStamp failedAt = d->transportFailedAt;
      const std::weak_ptr<ServerToClientConnection> weak = weak_from_this();
      // The timer removes the connection only if its own failure is still the current one. If the
      // transport fails at A, recovers and fails again at B before A's timer fires, that timer
      // sees B instead of A and leaves the decision to B's timer. An adopted transport clears the
      // stamp, which disarms the timer in the same way.
      QTimer::singleShot(delayMs, [weak, failedAt] {
        const auto self = weak.lock();
        if (!self || !self->d->transport || self->d->transport->state() == Brisko::TransportManager::STATE_CONNECTED ||
            self->d->transportFailedAt != failedAt)
          return;
        if (const auto server = self->d->server.lock())
          server->removeConnection(self);
      });
      break;
    }
    case Brisko::TransportManager::STATE_CLOSED:
      // The temporary shared pointer keeps this object alive until the call returns, even if the
      // server drops its own reference meanwhile.
      if (server)
        server->removeConnection(shared_from_this());
      break;
    default:
      break;
    }
  }

  // The existing transport manager takes over the new one instead of being replaced, so the
  // receivers and the state listener stay registered on the same object. If that fails, the
  // failure stamp stays and the pending removal timer still applies.
  bool ServerToClientConnection::adoptTransport(std::shared_ptr<Brisko::TransportManager> transport,
                                                const QByteArray& pendingData)
  {
    if (!d->transport)
    {
      Torvik::Trace::error("ServerToClientConnection::adoptTransport # %u m_transport is null", d->connectionId);
      return false;
    }
    if (!d->transport->adoptTransport(std::move(transport), pendingData))
    {
      Torvik::Trace::error("ServerToClientConnection::adoptTransport # %u failed", d->connectionId);
      return false;
    }
    // Cleared before the state is examined. If the state turns out to be failed,
    // `transportStateChanged` sets a new stamp; clearing afterwards would wipe that stamp and its
    // timer would never remove the connection.
    d->transportFailedAt = Torvik::TimeStamp();
    transportStateChanged();
    return true;
  }

  // True while no failure is recorded, and up to and including RECONNECT_WINDOW_SECONDS after one.
  bool ServerToClientConnection::canReconnect() const
  {
    if (d->transportFailedAt.value() <= 0)
      return true;
    return d->transportFailedAt.sinceSecondsD() <= RECONNECT_WINDOW_SECONDS;
  }

  void ServerToClientConnection::setTransportFailedAtForTest(int64_t timeStamp)
  {
    d->transportFailedAt = Torvik::TimeStamp(timeStamp);
  }

  // Ends the connection in two stages: it tells the client why and stops taking input at once, but
  // leaves the transport open for STOP_DELAY_MS so that the shutdown message has time to go out
  // before the server removes the connection.
  void ServerToClientConnection::stopAfterError(const QString& reason)
  {
    Torvik::Trace::error("ServerToClientConnection::stopAfterError # %u # %s", d->connectionId,
                         reason.toUtf8().constData());
    d->closing = true;
    d->token.clear();
    if (d->transport)
    {
      // Without a negotiated version no shutdown message is written; the rest of the stop still
      // runs.
      if (d->protocolVersion != 0)
      {
        d->writer.rewind();
        MessageConnectionShutdown shutdown;
        shutdown.reason = reason;
        // A failed write is only logged, because detaching the receivers and scheduling the
        // removal must happen regardless.
        try
        {
          shutdown.write(d->writer);
          d->transport->addDataToWriteStream(STREAM_HANDSHAKE, d->bundle.packet());
        }
        catch (const std::exception& error)
        {
          Torvik::Trace::error("ServerToClientConnection::stopAfterError # %u # %s", d->connectionId, error.what());
        }
      }
      // Only the transport's pointers are cleared; the receiver objects stay alive in
      // `d->receivers`, so one that is currently running is not destroyed beneath itself.
      for (int stream = 0; stream < RECEIVER_COUNT; ++stream)
        d->transport->setReceiver(stream, nullptr);
    }
    if (d->intake)
      d->intake->clear(true);

    const auto server = d->server.lock();
    if (!server)
      return;
    const std::weak_ptr<ServerToClientConnection> weak = weak_from_this();
    const std::weak_ptr<TandelServer> weakServer = server;
    // Holds both sides weakly: the timer does nothing if the connection or the server has gone in
    // the meantime.
    QTimer::singleShot(STOP_DELAY_MS, [weak, weakServer] {
      const auto self = weak.lock();
      const auto server = weakServer.lock();
      if (self && server)
        server->removeConnection(self);
    });
  }

  // Document work is finished while the transport still exists, then the transport is taken down.
  // A second call finds the transport null and skips that part.
  void ServerToClientConnection::close()
  {
    d->closing = true;
    if (d->intake)
      d->intake->clear(false);
    if (d->clientStateDocument && !d->server.expired())
      d->clientStateDocument->changeDocumentState(DocumentStateArchived, DocumentStateChangeNone);
    if (d->finishDocumentConnections)
      d->finishDocumentConnections();
    if (d->transport)
    {
      // Removed before `closeConnection`, so the resulting state change does not come back through
      // `transportStateChanged` and ask the server for another removal.
      if (d->stateListenerId >= 0)
        d->transport->eventRemoveListener(d->stateListenerId);
      d->stateListenerId = -1;
      // These objects were created with the transport, so they are released before it is closed
      // and dropped.
      d->flushHandler.reset();
      d->assetSyncHandler.reset();
      d->assetReader.reset();
      d->transport->setAllReceivers(nullptr);
      d->transport->closeConnection();
      d->transport.reset();
    }
    // Covers a connection that never had a transport, since `init` creates the flush handler in
    // that case too; otherwise it is already empty.
    d->flushHandler.reset();
  }

  void ServerToClientConnection::sendConfig()
  {
    const auto server = d->server.lock();
    if (!server || !d->transport || d->closing || d->transport->state() != Brisko::TransportManager::STATE_CONNECTED)
      return;
    MessageHandShakeConfig config;
    config.config = server->settings().sharedConfig();
    sendMessage(STREAM_HANDSHAKE, config);
  }

  // Writer and bundle are shared by all messages of the connection, so one message must be
  // complete before the next begins. Returns false without sending when the transport is gone or
  // the message throws while being written.
  bool ServerToClientConnection::sendMessage(int stream, const MessageObject& message)
  {
    if (!d->transport)
      return false;
    try
    {
      d->writer.rewind();
      message.write(d->writer);
    }
    catch (const std::exception& error)
    {
      Torvik::Trace::error("ServerToClientConnection::sendMessage # %u # %s", d->connectionId, error.what());
      // Drops the partly written message so that none of it remains in the shared bundle.
      d->writer.rewind();
      return false;
    }
    // The packet has to be taken before the rewind, which readies the writer for the next message.
    const QByteArray bytes = d->bundle.packet();
    d->writer.rewind();
    return d->transport->addDataToWriteStream(stream, bytes);
  }

  // Adds an already serialized bundle to the stream; the shared writer is not involved.
  bool ServerToClientConnection::sendData(int stream, const QByteArray& bundle)
  {
    if (!d->transport)
      return false;
    return d->transport->addDataToWriteStream(stream, bundle);
  }

  // Meant to be called with rising steps, since each step reads what an earlier one fetched: 0
  // loads the private data, 1 the transport found through it, and from 2 on the transport
  // prefetches the write stream, its own steps starting at 0 (step 3 here is step 1 there).
  void ServerToClientConnection::prefetchForSend(int stream, int step) const
  {
    if (step == 0)
    {
      Torvik::prefetchRead(d.get());
      return;
    }
    if (!d->transport)
      return;
    if (step == 1)
      Torvik::prefetchRead(d->transport.get());
    else
      d->transport->prefetchWriteStream(stream, step - 2);
  }

  bool ServerToClientConnection::setReceiver(int stream, std::shared_ptr<Brisko::TransportReceiver> receiver)
  {
    if (!validStream(stream))
      return false;
    d->receivers[size_t(stream)] = std::move(receiver);
    // The queue is set before the transport learns of the receiver, so no data arrives while the
    // receiver lacks it. A null receiver simply fails the cast and clears the stream.
    if (auto* sliced = dynamic_cast<SlicedReceiver*>(d->receivers[size_t(stream)].get()))
      sliced->setQueue(d->intake);
    if (d->transport)
      d->transport->setReceiver(stream, d->receivers[size_t(stream)].get());
    return true;
  }

  std::shared_ptr<Brisko::TransportReceiver> ServerToClientConnection::receiver(int stream) const
  {
    return validStream(stream) ? d->receivers[size_t(stream)] : nullptr;
  }

  // The writer is switched before the event is raised, so a listener that sends in response
  // already writes with the new version. During `init` the asset handler does not exist yet and
  // receives the version when created.
  void ServerToClientConnection::setProtocolVersion(uint32_t version)
  {
    d->protocolVersion = version;
    d->writer.setProtocolVersion(version);
    if (d->assetSyncHandler)
      d->assetSyncHandler->setProtocolVersion(version);
    // The stream handlers write and read with the connection's version.
    protocolVersionChanged.raise(version);
  }

  uint32_t ServerToClientConnection::protocolVersion() const { return d->protocolVersion; }

  uint32_t ServerToClientConnection::connectionId() const { return d->connectionId; }

  const QByteArray& ServerToClientConnection::token() const { return d->token; }

  bool ServerToClientConnection::isClosing() const { return d->closing; }

  int64_t ServerToClientConnection::transportFailedAt() const { return d->transportFailedAt.value(); }

  const ActingUser& ServerToClientConnection::actingUser() const { return d->actingUser; }

  ActingUser& ServerToClientConnection::actingUser() { return d->actingUser; }

  QByteArray ServerToClientConnection::peerAddress() const { return d->actingUser.ipAddress; }

  const std::shared_ptr<Brisko::TransportManager>& ServerToClientConnection::transport() const { return d->transport; }

  std::weak_ptr<TandelServer> ServerToClientConnection::server() const { return d->server; }

  std::shared_ptr<StorageServer> ServerToClientConnection::storageServer() const { return d->server.lock(); }

  // An empty result means that the client reported no list for the module, which differs from a
  // reported version 0. A stored -1 comes back as 4294967295.
  std::optional<uint32_t> ServerToClientConnection::migrationVersion(const QByteArray& module) const
  {
    if (!d->handShakeHandler)
      return std::nullopt;
    const QMap<QByteArray, int32_t>& lists = d->handShakeHandler->clientMigrationLists();
    auto it = lists.constFind(module);
    if (it == lists.constEnd())
      return std::nullopt;
    // Versions compare as unsigned 32-bit numbers.
    return uint32_t(it.value());
  }

  MessageStatistics* ServerToClientConnection::statistics() const { return d->statistics.get(); }

  ServerToClientConnection::Documents& ServerToClientConnection::documents() { return d->documents; }

  const ServerToClientConnection::Documents& ServerToClientConnection::documents() const { return d->documents; }

  const std::shared_ptr<ServerDocument>& ServerToClientConnection::clientStateDocument() const
  {
    return d->clientStateDocument;
  }

  void ServerToClientConnection::setClientStateDocument(std::shared_ptr<ServerDocument> document)
  {
    d->clientStateDocument = std::move(document);
  }

  const std::shared_ptr<ServerHandShakeHandler>& ServerToClientConnection::handShakeHandler() const
  {
    return d->handShakeHandler;
  }

  ServerFlushHandler* ServerToClientConnection::flushHandler() const { return d->flushHandler.get(); }

  std::shared_ptr<VideoStreamHandler> ServerToClientConnection::videoStreamHandler() const
  {
    return d->videoStreamHandler;
  }

  void ServerToClientConnection::setFinishDocumentConnections(std::function<void()> finish)
  {
    d->finishDocumentConnections = std::move(finish);
  }

  // Records a canvas id the first time its node is opened; nodes without a usable "canvas-id"
  // attribute and repeated openings change nothing.
  void ServerToClientConnection::noteCanvasOpened(const std::shared_ptr<ServerNode>& node)
  {
    if (!node)
      return;
    const auto attribute = std::dynamic_pointer_cast<ServerAttributeSimple>(node->childAttribute("canvas-id"));
    if (!attribute || attribute->serializedValue().isEmpty())
      return;
    const QByteArray canvasId = attribute->asVariant().toString().toUtf8();
    if (canvasId.isEmpty())
      return;
    if (d->actingUser.openedCanvasIds.contains(canvasId))
      return;
    // Inserted before the event is raised, so listeners that work out the rights again already see
    // the new id.
    d->actingUser.openedCanvasIds.insert(canvasId);
    nodePermissionsChanged.raise(node);
  }

  // Created on first request and then shared. Null if there is no transport to create it from, as
  // after `close`.
  std::shared_ptr<AssetReader> ServerToClientConnection::assetReader()
  {
    if (!d->assetReader && d->transport)
      d->assetReader = AssetReader::create(d->transport);
    return d->assetReader;
  }

  AssetSyncHandler* ServerToClientConnection::assetSyncHandler() const { return d->assetSyncHandler.get(); }

  void ServerToClientConnection::initAssetStream()
  {
    const auto server = d->server.lock();
    if (!d->transport || !server)
      return;
    d->assetSyncHandler =
      AssetSyncHandler::create(assetReader(), d->transport, server->assetStorage(), server->mainThreadExecutor(),
                               d->statistics.get(), d->protocolVersion, d->connectionId);
    // The client may send only what it announced, was asked for, or what a
    // document it may edit refers to.
    const std::weak_ptr<ServerToClientConnection> weak = weak_from_this();
    // The node sync receiver is looked up on each request, so a later replacement is respected.
    // The answer is no if the connection is gone or stream STREAM_NODE_SYNC holds another kind of
    // receiver, such as the one in transport test mode. The weak capture avoids a cycle, because
    // the connection owns this handler.
    d->assetSyncHandler->setUploadGate([weak](const QByteArray& publicHash) {
      const auto self = weak.lock();
      const auto sync =
        self ? std::dynamic_pointer_cast<ServerNodeSyncHandler>(self->receiver(STREAM_NODE_SYNC)) : nullptr;
      return sync && sync->mayUploadAsset(publicHash);
    });
    // Set by hand because this handler is not installed through `setReceiver`, which would
    // otherwise pass the queue on.
    d->assetSyncHandler->setQueue(d->intake);
    // The limits are read from the settings once, when the handler is created.
    d->assetSyncHandler->setUploadBounds(server->settings().maxOpenUploads(),
                                         int64_t(server->settings().maxUploadBytesInFlight()));
  }
} // namespace Tandel
