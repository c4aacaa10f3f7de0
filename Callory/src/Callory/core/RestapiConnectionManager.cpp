// Callory/core/RestapiConnectionManager.cpp - the per-caller in-process engine
// connections. Each caller (token hash, client address) gets one engine
// client connection over an in-process transport pair whose server end the
// engine server adopts like a network connection, so the engine applies the
// caller's permissions and sees the caller's address. A connect counts as
// done once the connection is connected and its document list has arrived.
#include <Callory/core/RestapiConnectionManager.hpp>

#include <Callory/base/RestapiError.hpp>
#include <Callory/core/ConnectionOwner.hpp>

#include <Async/Future.hpp>
#include <Async/SharedPromise.hpp>

#include <Attrix/Node.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/documents/ClientState.hpp>
#include <Fabrel/migrations/MigrationLists.hpp>
#include <Fabrel/operators/ServerRegistration.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/DBMigrationList.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QHash>

namespace Callory
{
  namespace
  {
    struct ConnectionKey
    {
      Tandel::TokenHash tokenHash;
      QByteArray clientAddress;

      bool operator==(const ConnectionKey& other) const
      {
        return tokenHash.hash() == other.tokenHash.hash() && clientAddress == other.clientAddress;
      }
    };

    uint qHash(const ConnectionKey& key, uint = 0)
    {
      constexpr uint seed = 126156554;
      return ::qHash(key.tokenHash.hash(), seed) ^ ::qHash(key.clientAddress, seed);
    }

    using ConnectionPtr = std::shared_ptr<Tandel::ClientToServerConnection>;
    using OwnerPromise = Async::SharedPromise<std::shared_ptr<ConnectionOwner>>;

    /// Whether a weak and a shared pointer name the same object, also once
    /// the weak one has expired.
    bool sameObject(const std::weak_ptr<Tandel::ClientToServerConnection>& weak, const ConnectionPtr& strong)
    {
      return !weak.owner_before(strong) && !strong.owner_before(weak);
    }
  } // namespace

  class RestapiConnectionManager::D
  {
  public:
    explicit D(Tandel::TandelServer& server) : server(&server) {}

    Tandel::TandelServer* server = nullptr;
    std::shared_ptr<Tandel::ConnectionManager> clientManager;
    QHash<ConnectionKey, std::shared_ptr<OwnerPromise>> pendingConnects;
    QHash<ConnectionKey, ConnectionPtr> openingConnections;
    QHash<ConnectionKey, std::weak_ptr<ConnectionOwner>> established;
    /// Owns the listeners on the connections: destroying it (first of the
    /// members) removes them.
    Attrix::Node listenerNode;
    /// Its weak copies let a late document-list answer see that the
    /// manager is gone.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    ~D()
    {
      // The listeners first, then the maps (pending futures break), then
      // the client manager, as the members were declared.
      alive.reset();
    }

    void onConnected(const ConnectionKey& key, const std::weak_ptr<Tandel::ClientToServerConnection>& weak)
    {
      const ConnectionPtr connection = weak.lock();
      if (!connection)
        return;
      Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG, "Connection is connected, requesting document list");
      (void)connection->requestListOfAllDocumentsFromServer().thenValue(
        [this, guard = std::weak_ptr<int>(alive), key, weak](const std::shared_ptr<Tandel::Documents>&) {
          if (guard.expired())
            return;
          onDocumentsReady(key, weak);
        });
    }

