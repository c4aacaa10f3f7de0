// Tandel/client/assets/ClientAssetCacheManager.cpp - the collections of the client's
// asset cache and their rows in "assets.db".
//
// A collection runs in three steps: phase 0 keeps one collection at a time,
// phase 1 checks that the in-process server's documents can be asked and
// asks its JSON store which assets they reference (on the store's thread),
// phase 2 (on the before-input executor, with the mutex held) marks what open
// document connections use, dates what went out of use and deletes what
// waited long enough. Its row changes are written by one task on the
// background scheduler, each thread through its own database connection.
#include <Tandel/client/assets/ClientAssetCacheManager.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetWriter.hpp>
#include <Tandel/client/connection/ClientDocumentHandler.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/DocumentConnectionInternal.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/elements/AssetContainer.hpp>
#include <Tandel/elements/AssetNode.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/storage/DocumentStorageJSON.hpp>

#include <Async/Future.hpp>
#include <Async/ManualExecutor.hpp>
#include <Async/Promise.hpp>
#include <Attrix/Node.hpp>
#include <Temvo/Executors.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/time/Sleep.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <tuple>
#include <vector>

namespace Tandel
{
  namespace
  {
    /// Ids bound in one DELETE; SQLite's host parameters are bounded.
    constexpr int DeleteBatch = 500;

    /// A number per thread, drawn once from a process-wide counter.
    int threadNumber()
    {
      static std::atomic<int> counter{0};
      // Numbers start at 1 and stay with their thread, so one can name that thread's database
      // connection. A number is not given out again after its thread has ended.
      thread_local const int number = ++counter;
      return number;
    }

    // Hex text is the form of an id in the database, and create() turns it back with fromHex, so
    // both ends must change together. The bytes 0x0A 0xFF are stored as "0aff".
    QString hexOf(const QByteArray& id) { return QString::fromLatin1(id.toHex()); }

    // What is known of one asset. The first two fields are mirrored in a row of asset_cache; the
    // pass number lives in memory only.
    struct CacheEntry
    {
      bool currentlyOpen = false;
      // In seconds, as now() gives them. 0 means not dated yet; phase 2 replaces it by the current
      // time before it measures a waiting time.
      int64_t lastUsed = 0;
      // The last pass that accounted for this entry. Comparing it with gcPass saves resetting a
      // flag on every entry before a collection. Rows read from the database start at 0, below
      // every pass, as the first collection runs as pass 2.
      uint64_t seenInPass = 0;
    };

    /// A document connection and whether its client connection is the one
    /// to the in-process server.
    struct OpenDocument
    {
      bool internal = false;
      std::shared_ptr<DocumentConnectionInternal> replica;
    };
  } // namespace

  // Steps of a collection that run later hold the manager weakly and lock it on arrival, so a
  // waiting collection does not keep it alive. The flush task holds it strongly, because it still
  // needs the entries to write them.
  class ClientAssetCacheManager::D
  {
  public:
    ~D()
    {
      // The timer's slot holds a raw pointer to this object, so it is cut off first; on the path
      // for another thread below, the timer outlives this object.
      QObject::disconnect(timerConnection);
      runPendingTasks();
      // The last holder may be a flush task on a worker. The timer, the
      // internal server and the connection manager own timers and sockets
      // of the thread that made the manager: they are let go there, never on
      // the worker.
      if (timer && timer->thread() != QThread::currentThread())
      {
        // Taken out of the unique_ptr, or the timer would be destroyed on this thread together
        // with the other members. The queued call drops the held objects in the timer's thread and
        // then hands the timer to deleteLater.
        QTimer* target = timer.release();
        auto held = std::make_shared<
          std::tuple<std::shared_ptr<TandelServer>, std::shared_ptr<ConnectionManager>, std::shared_ptr<AssetStorage>>>(
          std::move(internalServer), std::move(connectionManager), std::move(assetStorage));
        QMetaObject::invokeMethod(
          target,
          [target, held]() mutable {
            held.reset();
            target->deleteLater();
          },
          Qt::QueuedConnection);
      }
    }

