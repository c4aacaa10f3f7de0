// Tandel/assets/AssetStorageWriters.cpp - the store's writer factories and the
// imports of local files and byte arrays.
#include <Tandel/assets/AssetStorage.hpp>

#include <Tandel/assets/AssetStoragePrivate.hpp>
#include <Tandel/assets/AssetWriter.hpp>

#include <Torvik/executors/BGThreadExecutor.hpp>
#include <Torvik/log/Trace.hpp>

#include <Async/Promise.hpp>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <stdexcept>

namespace Tandel
{
  // Hands out writers for stored assets and brings local files, open files and byte arrays into
  // the store. The create methods find the item by public hash, build a writer and register it
  // through `setWriter`, which lets an item have one live writer at a time. The import methods run
  // on the background executor: they hash the source, find or create its item, and start a writer
  // only if the stored state calls for one. Each import reports through a future, with failures as
  // exceptions and null if the store is gone when the task starts.
  void AssetStorage::setWriter(const std::shared_ptr<AssetWriter>& writer)
  {
    const ItemPtr& item = writer->item();
    {
      // The exclusive lock makes the test and the assignment one step. `lookupForWriter` tests
      // under a shared lock that it releases before the writer exists, so two callers can both
      // pass there; the second is turned away here. `createAssetWriterFile` makes no test of its
      // own and relies on this one.
      std::unique_lock lock(m_d->itemLock);
      if (!item->writer.expired())
        throw DuplicateWriter();
      item->writer = writer;
    }
    // Raised after the lock is released, so a listener that takes `itemLock` cannot deadlock
    // against this call.
    raiseChanged(item);
  }

  // Reached when a caller offers offset 0 for an item that already has bytes. It drops the local
  // progress so that the new writer starts at byte 0.
  void AssetStorage::resetItemForRestart(const ItemPtr& item)
  {
    Torvik::Trace::warning("AssetStorage # Peer restarted transfer of asset %s from scratch (local state: %llu of "
                           "%llu bytes), accepting",
                           shortHexHash(item->publicHash).constData(),
                           static_cast<unsigned long long>(item->receivedSize.load()),
                           static_cast<unsigned long long>(item->size));
    QString path;
    {
      std::shared_lock lock(m_d->itemLock);
      // The path is copied under the lock so that the file work below runs without holding it.
      path = item->filePath;
    }
    // An empty path or a missing file has nothing to cut, so neither counts as a failed
    // truncation.
    if (!path.isEmpty() && QFileInfo::exists(path) && !QFile::resize(path, 0))
      Torvik::Trace::warning("AssetStorage # Failed to truncate %s for restart",
                             shortHexHash(item->publicHash).constData());
    // The flag vouched for the bytes being dropped. Left set, it would make `importData` return
    // this item as finished and `processChunk` refuse its chunks.
    item->verified = false;
    setReceivedSize(item, 0);
  }

  // Decides whether a writer may start at `offset`. With 4096 bytes received, offset 4096 resumes,
  // offset 0 resets the item, and offset 1000 throws. With nothing received, offset 0 counts as a
  // resume and no reset happens.
  AssetStorage::ItemPtr AssetStorage::lookupForWriter(const QByteArray& publicHash, uint64_t offset,
                                                      bool numbersInMismatch)
  {
    waitInit();
    ItemPtr found;
    {
      std::shared_lock lock(m_d->itemLock);
      found = m_d->itemMap.value(publicHash);
      if (!found)
        throw std::runtime_error("Failed to find asset");
      if (!found->writer.expired())
        throw DuplicateWriter();
    }
    // Read once, because the counter can change between reads; the comparison and the message then
    // use the same number.
    const uint64_t received = found->receivedSize;
    if (offset == received)
      return found;
    if (offset != 0)
    {
      // The detailed text is for asynchronous writers, whose errors
      // `AssetSyncHandler::processChunk` sends on to the peer; synchronous callers get the short
      // one.
      if (!numbersInMismatch)
        throw std::runtime_error("Item offset mismatch");
      throw std::runtime_error(
        QStringLiteral("Item offset mismatch, received size: %1, given offset: %2, asset size: %3")
          .arg(received)
          .arg(offset)
          .arg(found->size)
          .toStdString());
    }
    resetItemForRestart(found);
    return found;
  }

  std::shared_ptr<AssetWriterAsync> AssetStorage::createAssetWriterAsync(const QByteArray& publicHash, uint64_t offset,
                                                                         uint32_t tag)
  {
    const ItemPtr found = lookupForWriter(publicHash, offset, true);
    auto writer = AssetWriterAsync::create(weak_from_this(), found, tag);
    setWriter(writer);
    return writer;
  }

