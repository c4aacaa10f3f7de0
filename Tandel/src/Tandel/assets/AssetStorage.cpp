// Tandel/assets/AssetStorage.cpp - the asset store: hashes, file naming, items
// and their rows.
#include <Tandel/assets/AssetStorage.hpp>

#include <Tandel/assets/AssetStoragePrivate.hpp>
#include <Tandel/assets/AssetWriter.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqlUtils.hpp>

#include <Torvik/executors/BGThreadExecutor.hpp>
#include <Torvik/executors/Task.hpp>
#include <Torvik/formats/Blake3.hpp>
#include <Torvik/io/CacheManager.hpp>
#include <Torvik/io/FileUtils.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

namespace Tandel
{
  namespace
  {
    /// A store file is named "<64 hex digits of the public hash>" followed
    /// by "." and a suffix when the asset's original name had one. Linux
    /// refuses names beyond 255 bytes, so the suffix gets what remains.
    constexpr int MaxSuffixBytes = 255 - 64 - 1;
    constexpr qint64 HashBlock = 65536;
    /// Seconds after which a failed import whose item was held is collected:
    /// time for the passing holders to let go.
    constexpr double FailedImportCollectSeconds = 1.0;

    const QRegularExpression& storeNamePattern()
    {
      static const QRegularExpression pattern(QStringLiteral("^([0-9a-f]{64})(\\..+)?$"));
      return pattern;
    }

    /// Whether an item of `items` owns the file at `path`; under the item
    /// lock, which guards the map and every item's `filePath`.
    bool ownsFilePath(const AssetStorage::ItemMap& items, const QString& path)
    {
      const auto found = items.constFind(AssetStorePrivate::hashOfFileName(QFileInfo(path).fileName()));
      return found != items.constEnd() && found.value()->filePath == path;
    }

