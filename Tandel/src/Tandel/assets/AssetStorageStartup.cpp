// Tandel/assets/AssetStorageStartup.cpp - the store's start-up pass: the rows
// of "asset_files" reconciled with the files on disk before anyone waits.
//
// The table is read on the SQL connection's thread; the walk (which hashes
// complete files not yet verified and files without a row) runs on the I/O
// pool, whose workers exist from its first use, so that a store made before
// the shared scheduler has workers still becomes ready.
#include <Tandel/assets/AssetStorage.hpp>

#include <Tandel/assets/AssetStoragePrivate.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqlUtils.hpp>

#include <Torvik/executors/BGThreadExecutor.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>

#include <stdexcept>

namespace Tandel
{
  void AssetStorage::init()
  {
    const std::weak_ptr<AssetStorage> weak = weak_from_this();
    // Marks the store ready when the last step lets go of it, whatever the
    // steps gave: also when the connection dropped the first step unrun.
    const std::shared_ptr<void> done(nullptr, [weak](void*) {
      const auto store = weak.lock();
      if (!store)
        return;
      // The start-up pass's partial files, taken before the store is ready:
      // once it is, writers of this run begin (a local writer's partial file
      // stays for resuming), and they are not files left by an earlier run.
      const auto left = store->partialFilesWithoutWriter();
      {
        std::lock_guard lock(store->m_d->initMutex);
        store->m_d->initialized = true;
        store->m_d->initializedFast = true;
      }
      store->m_d->initCondition.notify_all();
      store->noteLeftPartialFiles(left);
    });
    // Without a database there is nothing to load: the store is ready at once
    // and keeps its items in memory only.
    if (!m_d->sqlConnection)
      return;
    m_d->sqlConnection->add([weak, done] {
      bool loaded = false;
      {
        const auto store = weak.lock();
        if (!store)
          return;
        try
        {
          store->loadDb();
          loaded = true;
        }
        catch (const std::exception& error)
        {
          Torvik::Trace::error("AssetStorage::init # Loading the asset table failed: %s", error.what());
        }
      }
      if (!loaded)
        return;
      Torvik::BGThreadExecutor::instanceIo()->add([weak, done] {
        const auto store = weak.lock();
        if (!store)
          return;
        try
        {
          store->scan();
          store->createDirectoryStructure();
          store->handleMissingFiles();
        }
        catch (const std::exception& error)
        {
          Torvik::Trace::error("AssetStorage::init # Start-up pass failed: %s", error.what());
        }
      });
    });
  }

  void AssetStorage::loadDb()
  {
    QSqlQuery& query = m_d->sqlConnection->preparedQueries().query(
      "SELECT private_hash, public_hash, size, original_filename, verified FROM asset_files");
    if (!execSql(query, __FILE__, __LINE__, "loadDb"))
    {
      query.finish();
      throw std::runtime_error("SQL query failed");
    }
    ItemMap loaded;
    while (query.next())
    {
      const QByteArray key = QByteArray::fromHex(query.value(1).toString().toLatin1());
      // A key that is not a hash would name no store file: the row is left
      // out rather than trusted.
      if (key.size() != 32)
        continue;
      auto item = std::make_shared<Item>();
      item->privateHash = QByteArray::fromHex(query.value(0).toString().toLatin1());
      if (item->privateHash.size() != 32)
        item->privateHash.clear();
      item->publicHash = key;
      item->size = query.value(2).toULongLong();
      item->originalFilename = query.value(3).toString();
      item->verified = query.value(4).toBool();
      loaded.insert(key, item);
    }
    query.finish();
    std::unique_lock lock(m_d->itemLock);
    for (auto it = loaded.cbegin(); it != loaded.cend(); ++it)
      m_d->itemMap.insert(it.key(), it.value());
  }

