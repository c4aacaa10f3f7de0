// Tandel/assets/ServerMipmapCache.hpp - the server's cache of rendered
// previews and mipmap levels: one file per (asset, image index, level) in a
// folder with a byte budget, evicted least recently used first.
//
// The cache writes no image data itself: the mipmap service renders each file
// at `absoluteFilename`, registers it with `set` and asks `get` for the path
// of a level to serve. Files outlive the cache object; the next one indexes
// them again, oldest first by modification time.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <cstdint>
#include <memory>

namespace Tandel
{
  class ServerMipmapCache
  {
  public:
    /// `budget` is in bytes and at least 1. Files of hashes outside
    /// `validHashes` are deleted by the start-up scan.
    ServerMipmapCache(const QString& cacheDir, uint64_t budget, const QSet<QByteArray>& validHashes);
    /// Keeps every cache file for the next start.
    ~ServerMipmapCache();
    ServerMipmapCache(const ServerMipmapCache&) = delete;
    ServerMipmapCache& operator=(const ServerMipmapCache&) = delete;

    /// "<dir>/<first two hex digits>/<hash hex>.<index>.<level>"; no disk access.
    [[nodiscard]] QString absoluteFilename(const QByteArray& hash, uint32_t index, uint32_t level) const;
    /// The path of an indexed file (now the most recently used), or a null text.
    [[nodiscard]] QString get(const QByteArray& hash, uint32_t index, uint32_t level);
    /// Indexes the file at `absoluteFilename`; false when there is none. A
    /// file larger than the whole budget is deleted (true all the same).
    bool set(const QByteArray& hash, uint32_t index, uint32_t level);
    /// Drops and deletes the indexed files of the hashes.
    void deleteAssets(const QSet<QByteArray>& hashes);
    /// Deletes every cache file below an absolute folder.
    static void deleteFiles(const QString& directory);

    /// Bytes per cost unit: ceil(budget / 2147483647).
    [[nodiscard]] uint32_t costUnit() const;
    /// Indexed files and their total cost, for tests.
    [[nodiscard]] int count() const;
    [[nodiscard]] int64_t totalCost() const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
