// Tandel/server/TandelServer.cpp - the engine server object: construction, the
// static helpers and the accessors.
#include <Tandel/server/TandelServer.hpp>

#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/assets/AssetMigration.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/ServerMipmapHandler.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/base/MainThreadExecutorDriver.hpp>
#include <Tandel/base/PasswordExecutor.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServerPrivate.hpp>
#include <Tandel/sql/DBMigrationList.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqlUtils.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/BGThreadExecutor.hpp>
#include <Torvik/log/CallStack.hpp>
#include <Torvik/platform/PlatformUtils.hpp>
#include <Torvik/thread/Thread.hpp>


#include <Torvik/log/Trace.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QMetaObject>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QVariant>
#include <QtNetwork/QSslConfiguration>
#include <QtSql/QSqlQuery>

#include <atomic>

namespace Tandel
{
  namespace
  {
    std::atomic<int> s_liveServers{0};
    std::atomic<uint32_t> s_connectionIds{0};

    /// One error line when accepting starts to fail; the failures after it
    /// are only counted until an accept succeeds again (newTcpConnection
    /// ends the episode with one line). The listener itself rests between
    /// attempts.
    void acceptFailed(TandelServer::D& d)
    {
      if (d.acceptFailures++ == 0)
        Torvik::Trace::error("TandelServer::acceptError # Cannot accept a native client: %s; the listener pauses and "
                             "tries again every %d ms until it can",
                             d.tcpServer.acceptErrorString().toUtf8().constData(), Brisko::TcpListener::ACCEPT_REST_MS);
    }
  } // namespace

  TandelServer::D::D(const Settings& settings_, const QList<std::shared_ptr<DBMigrationList>>& migrationLists,
                     std::shared_ptr<AssetStorage> assetStorage_, std::shared_ptr<SqlConnection> sqlConnection_)
    : settings(settings_),
      bgThread(Torvik::BGThread::instance()),
      mainThreadExecutor(std::make_shared<MainThreadExecutor>()),
      mainExecutor(mainThreadExecutor),
      executorDriver(std::make_unique<MainThreadExecutorDriver>(mainThreadExecutor)),
      sqlConnection(std::move(sqlConnection_)),
      migrations(migrationLists),
      auditLog(sqlConnection),
      assetStorage(std::move(assetStorage_)),
      passwordExecutor(std::make_shared<PasswordExecutor>(settings_.passwordThreadCount())),
      serverVersion(QStringLiteral("26.4.0"))
  {
  }

  TandelServer::D::~D() = default;

  TandelServer::TandelServer(const Settings& settings, const QList<std::shared_ptr<DBMigrationList>>& migrationLists,
                             std::shared_ptr<AssetStorage> assetStorage, std::shared_ptr<SqlConnection> sqlConnection)
    : m_d(std::make_unique<D>(settings, migrationLists, std::move(assetStorage), std::move(sqlConnection)))
  {
    D* d = m_d.get();
    d->mainThreadExecutor->add([d] { d->mainThreadId.store(Torvik::Thread::currentThreadId()); });
    setupWideshareSearchPath();
    // Every client connection gets its node-sync handler on stream 2 and
    // its document handler on stream 8.
    installStreamReceivers();
    d->handShakeCreator = defaultHandShakeCreator();
    // Both direct: the handlers work on the listener, on the listener's
    // thread, and acceptError's socket error argument is a type Qt cannot
    // queue.
    connect(&d->tcpServer, &QTcpServer::newConnection, this, &TandelServer::newTcpConnection, Qt::DirectConnection);
    connect(&d->tcpServer, &QTcpServer::acceptError, this, [this] { acceptFailed(*m_d); }, Qt::DirectConnection);
    ++s_liveServers;
  }

  std::shared_ptr<TandelServer> TandelServer::create(const Settings& settings,
                                                     const QList<std::shared_ptr<DBMigrationList>>& migrationLists,
                                                     std::shared_ptr<AssetStorage> assetStorage,
                                                     std::shared_ptr<SqlConnection> sqlConnection)
  {
    std::shared_ptr<TandelServer> server(
      new TandelServer(settings, migrationLists, std::move(assetStorage), std::move(sqlConnection)), &release);
    if (server->m_d->sqlConnection)
      server->installFailureListener(server->m_d->sqlConnection);
    // It finds the permission manager and the tree through the server at
    // each call, so it serves from the start on and refuses while they are
    // not there.
    server->m_d->permissionAdmin = std::make_unique<PermissionAdmin>(server, server->m_d->auditLog);
    return server;
  }