    std::weak_ptr<ClientAssetCacheManager> self;
    std::shared_ptr<AssetStorage> assetStorage;
    std::shared_ptr<ConnectionManager> connectionManager;
    std::shared_ptr<TandelServer> internalServer;
    /// Guards gcPass, the entries and the three pending collections.
    mutable std::mutex mutex;
    uint64_t gcPass = 1;
    QHash<QByteArray, CacheEntry> entries;
    int64_t keepUnusedSecs = 0;
    std::unique_ptr<QTimer> timer = std::make_unique<QTimer>();
    QMetaObject::Connection timerConnection;
    // Weak, because a task holds the manager: strong pointers here would form a cycle for as long
    // as the task is listed.
    std::vector<std::weak_ptr<Torvik::Task>> pendingTasks;
    // Only ids are kept; the values are read from the entries when they are flushed, so several
    // changes before one flush lead to one row with the latest state. An id may stand here and in
    // pendingRemovals at once.
    QSet<QByteArray> pendingChanges;
    QSet<QByteArray> pendingRemovals;
    // Atomic because it is cleared on whatever thread ends the collection, without the mutex.
    std::atomic<bool> gcRunning{false};
    /// Read under the mutex.
    Clock clock;
    QString databaseName;

    int64_t now() const { return clock ? clock() : QDateTime::currentSecsSinceEpoch(); }

    /// The calling thread's connection to the database, open.
    QSqlDatabase openDatabase() const
    {
      // Qt allows a connection to be used only in the thread that made it, hence one name per
      // thread, such as "ClientAssetCacheManager-3". The false passed to database() keeps Qt from
      // opening it before the file name has been compared.
      const QString name = QStringLiteral("ClientAssetCacheManager-%1").arg(threadNumber());
      QSqlDatabase db = QSqlDatabase::contains(name) ? QSqlDatabase::database(name, false)
                                                     : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
      // One thread may serve managers of several stores one after the other.
      if (db.databaseName() != databaseName)
      {
        // A new file name takes effect only at the next open, so a connection still open on
        // another store's file is closed first; otherwise the statements would go to that file.
        if (db.isOpen())
          db.close();
        db.setDatabaseName(databaseName);
      }
      if (!db.isOpen() && !db.open())
        throw std::runtime_error(
          QStringLiteral("Failed to open SQLite DB '%1': %2").arg(databaseName, db.lastError().text()).toStdString());
      return db;
    }

    // For statements whose failure has to stop the caller. flushPendingChanges() makes its own
    // queries instead, since it logs a failed statement and goes on.
    QSqlQuery execQuery(QSqlDatabase& db, const QString& statement) const
    {
      QSqlQuery query(db);
      if (!query.exec(statement))
        throw std::runtime_error(QStringLiteral("SQL query '%1' failed in SQLite DB '%2': %3")
                                   .arg(statement, databaseName, query.lastError().text())
                                   .toStdString());
      return query;
    }

    /// Runs on the timer's own thread (the thread that made the manager).
    void startTimer(int milliseconds)
    {
      QTimer* target = timer.get();
      // A QTimer may be started only in its own thread, and this is also called from other steps
      // of a collection. With the timer as the context object, Qt drops the call if the timer is
      // destroyed first.
      QMetaObject::invokeMethod(target, [target, milliseconds] { target->start(milliseconds); }, Qt::QueuedConnection);
    }

    // Returns shared pointers, so the replicas stay alive while a caller walks the list. Without a
    // connection manager the list is empty, which the callers take as no document being open.
    std::vector<OpenDocument> allDocumentConnections() const
    {
      std::vector<OpenDocument> out;
      if (!connectionManager)
        return out;
      for (const auto& connection : connectionManager->connections())
      {
        auto handler = connection ? connection->documentHandler() : nullptr;
        if (!handler)
          continue;
        const bool internal = connection->internal() &&
                              connection->internal()->storedServerUrl() == ClientToServerConnection::internalUrl();
        for (const auto& document : handler->documentConnections())
          if (document && document->internalPtr())
            out.push_back({internal, document->internalPtr()});
      }
      return out;
    }

    Async::Future<Async::Unit> fullGc(uint32_t flags);
    Async::Future<Async::Unit> fullGc1(uint32_t flags);
    Async::Future<Async::Unit> fullGc2(uint32_t flags, const QSet<QByteArray>& referenced);
    void flushPendingChanges();
    void runPendingTasks();
    void timerCollection();
  };

  ClientAssetCacheManager::ClientAssetCacheManager() : m_d(std::make_unique<D>()) {}

  ClientAssetCacheManager::~ClientAssetCacheManager() = default;

