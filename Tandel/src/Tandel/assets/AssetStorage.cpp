// Tandel/assets/AssetStorage.cpp - the stored asset items by public hash.
#include <Tandel/assets/AssetStorage.hpp>

#include <QtCore/QHash>

#include <mutex>

namespace Tandel
{
  AssetWriter::~AssetWriter() = default;

  bool AssetWriter::isAsync() const
  {
    return false;
  }

  uint32_t AssetWriter::connectionId() const
  {
    return 0;
  }

  class AssetStorage::D
  {
  public:
    mutable std::mutex mutex;
    QHash<QByteArray, std::shared_ptr<Item>> items;
  };

  AssetStorage::AssetStorage() : m_d(std::make_unique<D>()) {}

  AssetStorage::~AssetStorage() = default;

  std::shared_ptr<AssetStorage::Item> AssetStorage::item(const QByteArray& publicHash) const
  {
    std::lock_guard lock(m_d->mutex);
    return m_d->items.value(publicHash);
  }

  std::shared_ptr<AssetStorage::Item> AssetStorage::createOrFindItem(const QByteArray& privateHash,
                                                                     const QByteArray& publicHash, uint64_t size,
                                                                     const QString& fileName)
  {
    std::shared_ptr<Item> created;
    {
      std::lock_guard lock(m_d->mutex);
      if (auto existing = m_d->items.value(publicHash))
        return existing;
      created = std::make_shared<Item>();
      created->privateHash = privateHash;
      created->publicHash = publicHash;
      created->size = size;
      created->fileName = fileName;
      m_d->items.insert(publicHash, created);
    }
    onItemChanged.raise(created);
    return created;
  }

  void AssetStorage::itemChanged(const std::shared_ptr<Item>& item)
  {
    onItemChanged.raise(item);
  }
} // namespace Tandel