  std::shared_ptr<AssetWriterSync> AssetStorage::createAssetWriterSync(const QByteArray& publicHash, uint64_t offset)
  {
    const ItemPtr found = lookupForWriter(publicHash, offset, false);
    auto writer = AssetWriterSync::create(weak_from_this(), found);
    setWriter(writer);
    return writer;
  }

  // Takes no offset, so it neither resumes nor resets the item: the file writer is made whatever
  // has been received so far.
  std::shared_ptr<AssetWriterFile> AssetStorage::createAssetWriterFile(const QByteArray& publicHash)
  {
    waitInit();
    ItemPtr found;
    {
      std::shared_lock lock(m_d->itemLock);
      found = m_d->itemMap.value(publicHash);
    }
    if (!found)
      throw std::runtime_error("Failed to find asset");
    auto writer = AssetWriterFile::create(weak_from_this(), found);
    setWriter(writer);
    return writer;
  }

  namespace
  {
    /// Completes `promise` with the item once the writer's completion is in.
    void completeWith(const std::shared_ptr<AssetWriter>& writer, AssetStorage::ItemPtr item,
                      Async::Promise<AssetStorage::ItemPtr> promise)
    {
      // The callback owns the item, so the item stays alive until the writer finishes, even if the
      // caller drops it.
      writer->future().thenTry(
        [item = std::move(item), promise = std::move(promise)](Async::Try<Async::Unit>&& result) mutable {
          if (result.hasException())
            promise.setException(result.exception());
          else
            promise.setValue(item);
        });
    }

    /// Completes `promise` with the writer's item once the writer's
    /// completion is in, holding no item meanwhile. The completion comes
    /// while the writer works, so it is still there then.
    void completeWithItemOf(const std::shared_ptr<AssetWriter>& writer, std::weak_ptr<AssetStorage> owner,
                            Async::Promise<AssetStorage::ItemPtr> promise)
    {
      // The writer is captured weakly so that a callback attached to its own future does not keep
      // it alive. The hash is copied for the lookup in the store.
      writer->future().thenTry([weak = std::weak_ptr<AssetWriter>(writer), owner = std::move(owner),
                                hash = writer->item()->publicHash,
                                promise = std::move(promise)](Async::Try<Async::Unit>&& result) mutable {
        if (result.hasException())
        {
          promise.setException(result.exception());
          return;
        }
        if (const auto done = weak.lock())
          promise.setValue(done->item());
        else if (const auto store = owner.lock())
          promise.setValue(store->item(hash));
        else
          promise.setValue(nullptr);
      });
    }
  } // namespace

  Async::Future<AssetStorage::ItemPtr> AssetStorage::importFile(const QString& source, const QString& originalFilename,
                                                                ImportFlags flags)
  {
    // Only a null name falls back to the source's own: "/tmp/a.png" then gives "a.png". An empty
    // but non-null name is kept as given.
    const QString name = originalFilename.isNull() ? QFileInfo(source).fileName() : originalFilename;
    Async::Promise<ItemPtr> promise;
    // Taken before the promise is moved into the task, as a moved-from promise has no future to
    // give.
    auto future = promise.getFuture();
    const std::weak_ptr<AssetStorage> weak = weak_from_this();
    Torvik::BGThreadExecutor::instance()->add([weak, source, name, flags, promise = std::move(promise)]() mutable {
      try
      {
        const auto store = weak.lock();
        if (!store)
        {
          promise.setValue(nullptr);
          return;
        }
        const QFileInfo info(source);
        const QString absolute = info.absoluteFilePath();
        // The added slash keeps a sibling such as "/data/store2" from matching the root
        // "/data/store".
        if (absolute.startsWith(store->root() + QLatin1Char('/')) && isStoreFileName(info.fileName()))
        {
          // Already a store file: nothing is copied, moved or deleted.
          const ItemPtr existing = store->item(AssetStorePrivate::hashOfFileName(info.fileName()));
          if (!existing)
            throw std::runtime_error("The imported asset is broken existing asset");
          promise.setValue(existing);
          return;
        }
        uint64_t count = 0;
        const QByteArray privateHash = privateHashFile(source, &count);
        if (privateHash.isEmpty())
          throw std::runtime_error(QStringLiteral("Failed to read %1").arg(source).toStdString());
        const QByteArray hash = publicHash(privateHash);
        ItemPtr found = store->createOrFindItem(privateHash, hash, count, name);
        // Equal sizes mean that there is nothing to copy. An empty source has 0 on both sides and
        // so never gets a writer.
        if (count != found->receivedSize)
        {
          const auto writer = store->createAssetWriterFile(hash);
          // Only the writer holds the item while it works: one that fails
          // can take back an item no one else uses (`discardFailedFile`).
          found.reset();
          // Attached before the copy or move begins, while the writer is sure to exist.
          completeWithItemOf(writer, store, std::move(promise));
          if (flags == ImportMove)
            writer->moveFrom(source);
          else
            writer->copyFrom(source);
          return;
        }
        if (flags == ImportMove)
          QFile::remove(source);
        promise.setValue(found);
      }
      catch (...)
      {
        // Passes on whatever was thrown, such as `DuplicateWriter` when the asset is already being
        // written.
        promise.setException(std::current_exception());
      }
    });
    return future;
  }

