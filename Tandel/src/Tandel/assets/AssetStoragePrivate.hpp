// Tandel/assets/AssetStoragePrivate.hpp - the store's state, shared by the
// sources of the store (core, start-up pass, writer factories and imports).
//
// Not API: may change without notice.
#pragma once

#include <Tandel/assets/AssetStorage.hpp>

#include <QtCore/QString>

#include <QtCore/QHash>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>

namespace Torvik
{
  class CacheManager;
}

namespace Tandel
{
  class AssetStorage::D
  {
  public:
    /// Guards `itemMap` and every item's `writer`, `filePath` and empty
    /// `privateHash`. Never held while events are raised. The statements that
    /// write an item's row are queued under it (queueing never waits for the
    /// database), so that the rows of one hash change in the order its item
    /// did: a delete and a new store of the same content on two threads
    /// cannot leave the item without its row.
    mutable std::shared_mutex itemLock;
    ItemMap itemMap;
    QString rootPath;
    std::shared_ptr<SqlConnection> sqlConnection;
    std::mutex initMutex;
    std::condition_variable initCondition;
    /// Under `initMutex`; true once the start-up pass has ended.
    bool initialized = false;
    /// Read without the mutex by `waitInit` to skip it once set.
    std::atomic<bool> initializedFast{false};
    std::atomic<int64_t> receivedTotal{0};
    std::shared_ptr<Torvik::CacheManager> cacheManager;
    std::atomic<uint64_t> maxAssetSize{0};
    std::atomic<uint64_t> freeSpaceReserve{0};
    std::function<void()> afterRemovalHook;
    /// Answers `freeSpace` for tests; guarded by `probeMutex`.
    std::function<uint64_t()> freeSpaceProbe;
    mutable std::mutex probeMutex;
    std::atomic<bool> hasFreeSpaceProbe{false};
    std::atomic<bool> collectAbandoned{false};
    /// Partial uploads left by their connection: public hash to the time
    /// (monotonic) from which they may be collected.
    mutable std::mutex abandonedMutex;
    QHash<QByteArray, std::chrono::steady_clock::time_point> abandoned;
  };

  namespace AssetStorePrivate
  {
    /// Runs `fn` with the absolute path of every file below `root` whose name
    /// the store manages, leaving out the quarantine folder.
    void forEachStoreFile(const QString& root, bool followSymlinks,
                          const std::function<void(const QString& path, const QString& name)>& fn);
    /// The raw public hash of a store file name (its first 64 hex digits).
    QByteArray hashOfFileName(const QString& name);
    /// Whether the store file name carries a suffix.
    bool fileNameHasSuffix(const QString& name);
    /// fsync of a file and, for a renamed one, of its folder.
    bool syncFile(const QString& path, QString* error);
    bool syncFolderOf(const QString& path);
  } // namespace AssetStorePrivate
} // namespace Tandel