  void TandelServer::release(TandelServer* server)
  {
    if (QThread::currentThread() == server->thread())
    {
      delete server;
      return;
    }
    // A task that took a strong reference on its own thread outlived every
    // other holder. Destroyed here, the server would close its listener and
    // its timers from a thread that does not own them; the last step is
    // queued to the server's own thread instead. That is a fault of the
    // task, so it is reported with the stack that dropped the reference.
    Torvik::Trace::error("TandelServer::release # The last reference to the server was dropped on thread %s; the "
                         "server is destroyed on its own thread instead",
                         Torvik::Thread::currentThreadName().constData());
    Torvik::CallStack().print();
    QMetaObject::invokeMethod(server, [server] { delete server; }, Qt::QueuedConnection);
  }

  TandelServer::~TandelServer()
  {
    // `release` makes sure of it; anything else is a programming error.
    if (QThread::currentThread() != thread())
    {
      Torvik::Trace::error("TandelServer::~TandelServer # Destroyed on thread %s, not on the server's own thread",
                           Torvik::Thread::currentThreadName().constData());
      Q_ASSERT_X(false, "TandelServer::~TandelServer", "destroyed on another thread than its own");
    }
    stop();
    --s_liveServers;
  }

  void TandelServer::installFailureListener(const std::shared_ptr<SqlConnection>& connection)
  {
    std::weak_ptr<TandelServer> weak = weak_from_this();
    connection->onConnectionFailure.addListener(weak, m_d->mainExecutor.get(), [weak] {
      if (auto server = weak.lock())
        emit server->databaseConnectionFailure();
    });
  }

  QString TandelServer::defaultRootPath()
  {
    return QStringLiteral("%1/Vornell/tessary").arg(Torvik::PlatformUtils::windowsProgramDataPath());
  }

  QString TandelServer::defaultAssetPath() { return QStringLiteral("%1/assets").arg(defaultRootPath()); }

  int TandelServer::totalServerCount() { return s_liveServers.load(); }

  uint32_t TandelServer::newConnectionId() { return ++s_connectionIds; }

  void TandelServer::setHandShakeCreator(HandShakeCreator creator) { m_d->handShakeCreator = std::move(creator); }

  const QList<std::shared_ptr<ServerToClientConnection>>& TandelServer::connections() const { return m_d->connections; }

  int TandelServer::numberOfConnections() const { return static_cast<int>(m_d->connections.size()); }

  TandelServer::Mode TandelServer::mode() const { return m_d->mode; }
  void TandelServer::setMode(Mode mode) { m_d->mode = mode; }
  void* TandelServer::mainThreadId() const { return m_d->mainThreadId.load(); }
  const std::shared_ptr<Async::Executor>& TandelServer::passwordExecutor() const { return m_d->passwordExecutor; }
  const std::shared_ptr<SqlConnection>& TandelServer::sqlConnection() const { return m_d->sqlConnection; }
  QList<std::shared_ptr<DBMigrationList>> TandelServer::migrations() const { return m_d->migrations; }

  std::shared_ptr<AssetMigration> TandelServer::assetMigration() const
  {
    for (const auto& list : m_d->migrations)
    {
      if (!list)
        continue;
      for (const auto& step : list->migrations())
      {
        if (auto found = std::dynamic_pointer_cast<AssetMigration>(step))
          return found;
      }
    }
    return nullptr;
  }
  AuthHandler* TandelServer::authHandler() const { return m_d->authHandler.get(); }
  PermissionAdmin* TandelServer::permissionAdmin() const { return m_d->permissionAdmin.get(); }
  UserManager* TandelServer::userManager() const { return m_d->userManager.get(); }
  PermissionManager* TandelServer::permissionManager() const { return m_d->permissionManager.get(); }
  AuditLog& TandelServer::auditLog() { return m_d->auditLog; }
  EmailSender& TandelServer::emailSender() { return m_d->emailSender; }
  ServerIndex* TandelServer::serverIndex() const { return m_d->serverIndex.get(); }

  std::shared_ptr<ServerNode> TandelServer::canvasEntry(const QByteArray& documentId) const
  {
    return m_d->serverIndex ? m_d->serverIndex->findNodeForCanvas(documentId) : nullptr;
  }

  void TandelServer::auditCanvasDemoState(const ActingUser& user, const QString& canvasId, bool demo)
  {
    m_d->auditLog.logChangeCanvasDemoState(user, canvasId, demo);
  }
  QString TandelServer::serverId() const { return m_d->settings.serverId(); }
  QSslConfiguration TandelServer::sslConfiguration() const { return m_d->settings.sslConfiguration(); }
  const Torvik::VersionString& TandelServer::serverVersion() const { return m_d->serverVersion; }
  void TandelServer::overrideServerVersion(const Torvik::VersionString& version) { m_d->serverVersion = version; }
  float TandelServer::connectionFailureTimeoutSeconds() const { return m_d->connectionFailureTimeoutSeconds; }
  void TandelServer::setConnectionFailureTimeoutSeconds(float seconds)
  {
    m_d->connectionFailureTimeoutSeconds = seconds;
  }