  std::shared_ptr<ClientAssetCacheManager>
  ClientAssetCacheManager::create(std::shared_ptr<AssetStorage> storage, std::shared_ptr<ConnectionManager> connections,
                                  std::shared_ptr<TandelServer> internalServer, int64_t keepUnusedSecs)
  {
    if (!storage)
      throw std::invalid_argument("ClientAssetCacheManager needs an asset storage");
    std::shared_ptr<ClientAssetCacheManager> manager(new ClientAssetCacheManager());
    D& d = *manager->m_d;
    d.assetStorage = std::move(storage);
    // Both may be null. Without connections no document counts as open; without a server phase 1
    // ends in PermanentGcError, on which the timer is cut off.
    d.connectionManager = std::move(connections);
    d.internalServer = std::move(internalServer);
    d.keepUnusedSecs = keepUnusedSecs;
    d.databaseName = d.assetStorage->root() + QStringLiteral("/assets.db");
    // Each collection picks the delay to the next one itself, so the timer must not repeat on its
    // own.
    d.timer->setSingleShot(true);

    // The store makes its folder in its start-up pass, on a background
    // thread: a manager made before that pass has run makes it itself rather
    // than fail to create its database file.
    const QString root = d.assetStorage->root();
    if (!QDir().mkpath(root))
      throw std::runtime_error(QStringLiteral("Failed to create the asset folder '%1'").arg(root).toStdString());
    QSqlDatabase db = d.openDatabase();
    d.execQuery(db, QStringLiteral("CREATE TABLE IF NOT EXISTS asset_db (db_version INTEGER NOT NULL, "
                                   "db_compat_version INTEGER NOT NULL)"));
    QSqlQuery version = d.execQuery(db, QStringLiteral("SELECT db_compat_version FROM asset_db"));
    if (version.next())
    {
      // A file with compat version 0 is accepted whatever its db_version, which is not read; 1 or
      // more throws. Each arg() fills the lowest marker left, so compat goes to %1 and the
      // database name to %3, though %3 comes first in the text.
      const qlonglong compat = version.value(0).toLongLong();
      if (compat > 0)
        throw std::runtime_error(QStringLiteral("Asset DB '%3' is too new version %1, we only support version %2")
                                   .arg(compat)
                                   .arg(0)
                                   .arg(d.databaseName)
                                   .toStdString());
    }
    else
      d.execQuery(db,
                  QStringLiteral("INSERT INTO asset_db (db_version, db_compat_version) VALUES (%1, %2)").arg(0).arg(0));
    d.execQuery(db, QStringLiteral("CREATE TABLE IF NOT EXISTS asset_cache (id TEXT PRIMARY KEY NOT NULL, "
                                   "currently_open INTEGER NOT NULL, last_used INTEGER NOT NULL)"));
    QSqlQuery rows = d.execQuery(db, QStringLiteral("SELECT id, currently_open, last_used FROM asset_cache"));
    while (rows.next())
    {
      CacheEntry entry;
      // A row may still say open from an earlier run of the program. The first collection that
      // finds no open document using the asset dates it then: a row with last_used 500, met at
      // time 9000, starts its wait at 9000.
      entry.currentlyOpen = rows.value(1).toLongLong() != 0;
      entry.lastUsed = rows.value(2).toLongLong();
      d.entries.insert(QByteArray::fromHex(rows.value(0).toString().toLatin1()), entry);
    }

    // Set before the timer is connected: the later steps of a collection find the manager through
    // this pointer and give up when it is empty.
    d.self = manager;
    D* raw = manager->m_d.get();
    // A shared pointer in this slot would be held by a timer that the manager itself owns, and the
    // manager would never be released.
    d.timerConnection = QObject::connect(d.timer.get(), &QTimer::timeout, [raw] { raw->timerCollection(); });
    return manager;
  }

  void ClientAssetCacheManager::checkCache()
  {
    std::weak_ptr<ClientAssetCacheManager> weak = m_d->self;
    Attrix::Node::invokeAfterUpdate([weak] {
      auto self = weak.lock();
      if (!self)
        return;
      QTimer& timer = *self->m_d->timer;
      // A running timer with at most a second left is not touched: calls in
      // quick succession lead to one collection.
      if (!timer.isActive() || timer.remainingTime() > 1000)
        timer.start(1000);
    });
  }

