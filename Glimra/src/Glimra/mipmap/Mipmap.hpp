// Glimra/mipmap/Mipmap.hpp - the level pyramid of one image file, loaded level by
// level in the background.
//
// One shared Mipmap exists per image file (and per storage mode). It learns
// the image's size in the background, loads single levels on request on
// background tasks, keeps every generated level on disk, and hands out the
// texture of whatever level is loaded, standing in with a finer or coarser
// loaded level while the wanted one is on its way. Levels are either images
// made by repeated halving and kept as bwimg files, or DXT blocks read from
// one DDS file generated once. Unused levels are freed under memory pressure
// by the release task (Glimra/mipmap/MipmapReleaseTask.hpp).
#pragma once

#include <Attrix/LoadingEnum.hpp>
#include <Attrix/Node.hpp>

#include <Geomi/Forward.hpp>
#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>

#include <Torvik/io/CacheManager.hpp>

#include <QtCore/QString>

#include <memory>

namespace Torvik
{
  class Task;
}

namespace Glimra
{
  class CompressedImage;
  class Image;
  class Texture;

  class Mipmap : public Attrix::Node, public std::enable_shared_from_this<Mipmap>
  {
  public:
    /// Removes the ping and the generator from the scheduler, then frees
    /// every level.
    ~Mipmap() override;

    /// The shared Mipmap of the file in its present version (empty for an
    /// empty name). `compressed` asks for the DDS pyramid.
    static std::shared_ptr<Mipmap> acquire(const QString& fileName, bool compressed = false);
    /// Marks every live Mipmap of the file obsolete and sends its "reloaded"
    /// event; later acquires make new ones. True when one was alive.
    static bool reload(const QString& fileName);

    /// The folder of the level files ("mipmaps.2" in the cache manager's root
    /// unless set), made on first use.
    static QString imageCachePath(Torvik::CacheManager& cacheManager);
    /// Creates the folder with its parents; on success every later level file
    /// goes there.
    static bool setImageCachePath(const QString& path);
    /// The cache file of `fileName`: level below 0 means no level part.
    static Torvik::CacheManager::CacheItem cacheItem(Torvik::CacheManager& cacheManager, const QString& fileName,
                                                     int level, const QString& suffix);

    /// The level whose size suits a `size` pixels large drawing, and the
    /// trilinear blend towards the next finer level.
    unsigned level(Geomi::SizeT<float> size, float* blend = nullptr) const;
    /// The same for a size scaled by the transform; with `maxSize` not 0,
    /// coarser while the level's larger side exceeds it.
    unsigned level(const Geomi::Matrix4T<float>& transform, Geomi::SizeT<float> size, unsigned maxSize,
                   float* blend = nullptr) const;

    /// The texture of `level` when loaded; otherwise starts loading it and
    /// returns the texture of another loaded level (its number in
    /// `actualLevel`), or null when none is loaded.
    Texture* texture(unsigned level, unsigned* actualLevel = nullptr, int priority = 0);
    Texture* texture(const Geomi::Matrix4T<float>& transform, Geomi::SizeT<float> size, unsigned maxSize);
    /// As `texture`, for the image levels.
    Image* image(unsigned level, unsigned* actualLevel = nullptr, int priority = 0);
    /// As `texture`, for the DXT levels.
    CompressedImage* compressedImage(unsigned level, unsigned* actualLevel = nullptr, int priority = 0);

    bool isHeaderReady() const;
    bool isReady() const;
    bool isValid() const;
    bool isObsolete() const;
    bool isLevelAvailable(unsigned level) const;
    Attrix::LoadingEnum state() const;

    Geomi::SizeT<int> nativeSize() const;
    Geomi::SizeT<int> mipmapSize(unsigned level) const;
    unsigned maxLevel() const;
    float aspect() const;
    bool hasAlpha() const;
    QString filename() const;
    /// Alpha at a relative position of the finest loaded level; 1 when none.
    float pixelAlpha(Geomi::Vector2T<float> relative);

    std::shared_ptr<Torvik::Task> pingTask() const;
    std::shared_ptr<Torvik::Task> mipmapGeneratorTask() const;
    /// The live loading task of the first level that has one.
    std::shared_ptr<Torvik::Task> loadingTask() const;

    int expirationTimeDeciSeconds() const;
    /// A shorter expiration than before wakes the release task.
    void setExpirationTimeDeciSeconds(int deciSeconds);
    void setLoadingPriority(float priority);

    /// The level's status word: 0 not loaded, 1 loading, 2 failed, from 3 on
    /// loaded and in use until that frame time.
    int levelStatusForTesting(unsigned level) const;

    class D;

  private:
    explicit Mipmap(const QString& absolutePath);

    // The release task and the loading tasks work on the levels.
    friend class MipmapReleaseTask;
    friend class PingTask;
    std::unique_ptr<D> m_d;
  };
}