  void TandelServer::setPingParameters(double intervalSeconds, double timeoutSeconds)
  {
    m_d->pingIntervalSeconds = intervalSeconds;
    m_d->pingTimeoutSeconds = timeoutSeconds;
  }

  double TandelServer::pingIntervalSeconds() const { return m_d->pingIntervalSeconds; }
  double TandelServer::pingTimeoutSeconds() const { return m_d->pingTimeoutSeconds; }
  void TandelServer::setClockShiftOffset(const Torvik::TimeStamp& offset) { m_d->clockShiftOffset = offset; }
  Torvik::TimeStamp TandelServer::clockShiftOffset() const { return m_d->clockShiftOffset; }
  bool TandelServer::useCanvasPasswords() const { return m_d->useCanvasPasswords; }
  void TandelServer::setUseCanvasPasswords(bool use) { m_d->useCanvasPasswords = use; }
  bool TandelServer::isReady() const { return m_d->ready; }
  bool TandelServer::isInternalServer() const { return m_d->internalServer; }

  int TandelServer::numberOfDocumentsInRAM() const { return m_d->documents ? m_d->documents->documentsInRAM() : 0; }

  Async::Future<Async::Unit> TandelServer::whenStorageFlushed()
  {
    Async::Executor* storageExecutor = m_d->storage ? m_d->storage->storageExecutor() : nullptr;
    if (!storageExecutor)
      return Async::makeFuture();
    // The store runs its work in call order, so an empty step queued now runs
    // after everything queued before it; the answer hops back to the main thread.
    return Async::via(storageExecutor, [] {}).via(m_d->mainExecutor.get());
  }

  // StorageServer

  std::shared_ptr<ServerDocumentTypes> TandelServer::documentTypes() const
  {
    return m_d->documents ? m_d->documents->sharedDocumentTypes() : nullptr;
  }

  bool TandelServer::isStartupListingDone() const { return m_d->listingDone; }

  bool TandelServer::hasAssetStore() const { return m_d->assetStorage != nullptr; }

  QSet<QByteArray> TandelServer::assetHashesStoredBefore(const QDateTime& storedBefore)
  {
    // Runs on the database thread (the collection's step), so the table is
    // read directly; rows written since are younger than the cut-off anyway.
    QSet<QByteArray> hashes;
    const auto store = m_d->assetStorage;
    if (!store || !store->sql())
      return hashes;
    QSqlQuery& query = store->sql()->preparedQueries().query("SELECT public_hash FROM asset_files WHERE created < ?");
    query.addBindValue(QVariant(storedBefore.toUTC()));
    if (!TANDEL_EXEC_SQL(query))
    {
      query.finish();
      throw std::runtime_error("SQL query failed");
    }
    while (query.next())
    {
      const QByteArray hash = QByteArray::fromHex(query.value(0).toString().toLatin1());
      if (hash.size() == 32)
        hashes.insert(hash);
    }
    query.finish();
    return hashes;
  }

  void TandelServer::deleteAssets(const QSet<QByteArray>& hashes)
  {
    const auto store = m_d->assetStorage;
    if (!store)
      return;
    // The store keeps what is still in use and leaves in the set exactly what
    // it deleted.
    QSet<QByteArray> deleted = hashes;
    store->deleteAssets(deleted);
    // Their cached previews and levels go with them.
    std::shared_ptr<ServerMipmapHandler> mipmaps;
    {
      std::lock_guard lock(m_d->mipmapMutex);
      mipmaps = m_d->mipmapHandler;
    }
    if (mipmaps && !deleted.isEmpty())
      mipmaps->deleteAssets(deleted);
    if (!deleted.isEmpty())
      Torvik::Trace::info("TandelServer::deleteAssets # Deleted %d unreferenced asset(s)", int(deleted.size()));
  }

  const Settings& TandelServer::settings() const { return m_d->settings; }
  std::shared_ptr<Async::Executor> TandelServer::mainThreadExecutor() const { return m_d->mainExecutor; }
  const Wendrel::TypeRegistry* TandelServer::typeRegistry() const { return &m_d->typeRegistry; }
  std::shared_ptr<ServerDocuments> TandelServer::documents() const { return m_d->documents; }
  std::shared_ptr<DocumentStorage> TandelServer::db() const { return m_d->storage; }
  std::shared_ptr<AssetStorage> TandelServer::assetStorage() const { return m_d->assetStorage; }
} // namespace Tandel