  void ClientAssetCacheManager::finish()
  {
    // Phase 2 starts the timer again at its end; with the slot gone, that has no effect.
    QObject::disconnect(m_d->timerConnection);
    // With documents ignored, an asset that was marked open is taken as out of use and dated now,
    // so its waiting time begins with the end of the session. Errors become a log line, as the
    // loop below only needs the future to be ready.
    auto done =
      m_d->fullGc(IncludeUnverified | IgnoreDocumentConnections).thenError([](const Async::ExceptionWrapper& error) {
        TANDEL_ASSET_DEBUG("%s", error.what().c_str());
      });
    while (!done.isReady())
    {
      QCoreApplication::processEvents();
      // Phase 2 is queued on this executor, so it is run by hand here; merely blocking until the
      // future is ready would keep it from running on this thread.
      Temvo::beforeInput()->run();
      Attrix::Node::processQueue();
      Torvik::Sleep::sleepMs(1);
    }
    m_d->runPendingTasks();
  }

  // Failures reach the caller through the future. Unlike timerCollection(), this does not restart
  // the timer after a TemporaryGcError.
  Async::Future<Async::Unit> ClientAssetCacheManager::collect(uint32_t flags) { return m_d->fullGc(flags); }

  void ClientAssetCacheManager::setClock(Clock clock)
  {
    std::lock_guard lock(m_d->mutex);
    m_d->clock = std::move(clock);
  }

  bool ClientAssetCacheManager::entry(const QByteArray& publicHash, bool* currentlyOpen, int64_t* lastUsed) const
  {
    std::lock_guard lock(m_d->mutex);
    const auto it = m_d->entries.constFind(publicHash);
    // Without an entry the two outputs are left untouched; a caller may pass null for either one.
    if (it == m_d->entries.constEnd())
      return false;
    if (currentlyOpen)
      *currentlyOpen = it->currentlyOpen;
    if (lastUsed)
      *lastUsed = it->lastUsed;
    return true;
  }

  void ClientAssetCacheManager::D::timerCollection()
  {
    std::weak_ptr<ClientAssetCacheManager> weak = self;
    fullGc(0).thenTry([weak](Async::Try<Async::Unit>&& outcome) {
      if (!outcome.hasException())
        return;
      auto manager = weak.lock();
      if (!manager)
        return;
      // Other failures are dropped. A failed flush needs no restart here, because phase 2 has set
      // the timer before the flush begins.
      if (const auto* permanent = outcome.exception().get_exception<PermanentGcError>())
      {
        TANDEL_ASSET_DEBUG("Disabling ClientAssetCacheManager: %s", permanent->what());
        QObject::disconnect(manager->m_d->timerConnection);
      }
      else if (const auto* temporary = outcome.exception().get_exception<TemporaryGcError>())
      {
        TANDEL_ASSET_DEBUG("%s, trying again later", temporary->what());
        // Temporary errors arise before phase 2 sets the timer, so without this the single-shot
        // timer would stay idle.
        manager->m_d->startTimer(2000);
      }
    });
  }

  Async::Future<Async::Unit> ClientAssetCacheManager::D::fullGc(uint32_t flags)
  {
    TANDEL_ASSET_DEBUG("Collecting garbage (phase 0)");
    // Test and set in one step, so that of two callers at once only one goes on. The refused call
    // returns before ensure() is attached and thus cannot clear the flag of the collection that is
    // running.
    if (gcRunning.exchange(true))
      return Async::makeFuture<Async::Unit>(TemporaryGcError("GC is already running"));
    std::weak_ptr<ClientAssetCacheManager> weak = self;
    Async::Future<Async::Unit> phase1 = Async::makeFuture();
    try
    {
      phase1 = fullGc1(flags);
    }
    catch (...)
    {
      // A throw is turned into a failed future so that the ensure() below still runs; otherwise
      // gcRunning would stay true and later collections would all be refused.
      phase1 = Async::makeFuture<Async::Unit>(Async::ExceptionWrapper(std::current_exception()));
    }
    // Cleared whatever the outcome, once phase 2 and its flush are done.
    return std::move(phase1).ensure([weak] {
      if (auto manager = weak.lock())
        manager->m_d->gcRunning = false;
    });
  }