    void onDocumentsReady(const ConnectionKey& key, const std::weak_ptr<Tandel::ClientToServerConnection>& weak)
    {
      const auto pending = pendingConnects.find(key);
      if (pending == pendingConnects.end())
      {
        Torvik::Trace::trace("Callory", Torvik::Trace::ERROR,
                             "RestapiConnectionManager # The request is not found in the list of requests");
        return;
      }
      const std::shared_ptr<OwnerPromise> promise = pending.value();
      const auto opening = openingConnections.find(key);
      if (opening == openingConnections.end() || !sameObject(weak, opening.value()))
      {
        // The connect of this key now belongs to another connection, or none.
        if (opening == openingConnections.end())
        {
          const char* text = "Unable to establish internal server connection";
          Torvik::Trace::trace("Callory", Torvik::Trace::ERROR, "RestapiConnectionManager::onDocumentsReady # %s",
                               text);
          pendingConnects.erase(pending);
          if (!promise->isFulfilled())
            promise->setException(RestapiError(QString::fromLatin1(text), ERR_CODE_INTERNAL_SERVER_ERROR));
        }
        return;
      }
      const ConnectionPtr connection = opening.value();
      pendingConnects.erase(pending);
      openingConnections.erase(opening);
      if (promise->isFulfilled())
      {
        Torvik::Trace::trace(
          "Callory", Torvik::Trace::ERROR,
          "RestapiConnectionManager::onDocumentsReady # Documents for the connection are ready after the connect "
          "promise was already fulfilled");
        return;
      }
      Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG, "Documents for connection is ready");
      auto owner = std::make_shared<ConnectionOwner>(server->mainThreadExecutor().get(), connection, key.tokenHash,
                                                     key.clientAddress);
      const auto known = established.find(key);
      if (known == established.end() || known.value().expired())
        established.insert(key, owner);
      // Every waiter gets the same owner; they run here, on the main thread.
      promise->setValue(std::move(owner));
    }

    void onStateChanged(const ConnectionKey& key, const std::weak_ptr<Tandel::ClientToServerConnection>& weak)
    {
      const ConnectionPtr connection = weak.lock();
      if (connection && connection->state() != Tandel::ConnectionStateFailedPermanent)
        return; // a temporary failure: the engine client may come back
      // Only the entries of this connection: a newer connect of the same
      // caller must not end because an older connection failed.
      const auto opening = openingConnections.find(key);
      const bool wasOpening = opening != openingConnections.end() && sameObject(weak, opening.value());
      if (wasOpening)
        openingConnections.erase(opening);
      const auto known = established.find(key);
      if (known != established.end())
      {
        const std::shared_ptr<ConnectionOwner> owner = known.value().lock();
        if (!owner || sameObject(weak, owner->connection()))
          established.erase(known);
      }
      if (!wasOpening)
        return;
      const auto pending = pendingConnects.find(key);
      if (pending == pendingConnects.end())
        return;
      const std::shared_ptr<OwnerPromise> promise = pending.value();
      pendingConnects.erase(pending);
      if (promise->isFulfilled())
        return;
      QString message = connection ? connection->latestErrorString() : QString();
      if (!connection)
        message = QStringLiteral("Unexpected disconnection of the internal server connection");
      promise->setException(RestapiError(message, ERR_CODE_INTERNAL_SERVER_ERROR));
    }
  };

  RestapiConnectionManager::RestapiConnectionManager(Tandel::TandelServer& server) : m_d(std::make_unique<D>(server))
  {
    // The in-process client announces the data-model versions the server runs.
    const QMap<QByteArray, unsigned int> versions =
      Tandel::migrationsToModuleVersions(Fabrel::tessaryServerMigrationsPsql(QString()));
    m_d->clientManager = std::make_shared<Tandel::ConnectionManager>(server.assetStorage(), versions);
    m_d->clientManager->setSyncAssetData(false);
    Fabrel::registerTypes(m_d->clientManager->typeRegistry());
    m_d->clientManager->setElementFactory(Fabrel::SharedCanvas::documentType(), Fabrel::SharedCanvas::elementFactory());
    m_d->clientManager->setElementFactory(Fabrel::ClientState::documentType(), Fabrel::ClientState::elementFactory());
    m_d->clientManager->setElementFactory(Fabrel::ServerIndex::documentType(), Fabrel::ServerIndex::elementFactory());
  }

  RestapiConnectionManager::~RestapiConnectionManager() = default;

  Async::Future<std::shared_ptr<ConnectionOwner>>
  RestapiConnectionManager::connectionFor(const Tandel::PlainUserToken& token, const QByteArray& clientAddress)
  {
    const ConnectionKey key{token.hash, clientAddress};

    const auto known = m_d->established.find(key);
    if (known != m_d->established.end())
    {
      std::shared_ptr<ConnectionOwner> owner = known.value().lock();
      if (owner && owner->connection() && owner->connection()->state() == Tandel::ConnectionStateConnected)
        return Async::makeFuture(std::move(owner));
      // An owner that still exists keeps serving the models that hold it;
      // new requests get a new connection.
      m_d->established.erase(known);
    }

    const auto pending = m_d->pendingConnects.find(key);
    if (pending != m_d->pendingConnects.end())
      return pending.value()->getFuture();

    auto clientEnd = Brisko::TransportManagerThreadToThread::create("restapi-client");
    auto serverEnd = Brisko::TransportManagerThreadToThread::create("restapi-server");
    serverEnd->setPeerAddress(clientAddress);
    clientEnd->setPeer(serverEnd);
    m_d->server->connectTransport(serverEnd);

    ConnectionPtr connection = m_d->clientManager->openConnection(clientEnd, false, false, token.plainToken);
    if (!connection)
      return Async::makeFuture<std::shared_ptr<ConnectionOwner>>(
        RestapiError(QStringLiteral("No engine connection could be opened with the access token of the request"),
                     ERR_CODE_INTERNAL_SERVER_ERROR));

    m_d->openingConnections.insert(key, connection);
    auto promise = std::make_shared<OwnerPromise>();
    m_d->pendingConnects.insert(key, promise);

    const std::weak_ptr<Tandel::ClientToServerConnection> weak = connection;
    D* d = m_d.get();
    connection->eventAddListener(
      "connected", &m_d->listenerNode, [d, key, weak] { d->onConnected(key, weak); }, Attrix::Node::DIRECT);
    connection->eventAddListener(
      "state-changed", &m_d->listenerNode, [d, key, weak] { d->onStateChanged(key, weak); }, Attrix::Node::DIRECT);
    return promise->getFuture();
  }

  void RestapiConnectionManager::update() { m_d->clientManager->update(); }

  void RestapiConnectionManager::closeAll()
  {
    // The maps first: a waiter of a pending connect is failed once, here,
    // and the state listeners then find nothing of the closed connections.
    const QList<std::shared_ptr<OwnerPromise>> pending = m_d->pendingConnects.values();
    m_d->pendingConnects.clear();
    m_d->openingConnections.clear();
    m_d->established.clear();
    for (const std::shared_ptr<OwnerPromise>& promise : pending)
      if (!promise->isFulfilled())
        promise->setException(RestapiError(QStringLiteral("The server is stopping"), ERR_CODE_SERVICE_UNAVAILABLE));
    for (const ConnectionPtr& connection : m_d->clientManager->connections())
      connection->close();
    drainMainThread();
  }

  void RestapiConnectionManager::drainMainThread()
  {
    // Both executors: the engine's, which the REST models answer on, and the
    // client manager's, which the connections' own work runs on. Each may
    // queue on the other, so passes run until one finds both empty.
    const auto engine = std::dynamic_pointer_cast<Tandel::MainThreadExecutor>(m_d->server->mainThreadExecutor());
    const auto client = std::dynamic_pointer_cast<Tandel::MainThreadExecutor>(m_d->clientManager->mainThreadExecutor());
    constexpr int MaxPasses = 1000;
    for (int pass = 0; pass < MaxPasses; ++pass)
    {
      uint64_t ran = 0;
      if (engine)
        ran += engine->drain();
      if (client)
        ran += client->drain();
      if (ran == 0)
        return;
    }
    Torvik::Trace::trace("Callory", Torvik::Trace::WARNING,
                         "RestapiConnectionManager::drainMainThread # work still arrives after %d passes", MaxPasses);
  }

  std::shared_ptr<Tandel::ConnectionManager> RestapiConnectionManager::clientManager() const
  {
    return m_d->clientManager;
  }
} // namespace Callory