    /// The longest prefix of `text` that takes at most `maxBytes` in UTF-8,
    /// never splitting a character (a surrogate pair counts as one).
    QString leftUtf8Bytes(const QString& text, int maxBytes)
    {
      int bytes = 0;
      qsizetype i = 0;
      while (i < text.size())
      {
        const char16_t c = text.at(i).unicode();
        int units = 1;
        int width = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text.at(i + 1).unicode()))
        {
          units = 2;
          width = 4;
        }
        else if (c >= 0x800)
          width = 3;
        else if (c >= 0x80)
          width = 2;
        if (bytes + width > maxBytes)
          break;
        bytes += width;
        i += units;
      }
      return text.left(i);
    }

    QVariant hexOrNull(const QByteArray& hash)
    {
      if (hash.isEmpty())
        return QVariant(QVariant::String);
      return QString::fromLatin1(hash.toHex());
    }

    QVariant sqlNow() { return QVariant(QDateTime::currentDateTimeUtc()); }

    /// Posts one statement to the connection; a failure is logged there and
    /// ends the task with "SQL query failed".
    void postStatement(SqlConnection* connection, QByteArray text, QVariantList values, const char* function)
    {
      if (!connection)
        return;
      connection->add([connection, text = std::move(text), values = std::move(values), function] {
        QSqlQuery& query = connection->preparedQueries().query(text);
        for (const QVariant& value : values)
          query.addBindValue(value);
        const bool ok = execSql(query, __FILE__, __LINE__, function);
        query.finish();
        if (!ok)
          throw std::runtime_error("SQL query failed");
      });
    }
  } // namespace

  namespace AssetStorePrivate
  {
    void forEachStoreFile(const QString& root, bool followSymlinks,
                          const std::function<void(const QString& path, const QString& name)>& fn)
    {
      const QString quarantine = QDir(root).filePath(AssetStorage::quarantineFolderName());
      QDir::Filters filters = QDir::Files | QDir::Hidden | QDir::System;
      if (!followSymlinks)
        filters |= QDir::NoSymLinks;
      // The top level is listed by hand so that the quarantine is never
      // entered; below it every folder is walked.
      const QDir top(root);
      for (const QFileInfo& entry :
           top.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
      {
        if (entry.isDir() && !entry.isSymLink())
        {
          if (entry.absoluteFilePath() == quarantine)
            continue;
          QDirIterator it(entry.absoluteFilePath(), filters, QDirIterator::Subdirectories);
          while (it.hasNext())
          {
            it.next();
            const QString name = it.fileName();
            if (AssetStorage::isStoreFileName(name))
              fn(it.filePath(), name);
          }
          continue;
        }
        if (!entry.isFile() || (entry.isSymLink() && !followSymlinks))
          continue;
        if (AssetStorage::isStoreFileName(entry.fileName()))
          fn(entry.absoluteFilePath(), entry.fileName());
      }
    }

    QByteArray hashOfFileName(const QString& name) { return QByteArray::fromHex(name.left(64).toLatin1()); }

    bool fileNameHasSuffix(const QString& name) { return name.size() > 64; }

    bool syncFile(const QString& path, QString* error)
    {
      const QByteArray native = QFile::encodeName(path);
      const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
      if (fd < 0)
      {
        if (error)
          *error = QString::fromLocal8Bit(strerror(errno));
        return false;
      }
      const bool ok = ::fsync(fd) == 0;
      if (!ok && error)
        *error = QString::fromLocal8Bit(strerror(errno));
      ::close(fd);
      return ok;
    }

    bool syncFolderOf(const QString& path) { return syncFile(QFileInfo(path).absolutePath(), nullptr); }
  } // namespace AssetStorePrivate

  QByteArray shortHexHash(const QByteArray& hash) { return hash.toHex().left(12); }

  AssetStorage::DuplicateWriter::DuplicateWriter() : std::runtime_error("Asset file is already being written to") {}

  AssetStorage::AssetStorage(const QString& directory, std::shared_ptr<SqlConnection> sql) : m_d(std::make_unique<D>())
  {
    m_d->rootPath = QDir(directory).absolutePath();
    m_d->sqlConnection = std::move(sql);
    try
    {
      m_d->cacheManager = Torvik::CacheManager::instance();
    }
    catch (const std::exception& error)
    {
      Torvik::Trace::warning("AssetStorage # No cache manager, derived files are not removed: %s", error.what());
    }
  }

  AssetStorage::~AssetStorage() = default;

  std::shared_ptr<AssetStorage> AssetStorage::create(const QString& directory, std::shared_ptr<SqlConnection> sql)
  {
    std::shared_ptr<AssetStorage> store(new AssetStorage(directory, std::move(sql)));
    store->init();
    return store;
  }

  const QString& AssetStorage::root() const { return m_d->rootPath; }

  const std::shared_ptr<SqlConnection>& AssetStorage::sql() const { return m_d->sqlConnection; }

  int64_t AssetStorage::totalReceivedSize() const { return m_d->receivedTotal.load(); }

  void AssetStorage::setMaxAssetSize(uint64_t bytes) { m_d->maxAssetSize = bytes; }

  uint64_t AssetStorage::maxAssetSize() const { return m_d->maxAssetSize; }

  void AssetStorage::setFreeSpaceReserve(uint64_t bytes) { m_d->freeSpaceReserve = bytes; }

  uint64_t AssetStorage::freeSpaceReserve() const { return m_d->freeSpaceReserve; }

  bool AssetStorage::hasRoomFor(uint64_t bytes) const
  {
    const uint64_t reserve = m_d->freeSpaceReserve;
    if (reserve == 0 && !m_d->hasFreeSpaceProbe)
      return true;
    const uint64_t free = freeSpace();
    return free >= reserve && free - reserve >= bytes;
  }

  uint64_t AssetStorage::freeSpace() const
  {
    if (m_d->hasFreeSpaceProbe)
    {
      std::lock_guard lock(m_d->probeMutex);
      if (m_d->freeSpaceProbe)
        return m_d->freeSpaceProbe();
    }
    struct statvfs info = {};
    if (::statvfs(QFile::encodeName(m_d->rootPath).constData(), &info) != 0)
      return 0;
    const unsigned __int128 available = static_cast<unsigned __int128>(info.f_bavail) * info.f_frsize;
    return available > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                            : static_cast<uint64_t>(available);
  }

  void AssetStorage::setFreeSpaceProbeForTesting(std::function<uint64_t()> probe)
  {
    std::lock_guard lock(m_d->probeMutex);
    m_d->hasFreeSpaceProbe = static_cast<bool>(probe);
    m_d->freeSpaceProbe = std::move(probe);
  }

  void AssetStorage::setCollectAbandonedUploads(bool collect)
  {
    m_d->collectAbandoned = collect;
    if (!collect)
    {
      std::lock_guard lock(m_d->abandonedMutex);
      m_d->abandoned.clear();
      return;
    }
    // Set after the start-up pass ended: its partial files are noted now
    // (before, the pass notes them as it ends).
    if (m_d->initializedFast)
      noteLeftPartialFiles(partialFilesWithoutWriter());
  }

  int AssetStorage::abandonedUploadCount() const
  {
    std::lock_guard lock(m_d->abandonedMutex);
    return int(m_d->abandoned.size());
  }

  QList<std::pair<QByteArray, QString>> AssetStorage::partialFilesWithoutWriter() const
  {
    QList<std::pair<QByteArray, QString>> partial;
    std::shared_lock lock(m_d->itemLock);
    for (auto it = m_d->itemMap.cbegin(); it != m_d->itemMap.cend(); ++it)
    {
      const Item& item = *it.value();
      const uint64_t received = item.receivedSize;
      if (received > 0 && received < item.size && !item.verified && item.writer.expired())
        partial.push_back({it.key(), item.filePath});
    }
    return partial;
  }

  void AssetStorage::noteLeftPartialFiles(const QList<std::pair<QByteArray, QString>>& partial)
  {
    if (!m_d->collectAbandoned)
      return;
    // Every connection that wrote them is gone: a partial file is an
    // abandoned upload whose time-out counts from its last change.
    const double timeout = AssetWriterAsync::inactivityTimeout();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const auto& [hash, path] : partial)
    {
      const QDateTime changed = QFileInfo(path).lastModified().toUTC();
      const double age = changed.isValid() ? double(changed.msecsTo(now)) / 1000.0 : 0.0;
      noteAbandoned(hash, std::max(0.0, timeout - std::max(0.0, age)));
    }
  }

  void AssetStorage::noteWriterEnded(const ItemPtr& item)
  {
    if (!m_d->collectAbandoned || item->verified || item->receivedSize >= item->size)
      return;
    noteAbandoned(item->publicHash, AssetWriterAsync::inactivityTimeout());
  }

  void AssetStorage::noteAbandoned(const QByteArray& publicHash, double delaySeconds)
  {
    const auto due = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(std::max(0.0, delaySeconds)));
    {
      std::lock_guard lock(m_d->abandonedMutex);
      m_d->abandoned.insert(publicHash, due);
    }
    const std::weak_ptr<AssetStorage> weak = weak_from_this();
    Torvik::SingleShotTask::run(std::max(0.001, delaySeconds), [weak] {
      if (const auto store = weak.lock())
        store->collectAbandoned();
    });
  }

  void AssetStorage::collectAbandoned()
  {
    const auto now = std::chrono::steady_clock::now();
    QList<QByteArray> due;
    {
      std::lock_guard lock(m_d->abandonedMutex);
      for (auto it = m_d->abandoned.begin(); it != m_d->abandoned.end();)
      {
        if (it.value() <= now)
        {
          due << it.key();
          it = m_d->abandoned.erase(it);
        }
        else
          ++it;
      }
    }
    for (const QByteArray& hash : std::as_const(due))
    {
      uint64_t received = 0;
      uint64_t size = 0;
      {
        // No copy of the item is kept: `deleteAssets` takes an item that
        // someone else holds for one in use.
        std::shared_lock lock(m_d->itemLock);
        const auto found = m_d->itemMap.constFind(hash);
        if (found == m_d->itemMap.constEnd())
          continue;
        const Item& item = *found.value();
        received = item.receivedSize;
        size = item.size;
        // A new writer took it up, or it was completed meanwhile.
        if (!item.writer.expired() || item.verified || received >= size)
          continue;
      }
      QSet<QByteArray> one{hash};
      deleteAssets(one);
      if (one.contains(hash))
      {
        Torvik::Trace::info("AssetStorage::collectAbandoned # Removed the partial upload %s (%llu of %llu bytes)",
                            shortHexHash(hash).constData(), static_cast<unsigned long long>(received),
                            static_cast<unsigned long long>(size));
        continue;
      }
      // Held elsewhere (a loaded document shows it): its bytes go and the
      // item starts over, so that it can be sent again; item and row go
      // once nothing holds it any more.
      ItemPtr item;
      {
        std::unique_lock lock(m_d->itemLock);
        item = m_d->itemMap.value(hash);
        if (!item || !item->writer.expired() || item->verified || item->receivedSize >= item->size)
          continue;
        // Under the lock, so that no writer starts on the file meanwhile.
        if (item->receivedSize > 0 && QFileInfo::exists(item->filePath) && !QFile::resize(item->filePath, 0))
          Torvik::Trace::warning("AssetStorage::collectAbandoned # Failed to truncate %s",
                                 shortHexHash(hash).constData());
      }
      if (item->receivedSize > 0)
        Torvik::Trace::info("AssetStorage::collectAbandoned # Dropped the %llu bytes of the partial upload %s",
                            static_cast<unsigned long long>(item->receivedSize.load()), shortHexHash(hash).constData());
      setReceivedSize(item, 0);
      noteAbandoned(hash, AssetWriterAsync::inactivityTimeout());
    }
  }

  void AssetStorage::waitInit()
  {
    if (m_d->initializedFast.load(std::memory_order_acquire))
      return;
    std::unique_lock lock(m_d->initMutex);
    m_d->initCondition.wait(lock, [this] { return m_d->initialized; });
  }

  AssetStorage::ItemPtr AssetStorage::item(const QByteArray& publicHash)
  {
    waitInit();
    std::shared_lock lock(m_d->itemLock);
    return m_d->itemMap.value(publicHash);
  }

  AssetStorage::ItemMap AssetStorage::items() const
  {
    std::shared_lock lock(m_d->itemLock);
    return m_d->itemMap;
  }

  QSet<QByteArray> AssetStorage::allPublicHashes() const
  {
    std::shared_lock lock(m_d->itemLock);
    QSet<QByteArray> hashes;
    hashes.reserve(m_d->itemMap.size());
    for (auto it = m_d->itemMap.cbegin(); it != m_d->itemMap.cend(); ++it)
      hashes.insert(it.key());
    return hashes;
  }

  AssetStorage::Refusal AssetStorage::refusalOf(const QString& text)
  {
    // The texts of createOrFindItem and of the writers (the reserve), and
    // the system's texts of ENOSPC and EDQUOT in a failed write.
    static const QRegularExpression tooLarge(QStringLiteral("Asset size \\d+ exceeds the maximum of \\d+ bytes"));
    if (tooLarge.match(text).hasMatch())
      return Refusal::TooLarge;
    for (const char* full :
         {"Not enough free space in the asset store", "No space left on device", "Disk quota exceeded"})
      if (text.contains(QLatin1String(full)))
        return Refusal::NoSpace;
    return Refusal::Other;
  }

  AssetStorage::ItemPtr AssetStorage::createOrFindItem(const QByteArray& privateHash, const QByteArray& publicHash,
                                                       uint64_t size, const QString& originalFilename)
  {
    waitInit();
    {
      std::shared_lock lock(m_d->itemLock);
      if (auto existing = m_d->itemMap.value(publicHash))
        return existing;
    }
    // A new asset must fit into the free space beside the reserve: an
    // announcement the disk cannot take is refused before any byte comes.
    if (size > 0 && !hasRoomFor(size))
      throw std::runtime_error(QStringLiteral("Not enough free space in the asset store for %1 bytes (%2 bytes free, "
                                              "%3 bytes kept in reserve)")
                                 .arg(size)
                                 .arg(freeSpace())
                                 .arg(freeSpaceReserve())
                                 .toStdString());
    ItemPtr created;
    {
      std::unique_lock lock(m_d->itemLock);
      if (auto existing = m_d->itemMap.value(publicHash))
        return existing;
      // The hash names the file: anything but 32 bytes is refused, and so
      // is a private hash of another length.
      if (publicHash.size() != 32 || (!privateHash.isEmpty() && privateHash.size() != 32))
        throw std::runtime_error("Invalid asset hash");
      const uint64_t limit = m_d->maxAssetSize;
      if (limit != 0 && size > limit)
        throw std::runtime_error(
          QStringLiteral("Asset size %1 exceeds the maximum of %2 bytes").arg(size).arg(limit).toStdString());
      created = std::make_shared<Item>();
      created->privateHash = privateHash;
      created->publicHash = publicHash;
      created->size = size;
      created->originalFilename = originalFilename;
      created->filePath = m_d->rootPath + QLatin1Char('/') + relativeFilePath(publicHash, originalFilename);
      m_d->itemMap.insert(publicHash, created);
      addToSql(created);
    }
    onItemChanged.raise(created);
    if (size == 0)
    {
      std::weak_ptr<AssetStorage> weak = weak_from_this();
      Torvik::BGThreadExecutor::instanceIo()->add([weak, created] {
        const auto store = weak.lock();
        if (!store)
          return;
        QFile file(created->filePath);
        QDir().mkpath(QFileInfo(created->filePath).absolutePath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
          return;
        file.close();
        store->setVerifiedPrivateHashBin(created, privateHashData(QByteArray()));
      });
    }
    return created;
  }

  // Under the item lock that added the item to the map.
  void AssetStorage::addToSql(const ItemPtr& item)
  {
    postStatement(m_d->sqlConnection.get(),
                  "INSERT INTO asset_files (public_hash, private_hash, size, original_filename, verified, created) "
                  "VALUES (?, ?, ?, ?, ?, ?)",
                  {QString::fromLatin1(item->publicHash.toHex()), hexOrNull(item->privateHash),
                   QVariant::fromValue<qint64>(static_cast<qint64>(item->size)), item->originalFilename,
                   item->verified.load(), sqlNow()},
                  "addToSql");
  }

  void AssetStorage::raiseChanged(const ItemPtr& item)
  {
    item->onChanged.raise();
    onItemChanged.raise(item);
  }

  void AssetStorage::setReceivedSize(const ItemPtr& item, uint64_t size)
  {
    const uint64_t old = item->receivedSize.exchange(size);
    if (old == size)
      return;
    m_d->receivedTotal += static_cast<int64_t>(size) - static_cast<int64_t>(old);
    raiseChanged(item);
  }

  bool AssetStorage::setVerifiedPrivateHashBin(const ItemPtr& item, const QByteArray& privateHash)
  {
    return verify(item, privateHash, false);
  }

  bool AssetStorage::verify(const ItemPtr& item, const QByteArray& privateHash, bool quarantineMismatch)
  {
    bool matches = privateHash.size() == 32 && publicHash(privateHash) == item->publicHash;
    if (matches)
    {
      std::unique_lock lock(m_d->itemLock);
      if (item->privateHash.isEmpty())
        item->privateHash = privateHash;
      else
        matches = item->privateHash == privateHash;
      if (matches)
      {
        item->verified = true;
        // An upsert: a row that a failed INSERT never wrote is written now,
        // so that no verified file is left without a row (backups go by
        // rows). Queued under the lock, in order with the deletion's DELETE.
        postStatement(m_d->sqlConnection.get(),
                      "INSERT INTO asset_files (public_hash, private_hash, size, original_filename, verified, created) "
                      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (public_hash) DO UPDATE SET "
                      "private_hash = excluded.private_hash, verified = excluded.verified",
                      {QString::fromLatin1(item->publicHash.toHex()), QString::fromLatin1(privateHash.toHex()),
                       QVariant::fromValue<qint64>(static_cast<qint64>(item->size)), item->originalFilename, true,
                       sqlNow()},
                      "setVerifiedPrivateHashBin");
      }
    }
    if (matches)
    {
      raiseChanged(item);
      return true;
    }

    if (quarantineMismatch)
      quarantine(item->filePath, "its content does not match its hash");
    else
    {
      Torvik::Trace::error("AssetStorage::setVerifiedPrivateHashBin # Deleting corrupted file %s",
                           shortHexHash(item->publicHash).constData());
      QFile::remove(item->filePath);
    }
    const uint64_t old = item->receivedSize.exchange(0);
    if (old != 0)
    {
      m_d->receivedTotal -= static_cast<int64_t>(old);
      raiseChanged(item);
    }
    return false;
  }

  void AssetStorage::quarantine(const QString& path, const char* reason)
  {
    const QString folder = QDir(m_d->rootPath).filePath(quarantineFolderName());
    QDir().mkpath(folder);
    const QString name = QFileInfo(path).fileName();
    QString target = QDir(folder).filePath(name);
    for (int n = 1; QFileInfo::exists(target); ++n)
      target = QDir(folder).filePath(QStringLiteral("%1.%2").arg(name).arg(n));
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()) == 0)
    {
      Torvik::Trace::warning("AssetStorage # Moved %s to %s: %s", path.toUtf8().constData(),
                             target.toUtf8().constData(), reason);
      return;
    }
    const QByteArray error = strerror(errno);
    Torvik::Trace::warning("AssetStorage # Deleting %s (%s), as it could not be moved to %s: %s",
                           path.toUtf8().constData(), reason, target.toUtf8().constData(), error.constData());
    QFile::remove(path);
  }

  void AssetStorage::discardFailedFile(const ItemPtr& item)
  {
    if (item->verified)
      return;
    const uint64_t received = item->receivedSize;
    bool dropped = false;
    bool ours = false;
    {
      std::unique_lock lock(m_d->itemLock);
      const auto found = m_d->itemMap.find(item->publicHash);
      ours = found == m_d->itemMap.end() || found.value() == item;
      // Held by the store's map and the writer only: no one else waits for
      // this content, so item and row go too.
      if (found != m_d->itemMap.end() && found.value() == item && item.use_count() <= 2)
      {
        m_d->receivedTotal -= static_cast<int64_t>(received);
        m_d->itemMap.erase(found);
        dropped = true;
        if (m_d->sqlConnection)
        {
          SqlConnection* connection = m_d->sqlConnection.get();
          connection->add([connection, hash = item->publicHash] {
            QSqlQuery& query = connection->preparedQueries().query("DELETE FROM asset_files WHERE public_hash = ?");
            query.addBindValue(QString::fromLatin1(hash.toHex()));
            const bool ok = execSql(query, __FILE__, __LINE__, "discardFailedFile");
            query.finish();
            if (!ok)
              throw std::runtime_error("SQL query failed");
          });
        }
      }
      // Under the lock, so that no new item of the same content takes the
      // path meanwhile; a path another item owns now is left to it.
      if (ours && !item->filePath.isEmpty() && QFileInfo::exists(item->filePath) && !QFile::remove(item->filePath))
        Torvik::Trace::warning("AssetStorage::discardFailedFile # Failed to remove the file of %s",
                               shortHexHash(item->publicHash).constData());
    }
    Torvik::Trace::info("AssetStorage::discardFailedFile # Removed the failed import of %s (%llu of %llu bytes)%s",
                        shortHexHash(item->publicHash).constData(), static_cast<unsigned long long>(received),
                        static_cast<unsigned long long>(item->size), dropped ? "" : "; its item is held elsewhere");
    if (dropped || !ours)
      return;
    setReceivedSize(item, 0);
    // The holders are mostly passing ones (change events queued for the main
    // thread, the new entry's asset node until the entry is taken back): the
    // item goes with its row once they let go, as a partial upload would.
    if (m_d->collectAbandoned)
      noteAbandoned(item->publicHash, FailedImportCollectSeconds);
  }

  void AssetStorage::deleteAssets(QSet<QByteArray>& publicHashes)
  {
    waitInit();
    QStringList paths;
    {
      std::unique_lock lock(m_d->itemLock);
      for (auto it = publicHashes.begin(); it != publicHashes.end();)
      {
        const auto found = m_d->itemMap.find(*it);
        if (found == m_d->itemMap.end())
        {
          ++it;
          continue;
        }
        // Held elsewhere (an asset node, a writer, a reader): in use, stays.
        if (found.value().use_count() > 1)
        {
          it = publicHashes.erase(it);
          continue;
        }
        m_d->receivedTotal -= static_cast<int64_t>(found.value()->receivedSize.load());
        paths << found.value()->filePath;
        m_d->itemMap.erase(found);
        ++it;
      }

      // Queued before the lock is released: a store of the same content
      // that adds a new item once it is, queues its INSERT after this.
      if (!publicHashes.isEmpty() && m_d->sqlConnection)
      {
        SqlConnection* connection = m_d->sqlConnection.get();
        connection->add([connection, hashes = publicHashes] {
          QSqlQuery& query = connection->preparedQueries().query("DELETE FROM asset_files WHERE public_hash = ?");
          for (const QByteArray& hash : hashes)
          {
            query.addBindValue(QString::fromLatin1(hash.toHex()));
            const bool ok = execSql(query, __FILE__, __LINE__, "deleteAssets");
            query.finish();
            if (!ok)
              throw std::runtime_error("SQL query failed");
          }
        });
      }
    }
    if (m_d->afterRemovalHook)
      m_d->afterRemovalHook();

    if (!paths.isEmpty())
    {
      const auto cache = m_d->cacheManager;
      const std::weak_ptr<AssetStorage> weak = weak_from_this();
      Torvik::BGThreadExecutor::instanceIo()->add([weak, paths, cache] {
        for (const QString& path : paths)
        {
          TANDEL_ASSET_DEBUG("Deleting asset %s", path.toUtf8().constData());
          QFile file(path);
          bool removed = false;
          {
            // The same content may have been stored again since the item left
            // the map: its new item owns the path, and the file (perhaps
            // already written and verified) stays. The lock keeps a new item
            // from appearing between the check and the removal.
            const auto store = weak.lock();
            std::shared_lock<std::shared_mutex> lock;
            if (store)
              lock = std::shared_lock(store->m_d->itemLock);
            if (store && ownsFilePath(store->m_d->itemMap, path))
            {
              TANDEL_ASSET_DEBUG("Kept %s: the asset was stored again", path.toUtf8().constData());
              continue;
            }
            removed = file.remove();
          }
          if (!removed && file.exists())
            Torvik::Trace::error("Failed to remove %s: %s", path.toUtf8().constData(),
                                 file.errorString().toUtf8().constData());
          if (!cache)
            continue;
          for (const QByteArray& removed : cache->removeFromCache(path, false))
            TANDEL_ASSET_DEBUG("Deleted from cache: %s", removed.constData());
        }
      });
    }
  }

  void AssetStorage::setAfterRemovalHookForTesting(std::function<void()> hook)
  {
    m_d->afterRemovalHook = std::move(hook);
  }

  void AssetStorage::deleteFiles(const QString& directory)
  {
    if (directory.isEmpty() || QDir::isRelativePath(directory))
      return;
    AssetStorePrivate::forEachStoreFile(directory, true,
                                        [](const QString& path, const QString&) { QFile::remove(path); });
  }

  QString AssetStorage::relativeFilePath(const QByteArray& publicHash, const QString& originalFilename)
  {
    const QString hex = QString::fromLatin1(publicHash.toHex());
    const QString folder = hex.left(2);
    const qsizetype dot = originalFilename.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot == originalFilename.size() - 1)
      return QStringLiteral("%1/%2").arg(folder, hex);
    const QString cleaned = Torvik::FileUtils::cleanFilename(originalFilename.mid(dot + 1), QStringLiteral("-"), 256);
    return QStringLiteral("%1/%2.%3").arg(folder, hex, leftUtf8Bytes(cleaned, MaxSuffixBytes));
  }

  QByteArray AssetStorage::privateHashData(const QByteArray& data) { return Torvik::Blake3::hash(data); }

  QByteArray AssetStorage::privateHashFile(const QString& path, uint64_t* size)
  {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
    {
      Torvik::Trace::error("AssetStorage::privateHashFile # Failed to hash %s: %s", path.toUtf8().constData(),
                           file.errorString().toUtf8().constData());
      return {};
    }
    return privateHashOpenFile(file, path, size);
  }

  QByteArray AssetStorage::privateHashOpenFile(QFile& file, const QString& label, uint64_t* size)
  {
    if (!file.seek(0))
    {
      Torvik::Trace::error("AssetStorage::privateHashFile # Failed to hash %s: %s", label.toUtf8().constData(),
                           file.errorString().toUtf8().constData());
      return {};
    }
    Torvik::Blake3 hasher;
    QByteArray block(HashBlock, Qt::Uninitialized);
    uint64_t total = 0;
    for (;;)
    {
      const qint64 n = file.read(block.data(), HashBlock);
      if (n < 0)
      {
        Torvik::Trace::error("AssetStorage::privateHashFile # Failed to hash %s: %s", label.toUtf8().constData(),
                             file.errorString().toUtf8().constData());
        return {};
      }
      if (n == 0)
        break;
      hasher.update(block.constData(), static_cast<std::size_t>(n));
      total += static_cast<uint64_t>(n);
    }
    if (size)
      *size = total;
    return hasher.finalize();
  }

  QByteArray AssetStorage::publicHash(const QByteArray& privateHash)
  {
    if (privateHash.isEmpty())
      return {};
    return Torvik::Blake3::hash(privateHash);
  }

  bool AssetStorage::isStoreFileName(const QString& fileName) { return storeNamePattern().match(fileName).hasMatch(); }

  QString AssetStorage::quarantineFolderName() { return QStringLiteral("quarantine"); }
} // namespace Tandel