  // The kind of error decides what the timer does next: states that can pass, such as a listing in
  // progress, give TemporaryGcError, while a missing server or another kind of storage gives
  // PermanentGcError.
  Async::Future<Async::Unit> ClientAssetCacheManager::D::fullGc1(uint32_t flags)
  {
    TANDEL_ASSET_DEBUG("Collecting garbage (phase 1)");
    if (!internalServer)
      return Async::makeFuture<Async::Unit>(PermanentGcError("Internal server is not running"));
    const auto documents = internalServer->documents();
    if (!documents || documents->dbListingInProgress())
      return Async::makeFuture<Async::Unit>(
        TemporaryGcError("Couldn't find ServerDocumentsPtr or DB listing is still in progress"));
    const auto storage = internalServer->db();
    if (!storage)
      return Async::makeFuture<Async::Unit>(TemporaryGcError("DocumentStoragePtr is not ready"));
    const auto json = std::dynamic_pointer_cast<DocumentStorageJSON>(storage);
    if (!json)
      return Async::makeFuture<Async::Unit>(PermanentGcError("Internal server is not using JSON storage"));
    // Checked before the store is asked, so a collection that cannot finish ends early. Phase 2
    // checks again, because documents may open or change while the store answers.
    if (!(flags & IgnoreDocumentConnections))
    {
      for (const OpenDocument& document : allDocumentConnections())
      {
        if (document.internal)
          continue;
        if (document.replica->connectionState() > ConnectionStateConnected)
        {
          TANDEL_ASSET_DEBUG("Ignoring failed DocumentConnectionInternalPtr");
          continue;
        }
        if (!document.replica->isComplete())
          return Async::makeFuture<Async::Unit>(TemporaryGcError("DocumentConnectionInternalPtr is not complete"));
      }
    }
    std::weak_ptr<ClientAssetCacheManager> weak = self;
    return json->allReferencedAssets()
      .via(Temvo::beforeInput())
      .thenValue([weak, flags](QSet<QByteArray>&& referenced) {
        // The local shared pointer keeps the manager alive throughout fullGc2(), which works on
        // its members directly.
        auto manager = weak.lock();
        if (!manager)
          return Async::makeFuture<Async::Unit>(PermanentGcError("ClientAssetCacheManager was deleted"));
        return manager->m_d->fullGc2(flags, referenced);
      });
  }

