// Tandel/assets/AssetStorage.hpp - the content-addressed asset store as the server
// documents see it: the stored items by public hash and the event that
// reports their changes.
//
// This holds the item bookkeeping only; the asset files, their SQL rows and
// the upload and download paths build on it.
#pragma once

#include <Attrix/Event.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <memory>

namespace Tandel
{
  /// Whoever is writing an item's bytes now.
  class AssetWriter
  {
  public:
    virtual ~AssetWriter();
    /// True for a writer that receives the bytes from a client connection.
    [[nodiscard]] virtual bool isAsync() const;
    /// The uploading client's connection id; 0 for other writers.
    [[nodiscard]] virtual uint32_t connectionId() const;
  };

  /// One stored asset. Changed by its writer, read on the main thread after
  /// the change event: the fields are plain values, guarded by the store's
  /// change reports rather than a lock.
  class AssetStorageItem
  {
  public:
    QByteArray privateHash;
    QByteArray publicHash;
    uint64_t size = 0;
    uint64_t receivedSize = 0;
    QString fileName;
    QString filePath;
    bool complete = false;
    std::weak_ptr<AssetWriter> writer;
  };

  class AssetStorage
  {
  public:
    using Item = AssetStorageItem;

    AssetStorage();
    ~AssetStorage();
    AssetStorage(const AssetStorage&) = delete;
    AssetStorage& operator=(const AssetStorage&) = delete;

    /// The item of a public hash (raw bytes), null when unknown.
    [[nodiscard]] std::shared_ptr<Item> item(const QByteArray& publicHash) const;
    /// The item of the public hash, created (and reported) when missing.
    std::shared_ptr<Item> createOrFindItem(const QByteArray& privateHash, const QByteArray& publicHash, uint64_t size,
                                           const QString& fileName);
    /// Raises `onItemChanged` for an item whose fields its writer changed.
    void itemChanged(const std::shared_ptr<Item>& item);

    /// Raised, on the changing thread, when an item is created and whenever
    /// its received size, writer or completion changes.
    Attrix::Event<std::shared_ptr<Item>> onItemChanged;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
