// Torvik/io/CacheManager.cpp - the cache folder, its SQLite index and the
// background flush of index changes.
#include <Torvik/io/CacheManager.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>
#include <Torvik/fs/LockFile.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/PlatformUtils.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/sync/WeakSingleton.hpp>
#include <Torvik/time/Sleep.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Torvik
{
  namespace
  {
    constinit WeakSingleton<CacheManager> s_cacheManager;

    // Database connections are per thread: each thread takes a number on its
    // first use of the index and keeps it for its lifetime.
    std::atomic<int> s_connectionCounter{0};
    thread_local int t_connectionNumber = 0;

    const char* const s_createDbTable = "CREATE TABLE IF NOT EXISTS db (\n"
                                        "                db_version INTEGER NOT NULL,\n"
                                        "                db_compat_version INTEGER NOT NULL)";
    const char* const s_createItemsTable = "CREATE TABLE IF NOT EXISTS cache_items (\n"
                                           "                source TEXT PRIMARY KEY NOT NULL\n"
                                           "                )";
    constexpr int s_supportedCompatVersion = 1;

    // One source whose cached files are to be removed.
    struct RemovalEntry
    {
      QByteArray source;
      /// Milliseconds since the epoch; 0 means no time test.
      qint64 sourceTime = 0;
      /// 40 hex digits.
      QByteArray hash;
    };

    QString connectionName(int number) { return QStringLiteral("CacheManager-%1").arg(number); }

    QByteArray sourceKey(const QString& source)
    {
      QString normalized = source;
      normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
      return normalized.toUtf8();
    }

    QByteArray sha1Hex(const QByteArray& data)
    {
      return QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();
    }

    qint64 modificationMs(const QFileInfo& info)
    {
      const QDateTime time = info.lastModified();
      return time.isValid() ? time.toMSecsSinceEpoch() : 0;
    }

    bool isBusyError(const QSqlError& error)
    {
      static const QSet<QString> busyCodes{QStringLiteral("5"),   QStringLiteral("6"),   QStringLiteral("261"),
                                           QStringLiteral("262"), QStringLiteral("517"), QStringLiteral("518")};
      return busyCodes.contains(error.nativeErrorCode());
    }

    // Runs `exec` until it succeeds, fails for another reason than a busy or
    // locked database, or has been busy for 60 seconds.
    template <typename Exec>
    bool execWithRetry(QSqlQuery& query, Exec exec)
    {
      if (exec())
        return true;
      if (!isBusyError(query.lastError()))
        return false;
      const auto start = std::chrono::steady_clock::now();
      for (uint32_t n = 0;; ++n)
      {
        Sleep::sleepMs(n);
        if (exec())
          return true;
        if (!isBusyError(query.lastError()) || std::chrono::steady_clock::now() - start >= std::chrono::seconds(60))
          return false;
      }
    }

    QSqlQuery execQuery(const QSqlDatabase& db, const QString& sql)
    {
      QSqlQuery query(db);
      if (!execWithRetry(query, [&] { return query.exec(sql); }))
      {
        throw std::runtime_error(
          ("SQL query '" + sql + "' failed in SQLite DB '" + db.databaseName() + "': " + query.lastError().text())
            .toStdString());
      }
      return query;
    }

    bool execPrepared(QSqlQuery& query)
    {
      return execWithRetry(query, [&] { return query.exec(); });
    }

    // Deletes the files below `folder` and then each folder that became
    // empty; symbolic links are neither followed nor deleted.
    void removeFilesRecursively(const QString& folder, qint64& count, qint64& bytes)
    {
      const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoSymLinks |
                                                               QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
      for (const QFileInfo& entry : entries)
      {
        if (entry.isDir())
        {
          removeFilesRecursively(entry.filePath(), count, bytes);
          continue;
        }
        const qint64 size = entry.size();
        if (QFile::remove(entry.filePath()))
        {
          ++count;
          if (size > 0)
            bytes += size;
        }
      }
      QDir().rmdir(folder);
    }

    // Clean-up of the folders older versions kept their caches in.
    void removeObsoleteCache(const QString& path)
    {
      if (path.isEmpty() || QDir::isRelativePath(path) || QFileInfo(path).isSymLink())
        return;
      qint64 count = 0;
      qint64 bytes = 0;
      removeFilesRecursively(path, count, bytes);
      if (count > 0)
      {
        Trace::info("Removed %lld obsolete cache files from %s [%.1f MB]", static_cast<long long>(count),
                    path.toUtf8().constData(), bytes / 1024.0 / 1024.0);
      }
    }

    // Every file below `folder`, recursively, without following links.
    QStringList filesBelow(const QString& folder)
    {
      QStringList files;
      QDirIterator it(folder, QDir::Files | QDir::NoSymLinks | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
      while (it.hasNext())
        files << it.next();
      return files;
    }

    // The temporary fallback root is per user and owner-only: a shared
    // /tmp/Vornell could be planted by another user.
    QString temporaryRoot()
    {
      const QString base = QStringLiteral("%1/Vornell-%2").arg(PlatformUtils::tempPath()).arg(::geteuid());
      QDir().mkpath(base + QStringLiteral("/cache"));
      ::chmod(QFile::encodeName(base).constData(), 0700);
      if (QFileInfo(base).ownerId() != ::geteuid())
        Trace::error("CacheManager # The cache folder %s belongs to another user", base.toUtf8().constData());
      return base + QStringLiteral("/cache");
    }

    QString defaultCacheRoot()
    {
      QString base = PlatformUtils::cachePath();
      if (base.isEmpty())
        base = PlatformUtils::tempPath();
      const QString product = base + QStringLiteral("/Vornell");
      const bool productExisted = QFileInfo(product).isDir();
      const QString root = product + QStringLiteral("/cache");
      if (!QDir().mkpath(root) || !QFileInfo(root).isWritable())
        return temporaryRoot();
      // Cached pages and images show what the user's documents hold.
      if (!productExisted)
        ::chmod(QFile::encodeName(product).constData(), 0700);
      return root;
    }
  }

  class CacheManager::D
  {
  public:
    QSqlDatabase openDatabase() const;
    void closeDatabases() const;
    void initializeCacheDir();
    void loadIndex();
    void scheduleFlush();
    void flushStep(Task& task);
    void flushPendingChanges();
    void runBatch(const QSqlDatabase& db, const QString& sql, const QSet<QByteArray>& keys);
    QStringList cacheFolders() const;
    void removeCachedFiles(const std::vector<RemovalEntry>& entries, bool keepNewer, const QStringList& folders,
                           QList<QByteArray>& result, QList<QByteArray>& dropList) const;

    QString root;
    /// Guards the three sets. Not recursive.
    // A standard lock rather than a Qt one: the thread checkers see it.
    mutable std::shared_mutex lock;
    /// Source keys the index holds, in byte order, so that the keys starting
    /// with a prefix follow the prefix directly.
    std::set<QByteArray> knownSources;
    QSet<QByteArray> pendingInserts;
    QSet<QByteArray> pendingRemovals;
    /// Guards `flushTask`; taken after `lock`, never before.
    Mutex flushMutex;
    /// The queued flush task, null when none is queued.
    std::shared_ptr<Task> flushTask;
    /// This state, for the flush task to hold while a step runs.
    std::weak_ptr<D> self;
    /// Flush steps running now, and whether the manager is going (guarded
    /// by `stepMutex`, which is taken alone). The destructor waits for the
    /// running steps: one may run on a worker of a scheduler that is
    /// shutting down, which waits for nobody, and would otherwise write
    /// through a connection the destructor closed. A step that starts after
    /// that does nothing.
    std::mutex stepMutex;
    std::condition_variable stepEnded;
    int stepsRunning = 0;
    bool closing = false;
  };

  QSqlDatabase CacheManager::D::openDatabase() const
  {
    if (t_connectionNumber == 0)
      t_connectionNumber = ++s_connectionCounter;
    const QString name = connectionName(t_connectionNumber);
    QSqlDatabase db = QSqlDatabase::contains(name) ? QSqlDatabase::database(name, false)
                                                   : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    if (db.databaseName().isEmpty())
      db.setDatabaseName(root + QStringLiteral("/cache.db"));
    if (!db.isOpen() && !db.open())
    {
      throw std::runtime_error(
        ("Failed to open SQLite DB '" + db.databaseName() + "': " + db.lastError().text()).toStdString());
    }
    return db;
  }

  void CacheManager::D::closeDatabases() const
  {
    const int last = s_connectionCounter.load();
    for (int number = 1; number <= last; ++number)
    {
      if (QSqlDatabase::contains(connectionName(number)))
        QSqlDatabase::removeDatabase(connectionName(number));
    }
  }

  void CacheManager::D::initializeCacheDir()
  {
    try
    {
      loadIndex();
    }
    catch (...)
    {
      // Connections to an index that was refused must not be reused, by a
      // later manager or after another root is set.
      closeDatabases();
      throw;
    }
  }

  void CacheManager::D::loadIndex()
  {
    {
      std::unique_lock locker(lock);
      knownSources.clear();
    }

    std::vector<QByteArray> sources;
    {
      // Creation and upgrade of the index are serialised between processes;
      // the lock is released on every way out.
      LockFile fileLock(root + QStringLiteral("/lock"), true);
      const QSqlDatabase db = openDatabase();

      execQuery(db, QLatin1String(s_createDbTable));
      int version = 0;
      {
        QSqlQuery query = execQuery(db, QStringLiteral("SELECT db_version, db_compat_version FROM db"));
        if (query.next())
        {
          version = query.value(0).toInt();
          const int compatibility = query.value(1).toInt();
          if (compatibility > s_supportedCompatVersion)
          {
            throw std::runtime_error(QStringLiteral("Cache DB '%3' is too new version %1, we only support version %2")
                                       .arg(compatibility)
                                       .arg(s_supportedCompatVersion)
                                       .arg(db.databaseName())
                                       .toStdString());
          }
          query.finish();
        }
        else
        {
          query.finish();
          execQuery(db, QStringLiteral("INSERT INTO db (db_version, db_compat_version) VALUES (%1, %2)").arg(0).arg(0));
        }
      }
      execQuery(db, QLatin1String(s_createItemsTable));

      if (version <= 0)
      {
        removeObsoleteCache(PlatformUtils::getModuleUserDataPath("BrimworkPDFPageCache", false));
        const QString local = PlatformUtils::localAppPath();
        if (!local.isEmpty())
          removeObsoleteCache(local + QStringLiteral("/Vornell/brimwork/cache/pdfs"));
        const QString gestra = PlatformUtils::getModuleUserDataPath("Gestra", false);
        if (!gestra.isEmpty())
        {
          removeObsoleteCache(gestra + QStringLiteral("/previewcache"));
          removeObsoleteCache(gestra + QStringLiteral("/imagecache"));
          removeObsoleteCache(gestra + QStringLiteral("/imagecache-1"));
        }
        execQuery(db, QStringLiteral("UPDATE db SET db_version = 1"));
      }
      fileLock.unlock();

      QSqlQuery all = execQuery(db, QStringLiteral("SELECT source FROM cache_items"));
      while (all.next())
        sources.push_back(all.value(0).toString().toUtf8());
    }

    std::unique_lock locker(lock);
    knownSources.insert(sources.begin(), sources.end());
  }

  void CacheManager::D::scheduleFlush()
  {
    Guard guard(flushMutex);
    // A task that a scheduler shutdown canceled never runs; queue a new one.
    // (A shared scheduler that nobody holds ends, and cancels its tasks, as
    // soon as it is made here; it would have had no workers anyway, and the
    // destructor writes what is still pending.)
    if (flushTask && !flushTask->isCanceled())
      return;
    auto task = std::make_shared<FunctionTask>([weak = self](Task& running) {
      if (const std::shared_ptr<D> d = weak.lock())
        d->flushStep(running);
      else
        running.setFinished();
    });
    flushTask = task;
    BGThread::instance()->addTask(task);
  }

  void CacheManager::D::flushStep(Task& task)
  {
    {
      std::lock_guard<std::mutex> step(stepMutex);
      if (closing)
      {
        task.setFinished();
        return;
      }
      ++stepsRunning;
    }
    struct StepEnd
    {
      D& d;
      ~StepEnd()
      {
        std::lock_guard<std::mutex> step(d.stepMutex);
        --d.stepsRunning;
        d.stepEnded.notify_all();
      }
    } end{*this};
    flushPendingChanges();
    std::unique_lock locker(lock);
    // Changes that arrived meanwhile: run again rather than queue anew.
    if (!pendingInserts.isEmpty() || !pendingRemovals.isEmpty())
      return;
    Guard guard(flushMutex);
    if (flushTask.get() == &task)
      flushTask.reset();
    task.setFinished();
  }

  void CacheManager::D::flushPendingChanges()
  {
    QSet<QByteArray> inserts;
    QSet<QByteArray> removals;
    try
    {
      const QSqlDatabase db = openDatabase();
      {
        std::unique_lock locker(lock);
        inserts.swap(pendingInserts);
        removals.swap(pendingRemovals);
      }
      if (!removals.isEmpty())
        runBatch(db, QStringLiteral("DELETE FROM cache_items WHERE source = ?"), removals);
      if (!inserts.isEmpty())
        runBatch(db, QStringLiteral("INSERT OR REPLACE INTO cache_items (source) VALUES (?)"), inserts);
    }
    catch (const std::exception& e)
    {
      // The index cannot be reached (its folder may be gone). Retrying would
      // spin the scheduler, and the destructor would never end: drop them.
      int dropped = 0;
      {
        std::unique_lock locker(lock);
        dropped = static_cast<int>(pendingInserts.size() + pendingRemovals.size());
        pendingInserts.clear();
        pendingRemovals.clear();
      }
      Trace::error("CacheManager::flushPendingChanges # %s; %d cache index changes were dropped", e.what(), dropped);
    }
  }

  void CacheManager::D::runBatch(const QSqlDatabase& db, const QString& sql, const QSet<QByteArray>& keys)
  {
    QSqlQuery query(db);
    if (!query.prepare(sql))
    {
      Trace::error("Failed to execute %s: %s", query.lastQuery().toUtf8().constData(),
                   query.lastError().text().toUtf8().constData());
      return;
    }
    for (const QByteArray& key : keys)
    {
      query.bindValue(0, QString::fromUtf8(key));
      if (!execPrepared(query))
      {
        Trace::error("Failed to execute %s: %s", query.lastQuery().toUtf8().constData(),
                     query.lastError().text().toUtf8().constData());
      }
    }
  }

  QStringList CacheManager::D::cacheFolders() const
  {
    QStringList folders;
    const QStringList names =
      QDir(root).entryList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot | QDir::Hidden, QDir::NoSort);
    for (const QString& name : names)
      folders << QStringLiteral("%1/%2").arg(root, name);
    return folders;
  }

  void CacheManager::D::removeCachedFiles(const std::vector<RemovalEntry>& entries, bool keepNewer,
                                          const QStringList& folders, QList<QByteArray>& result,
                                          QList<QByteArray>& dropList) const
  {
    for (const RemovalEntry& entry : entries)
    {
      if (folders.isEmpty())
      {
        dropList << entry.source;
        continue;
      }
      bool kept = false;
      for (const QString& folder : folders)
      {
        if (entry.hash.size() != 40)
        {
          Trace::error("CacheManager # Failed to generate SHA1 hash");
          return;
        }
        const QDir hashFolder(folder + QLatin1Char('/') + QString::fromLatin1(entry.hash.left(2)));
        const QFileInfoList matches = hashFolder.entryInfoList(
          {QString::fromLatin1(entry.hash) + QLatin1Char('*')},
          QDir::Files | QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot | QDir::Hidden | QDir::CaseSensitive,
          QDir::NoSort);
        const bool timeTest = keepNewer && entry.sourceTime > 0;
        for (const QFileInfo& match : matches)
        {
          if (match.isFile())
          {
            if (timeTest && modificationMs(match) >= entry.sourceTime)
            {
              kept = true;
              continue;
            }
            result << match.absoluteFilePath().toUtf8();
            QFile::remove(match.absoluteFilePath());
            continue;
          }
          if (timeTest)
          {
            bool anyStayed = false;
            for (const QString& file : filesBelow(match.absoluteFilePath()))
            {
              if (modificationMs(QFileInfo(file)) < entry.sourceTime)
              {
                result << file.toUtf8();
                QFile::remove(file);
              }
              else
              {
                anyStayed = true;
              }
            }
            if (anyStayed)
              kept = true;
            else
              QDir(match.absoluteFilePath()).removeRecursively();
            continue;
          }
          for (const QString& file : filesBelow(match.absoluteFilePath()))
            result << file.toUtf8();
          QDir(match.absoluteFilePath()).removeRecursively();
        }
      }
      if (!kept)
        dropList << entry.source;
    }
  }

  CacheManager::CacheManager() : m_d(std::make_shared<D>())
  {
    m_d->self = m_d;
    m_d->root = defaultCacheRoot();
    m_d->initializeCacheDir();
  }

  CacheManager::~CacheManager()
  {
    std::shared_ptr<Task> task;
    {
      Guard guard(m_d->flushMutex);
      task.swap(m_d->flushTask);
    }
    // Takes the task off the scheduler (waiting for a run in progress) and
    // repeats the flush step until it is done.
    if (task)
      task->runNow(true);
    // A step still running elsewhere (its scheduler stopping, it was not
    // waited for above) ends first; none starts any more.
    {
      std::unique_lock<std::mutex> step(m_d->stepMutex);
      m_d->closing = true;
      m_d->stepEnded.wait(step, [this] { return m_d->stepsRunning == 0; });
    }
    // A task canceled by a scheduler shutdown did not run: flush here.
    bool pending = false;
    {
      std::shared_lock locker(m_d->lock);
      pending = !m_d->pendingInserts.isEmpty() || !m_d->pendingRemovals.isEmpty();
    }
    if (pending)
      m_d->flushPendingChanges();
    m_d->closeDatabases();
  }

  std::shared_ptr<CacheManager> CacheManager::instance()
  {
    // The constructor is private, so make_shared cannot reach it.
    return s_cacheManager.instance([] { return std::shared_ptr<CacheManager>(new CacheManager()); });
  }

  std::weak_ptr<CacheManager> CacheManager::weakInstance() { return s_cacheManager.weakInstance(); }

  QString CacheManager::cacheRoot() const { return m_d->root; }

  void CacheManager::setCacheRoot(const QString& path)
  {
    if (path == m_d->root)
      return;
    m_d->closeDatabases();
    m_d->root = path.isEmpty() ? defaultCacheRoot() : path;
    m_d->initializeCacheDir();
  }

  QString CacheManager::createCacheDir(const QString& name)
  {
    const QString folder = QStringLiteral("%1/%2").arg(m_d->root, name);
    QDir().mkdir(folder);
    return folder;
  }

  CacheManager::CacheItem CacheManager::cacheItem(const QString& cacheDir, const QString& source,
                                                  const QString& suffix1, const QString& suffix2,
                                                  FlagsT<CreateFlag> flags)
  {
    const QByteArray key = sourceKey(source);
    const QString hash = QString::fromLatin1(sha1Hex(key));
    const QString hashFolder = QStringLiteral("%1/%2").arg(cacheDir, hash.left(2));

    CacheItem item;
    item.path = QStringLiteral("%1/%2").arg(hashFolder, hash);
    if (!suffix1.isEmpty())
      item.path += QStringLiteral(".%1").arg(suffix1);
    if (!suffix2.isEmpty())
      item.path += QStringLiteral(".%1").arg(suffix2);

    if (flags.testFlag(CREATE_PARENT_DIR))
      QDir().mkpath(hashFolder);

    if (flags.testFlag(REGISTER_SOURCE))
    {
      bool known = false;
      {
        std::shared_lock locker(m_d->lock);
        known = m_d->knownSources.count(key) > 0;
      }
      if (!known)
      {
        bool added = false;
        {
          std::unique_lock locker(m_d->lock);
          m_d->knownSources.insert(key);
          if (!m_d->pendingInserts.contains(key))
          {
            m_d->pendingInserts.insert(key);
            added = true;
          }
        }
        if (added)
          m_d->scheduleFlush();
      }
    }

    const QDateTime itemTime = QFileInfo(item.path).lastModified();
    if (itemTime.isValid())
    {
      const QDateTime sourceTime = QFileInfo(source).lastModified();
      item.upToDate = !(sourceTime.isValid() && sourceTime > itemTime);
    }
    return item;
  }

  QList<QByteArray> CacheManager::removeFromCache(const QString& source, bool keepNewer)
  {
    QList<QByteArray> result;
    const QByteArray key = sourceKey(source);
    if (m_d->root.isEmpty() || key.isEmpty())
    {
      Trace::error("CacheManager::removeFromCache # Can't have empty cacheRoot / source");
      return result;
    }
    const QStringList folders = m_d->cacheFolders();
    auto sourceTime = [keepNewer](const QByteArray& path) -> qint64 {
      return keepNewer ? modificationMs(QFileInfo(QString::fromUtf8(path))) : 0;
    };

    QList<QByteArray> dropList;
    {
      std::shared_lock locker(m_d->lock);
      std::vector<RemovalEntry> entries;
      if (!m_d->knownSources.count(key))
        entries.push_back(RemovalEntry{key, sourceTime(key), sha1Hex(key)});
      for (auto it = m_d->knownSources.lower_bound(key); it != m_d->knownSources.end() && it->startsWith(key); ++it)
        entries.push_back(RemovalEntry{*it, sourceTime(*it), sha1Hex(*it)});
      m_d->removeCachedFiles(entries, keepNewer, folders, result, dropList);

      // Items derived from a removed cached file go with it, one level deep.
      std::vector<RemovalEntry> derived;
      const qsizetype firstLevel = result.size();
      for (qsizetype i = 0; i < firstLevel; ++i)
      {
        if (!m_d->knownSources.count(result[i]))
          continue;
        dropList << result[i];
        derived.push_back(RemovalEntry{QByteArray(), 0, sha1Hex(result[i])});
      }
      m_d->removeCachedFiles(derived, false, folders, result, dropList);
    }

    dropList.removeAll(QByteArray());
    if (!dropList.isEmpty())
    {
      {
        std::unique_lock locker(m_d->lock);
        for (const QByteArray& dropped : dropList)
        {
          m_d->pendingRemovals.insert(dropped);
          // A registration not yet written must not bring the row back.
          m_d->pendingInserts.remove(dropped);
          m_d->knownSources.erase(dropped);
        }
      }
      m_d->scheduleFlush();
    }
    return result;
  }

  QList<QByteArray> CacheManager::clearCacheDir(const QString& cacheDir)
  {
    QList<QByteArray> result;
    if (cacheDir.isEmpty() || QDir::isRelativePath(cacheDir))
    {
      Trace::error("CacheManager::clearCacheDir # Invalid cache dir '%s'", cacheDir.toUtf8().constData());
      return result;
    }

    bool dropped = false;
    {
      std::unique_lock locker(m_d->lock);
      const QFileInfoList folders = QDir(cacheDir).entryInfoList(
        {QStringLiteral("??")}, QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot | QDir::Hidden, QDir::NoSort);
      for (const QFileInfo& folder : folders)
      {
        if (folder.fileName().size() != 2)
        {
          Trace::error("CacheManager::clearCacheDir # Invalid filename");
          continue;
        }
        for (const QString& file : filesBelow(folder.absoluteFilePath()))
        {
          const QByteArray path = file.toUtf8();
          result << path;
          if (m_d->knownSources.erase(path) > 0)
          {
            m_d->pendingRemovals.insert(path);
            m_d->pendingInserts.remove(path);
            dropped = true;
          }
        }
        QDir(folder.absoluteFilePath()).removeRecursively();
      }
    }
    if (dropped)
      m_d->scheduleFlush();
    return result;
  }
}
