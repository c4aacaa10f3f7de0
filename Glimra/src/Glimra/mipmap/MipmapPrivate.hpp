// Glimra/mipmap/MipmapPrivate.hpp - not API: the level records, the registry and
// the tasks of the mipmap loader, shared by its sources and the release task.
#pragma once

#include <Glimra/image/CompressedImage.hpp>
#include <Glimra/image/Image.hpp>
#include <Glimra/mipmap/Mipmap.hpp>
#include <Glimra/render/Texture.hpp>

#include <Attrix/State.hpp>
#include <Torvik/executors/Task.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QByteArray>

#include <atomic>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace Glimra
{
  class MipMapGenerator;

  struct MipmapLevel
  {
    std::unique_ptr<CompressedImage> compressed;
    std::shared_ptr<Image> image;
    Texture texture;
    int priority = 0;
    std::shared_ptr<Torvik::Task> task;
    // 0 not loaded, 1 loading, 2 failed, 3 or more: loaded, in use until
    // that frame time. Changed by compare-and-swap only.
    std::atomic<int> status{0};
    // 0 free, 1 taken: serialises building from this level, its own load,
    // reading its alpha and freeing it.
    std::atomic<int> busy{0};

    bool tryTake()
    {
      int expected = 0;
      return busy.compare_exchange_strong(expected, 1, std::memory_order_acquire);
    }
    void give() { busy.store(0, std::memory_order_release); }
  };

  class Mipmap::D
  {
  public:
    D(Mipmap& owner, const QString& path);

    Mipmap& owner;
    std::shared_ptr<Torvik::CacheManager> cacheManager;
    QString fileName;
    std::atomic<int> nativeWidth{0};
    std::atomic<int> nativeHeight{0};
    std::atomic<int> maxLevel{0};
    qint64 sourceTime = 0;
    QString ddsPath;
    bool compressedMode = false;
    std::atomic<float> loadingPriority{500.0f};
    ImageInfo sourceInfo;
    ImageInfo compressedInfo;
    // Guards the two task references.
    mutable Torvik::Mutex taskMutex;
    std::shared_ptr<Torvik::Task> pingTask;
    std::shared_ptr<MipMapGenerator> generator;
    QString levelSuffix{QStringLiteral("bwimg")};
    // Made once by the ping, never resized after.
    std::vector<std::unique_ptr<MipmapLevel>> levels;
    // Published after `levels` is made.
    std::atomic<int> levelCount{0};
    std::atomic<int> expiration{30};
    Attrix::State<Attrix::LoadingEnum> state{Attrix::STATE_NEW};
    std::atomic<bool> obsolete{false};

    // Whether the levels are read from the source file's own DXT blocks.
    bool sourceCompressed = false;

    void startPing(bool compressed);
    /// Runs on a worker; true when a generator was started or a level asked for.
    void ping(bool compressed);
    MipmapLevel* fetch(unsigned level, int priority, unsigned* actualLevel);
    MipmapLevel* record(int level) const { return level < levelCount.load() ? levels[size_t(level)].get() : nullptr; }
    Geomi::SizeT<int> levelSize(int level) const;
    bool ensureLevel(int m, int n);
    bool recursiveLoad(int m, int n);
  };

  /// Key: (UTF-8 absolute path followed by the modification time in seconds
  /// since 1970, compressed flag).
  struct MipmapRegistry
  {
    Torvik::Mutex mutex;
    std::map<std::pair<QByteArray, bool>, std::weak_ptr<Mipmap>> entries;
  };
  MipmapRegistry& mipmapRegistry();

  /// Frame time + 3: a use stamps a level with it.
  int useStamp();
}
