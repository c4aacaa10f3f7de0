// Tandel/assets/AssetWriter.hpp - the only way bytes enter the asset store.
//
// A writer appends to one item's file from the item's received size on,
// hashes the content as it goes and, when the last byte is written, makes the
// file durable and hands the hash to the store, which accepts the file only
// when it matches. The store's factories (AssetStorage::createAssetWriter*)
// make every writer and register it as the item's single one; the
// registration ends when the writer object is destroyed.
#pragma once

#include <Tandel/assets/AssetStorage.hpp>

#include <Torvik/executors/Task.hpp>

#include <Async/Unit.hpp>

#include <cstdint>
#include <functional>
#include <memory>

class QByteArray;
class QString;

namespace Torvik
{
  class BGThread;
}

class QFile;

namespace Tandel
{
  class AssetWriter
  {
  public:
    virtual ~AssetWriter() = 0;
    AssetWriter(const AssetWriter&) = delete;
    AssetWriter& operator=(const AssetWriter&) = delete;

    /// Appends the bytes at the end of what the item has received; false,
    /// with the completion failed, when they were not written.
    bool write(const QByteArray& data);
    /// Fulfilled when the file is complete and accepted, failed otherwise.
    [[nodiscard]] Async::Future<Async::Unit> future();
    [[nodiscard]] const AssetStorage::ItemPtr& item() const;
    /// The uploading connection's id for a network writer, else 0.
    [[nodiscard]] virtual uint32_t connectionId() const;

  protected:
    AssetWriter(std::weak_ptr<AssetStorage> store, AssetStorage::ItemPtr item);

    /// Whether the completion has a result already.
    [[nodiscard]] bool isCompleted() const;
    void fail(const QString& message);
    /// Copies the source from the item's received size on; true when the end
    /// of the data was reached (accepted or not). With `removeSource` the
    /// source is deleted once the end was reached, before the completion is
    /// set, so that whoever waits for it finds the source gone.
    bool copyFile(const QString& source, bool removeSource = false);
    /// `copyFile` from an already opened file, read from the item's received
    /// size on and closed at the end; `label` names it in messages and a
    /// non-empty `removeSource` is deleted as `copyFile` deletes its source.
    /// The file is never opened again by name, so the bytes stored are those
    /// of the descriptor its opener checked.
    bool copyOpenFile(QFile& in, const QString& label, const QString& removeSource = QString());
    /// Renames the source into place, or copies it when that fails; false
    /// when neither brought the content in.
    bool moveFile(const QString& source);
    /// Fails the completion with `message` when it has no result yet.
    void failIfOpen(const char* message);
    /// While held, `fail` keeps the first message instead of completing.
    void holdFailures(bool hold);
    /// The message kept while failures were held, which is cleared; false
    /// when none was.
    bool takeHeldFailure(QString& message);
    /// From then on `write` hands each chunk to a hashing task on the
    /// background pool and goes on writing; the last chunk's completion waits
    /// for the hash, holding what `keepAlive` returns (the writer itself).
    void hashBesideWriting(std::function<std::shared_ptr<void>()> keepAlive);
    /// Closes the file while nothing is to be written; the next `write`
    /// opens it again without hashing it again.
    void closeIdleFile();
    /// The store, while it exists.
    [[nodiscard]] std::shared_ptr<AssetStorage> store() const;

  private:
    friend class AssetStorage;
    class D;
    std::unique_ptr<D> m_d;
  };

  /// Takes chunks from the network and writes them on a background task; a
  /// transfer that sends nothing for the time-out after its queue ran dry
  /// fails with "Operation timed out".
  class AssetWriterAsync : public AssetWriter, public Torvik::Task
  {
  public:
    static std::shared_ptr<AssetWriterAsync> create(std::weak_ptr<AssetStorage> store, AssetStorage::ItemPtr item,
                                                    uint32_t connectionId);
    /// Fails the completion with "Canceled" when it has none yet.
    ~AssetWriterAsync() override;

    /// Queues bytes for writing and wakes the task; from one thread only.
    void addChunk(const QByteArray& data);
    /// The received size at creation plus the lengths of all chunks queued.
    [[nodiscard]] uint64_t queuedOffset() const;
    /// Stops the task; the completion fails with "Canceled" at destruction.
    void cancel();
    [[nodiscard]] uint32_t connectionId() const override;

    /// Seconds without a chunk after which a dry queue fails the transfer
    /// (300 unless changed, for every writer made afterwards).
    static void setInactivityTimeout(double seconds);
    [[nodiscard]] static double inactivityTimeout();
    /// Whether writers made afterwards hash each chunk on the background
    /// pool beside the writing (the default) or in turn with the writing on
    /// their own thread; benchmarks compare the two.
    static void setHashBesideWriting(bool beside);

    void doTask() override;

  private:
    AssetWriterAsync(std::weak_ptr<AssetStorage> store, AssetStorage::ItemPtr item, uint32_t connectionId);
    class D;
    std::unique_ptr<D> m_d;
  };

  /// Copies or moves a whole local file into the store on a background task.
  class AssetWriterFile : public AssetWriter, public Torvik::Task
  {
  public:
    static std::shared_ptr<AssetWriterFile> create(std::weak_ptr<AssetStorage> store, AssetStorage::ItemPtr item);
    ~AssetWriterFile() override;

    void copyFrom(const QString& source);
    void moveFrom(const QString& source);
    /// Copies from the opened file, which the writer keeps until done.
    void copyFromOpen(std::shared_ptr<QFile> source);

    void doTask() override;

    /// For tests: makes every rename into the store fail as across file
    /// systems, so that the copy fallback runs.
    static void setRenameFailsForTesting(bool fails);

  private:
    AssetWriterFile(std::weak_ptr<AssetStorage> store, AssetStorage::ItemPtr item);
    class D;
    std::unique_ptr<D> m_d;
  };

  /// Written by its caller directly, on the caller's thread.
  class AssetWriterSync : public AssetWriter
  {
  public:
    static std::shared_ptr<AssetWriterSync> create(std::weak_ptr<AssetStorage> store, AssetStorage::ItemPtr item);
    ~AssetWriterSync() override;

  private:
    AssetWriterSync(std::weak_ptr<AssetStorage> store, AssetStorage::ItemPtr item);
  };

  /// Logs a debug line "<function> # <message>" under the module "AssetCache";
  /// `signature` is the compiler's function-signature text.
  void assetCacheDebug(const char* signature, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
} // namespace Tandel

#define TANDEL_ASSET_DEBUG(...) ::Tandel::assetCacheDebug(__PRETTY_FUNCTION__, __VA_ARGS__)
