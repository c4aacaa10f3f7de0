// Tandel/assets/AssetStorage.hpp - the content-addressed asset store: one file
// per asset under its BLAKE3 public hash, one row per asset in "asset_files".
//
// Every reader of asset content (downloads, previews, the mipmap service, the
// backup, the transfer between peers) finds the file through this store. The
// store is created by `create` only and lives in a shared pointer; its items
// are shared as well. At creation it reconciles the table with the files on
// disk in the background; operations that need the result wait for it.
#pragma once

#include <Attrix/Event.hpp>

#include <Async/Future.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

class QFile;

namespace Tandel
{
  class AssetWriter;
  class AssetWriterAsync;
  class AssetWriterFile;
  class AssetWriterSync;
  class SqlConnection;

  /// The first 12 lowercase hex digits of a raw hash: the form for logs.
  QByteArray shortHexHash(const QByteArray& hash);

  /// One stored asset. `publicHash`, `size` and `originalFilename` never
  /// change after creation; `receivedSize` and `verified` change by atomic
  /// exchange; `privateHash`, `filePath` and `writer` are changed under the
  /// store's item lock.
  class AssetStorageItem
  {
  public:
    /// Raised when the received size changes, a writer is registered or
    /// destroyed, and on verification or a failure that dropped bytes.
    Attrix::Event<> onChanged;
    /// 32 bytes, or empty while the content has not been seen.
    QByteArray privateHash;
    /// 32 bytes; the item's key.
    QByteArray publicHash;
    uint64_t size = 0;
    /// Bytes of the content present in the file.
    std::atomic<uint64_t> receivedSize{0};
    QString originalFilename;
    /// Absolute path of the file.
    QString filePath;
    /// The complete file was hashed and matched `publicHash`.
    std::atomic<bool> verified{false};
    /// The one writer filling the file; expired when none.
    std::weak_ptr<AssetWriter> writer;
  };

  class AssetStorage : public std::enable_shared_from_this<AssetStorage>
  {
  public:
    using Item = AssetStorageItem;
    using ItemPtr = std::shared_ptr<Item>;
    using ItemMap = QHash<QByteArray, ItemPtr>;

    /// Thrown when an item already has a live writer.
    class DuplicateWriter : public std::runtime_error
    {
    public:
      DuplicateWriter();
    };

    enum ImportFlags
    {
      /// The source is copied and stays where it is.
      ImportCopy = 0,
      /// The source is moved into the store, or removed when the asset is
      /// already complete.
      ImportMove = 1,
    };

    /// Builds the store over `directory` and starts its start-up pass;
    /// returns at once. Without a connection the store keeps its items in
    /// memory only and is ready at once.
    static std::shared_ptr<AssetStorage> create(const QString& directory, std::shared_ptr<SqlConnection> sql);
    ~AssetStorage();
    AssetStorage(const AssetStorage&) = delete;
    AssetStorage& operator=(const AssetStorage&) = delete;

    /// The absolute directory path.
    [[nodiscard]] const QString& root() const;
    [[nodiscard]] const std::shared_ptr<SqlConnection>& sql() const;
    /// Sum of the received sizes of all items.
    [[nodiscard]] int64_t totalReceivedSize() const;

    /// Largest size `createOrFindItem` accepts for a new item; 0 is no limit.
    void setMaxAssetSize(uint64_t bytes);
    [[nodiscard]] uint64_t maxAssetSize() const;
    /// Free space writers keep on the store's file system: a write that
    /// would leave less fails. 0 keeps nothing back.
    void setFreeSpaceReserve(uint64_t bytes);
    [[nodiscard]] uint64_t freeSpaceReserve() const;
    /// Whether `bytes` more can be written without eating into the reserve.
    /// Always true while no reserve is set (and no free-space probe).
    [[nodiscard]] bool hasRoomFor(uint64_t bytes) const;
    /// Bytes that unprivileged writers may still use on the store's file
    /// system (statvfs of the root); 0 when it cannot be read.
    [[nodiscard]] uint64_t freeSpace() const;
    /// For tests: `probe` answers `freeSpace` instead of the file system
    /// and turns the checks on also without a reserve; empty restores it.
    void setFreeSpaceProbeForTesting(std::function<uint64_t()> probe);

    /// Partial uploads that their connection left (the network writer ended
    /// before the last byte) are collected once the writer time-out
    /// (`AssetWriterAsync::inactivityTimeout`) has passed without a new
    /// writer: file, item and row go when nothing else holds the item, else
    /// the file's bytes go and the item starts over. The start-up pass
    /// treats every partial file alike, counting its time-out from the
    /// file's last change. Off unless set (a client store keeps its partial
    /// downloads for resuming).
    void setCollectAbandonedUploads(bool collect);
    /// Partial uploads waiting for their collection.
    [[nodiscard]] int abandonedUploadCount() const;

    /// Waits for the start-up pass; null for an unknown hash.
    [[nodiscard]] ItemPtr item(const QByteArray& publicHash);
    /// What is loaded so far; does not wait.
    [[nodiscard]] ItemMap items() const;
    [[nodiscard]] QSet<QByteArray> allPublicHashes() const;

    /// Waits; the existing item of the public hash unchanged, or a new one
    /// (its row written, the event raised, an empty file made for size 0).
    /// Throws `std::runtime_error` for a new item larger than `maxAssetSize`.
    ItemPtr createOrFindItem(const QByteArray& privateHash, const QByteArray& publicHash, uint64_t size,
                             const QString& originalFilename);
    /// Waits; deletes the assets that nothing else holds. Afterwards the set
    /// holds the hashes it deleted and those that had no item.
    void deleteAssets(QSet<QByteArray>& publicHashes);
    /// Deletes every file with a store name below an absolute directory.
    static void deleteFiles(const QString& directory);