  void AssetStorage::scan()
  {
    AssetStorePrivate::forEachStoreFile(m_d->rootPath, false, [this](const QString& path, const QString& name) {
      const QByteArray hash = AssetStorePrivate::hashOfFileName(name);
      const uint64_t fileSize = static_cast<uint64_t>(QFileInfo(path).size());
      ItemPtr item;
      {
        std::shared_lock lock(m_d->itemLock);
        item = m_d->itemMap.value(hash);
      }

      if (!item)
      {
        // A store file without a row: adopted when its content is its name.
        uint64_t count = 0;
        const QByteArray privateHash = privateHashFile(path, &count);
        if (privateHash.isEmpty())
          return;
        if (publicHash(privateHash) != hash)
        {
          quarantine(path, "its content does not match its name");
          return;
        }
        auto adopted = std::make_shared<Item>();
        adopted->privateHash = privateHash;
        adopted->publicHash = hash;
        adopted->size = count;
        adopted->receivedSize = count;
        adopted->filePath = path;
        adopted->verified = true;
        {
          std::unique_lock lock(m_d->itemLock);
          m_d->itemMap.insert(hash, adopted);
          addToSql(adopted);
        }
        m_d->receivedTotal += static_cast<int64_t>(count);
        return;
      }

      QString oldPath;
      {
        std::unique_lock lock(m_d->itemLock);
        oldPath = item->filePath;
      }
      if (!oldPath.isEmpty() && oldPath != path)
      {
        Torvik::Trace::info("Found duplicate asset files %s and %s", oldPath.toUtf8().constData(),
                            path.toUtf8().constData());
        const uint64_t received = item->receivedSize;
        const bool wins = fileSize > received || (fileSize == received && AssetStorePrivate::fileNameHasSuffix(name));
        if (wins)
        {
          Torvik::Trace::info("Removing duplicate file %s", oldPath.toUtf8().constData());
          m_d->receivedTotal -= static_cast<int64_t>(received);
          QFile::remove(oldPath);
          item->receivedSize = fileSize;
          {
            std::unique_lock lock(m_d->itemLock);
            item->filePath = path;
          }
          m_d->receivedTotal += static_cast<int64_t>(fileSize);
        }
        else
        {
          Torvik::Trace::info("Removing duplicate file %s", path.toUtf8().constData());
          QFile::remove(path);
        }
        item->verified = false;
      }
      else
      {
        {
          std::unique_lock lock(m_d->itemLock);
          item->filePath = path;
        }
        item->receivedSize = fileSize;
        m_d->receivedTotal += static_cast<int64_t>(fileSize);
      }

      if (item->receivedSize != item->size)
      {
        item->verified = false;
        return;
      }
      if (item->verified)
        return;
      const QByteArray privateHash = privateHashFile(item->filePath);
      if (privateHash.isEmpty())
        return;
      Torvik::Trace::info("Verified asset %s", shortHexHash(hash).constData());
      verify(item, privateHash, true);
    });
  }

  void AssetStorage::createDirectoryStructure()
  {
    if (!QDir().mkpath(m_d->rootPath))
      Torvik::Trace::error("AssetStorage::createDirectoryStructure # Failed to create %s",
                           m_d->rootPath.toUtf8().constData());
    const QDir root(m_d->rootPath);
    for (int i = 0; i < 256; ++i)
      (void)root.mkdir(QStringLiteral("%1").arg(i, 2, 16, QLatin1Char('0')));
  }

  void AssetStorage::handleMissingFiles()
  {
    QList<QByteArray> vanished;
    {
      std::unique_lock lock(m_d->itemLock);
      for (auto it = m_d->itemMap.begin(); it != m_d->itemMap.end(); ++it)
      {
        Item& item = *it.value();
        if (!item.filePath.isEmpty())
          continue;
        item.filePath = m_d->rootPath + QLatin1Char('/') + relativeFilePath(item.publicHash, item.originalFilename);
        if (item.verified.exchange(false))
          vanished << item.publicHash;
      }
    }
    if (vanished.isEmpty() || !m_d->sqlConnection)
      return;
    Torvik::Trace::warning("AssetStorage::handleMissingFiles # %d asset file(s) recorded as verified are missing on "
                           "disk; marking them unverified in the DB",
                           int(vanished.size()));
    SqlConnection* connection = m_d->sqlConnection.get();
    connection->add([connection, vanished] {
      QSqlQuery& query =
        connection->preparedQueries().query("UPDATE asset_files SET verified = ? WHERE public_hash = ?");
      for (const QByteArray& hash : vanished)
      {
        query.addBindValue(false);
        query.addBindValue(QString::fromLatin1(hash.toHex()));
        const bool ok = execSql(query, __FILE__, __LINE__, "handleMissingFiles");
        query.finish();
        if (!ok)
          throw std::runtime_error("SQL query failed");
      }
    });
  }
} // namespace Tandel