  Async::Future<Async::Unit> ClientAssetCacheManager::D::fullGc2(uint32_t flags, const QSet<QByteArray>& referenced)
  {
    TANDEL_ASSET_DEBUG("Collecting garbage (phase 2)");
    std::unique_lock lock(mutex);
    // Entries accounted for in this run are stamped with this number. One last stamped in pass 7
    // that pass 8 does not meet has 7 < 8 and is dropped near the end.
    const uint64_t pass = ++gcPass;

    if (!(flags & IgnoreDocumentConnections))
    {
      for (const OpenDocument& document : allDocumentConnections())
      {
        if (document.internal || document.replica->connectionState() > ConnectionStateConnected)
          continue;
        // An incomplete replica may not show all its assets yet. Entries marked so far keep their
        // marks, and their ids stay pending for the flush of a later collection.
        if (!document.replica->isComplete())
          return Async::makeFuture<Async::Unit>(TemporaryGcError("DocumentConnectionInternalPtr is not complete"));
        const AssetContainer* container = AssetContainer::of(document.replica->transientRoot());
        if (!container)
          return Async::makeFuture<Async::Unit>(TemporaryGcError("AssetContainer not found"));
        for (const auto& [name, attribute] : container->attributes())
        {
          (void)name;
          const auto* node = dynamic_cast<const AssetNode*>(attribute);
          if (!node)
            continue;
          const QByteArray id = node->publicHashBin();
          if (referenced.contains(id))
            continue;
          CacheEntry& entry = entries[id];
          entry.seenInPass = pass;
          // Only the step from closed to open needs a row, so an asset that stays open costs no
          // write per collection.
          if (!entry.currentlyOpen)
          {
            entry.currentlyOpen = true;
            pendingChanges.insert(id);
          }
        }
      }
    }

    int64_t delay = 60;
    // Read once, so that all assets of the pass are measured against the same moment. The new
    // local hides the method, hence this->.
    const int64_t now = this->now();
    QSet<QByteArray> deletion;
    {
      const AssetStorage::ItemMap items = assetStorage->items();
      for (auto it = items.cbegin(); it != items.cend(); ++it)
      {
        const QByteArray& id = it.key();
        const AssetStorage::ItemPtr& item = it.value();
        TANDEL_ASSET_DEBUG("  Asset %s (%lld) [%s]", shortHexHash(id).constData(), static_cast<long long>(item->size),
                           qUtf8Printable(item->originalFilename));
        if (!item->verified.load() && !(flags & IncludeUnverified))
        {
          TANDEL_ASSET_DEBUG("    Not verified");
          continue;
        }
        // An asset the server references needs no date. Dropping its entry makes the waiting time
        // start afresh should the reference go away later.
        if (referenced.contains(id))
        {
          if (entries.remove(id) > 0)
            pendingRemovals.insert(id);
          TANDEL_ASSET_DEBUG("    Used by the internal server");
          continue;
        }
        CacheEntry& entry = entries[id];
        if (entry.seenInPass == pass)
        {
          TANDEL_ASSET_DEBUG("    Used by an open document connection");
          continue;
        }
        entry.seenInPass = pass;
        if (entry.currentlyOpen)
        {
          entry.currentlyOpen = false;
          entry.lastUsed = now;
          pendingChanges.insert(id);
        }
        // Not yet seen in use and never dated: the wait starts now. Measured from 0 the elapsed
        // time would span decades, and the asset would usually be deleted at once.
        if (entry.lastUsed == 0)
        {
          entry.lastUsed = now;
          pendingChanges.insert(id);
        }
        const int64_t elapsed = now - entry.lastUsed;
        // With keepUnusedSecs 100, last use 1000 and now 1070, elapsed is 70 and the delay drops
        // from 60 to 30 seconds. At 1100 elapsed is 100, no longer less, and the asset is put up
        // for deletion.
        if (elapsed < keepUnusedSecs)
        {
          delay = std::min(delay, keepUnusedSecs - elapsed);
          TANDEL_ASSET_DEBUG("    Should be deleted in %ld, now: %ld, last used: %ld", long(keepUnusedSecs - elapsed),
                             long(now), long(entry.lastUsed));
        }
        else
          deletion.insert(id);
      }
      // The copy of the store's table goes here, so that it does not count
      // as a use when the store deletes.
    }
    // An asset that an open document uses but the store does not hold was stamped above, so its
    // entry stays. erase() returns the next position, which is why only the other branch advances.
    for (auto it = entries.begin(); it != entries.end();)
    {
      if (it->seenInPass < pass)
      {
        TANDEL_ASSET_DEBUG("%s is in the DB but not in storage, removing from DB", shortHexHash(it.key()).constData());
        pendingRemovals.insert(it.key());
        it = entries.erase(it);
      }
      else
        ++it;
    }
    // Left with what the store deleted (an asset in use elsewhere stays and
    // keeps its entry for a later collection).
    assetStorage->deleteAssets(deletion);
    for (const QByteArray& id : std::as_const(deletion))
    {
      entries.remove(id);
      pendingRemovals.insert(id);
    }
    // The clamp keeps the value within what the conversion to int and the timer accept: a delay of
    // 30 becomes 30000 ms, and the longest gap is a minute.
    startTimer(int(std::clamp<int64_t>(delay, 0, 60) * 1000));

    if (pendingChanges.isEmpty() && pendingRemovals.isEmpty())
      return Async::makeFuture();

    auto promise = std::make_shared<Async::Promise<Async::Unit>>();
    auto future = promise->getFuture();
    auto manager = self.lock();
    // The scheduler and runPendingTasks() may both run this task. The flag lets only the first one
    // in, as a promise takes a single result.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // The task ends its promise whatever the flush meets (a database that
    // cannot be opened, too): the collection always ends.
    auto task = std::make_shared<Torvik::SingleShotTask>([manager, promise, ran] {
      if (ran->exchange(true))
        return;
      try
      {
        if (manager)
          manager->m_d->flushPendingChanges();
        promise->setValue(Async::Unit());
      }
      catch (const std::exception& error)
      {
        Torvik::Trace::error("ClientAssetCacheManager::flushPendingChanges # %s", error.what());
        promise->setException(std::runtime_error(error.what()));
      }
      catch (...)
      {
        Torvik::Trace::error("ClientAssetCacheManager::flushPendingChanges # Unknown failure");
        promise->setException(std::runtime_error("ClientAssetCacheManager::flushPendingChanges # Unknown failure"));
      }
    });
    pendingTasks.erase(std::remove_if(pendingTasks.begin(), pendingTasks.end(),
                                      [](const std::weak_ptr<Torvik::Task>& entry) { return entry.expired(); }),
                       pendingTasks.end());
    pendingTasks.push_back(task);
    // The flush locks the same mutex, which is not recursive, so running the task in place below
    // would deadlock if it were still held.
    lock.unlock();
    auto scheduler = Torvik::BGThread::instance();
    // With no worker threads nobody would pick up a queued task and the future would not end, so
    // the flush then runs on this thread.
    if (scheduler->threads() > 0)
      scheduler->addTask(task);
    else
      task->runNow(true);
    return future;
  }

