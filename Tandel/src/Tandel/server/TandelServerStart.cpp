// Tandel/server/TandelServerStart.cpp - starting and stopping the engine server, its
// TCP listener, and clearing the stored content.
#include <Tandel/server/TandelServer.hpp>

#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/ServerMipmapCache.hpp>
#include <Tandel/backup/ServerBackup.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServerPrivate.hpp>
#include <Tandel/sql/DBMigration.hpp>
#include <Tandel/sql/DBMigrationList.hpp>
#include <Tandel/sql/EngineMigrations.hpp>
#include <Tandel/sql/PsqlConnection.hpp>
#include <Tandel/sql/SqlSchemaCleaner.hpp>
#include <Tandel/sql/SqliteConnection.hpp>
#include <Tandel/storage/DocumentStorageJSON.hpp>
#include <Tandel/storage/DocumentStoragePSQL.hpp>
#include <Tandel/sync/ServerSyncLimits.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/BGThreadExecutor.hpp>
#include <Torvik/io/FileUtils.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/thread/Thread.hpp>
#include <Torvik/time/Sleep.hpp>

#include <Async/ExceptionWrapper.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tandel
{
  namespace
  {
    bool hasModule(const QList<std::shared_ptr<DBMigrationList>>& lists, const QString& module)
    {
      for (const auto& list : lists)
      {
        if (!list)
          continue;
        for (const auto& migration : list->migrations())
        {
          if (migration && migration->moduleName() == module)
            return true;
        }
      }
      return false;
    }

    /// The engine's own schema comes first, unless the caller brought it.
    QList<std::shared_ptr<DBMigrationList>> withCoreMigrations(QList<std::shared_ptr<DBMigrationList>> lists,
                                                               std::shared_ptr<DBMigrationList> core)
    {
      if (!hasModule(lists, QStringLiteral("core")))
        lists.prepend(std::move(core));
      return lists;
    }

    /// The SQLite asset table follows the engine's own schema, unless the
    /// caller brought it.
    QList<std::shared_ptr<DBMigrationList>> withAssetMigrations(QList<std::shared_ptr<DBMigrationList>> lists,
                                                                const QString& jsonRoot, const QString& assetDir)
    {
      if (!hasModule(lists, QStringLiteral("assets")))
        lists.append(assetMigrationsSqlite(jsonRoot, assetDir));
      return lists;
    }

    /// The tables and columns that the configured document types need, in
    /// order of first appearance. False (logged) for an undefined type.
    bool collectSchemaRequirements(const Settings& settings, const ServerDocumentTypes& types, QStringList& tables,
                                   QMap<QString, QStringList>& columns)
    {
      for (const QString& name : settings.sqlDocumentTypes())
      {
        if (name == QLatin1String("client-state"))
          continue;
        const auto nodeTypes = types.documentType(name.toUtf8());
        if (!nodeTypes)
        {
          Torvik::Trace::error("Required document type \"%s\" is not defined", name.toUtf8().constData());
          for (const QByteArray& known : types.documentTypeNames())
            Torvik::Trace::info("Available type \"%s\"", known.constData());
          return false;
        }
        for (const QByteArray& typeName : nodeTypes->typeNames())
        {
          const ServerNodeTypeDefinition* definition = nodeTypes->findType(typeName);
          if (!definition || definition->isTransient())
            continue;
          const QString table = QString::fromUtf8(DocumentStoragePSQL::toDbTableName(typeName));
          if (!tables.contains(table))
            tables.append(table);
          QStringList& tableColumns = columns[table];
          for (const ServerAttributeTypeDefinition& attribute : definition->attributes())
          {
            if (!attribute.persistent)
              continue;
            const QString column = QString::fromUtf8(DocumentStoragePSQL::toDbColumnName(attribute.name));
            if (!tableColumns.contains(column))
              tableColumns.append(column);
          }
        }
      }
      return true;
    }
  } // namespace

  bool TandelServer::openTcpServer(const QUrl& url)
  {
    const QHostAddress address(url.host(QUrl::FullyDecoded));
    if (address.isNull())
    {
      Torvik::Trace::error("TandelServer::openTcpServer # \"%s\" is not an IP address",
                           url.host(QUrl::FullyDecoded).toUtf8().constData());
      return false;
    }
    if (m_d->tcpServer.isListening())
      m_d->tcpServer.close();
    // The file-work threads start before the first client can come: made
    // later, at the descriptor limit, a thread's event-loop wake-up pipe
    // cannot be created and the process aborts.
    Torvik::BGThreadExecutor::instanceIo();
    if (!m_d->tcpServer.listen(address, static_cast<quint16>(url.port())))
      return false;
    const int threads = m_d->settings.tcpIoThreads();
    if (threads >= 0 && !m_d->transportThreads)
      m_d->transportThreads = std::make_unique<Brisko::TransportThreads>(
        threads > 0 ? threads : Brisko::TransportThreads::defaultCount(Torvik::Thread::usableProcessorCount()),
        "TandelIO");
    return true;
  }

  void TandelServer::raiseDescriptorLimit()
  {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
      Torvik::Trace::warning("TandelServer::raiseDescriptorLimit # Cannot read the descriptor limit: %s",
                             std::strerror(errno));
      return;
    }
    const rlim_t before = limit.rlim_cur;
    if (limit.rlim_cur < limit.rlim_max)
    {
      rlimit raised = limit;
      raised.rlim_cur = limit.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
        limit = raised;
      else
        Torvik::Trace::warning("TandelServer::raiseDescriptorLimit # Cannot raise the descriptor limit to the hard "
                               "limit %llu: %s",
                               (unsigned long long)limit.rlim_max, std::strerror(errno));
    }
    const QByteArray figure =
      limit.rlim_cur == RLIM_INFINITY ? QByteArray("unlimited") : QByteArray::number(qulonglong(limit.rlim_cur));
    if (limit.rlim_cur != before)
      Torvik::Trace::info("TandelServer::raiseDescriptorLimit # open descriptors at most: %s (raised from %llu)",
                          figure.constData(), (unsigned long long)before);
    else
      Torvik::Trace::info("TandelServer::raiseDescriptorLimit # open descriptors at most: %s", figure.constData());
  }

  int TandelServer::numberOfOpenServerSockets() const { return m_d->tcpServer.isListening() ? 1 : 0; }

  uint16_t TandelServer::listeningPort() const
  {
    return m_d->tcpServer.isListening() ? m_d->tcpServer.serverPort() : 0;
  }

  void TandelServer::setListenPortRetry(std::function<int()> nextPort) { m_d->nextListenPort = std::move(nextPort); }

  void TandelServer::closeTcpServer()
  {
    if (!m_d->tcpServer.isListening())
      return;
    m_d->tcpServer.close();
    Torvik::Trace::info("TandelServer # Closed TCP server");
  }

  bool TandelServer::start()
  {
    D* d = m_d.get();
    d->internalServer = false;
    d->useCanvasPasswords = false;
    d->ready = false;
    d->emailSender.reset(d->settings);
    makeDocumentRegistry();
    d->bgThread->run(d->settings.bgThreadCount());
    ServerDocumentPassword::setHashComplexity(d->settings.passwordHashTimeCost());
    ServerSyncLimits::apply(d->settings);

    // A server without storage would accept clients it cannot serve: no
    // documents, and no users to check their credentials against.
    if (!d->settings.isSqlEnabled() && !d->settings.isJsonStorageEnabled())
    {
      Torvik::Trace::error("TandelServer::start # No storage is enabled: set \"sql/enabled\" or "
                           "\"json-storage/enabled\"");
      return false;
    }

    // A restore that was interrupted is finished or taken back before the
    // storage sees the installation: never a mix of the two.
    try
    {
      ServerBackup::finishInterruptedRestore(d->settings);
    }
    catch (const QString& message)
    {
      Torvik::Trace::error("TandelServer::start # %s", message.toUtf8().constData());
      return false;
    }

    // The mipmap cache counts its budget in units of at least one byte.
    if (d->settings.mipmapCacheSizeMB() == 0)
    {
      Torvik::Trace::error("TandelServer::start # \"system/mipmap-cache-size\" must be at least 1 (MB)");
      return false;
    }

    QUrl url;
    url.setScheme(QStringLiteral("tcp"));
    url.setHost(d->settings.tcpAddress(), QUrl::DecodedMode);
    url.setPort(d->settings.tcpPort());
    QByteArray urlText = url.toDisplayString().toUtf8();
    // A port picked free a moment ago may have been taken since: the next
    // free one is taken, a few times.
    constexpr int MaxListenRetries = 5;
    for (int retry = 0; !openTcpServer(url); ++retry)
    {
      const QString reason = m_d->tcpServer.errorString();
      if (!d->nextListenPort || retry == MaxListenRetries)
      {
        Torvik::Trace::error("TandelServer::start # Opening TCP server at %s failed: %s", urlText.constData(),
                             reason.toUtf8().constData());
        return false;
      }
      const int port = d->nextListenPort();
      Torvik::Trace::warning("TandelServer::start # Opening TCP server at %s failed (%s); listening on port %d "
                             "instead",
                             urlText.constData(), reason.toUtf8().constData(), port);
      d->settings.setTcpPort(port);
      url.setPort(port);
      urlText = url.toDisplayString().toUtf8();
    }
    // A retry on port 0 took the port the kernel chose: the settings name it.
    if (d->settings.tcpPort() == 0 && d->nextListenPort)
      d->settings.setTcpPort(listeningPort());
    Torvik::Trace::info("Opened TCP server at %s (port %u)", urlText.constData(), unsigned(listeningPort()));

    // From here on a failed step also closes the listener, so that no client
    // reaches a server that is not ready. Until the start ends, the event
    // loop keeps turning while the database is awaited, and every handshake
    // that arrives is refused with the reason.
    d->startRefusal = QStringLiteral("The server is starting: its storage is not ready yet");
    if (!startStorage())
    {
      d->startRefusal = QStringLiteral("The server could not start");
      closeTcpServer();
      d->authHandler.reset();
      return false;
    }
    d->startRefusal.clear();
    d->migrations.clear();
    // The mipmap and preview service exists from the start: its cache is
    // indexed (and cleared of the levels of deleted assets) here, not on the
    // first request, which would wait for it on the main thread.
    (void)mipmapHandler();
    d->ready = true;
    return true;
  }

  QString TandelServer::handShakeRefusal() const { return m_d->startRefusal; }

  void TandelServer::makeDocumentRegistry()
  {
    D* d = m_d.get();
    d->serverIndex.reset();
    d->documents = std::make_shared<ServerDocuments>(weak_from_this());
    // The registry asks for the tree at the end of its `init`, which the
    // store runs once it has listed the stored documents.
    const std::weak_ptr<TandelServer> weak = weak_from_this();
    d->documents->setFolderTreeStarter([weak](std::vector<std::shared_ptr<ServerDocument>> indexes) {
      const auto self = weak.lock();
      if (!self)
        throw std::runtime_error("TandelServer not found");
      return self->startFolderTree(std::move(indexes));
    });
  }

  ServerDocuments::FolderTreeStart TandelServer::startFolderTree(std::vector<std::shared_ptr<ServerDocument>> indexes)
  {
    D* d = m_d.get();
    const std::shared_ptr<TandelServer> self = shared_from_this();
    ServerDocuments::FolderTreeStart started;
    if (indexes.size() >= 2)
      d->serverIndex = ServerIndex::merge(self, std::move(indexes));
    else if (indexes.size() == 1)
      d->serverIndex = ServerIndex::open(self, indexes.front());
    else
    {
      d->serverIndex = ServerIndex::create(self);
      started.newDocument = d->serverIndex->document();
    }
    // The user manager keeps home folders in step with the accounts through
    // the tree; the hook falls silent once the tree is gone.
    if (d->userManager)
      d->userManager->setFolderTree(d->serverIndex->userFolderTree());
    started.ready = d->serverIndex->whenReady();
    return started;
  }

  bool TandelServer::startStorage()
  {
    D* d = m_d.get();
    for (const QString& folder : d->settings.documentTypeDirectories())
    {
      if (!d->documents->loadDocumentTypes(folder))
      {
        Torvik::Trace::error("Could not load document types from \"%s\"", folder.toUtf8().constData());
        return false;
      }
    }

    const bool stored = d->settings.isSqlEnabled() ? startPsql() : startJson();
    if (!stored)
      return false;

    if (d->storage && d->assetStorage)
    {
      // The unreferenced-node sweep and the asset collection need an asset
      // store with files on disk; the in-memory store has none to collect.
      if (auto psql = std::dynamic_pointer_cast<DocumentStoragePSQL>(d->storage); psql && hasAssetStore())
      {
        psql->scheduleUnreferencedNodeDeletion();
        psql->installGarbageCollection();
      }
    }

    d->pingIntervalSeconds = d->settings.heartBeatIntervalInSeconds();
    d->pingTimeoutSeconds = d->settings.heartBeatTimeoutInSeconds();

    d->listingDone = false;
    auto listing = d->storage->listAllDocumentsFromStorage(d->documents);
    while (!listing.isReady())
    {
      QCoreApplication::processEvents();
      Torvik::Sleep::sleepMs(1);
    }
    d->listingDone = true;
    if (listing.hasException())
    {
      Torvik::Trace::error("TandelServer::start # Could not list the stored documents: %s",
                           listing.result().exception().what().c_str());
      return false;
    }
    Torvik::Trace::info("TandelServer::start # Listed %d documents", d->documents->documentCount());
    return true;
  }

  bool TandelServer::startPsql()
  {
    D* d = m_d.get();
    if (!d->sqlConnection)
    {
      d->sqlConnection = std::make_shared<PsqlConnection>();
      installFailureListener(d->sqlConnection);
      d->auditLog.setSqlConnection(d->sqlConnection);
    }
    auto psql = std::dynamic_pointer_cast<PsqlConnection>(d->sqlConnection);
    if (!psql)
    {
      Torvik::Trace::error("Only PSQL is currently supported");
      return false;
    }
    d->storage = std::make_shared<DocumentStoragePSQL>(psql, d->mainExecutor, &d->typeRegistry, weak_from_this());

    QStringList tables;
    QMap<QString, QStringList> columns;
    if (!collectSchemaRequirements(d->settings, d->documents->documentTypes(), tables, columns))
      return false;
    psql->setRequiredTables(tables);
    psql->setRequiredColumns(columns);
    psql->setNodeIndexesToTables(tables);

    if (d->settings.sqlUserName().isEmpty())
      Torvik::Trace::warning("No username for database connection");
    if (d->settings.sqlPassword().isEmpty())
      Torvik::Trace::warning("No password for database connection");

    const auto lists = withCoreMigrations(d->migrations, coreServerMigrationsPsql(d->settings.assetDir()));
    // Kept until the start completes: the folder tree's repairs ask the
    // asset migration among them for the canvases' previews.
    d->migrations = lists;
    // The event loop turns while the database is awaited (up to two minutes
    // when it is down), so that clients learn at once why they must wait.
    if (!psql->init(d->settings, lists, [] { QCoreApplication::processEvents(); }))
    {
      Torvik::Trace::error("Could not connect to database");
      return false;
    }
    Torvik::Trace::info("Connected to DB at \"%s\" as %s", d->settings.sqlHost().toUtf8().constData(),
                        d->settings.sqlUserName().toUtf8().constData());
    return makeUserServices();
  }

  bool TandelServer::startJson()
  {
    D* d = m_d.get();
    const QString root = d->settings.jsonStorageRootDir();
    if (!Torvik::FileUtils::makeOwnerOnlyPath(root))
    {
      Torvik::Trace::error("TandelServer::start # Could not create the storage folder \"%s\"",
                           root.toUtf8().constData());
      return false;
    }
    const auto json = std::make_shared<DocumentStorageJSON>(d->mainExecutor, &d->typeRegistry, weak_from_this(), root);
    json->setJournalCompaction(int64_t(std::max(0, d->settings.jsonJournalCompactKB())) * 1024,
                               d->settings.jsonJournalCompactSeconds());
    d->storage = json;
    if (!d->sqlConnection)
    {
      // users.db holds the password and token hashes: it is made (and kept)
      // owner-only before SQLite opens it, and SQLite gives its journal
      // files the mode of the database file.
      const QString usersDb = QDir(root).filePath(QStringLiteral("users.db"));
      const int fd = ::open(QFile::encodeName(usersDb).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0 || ::fchmod(fd, 0600) != 0)
      {
        const int error = errno;
        if (fd >= 0)
          ::close(fd);
        Torvik::Trace::error("TandelServer::start # Could not make \"%s\" owner-only: %s", usersDb.toUtf8().constData(),
                             std::strerror(error));
        return false;
      }
      ::close(fd);
      d->sqlConnection = std::make_shared<SqliteConnection>(usersDb);
      installFailureListener(d->sqlConnection);
      d->auditLog.setSqlConnection(d->sqlConnection);
    }
    const auto lists = withAssetMigrations(withCoreMigrations(d->migrations, coreServerMigrationsSqlite()),
                                           d->settings.jsonStorageRootDir(), d->settings.assetDir());
    d->migrations = lists;
    if (!d->sqlConnection->init(d->settings, lists))
    {
      Torvik::Trace::error("Could not connect to database");
      return false;
    }
    return makeUserServices();
  }

  bool TandelServer::makeUserManager()
  {
    D* d = m_d.get();
    // The built-in accounts come with the schema; the manager loads its
    // caches before any client can arrive.
    try
    {
      d->userManager = std::make_unique<UserManager>(weak_from_this(), d->sqlConnection.get());
    }
    catch (const std::exception& error)
    {
      Torvik::Trace::error("TandelServer::start # Could not load the accounts: %s", error.what());
      return false;
    }
    return true;
  }

  bool TandelServer::makePermissionManager()
  {
    D* d = m_d.get();
    d->permissionManager.reset();
    d->permissionManager = std::make_unique<PermissionManager>(*this, *d->userManager, d->sqlConnection);
    // An entry that could not be read might be the one that hides a folder
    // (trash, "Lost & Found"): without all of them the server does not start.
    auto loaded = d->permissionManager->whenLoaded();
    loaded.wait();
    if (loaded.hasException())
    {
      Torvik::Trace::error("TandelServer::start # Could not load the permissions: %s",
                           loaded.result().exception().what().c_str());
      d->permissionManager.reset();
      return false;
    }
    return true;
  }

  bool TandelServer::makeUserServices()
  {
    D* d = m_d.get();
    d->authHandler.reset();
    if (!makeUserManager())
      return false;
    d->connectionsByUser.attach(*d->userManager, d->mainExecutor.get());
    d->authHandler = std::make_unique<AuthHandler>(weak_from_this(), *d->userManager, d->auditLog);
    if (!makePermissionManager())
      return false;
    if (!d->assetStorage)
    {
      d->assetStorage = AssetStorage::create(d->settings.assetDir(), d->sqlConnection);
      d->assetStorage->setMaxAssetSize(uint64_t(std::max(0, d->settings.assetMaxSizeMB())) * 1048576u);
      d->assetStorage->setFreeSpaceReserve(uint64_t(std::max(0, d->settings.assetFreeSpaceReserveMB())) * 1048576u);
      // Partial uploads their connections left go after the writer time-out.
      d->assetStorage->setCollectAbandonedUploads(true);
    }
    return true;
  }

  bool TandelServer::startInternal(std::shared_ptr<Brisko::TransportManager> transport, const QString& rootPath,
                                   bool enforceCanvasPassword)
  {
    D* d = m_d.get();
    d->internalServer = true;
    d->useCanvasPasswords = true;
    d->ready = false;
    if (!d->assetStorage)
    {
      Torvik::Trace::error("Failed to start internal server, TandelServer requires AssetStorage");
      return false;
    }
    if (!d->sqlConnection)
    {
      Torvik::Trace::error("Failed to start internal server, TandelServer requires SqlConnection");
      return false;
    }
    makeDocumentRegistry();
    d->settings.setJsonStorageRootDir(rootPath);
    d->settings.setRoot(rootPath);
    d->settings.setJsonStorageEnabled(true);
    d->settings.setSqlEnabled(false);
    d->settings.setEnforceCanvasPassword(enforceCanvasPassword);
    ServerSyncLimits::apply(d->settings);

    const bool onPsql = std::dynamic_pointer_cast<PsqlConnection>(d->sqlConnection) != nullptr;
    auto lists = withCoreMigrations(d->migrations, onPsql ? coreServerMigrationsPsql(d->settings.assetDir())
                                                          : coreServerMigrationsSqlite());
    if (!onPsql)
      lists = withAssetMigrations(std::move(lists), QString(), d->settings.assetDir());
    d->migrations = lists;
    if (!d->sqlConnection->init(d->settings, lists))
    {
      Torvik::Trace::error("Could not connect to database");
      return false;
    }
    d->authHandler.reset();
    if (!makeUserManager())
      return false;
    d->userManager->initInternalServer();
    if (!makePermissionManager())
      return false;

    const QString typesFolder = QStringLiteral("wideshare:server");
    if (!d->documents->loadDocumentTypes(typesFolder))
    {
      Torvik::Trace::error("TandelServer::startInternal # Could not load document types from \"%s\"",
                           typesFolder.toUtf8().constData());
      return false;
    }
    // Only now, with the types known, may the in-process client begin its
    // handshake (it is admitted as the internal server user).
    connectTransport(std::move(transport));

    d->storage = std::make_shared<DocumentStorageJSON>(d->mainExecutor, &d->typeRegistry, weak_from_this(), rootPath);
    d->listingDone = false;
    std::weak_ptr<TandelServer> weak = weak_from_this();
    std::move(d->storage->listAllDocumentsFromStorage(d->documents))
      .via(d->mainExecutor.get())
      .thenTry([weak](Async::Try<Async::Unit>&& listed) {
        auto self = weak.lock();
        if (!self)
          return;
        if (listed.hasException())
          Torvik::Trace::error("TandelServer::startInternal # Could not list the stored documents: %s",
                               listed.exception().what().c_str());
        self->m_d->listingDone = true;
        self->m_d->migrations.clear();
        self->m_d->ready = true;
      });
    return true;
  }

  void TandelServer::stop()
  {
    D* d = m_d.get();
    QList<std::shared_ptr<ServerToClientConnection>> closed = closeAllConnections();
    closeTcpServer();
    if (d->sqlConnection)
    {
      d->sqlConnection->stop();
      d->sqlConnection.reset();
    }
    d->storage.reset();
    // The user services query through the connection just stopped; they go
    // with it instead of keeping a pointer to a connection that is gone.
    d->authHandler.reset();
    d->permissionManager.reset();
    d->userManager.reset();
    d->mainThreadExecutor->drain();
    closed.clear();
    // After the connections: what they posted to their threads runs first.
    d->transportThreads.reset();
    d->ready = false;
  }

  void TandelServer::clearDb(const Settings& settings)
  {
    Torvik::Trace::info("Deleting all wideshare content...");
    setupWideshareSearchPath();
    if (settings.isSqlEnabled())
    {
      SqlSchemaCleaner cleaner(true);
      if (!cleaner.init(settings, {}))
        throw std::runtime_error("Could not connect to database");
      cleaner.stop();
    }
    if (settings.isJsonStorageEnabled())
      DocumentStorageJSON::clearJsonStorage(settings.jsonStorageRootDir());
    AssetStorage::deleteFiles(settings.assetDir());
    try
    {
      ServerMipmapCache::deleteFiles(settings.mipmapCacheDir());
    }
    catch (const std::exception& error)
    {
      Torvik::Trace::warning("TandelServer::clearDb # The mipmap cache was not cleared: %s", error.what());
    }
    Torvik::Trace::info("Done");
  }
} // namespace Tandel
