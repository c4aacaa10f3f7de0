// Tandel/assets/ServerMipmapHandlerPrivate.hpp - the state of the mipmap
// service, shared between ServerMipmapHandler.cpp (requests, tasks) and
// ServerMipmapLevels.cpp (measuring assets and writing level files).
//
// The tasks and future continuations hold this state only weakly: the
// handler owns it, and its destructor waits for the running tasks, so the
// state is always destroyed by the handler's owner and never by a worker
// waiting for itself.
#pragma once

#include <Tandel/assets/MipmapMemoryBudget.hpp>
#include <Tandel/assets/ServerMipmapCache.hpp>
#include <Tandel/assets/ServerMipmapHandler.hpp>

#include <Async/SharedPromise.hpp>
#include <Pdf/UploadReaderPool.hpp>

#include <QtCore/QCache>
#include <QtCore/QHash>
#include <QtGui/QImage>

#include <atomic>
#include <chrono>
#include <expected>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

class QImageReader;

namespace Torvik
{
  class Task;
}

namespace Tandel
{
  /// An asset key: public hash (raw bytes) and page index.
  struct MipmapKey
  {
    QByteArray hash;
    uint32_t page = 0;
    bool operator==(const MipmapKey& other) const { return page == other.page && hash == other.hash; }
  };

  struct MipmapKeyHash
  {
    size_t operator()(const MipmapKey& key) const
    {
      return qHash(key.hash) ^ (size_t(key.page) * 0x9e3779b97f4a7c15ull);
    }
  };

  inline uint qHash(const MipmapKey& key, uint seed = 0) { return ::qHash(key.hash, seed) ^ key.page; }

  class ServerMipmapHandler::D : public std::enable_shared_from_this<ServerMipmapHandler::D>
  {
  public:
    using Key = MipmapKey;
    using KeyHash = MipmapKeyHash;

    enum class State
    {
      None,
      Pending,
      Ready,
      Failed,
    };

    struct AssetData
    {
      MipmapInfo info;
      State infoState = State::None;
      State levelState = State::None;
      QByteArray error;
      /// When the failure was recorded; it is forgotten after the limit.
      std::chrono::steady_clock::time_point failedAt;
    };

    using Clock = std::chrono::steady_clock;

    D(const QString& cacheDir, uint64_t cacheBytes, int pdfResolution, const QSet<QByteArray>& knownHashes);
    ~D();

    // Request side (ServerMipmapHandler.cpp). Members marked "locked" expect
    // `mutex` to be held.
    AssetData* findOrCreate(const Key& key); // locked
    Async::Future<MipmapInfo> mipmapInfoImpl(const QString& source, const Key& key, AssetData& entry,
                                             User user); // locked
    Async::Future<QString> mipmapLevel(const QString& source, const Key& key, uint32_t level, User user);
    Async::Future<QString> levelStart(const QString& source, const Key& key, uint32_t level, const MipmapInfo& info,
                                      User user);
    Async::Future<QString> levelLookup(const Key& key, uint32_t level);
    void scanAsync(const QString& source, const Key& key, User user);                             // locked
    void generateAsync(const QString& source, const Key& key, const MipmapInfo& info, User user); // locked
    /// Queues `function`, which answers false to be run again a little later.
    void addTask(std::function<bool()> function); // locked
    void setSize(const Key& key, const QSize& size, uint32_t pages);
    void setError(const Key& key, const QString& message);
    /// Fails the key's waiting requests with `BusyError` and keeps nothing:
    /// the next request starts the key's work again.
    void setBusy(const Key& key, const QString& message);
    /// What a task does with the error text of its step: true when the step
    /// is to run again later (no reader was free and the task has waited
    /// less than the queue wait); false when the task has ended, after
    /// `setBusy` for a reader that was busy or not available.
    bool retryOrBusy(const Key& key, const QString& error, Clock::time_point queuedAt);
    void deleteAssets(const QSet<QByteArray>& hashes);
    void stopTasks();

    // Blocking steps (ServerMipmapLevels.cpp), run on workers without `mutex`.
    /// The error of a step that found every reader busy; its task is run
    /// again a little later instead of waiting on a worker.
    static const QString& readerTurnPending();
    /// The error of a step whose file could not be read because no reader
    /// could be started; nothing is kept.
    static const QString& readersUnavailable();
    /// The pool's limits from the service's.
    static Pdf::UploadReaderPool::Limits readerLimits(const Limits& limits);
    /// The error text of a reader's failure: the file's own, or one of the
    /// two texts above.
    static QString readerError(const Pdf::UploadReaderPool::Failure& failure);
    /// A level job: its user, and the budget it was admitted under, which
    /// decides how its WebP files are coded.
    struct Job
    {
      User user = 0;
      uint64_t budget = 0;
      /// The low-memory coder for a level above 16 megapixels, whatever the
      /// budget, so that the same input always gives the same files.
      [[nodiscard]] bool lowMemoryFor(const QSize& size) const;
    };
    std::expected<std::pair<QSize, uint32_t>, QString> scanAssetSync(const QString& source, uint32_t page, User user);
    std::expected<void, QString> generateLevels(const QString& source, const Key& key, uint32_t maxLevel,
                                                const Job& job);
    /// Writes level 0; `image` is then the decoded level 0, or (`halve`
    /// asked for it, on the way that allows it) level 1 not yet written,
    /// `imageLevel` saying which.
    std::expected<void, QString> generatePreview(const QString& source, uint32_t page, const QString& target,
                                                 QImage& image, int64_t& imageLevel, const Job& job, bool halve);
    std::expected<void, QString> generatePreviewImage(const QByteArray& format, const QString& source,
                                                      const QString& target, QImage& image, int64_t& imageLevel,
                                                      const Job& job, bool halve);
    std::expected<void, QString> generatePreviewPdf(const QString& source, uint32_t page, const QString& target,
                                                    QImage& image, const Job& job);
    static QImage halveImage(const QImage& source);
    static bool resizeImage(const QImage& source, QImage& result, const QString& target, const Job& job);
    /// Writes a level other than 0 in its format, through ".part".
    static bool saveLevel(const QImage& result, const QString& target, const Job& job);
    /// Decodes the first image of `source` in a reader.
    std::expected<QImage, QString> decodeBounded(const QString& source, User user);
    /// The pixel-count check of an image header.
    std::expected<void, QString> checkPixels(const QSize& size) const;

    ServerMipmapCache cache;
    QCache<Key, AssetData> assetData;
    std::unordered_map<Key, Async::SharedPromise<MipmapInfo>, KeyHash> infoPromises;
    std::unordered_map<Key, Async::SharedPromise<uint32_t>, KeyHash> levelPromises;
    std::list<std::weak_ptr<Torvik::Task>> tasks;
    mutable std::mutex mutex;
    const int pdfResolution;

    Limits limits; // under `mutex`
    /// The readers of the asset files; thread-safe itself.
    std::unique_ptr<Pdf::UploadReaderPool> readers;
    /// The memory of level jobs; thread-safe itself.
    MipmapMemoryBudget budget{Limits().levelMemoryBytes};
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> scans{0};
    std::atomic<uint64_t> generations{0};
  };

} // namespace Tandel