  // Takes both sets and copies the rows under the mutex, then writes without it, so that entry()
  // and collections do not wait for the disk.
  void ClientAssetCacheManager::D::flushPendingChanges()
  {
    QSet<QByteArray> removals;
    std::vector<std::pair<QByteArray, CacheEntry>> changes;
    {
      std::lock_guard lock(mutex);
      if (pendingChanges.isEmpty() && pendingRemovals.isEmpty())
        return;
      removals.swap(pendingRemovals);
      QSet<QByteArray> changed;
      changed.swap(pendingChanges);
      for (const QByteArray& id : std::as_const(changed))
      {
        const auto it = entries.constFind(id);
        // A changed id without an entry was removed after the change; there is nothing to write,
        // and its row goes with the removals.
        if (it != entries.constEnd())
          changes.emplace_back(id, *it);
      }
    }
    // Taken rows are not put back after a failure.
    QSqlDatabase db = openDatabase();
    // The flush goes on without a transaction; SQLite then commits each statement by itself.
    if (!db.transaction())
      Torvik::Trace::warning("ClientAssetCacheManager # Failed to start transaction");
    const QStringList ids = [&] {
      QStringList out;
      for (const QByteArray& id : std::as_const(removals))
        out << hexOf(id);
      return out;
    }();
    // 1200 ids go out as 500, 500 and 200. A batch that fails is logged and the next one is still
    // tried.
    for (int start = 0; start < ids.size(); start += DeleteBatch)
    {
      const QStringList batch = ids.mid(start, DeleteBatch);
      QStringList marks;
      for (int i = 0; i < batch.size(); ++i)
        marks << QStringLiteral("?");
      const QString statement =
        QStringLiteral("DELETE FROM asset_cache WHERE id IN (") + marks.join(QLatin1Char(',')) + QLatin1Char(')');
      QSqlQuery query(db);
      bool ok = query.prepare(statement);
      if (ok)
      {
        for (const QString& id : batch)
          query.addBindValue(id);
        ok = query.exec();
      }
      if (!ok)
        Torvik::Trace::error("Failed to execute %s: %s", qUtf8Printable(statement),
                             qUtf8Printable(query.lastError().text()));
    }
    // Must follow the deletes: an id removed and then met again before the flush is in both sets,
    // and the other order would delete its fresh row.
    if (!changes.empty())
    {
      const QString statement =
        QStringLiteral("INSERT OR REPLACE INTO asset_cache (id, currently_open, last_used) VALUES (:id, :open, :last)");
      QSqlQuery query(db);
      if (!query.prepare(statement))
        Torvik::Trace::error("Failed to execute %s: %s", qUtf8Printable(statement),
                             qUtf8Printable(query.lastError().text()));
      else
      {
        for (const auto& [id, entry] : changes)
        {
          query.bindValue(QStringLiteral(":id"), hexOf(id));
          query.bindValue(QStringLiteral(":open"), entry.currentlyOpen ? 1 : 0);
          query.bindValue(QStringLiteral(":last"), QVariant::fromValue<qlonglong>(entry.lastUsed));
          if (!query.exec())
            Torvik::Trace::error("Failed to execute %s: %s", qUtf8Printable(statement),
                                 qUtf8Printable(query.lastError().text()));
        }
      }
    }
    if (!db.commit())
      Torvik::Trace::warning("ClientAssetCacheManager # Failed to commit transaction: %s",
                             qUtf8Printable(db.lastError().text()));
  }

  // Takes each task off the list under the mutex but runs it without, since the flush locks it
  // too. Expired tasks are skipped, and one that has already run returns at once through its flag.
  void ClientAssetCacheManager::D::runPendingTasks()
  {
    for (;;)
    {
      std::shared_ptr<Torvik::Task> task;
      {
        std::lock_guard lock(mutex);
        if (pendingTasks.empty())
          return;
        task = pendingTasks.back().lock();
        pendingTasks.pop_back();
      }
      if (task)
        task->runNow(true);
    }
  }
} // namespace Tandel