  Async::Future<AssetStorage::ItemPtr> AssetStorage::importOpenFile(std::shared_ptr<QFile> file,
                                                                    const QString& originalFilename)
  {
    Async::Promise<ItemPtr> promise;
    auto future = promise.getFuture();
    const std::weak_ptr<AssetStorage> weak = weak_from_this();
    // The task takes over this reference to the file, so the handle outlives the caller's own use
    // of it.
    Torvik::BGThreadExecutor::instance()->add(
      [weak, file = std::move(file), originalFilename, promise = std::move(promise)]() mutable {
        try
        {
          const auto store = weak.lock();
          if (!store)
          {
            promise.setValue(nullptr);
            return;
          }
          // Tested inside the task, so a null or closed file fails the future instead of throwing
          // at the caller.
          if (!file || !file->isOpen())
            throw std::runtime_error("The file to import is not open");
          const QString label = file->fileName();
          uint64_t count = 0;
          const QByteArray privateHash = privateHashOpenFile(*file, label, &count);
          if (privateHash.isEmpty())
            throw std::runtime_error(QStringLiteral("Failed to read %1").arg(label).toStdString());
          const QByteArray hash = publicHash(privateHash);
          const ItemPtr found = store->createOrFindItem(privateHash, hash, count, originalFilename);
          if (count != found->receivedSize)
          {
            const auto writer = store->createAssetWriterFile(hash);
            // Unlike `importFile`, the item is held here until the writer ends.
            completeWith(writer, found, std::move(promise));
            writer->copyFromOpen(std::move(file));
            return;
          }
          promise.setValue(found);
        }
        catch (...)
        {
          promise.setException(std::current_exception());
        }
      });
    return future;
  }

  Async::Future<AssetStorage::ItemPtr> AssetStorage::importData(const QByteArray& data, const QString& originalFilename)
  {
    Async::Promise<ItemPtr> promise;
    auto future = promise.getFuture();
    const std::weak_ptr<AssetStorage> weak = weak_from_this();
    Torvik::BGThreadExecutor::instance()->add([weak, data, originalFilename, promise = std::move(promise)]() mutable {
      try
      {
        const auto store = weak.lock();
        if (!store)
        {
          promise.setValue(nullptr);
          return;
        }
        const QByteArray privateHash = privateHashData(data);
        const QByteArray hash = publicHash(privateHash);
        const ItemPtr found =
          store->createOrFindItem(privateHash, hash, static_cast<uint64_t>(data.size()), originalFilename);
        // A verified asset needs nothing; an empty one is verified by the
        // store itself once its empty file exists.
        if (found->verified || data.isEmpty())
        {
          promise.setValue(found);
          return;
        }
        // A complete file that is not verified is written again from the
        // start: handing its writer nothing would only wait for the time-out.
        uint64_t offset = found->receivedSize;
        // With 1000 bytes of data and 400 received, the offset stays 400 and the last 600 bytes
        // are written. With 1000 received but unverified it becomes 0, which makes
        // `lookupForWriter` reset the item.
        if (offset >= static_cast<uint64_t>(data.size()))
          offset = 0;
        const auto writer = store->createAssetWriterAsync(hash, offset, 0);
        completeWith(writer, found, std::move(promise));
        // The offset is below the size here, so the chunk is never empty.
        writer->addChunk(data.mid(static_cast<qsizetype>(offset)));
      }
      catch (...)
      {
        promise.setException(std::current_exception());
      }
    });
    return future;
  }
} // namespace Tandel