    /// Called by writers.
    void setReceivedSize(const ItemPtr& item, uint64_t size);
    /// Called by a network writer as it ends: notes its item for collection
    /// when it is still partial.
    void noteWriterEnded(const ItemPtr& item);
    /// Called by a file writer whose file did not come in whole: the item's
    /// file is removed, and the item with its row when nothing but the
    /// store and the writer holds it; an item held elsewhere stays with no
    /// bytes and, while partial uploads are collected, goes like one once
    /// nothing holds it. A verified item is left alone.
    void discardFailedFile(const ItemPtr& item);
    /// Accepts the content hash of a complete file: true, and the item
    /// verified with its row written, when it matches the item's hashes;
    /// otherwise the file is deleted and the item starts over.
    bool setVerifiedPrivateHashBin(const ItemPtr& item, const QByteArray& privateHash);

    /// Writer factories; each waits and registers the writer as the item's
    /// only one (`DuplicateWriter` otherwise). A zero offset on an item that
    /// has bytes starts it over; another offset must equal its received size.
    std::shared_ptr<AssetWriterAsync> createAssetWriterAsync(const QByteArray& publicHash, uint64_t offset,
                                                             uint32_t tag);
    std::shared_ptr<AssetWriterSync> createAssetWriterSync(const QByteArray& publicHash, uint64_t offset);
    std::shared_ptr<AssetWriterFile> createAssetWriterFile(const QByteArray& publicHash);

    /// Hashes a local file and copies or moves it into the store; a null
    /// `originalFilename` stands for the source's file name. A null item when
    /// the store ended meanwhile.
    Async::Future<ItemPtr> importFile(const QString& source, const QString& originalFilename, ImportFlags flags);
    /// Hashes and copies an opened file into the store, reading only its
    /// descriptor (never its name), so that a file checked on that
    /// descriptor is the one stored. The file stays open until the copy
    /// ended; removing its name is the caller's.
    Async::Future<ItemPtr> importOpenFile(std::shared_ptr<QFile> file, const QString& originalFilename);
    Async::Future<ItemPtr> importData(const QByteArray& data, const QString& originalFilename);

    /// "XX/<64 hex>" or "XX/<64 hex>.<suffix>", the suffix taken from the
    /// original file name.
    static QString relativeFilePath(const QByteArray& publicHash, const QString& originalFilename);
    /// BLAKE3 of the bytes.
    static QByteArray privateHashData(const QByteArray& data);
    /// BLAKE3 of the file's content; empty (logged) when it cannot be read.
    static QByteArray privateHashFile(const QString& path, uint64_t* size = nullptr);
    /// BLAKE3 of an opened file's content from its start; `label` names it
    /// in the log.
    static QByteArray privateHashOpenFile(QFile& file, const QString& label, uint64_t* size = nullptr);
    /// BLAKE3 of the private hash; empty for an empty one.
    static QByteArray publicHash(const QByteArray& privateHash);
    /// Whether a file name (without folder) is one the store manages.
    static bool isStoreFileName(const QString& fileName);

    /// What a failed transfer's text reports. A transfer error reaches the
    /// other side of a connection as text alone, so the store's own texts
    /// tell a file over "system/asset-max-size" (the client's mistake) and
    /// a disk that is full or under the free-space reserve apart from any
    /// other fault.
    enum class Refusal
    {
      Other,
      TooLarge,
      NoSpace,
    };
    [[nodiscard]] static Refusal refusalOf(const QString& text);
    /// The folder below the root where the start-up pass puts files whose
    /// content contradicts their name; the store never walks it.
    static QString quarantineFolderName();

    /// For tests: runs on the deleting thread in `deleteAssets` once the
    /// deleted items left the map and the item lock is released, so that a
    /// test can store the same content in between. Set while no deletion
    /// runs; empty (the default) runs nothing.
    void setAfterRemovalHookForTesting(std::function<void()> hook);

    /// Raised with the item when it is created and after each `onChanged`.
    Attrix::Event<ItemPtr> onItemChanged;

  private:
    AssetStorage(const QString& directory, std::shared_ptr<SqlConnection> sql);

    void waitInit();
    void init();
    void loadDb();
    void scan();
    void createDirectoryStructure();
    void handleMissingFiles();
    void addToSql(const ItemPtr& item);
    void raiseChanged(const ItemPtr& item);
    void setWriter(const std::shared_ptr<AssetWriter>& writer);
    /// Notes a partial item for collection `delaySeconds` from now.
    void noteAbandoned(const QByteArray& publicHash, double delaySeconds);
    /// Collects the noted partial uploads whose time has come.
    void collectAbandoned();
    /// The partial files no writer holds now: public hash and path.
    [[nodiscard]] QList<std::pair<QByteArray, QString>> partialFilesWithoutWriter() const;
    /// Notes `partial` (partial files no connection of this run left) for
    /// collection once their time-out has passed since their last change.
    void noteLeftPartialFiles(const QList<std::pair<QByteArray, QString>>& partial);
    void resetItemForRestart(const ItemPtr& item);
    ItemPtr lookupForWriter(const QByteArray& publicHash, uint64_t offset, bool numbersInMismatch);
    /// Moves a file whose content contradicts its name into the quarantine.
    void quarantine(const QString& path, const char* reason);
    /// `setVerifiedPrivateHashBin`; a mismatching file is quarantined
    /// instead of deleted when `quarantineMismatch`.
    bool verify(const ItemPtr& item, const QByteArray& privateHash, bool quarantineMismatch);

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
