// Glimra/mipmap/Mipmap.cpp - acquiring Mipmaps, the ping, fetching levels and the
// level-loading tasks.
#include <Glimra/mipmap/Mipmap.hpp>

#include <Glimra/mipmap/MipMapGenerator.hpp>
#include <Glimra/mipmap/MipmapPrivate.hpp>
#include <Glimra/mipmap/MipmapReleaseTask.hpp>
#include <Glimra/render/RenderManager.hpp>

#include <Geomi/Matrix4T.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

namespace Glimra
{
  namespace
  {
    constexpr float PingPriority = 1002.0f;
    constexpr float GeneratorPriority = 250.0f;
    // GL_LINEAR_MIPMAP_LINEAR
    constexpr int TrilinearFilter = 9987;

    // Guards s_cachePath, which stays empty until the first use or until setImageCachePath fills
    // it.
    Torvik::Mutex s_cachePathMutex;
    QString s_cachePath;

    // Seconds since 1970 of the file's last modification, 0 when it is
    // missing. Read without a local-time conversion, which would go through
    // the process-wide time-zone state on every worker.
    qint64 modificationSeconds(const QString& path)
    {
      std::error_code error;
      const auto time = std::filesystem::last_write_time(std::filesystem::path(path.toStdString()), error);
      if (error)
        return 0;
      const auto since = std::chrono::file_clock::to_sys(time).time_since_epoch();
      return std::chrono::duration_cast<std::chrono::seconds>(since).count();
    }

    // The time is part of the key, so a file changed since the last acquire gets a new Mipmap. For
    // example, "/a/b.png" last modified at second 1700000000 becomes "/a/b.png1700000000"; a
    // missing file ends in 0.
    QByteArray registryKey(const QString& absolutePath)
    {
      return absolutePath.toUtf8() + QByteArray::number(modificationSeconds(absolutePath));
    }

    void addToScheduler(const std::shared_ptr<Torvik::Task>& task) { Torvik::BGThread::instance()->addTask(task); }

    // A task held by a scheduler has to be moved through it; one without a host just takes the new
    // number.
    void reschedule(const std::shared_ptr<Torvik::Task>& task, float priority)
    {
      if (Torvik::BGThread* host = task->host())
        host->reschedule(task, priority);
      else
        task->setPriority(priority);
    }
  }

  MipmapRegistry& mipmapRegistry()
  {
    // Never destroyed: tasks may still walk it while the process ends.
    static MipmapRegistry* s_registry = new MipmapRegistry;
    return *s_registry;
  }

  // A level's status is a small state machine: 0 not loaded, 1 loading, 2 failed, and from 3 on
  // the time of its last use. The added 3 keeps a frame time of 0 clear of the three codes.
  int useStamp() { return RenderManager::frameTime() + 3; }

  /// Learns the source's size and pixel format, then starts the generator or
  /// the load of the coarsest level.
  class PingTask : public Torvik::Task
  {
  public:
    PingTask(bool compressed, std::weak_ptr<Mipmap> mipmap)
      : Torvik::Task(PingPriority), m_compressed(compressed), m_mipmap(std::move(mipmap))
    {
    }

    void doTask() override
    {
      // Set first, so that the early return below also leaves the task finished.
      setFinished();
      std::shared_ptr<Mipmap> mipmap = m_mipmap.lock();
      if (!mipmap)
        return;
      Mipmap::D& d = *mipmapPrivate(*mipmap);
      bool expected = false;
      // Taken by a Mipmap under destruction: only drop the reference.
      if (running.compare_exchange_strong(expected, true))
      {
        d.ping(m_compressed);
        running.store(false);
      }
      // Declared after the shared pointer, so the lock is released before the last reference to
      // the Mipmap can go; the destructor takes this same mutex.
      Torvik::Guard guard(d.taskMutex);
      // startPing may have stored a newer ping meanwhile, and that one must stay.
      if (d.pingTask.get() == this)
        d.pingTask.reset();
    }

    // The semaphore of one: held while a ping runs, or by the destructor.
    std::atomic<bool> running{false};

    static Mipmap::D* mipmapPrivate(Mipmap& mipmap);

  private:
    bool m_compressed;
    std::weak_ptr<Mipmap> m_mipmap;
  };

  /// Builds one level of the image pyramid (and the finer ones it needs).
  class LoadImageTask : public Torvik::Task
  {
  public:
    LoadImageTask(float priority, std::weak_ptr<Mipmap> mipmap, QString path, QString suffix, int level)
      : Torvik::Task(priority),
        m_mipmap(std::move(mipmap)),
        m_path(std::move(path)),
        m_suffix(std::move(suffix)),
        m_level(level)
    {
    }

    void doTask() override
    {
      std::shared_ptr<Mipmap> mipmap = m_mipmap.lock();
      if (!mipmap)
      {
        setFinished();
        return;
      }
      Mipmap::D& d = *PingTask::mipmapPrivate(*mipmap);
      MipmapLevel* record = d.record(m_level);
      if (!record)
      {
        setFinished();
        return;
      }
      // Another task may be building or reading this level. Trying again in 5 ms frees the worker
      // instead of blocking it, and setFinished must wait until the level was really handled.
      if (!record->tryTake())
      {
        scheduleFromNowSecs(0.005);
        return;
      }
      // Passing the level twice marks it as the one asked for, so it gets a fresh use stamp. On
      // failure the whole Mipmap goes to the error state, and fetch then returns null for all its
      // levels.
      const bool ok = d.ensureLevel(m_level, m_level);
      d.state.setState(ok ? Attrix::STATE_READY : Attrix::STATE_ERROR);
      record->give();
      setFinished();
    }

  protected:
    std::weak_ptr<Mipmap> m_mipmap;
    QString m_path;
    QString m_suffix;
    int m_level;
  };

  /// Reads one DXT level of a DDS file.
  class LoadCompressedImageTask : public LoadImageTask
  {
  public:
    LoadCompressedImageTask(float priority, std::weak_ptr<Mipmap> mipmap, QString path, int level, bool removeOnFailure)
      : LoadImageTask(priority, std::move(mipmap), std::move(path), QString(), level),
        m_removeOnFailure(removeOnFailure)
    {
    }

    void doTask() override
    {
      setFinished();
      std::shared_ptr<Mipmap> mipmap = m_mipmap.lock();
      if (!mipmap)
        return;
      Mipmap::D& d = *PingTask::mipmapPrivate(*mipmap);
      MipmapLevel* record = d.record(m_level);
      if (!record)
        return;
      auto image = std::make_unique<CompressedImage>();
      if (image->read(m_path, m_level))
      {
        // The texture gets a bare pointer here and does not own the pixels. Moving the unique
        // pointer into the record leaves their address unchanged, and the record keeps them alive.
        record->texture.setData(unsigned(image->width()), unsigned(image->height()),
                                PixelFormat(image->compression(), false), static_cast<const void*>(image->data()));
        record->compressed = std::move(image);
        int loading = 1;
        // Makes the level visible to fetch, so the texture and the image must be in place before
        // it. The exchange succeeds only from 1, which leaves a status changed by someone else
        // alone.
        record->status.compare_exchange_strong(loading, useStamp(), std::memory_order_acq_rel);
        d.state.setState(Attrix::STATE_READY);
        return;
      }
      const QByteArray path = m_path.toUtf8();
      Torvik::Trace::error("LoadCompressedImageTask::doTask # Could not read %s level %d", path.constData(), m_level);
      // False when the levels come from the source file itself, which must not be deleted; only a
      // generated DDS file may be removed and made again.
      if (!m_removeOnFailure)
      {
        record->status.store(2, std::memory_order_release);
        d.state.setState(Attrix::STATE_ERROR);
        return;
      }
      Torvik::Trace::info("Removing corrupted mipmap file %s", path.constData());
      if (QFile::remove(m_path))
      {
        // Back to not loaded, so that fetch can start another load once the new ping has had the
        // file regenerated.
        record->status.store(0, std::memory_order_release);
        d.startPing(true);
      }
      else
      {
        Torvik::Trace::error("Failed to remove corrupted mipmap file %s", path.constData());
        record->status.store(2, std::memory_order_release);
        d.state.setState(Attrix::STATE_ERROR);
      }
    }

  private:
    bool m_removeOnFailure;
  };

  // The tasks in this file reach a Mipmap's private data through this function. The pointer is
  // good only while the caller holds its shared pointer.
  Mipmap::D* PingTask::mipmapPrivate(Mipmap& mipmap) { return mipmap.m_d.get(); }

  Mipmap::D::D(Mipmap& owner_, const QString& path)
    : owner(owner_), cacheManager(Torvik::CacheManager::instance()), fileName(path)
  {
  }

  // Halves both sides once per level, rounding down: 1000 by 600 at level 2 is 250 by 150. The
  // result is empty when a side has shrunk to nothing or the ping has not stored the size yet.
  Geomi::SizeT<int> Mipmap::D::levelSize(int level) const
  {
    const int w = nativeWidth.load() >> level;
    const int h = nativeHeight.load() >> level;
    if (w == 0 || h == 0)
      return {0, 0};
    return {w, h};
  }

  // Needs a Mipmap already owned by a shared pointer, since weak_from_this is empty before that.
  // For this reason acquire calls it and the constructor does not.
  void Mipmap::D::startPing(bool compressed)
  {
    state.setState(Attrix::STATE_LOADING);
    auto task = std::make_shared<PingTask>(compressed, owner.weak_from_this());
    {
      // Stored before the task is scheduled: a ping that finished first would find no reference to
      // clear, and a finished task would stay behind.
      Torvik::Guard guard(taskMutex);
      pingTask = task;
    }
    addToScheduler(task);
  }

  void Mipmap::D::ping(bool compressed)
  {
    const QByteArray path = fileName.toUtf8();
    sourceTime = modificationSeconds(fileName);
    ImageInfo info;
    if (!Image::ping(fileName, info))
    {
      Torvik::Trace::error("PingTask::doPing # failed to query image size for %s", path.constData());
      state.setState(Attrix::STATE_ERROR);
      return;
    }
    sourceInfo = info;
    nativeWidth.store(info.width);
    nativeHeight.store(info.height);
    int max = 0;
    // Halves until the longer side is at most 128 or a side reaches 1. For 1000 by 600 the steps
    // are 500x300, 250x150 and 125x75, so the coarsest level is 3.
    for (int w = info.width, h = info.height; std::max(w, h) > 128 && w > 1 && h > 1; w >>= 1, h >>= 1)
      ++max;
    maxLevel.store(max);

    compressedMode = compressed;
    sourceCompressed = false;
    const bool blockSource = info.pixelFormat.compression() != PixelFormat::COMPRESSION_NONE;
    // A DXT source with a single level and both sides of at least 5 pixels does not qualify; it is
    // treated like any other image.
    if (blockSource && (info.mipmaps > 1 || info.width < 5 || info.height < 5))
    {
      // The source's own DXT levels are the pyramid.
      compressedMode = false;
      sourceCompressed = true;
    }

    std::shared_ptr<MipMapGenerator> made;
    if (compressedMode)
    {
      // Level -1 stands for the one file with all levels. It is reused only when the cache calls
      // it current and its header can be read; otherwise the generator writes to this same path.
      const Torvik::CacheManager::CacheItem item = cacheItem(*cacheManager, fileName, -1, QStringLiteral("dds"));
      ddsPath = item.path;
      ImageInfo ddsInfo;
      if (item.upToDate && Image::ping(ddsPath, ddsInfo))
      {
        compressedInfo = ddsInfo;
      }
      else
      {
        made = std::make_shared<MipMapGenerator>(fileName, ddsPath);
        // A weak reference, so a queued generator does not keep alive a Mipmap that nobody uses
        // any more.
        std::weak_ptr<Mipmap> weak = owner.weak_from_this();
        made->setListener([weak](bool ok, const ImageInfo& result) {
          std::shared_ptr<Mipmap> mipmap = weak.lock();
          if (!mipmap)
            return;
          Mipmap::D& d = *PingTask::mipmapPrivate(*mipmap);
          {
            Torvik::Guard guard(d.taskMutex);
            d.generator.reset();
          }
          if (!ok)
          {
            d.state.setState(Attrix::STATE_ERROR);
            return;
          }
          d.compressedInfo = result;
          d.state.setState(Attrix::STATE_READY);
          d.fetch(unsigned(d.maxLevel.load()), 0, nullptr);
        });
        // The generator must be in place before the state becomes header-ready, because fetch
        // takes that state without a generator to mean that levels can be loaded.
        Torvik::Guard guard(taskMutex);
        generator = made;
      }
    }

    // A second ping, after a damaged DDS file was removed, keeps the existing records: texture has
    // handed out addresses inside them.
    if (levels.empty())
    {
      for (int i = 0; i <= max; ++i)
        levels.push_back(std::make_unique<MipmapLevel>());
      // Publishes the finished vector. Readers that load a count above 0 with acquire can index
      // the records without a lock.
      levelCount.store(max + 1, std::memory_order_release);
    }
    state.setState(Attrix::STATE_HEADER_READY);
    // The generator starts after the header state is set. Started earlier, it could finish first
    // and have its ready or error state overwritten.
    if (made)
    {
      made->setPriority(GeneratorPriority);
      addToScheduler(made);
    }
    else
    {
      fetch(unsigned(max), 0, nullptr);
    }
  }

  // Returns the requested level or the best loaded substitute and renews its use stamp, starting a
  // load when the requested level is missing. It does not wait for loading: null means that
  // nothing can be shown yet or that loading failed, so callers simply ask again.
  MipmapLevel* Mipmap::D::fetch(unsigned requested, int priority, unsigned* actualLevel)
  {
    const int current = state.state();
    if (current == Attrix::STATE_ERROR)
      return nullptr;
    if (current != Attrix::STATE_HEADER_READY && current != Attrix::STATE_READY)
    {
      Torvik::Guard guard(taskMutex);
      // Until the header is known there is no level to load, so the caller's urgency moves the
      // ping: priority 5 raises it to 1007. Priority 0 leaves it where it is.
      if (priority != 0 && pingTask && pingTask->priority() != float(priority) + PingPriority)
        reschedule(pingTask, float(priority) + PingPriority);
      return nullptr;
    }
    if (current == Attrix::STATE_HEADER_READY)
    {
      Torvik::Guard guard(taskMutex);
      if (generator)
      {
        if (generator->priority() != float(priority) + GeneratorPriority)
          reschedule(generator, float(priority) + GeneratorPriority);
        return nullptr;
      }
    }

    const int count = levelCount.load(std::memory_order_acquire);
    if (count == 0)
      return nullptr;
    const int stamp = useStamp();
    const int q = int(float(priority) + loadingPriority.load());
    const int max = count - 1;
    const int f = std::min(int(requested), max);
    // f, f - 1, ..., 0, then f + 1, ..., max.
    for (int i = 0; i <= max; ++i)
    {
      const int l = i <= f ? f - i : i;
      MipmapLevel& level = *levels[size_t(l)];
      for (;;)
      {
        int o = level.status.load(std::memory_order_acquire);
        // Already used at this frame time, so repeated requests avoid another write to the status.
        if (o == stamp)
        {
          if (actualLevel)
            *actualLevel = unsigned(l);
          return &level;
        }
        if (o == 1)
        {
          if (l == f && level.priority != q && level.task)
          {
            level.priority = q;
            reschedule(level.task, float(q));
          }
          break;
        }
        // A missing level is loaded only when it is the requested one; looking for a substitute
        // must not start loads of its own.
        if (o == 2 || (o == 0 && l != f))
          break;
        if (o == 0)
        {
          // The change from 0 to 1 lets exactly one caller create the task. The weak exchange may
          // fail without cause, and the loop then looks at the status again.
          if (!level.status.compare_exchange_weak(o, 1, std::memory_order_acq_rel))
            continue;
          std::shared_ptr<Torvik::Task> task;
          std::weak_ptr<Mipmap> weak = owner.weak_from_this();
          if (compressedMode)
            task = std::make_shared<LoadCompressedImageTask>(float(q), weak, ddsPath, l, true);
          else if (sourceCompressed)
            task = std::make_shared<LoadCompressedImageTask>(float(q), weak, fileName, l, false);
          else
            task = std::make_shared<LoadImageTask>(float(q), weak, fileName, levelSuffix, l);
          level.task = task;
          level.priority = q;
          addToScheduler(task);
          break;
        }
        // Renews the stamp only if the status is still the one read, so a level that was given up
        // meanwhile is not marked as usable.
        if (level.status.compare_exchange_weak(o, stamp, std::memory_order_acq_rel))
        {
          if (actualLevel)
            *actualLevel = unsigned(l);
          return &level;
        }
      }
    }
    return nullptr;
  }

  // Makes level m usable on behalf of a task that wants level n. The caller must have taken m's
  // record, as LoadImageTask and recursiveLoad do, and gives it back afterwards.
  bool Mipmap::D::ensureLevel(int m, int n)
  {
    MipmapLevel& level = *levels[size_t(m)];
    const int status = level.status.load(std::memory_order_acquire);
    if (status == 2)
      return false;
    // Also reached when the level was built on the way to a coarser one before its own task ran;
    // the stamp then counts as its first real use.
    if (status >= 3)
    {
      if (m == n)
        level.status.store(useStamp(), std::memory_order_release);
      return true;
    }
    if (!recursiveLoad(m, n))
    {
      level.image.reset();
      level.status.store(2, std::memory_order_release);
      return false;
    }
    // The texture's pointer shares ownership with the image but points at its pixels.
    std::shared_ptr<Image> image = level.image;
    // The texture's reference keeps the image alive.
    level.texture.setData(unsigned(image->width()), unsigned(image->height()), image->pixelFormat(),
                          std::shared_ptr<const void>(image, image->data()));
    level.texture.setLineSizeBytes(0);
    const int b = useStamp();
    if (m == n)
    {
      level.status.store(b, std::memory_order_release);
    }
    else
    {
      // Loaded only on the way to a coarser level: expired at once.
      const int stamp = std::clamp(int(double(b) - double(expiration.load()) + 0.3), 3, std::max(3, b));
      level.status.store(stamp, std::memory_order_release);
      MipmapReleaseTask::requestRun(0.31);
    }
    // No coarser level follows this one, so the texture needs mipmaps of its own to stay smooth
    // when drawn smaller still. Finer levels hand over to the next level instead.
    if (m == maxLevel.load())
    {
      level.texture.setMinFilter(Texture::Filter(TrilinearFilter));
      level.texture.setMipmapsEnabled(true);
    }
    return true;
  }

  // Fills level m's image from the original for level 0, from the cache, or by shrinking the next
  // finer level. With only level 1 cached, a request for level 3 reads 1, makes 2 from it and then
  // 3 from 2.
  bool Mipmap::D::recursiveLoad(int m, int n)
  {
    MipmapLevel& level = *levels[size_t(m)];
    if (m == 0)
    {
      auto image = std::make_shared<Image>();
      if (!image->read(fileName, true))
      {
        Torvik::Trace::error("LoadImageTask::recursiveLoad # Could not read '%s' [original image]",
                             fileName.toUtf8().constData());
        return false;
      }
      level.image = std::move(image);
      return true;
    }
    const Geomi::SizeT<int> expected = levelSize(m);
    const Torvik::CacheManager::CacheItem item = cacheItem(*cacheManager, fileName, m, levelSuffix);
    if (item.upToDate)
    {
      auto image = std::make_shared<Image>();
      if (image->read(item.path, true))
      {
        // A cached file of another size would not fit the pyramid. It is not used, and the rebuild
        // below writes to its path.
        if (image->width() == expected.width && image->height() == expected.height)
        {
          level.image = std::move(image);
          return true;
        }
        Torvik::Trace::error("LoadImageTask::recursiveLoad # Cache image '%s'' size was (%d, %d), expected (%d, %d)",
                             item.path.toUtf8().constData(), image->width(), image->height(), expected.width,
                             expected.height);
      }
      else
      {
        Torvik::Trace::error("LoadImageTask::recursiveLoad # Could not read '%s' [mipmap level %d/%d of image %s, "
                             "expected size: (%d, %d)]",
                             item.path.toUtf8().constData(), m, maxLevel.load(), fileName.toUtf8().constData(),
                             expected.width, expected.height);
      }
    }

    MipmapLevel& finer = *levels[size_t(m - 1)];
    // Records are taken from coarse to fine while the coarser one stays held, so two loads cannot
    // wait for each other. The pause grows from 1 ms to at most 20 ms.
    for (int i = 1; !finer.tryTake(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(i, 20)));
    if (!ensureLevel(m - 1, n))
    {
      finer.give();
      return false;
    }
    auto image = std::make_shared<Image>();
    // Read while the finer record is held; it is given back only after the smaller image is
    // complete.
    image->minify(*finer.image, expected.width, expected.height);
    finer.give();
    // A failed cache write only costs the next load a rebuild.
    image->write(item.path);
    level.image = std::move(image);
    return true;
  }

  Mipmap::Mipmap(const QString& absolutePath) : m_d(std::make_unique<D>(*this, absolutePath))
  {
    eventAddOut("reloaded");
    MipmapReleaseTask::ensureStarted();
  }

  Mipmap::~Mipmap()
  {
    std::shared_ptr<Torvik::Task> ping;
    std::shared_ptr<MipMapGenerator> generator;
    {
      // Copied under the lock and removed outside it, because a running ping takes this mutex at
      // its end.
      Torvik::Guard guard(m_d->taskMutex);
      ping = m_d->pingTask;
      generator = m_d->generator;
    }
    if (ping)
    {
      // Taking the ping's semaphore keeps a queued ping from working on this
      // Mipmap. A ping that holds it already runs on this very thread (it
      // held the last reference), so it is canceled, never waited for.
      bool expected = false;
      static_cast<PingTask*>(ping.get())->running.compare_exchange_strong(expected, true);
      if (Torvik::BGThread* host = ping->host())
        host->removeTask(ping, true, false);
      else
        ping->setCanceled();
    }
    // A generator that is still running is not waited for. Its listener finds the weak reference
    // expired and returns without touching this object.
    if (generator)
    {
      if (Torvik::BGThread* host = generator->host())
        host->removeTask(generator, true, false);
      else
        generator->setCanceled();
    }
    for (auto& level : m_d->levels)
    {
      // The texture goes first, since a DXT texture points into the compressed image without
      // owning it. Load tasks still queued need no removal: they hold weak references and finish
      // by themselves.
      level->texture.reset();
      level->compressed.reset();
      level->image.reset();
    }
  }

  std::shared_ptr<Mipmap> Mipmap::acquire(const QString& fileName, bool compressed)
  {
    if (fileName.isEmpty())
      return {};
    const QString absolute = QFileInfo(fileName).absoluteFilePath();
    // The same file is kept separately for compressed and plain use, because the two modes load
    // different data.
    const auto key = std::make_pair(registryKey(absolute), compressed);
    MipmapRegistry& registry = mipmapRegistry();
    // Held from the lookup to the insertion, so two callers asking for the same file share one
    // Mipmap.
    Torvik::Guard guard(registry.mutex);
    auto it = registry.entries.find(key);
    if (it != registry.entries.end())
      if (std::shared_ptr<Mipmap> live = it->second.lock())
        return live;
    std::shared_ptr<Mipmap> mipmap(new Mipmap(absolute));
    // The registry holds a weak reference and does not keep the Mipmap alive; an expired entry is
    // simply replaced here.
    registry.entries[key] = mipmap;
    mipmap->m_d->startPing(compressed);
    return mipmap;
  }

  bool Mipmap::reload(const QString& fileName)
  {
    const QByteArray path = QFileInfo(fileName).absoluteFilePath().toUtf8();
    std::vector<std::shared_ptr<Mipmap>> alive;
    {
      MipmapRegistry& registry = mipmapRegistry();
      Torvik::Guard guard(registry.mutex);
      for (auto it = registry.entries.begin(); it != registry.entries.end();)
      {
        const QByteArray& key = it->first.first;
        // The key is the path followed by digits only.
        const bool match =
          key.startsWith(path) && key.size() > path.size() &&
          std::all_of(key.begin() + path.size(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!match)
        {
          ++it;
          continue;
        }
        if (std::shared_ptr<Mipmap> mipmap = it->second.lock())
          alive.push_back(std::move(mipmap));
        // Erased even when the Mipmap is gone. The next acquire makes a new one, even if the
        // file's modification time is unchanged.
        it = registry.entries.erase(it);
      }
    }
    // Runs after the registry lock is released, so a listener can call acquire for the file at
    // once. Existing holders keep their old levels and are merely told that they are obsolete.
    for (const std::shared_ptr<Mipmap>& mipmap : alive)
    {
      mipmap->m_d->obsolete.store(true);
      Torvik::Trace::info("Mipmap reloaded %s", path.constData());
      mipmap->eventSend("reloaded");
    }
    return !alive.empty();
  }

  QString Mipmap::imageCachePath(Torvik::CacheManager& cacheManager)
  {
    Torvik::Guard guard(s_cachePathMutex);
    if (s_cachePath.isEmpty())
      s_cachePath = cacheManager.createCacheDir(QStringLiteral("mipmaps.%1").arg(2));
    return s_cachePath;
  }

  // Applies to later cache lookups; a Mipmap that has been pinged keeps the DDS path it found.
  // When the folder cannot be made, the previous path stays.
  bool Mipmap::setImageCachePath(const QString& path)
  {
    if (!QDir().mkpath(path))
      return false;
    Torvik::Guard guard(s_cachePathMutex);
    s_cachePath = QFileInfo(path).absoluteFilePath();
    return true;
  }

  Torvik::CacheManager::CacheItem Mipmap::cacheItem(Torvik::CacheManager& cacheManager, const QString& fileName,
                                                    int level, const QString& suffix)
  {
    const QString folder = imageCachePath(cacheManager);
    const QString absolute = QFileInfo(fileName).absoluteFilePath();
    // Level 3 gives "03" followed by the suffix, while a negative level gives the suffix alone,
    // for the file that holds all levels.
    const QString first = level < 0 ? suffix : QStringLiteral("%1").arg(level, 2, 10, QLatin1Char('0'));
    const QString second = level < 0 ? QString() : suffix;
    return cacheManager.cacheItem(
      folder, absolute, first, second,
      Torvik::FlagsT<Torvik::CacheManager::CreateFlag>(Torvik::CacheManager::CREATE_PARENT_DIR) |
        Torvik::CacheManager::REGISTER_SOURCE);
  }

  // Picks the coarsest level whose longer side still covers the drawn size, and a blend towards
  // the next. With a native side of 1000 and a drawn side of 400, level 1 (500) is chosen, and the
  // blend is 1 - (400 - 250) / 250 = 0.4. At native size or above, and at or below the coarsest
  // level, the blend is 0.
  unsigned Mipmap::level(Geomi::SizeT<float> size, float* blend) const
  {
    const float a = std::max(size.width, size.height);
    int c = std::max(m_d->nativeWidth.load(), m_d->nativeHeight.load());
    const int max = m_d->maxLevel.load();
    float b = 0.0f;
    unsigned result = unsigned(max);
    if (a >= float(c))
    {
      result = 0;
    }
    else
    {
      bool found = false;
      for (int i = 1; i <= max; ++i)
      {
        const int d = c >> 1;
        if (a > float(d))
        {
          result = unsigned(i - 1);
          b = std::max(0.0f, 1.0f - (a - float(d)) / float(c - d));
          found = true;
          break;
        }
        c = d;
      }
      if (!found)
        result = unsigned(max);
    }
    if (blend)
      *blend = b;
    return result;
  }

  unsigned Mipmap::level(const Geomi::Matrix4T<float>& transform, Geomi::SizeT<float> size, unsigned maxSize,
                         float* blend) const
  {
    // The length of each row gives the scale along that axis even when the transform rotates: a
    // quarter turn with scale 2 has (0, 2) in a row and still yields 2.
    const float sx = std::hypot(transform(0, 0), transform(0, 1));
    const float sy = std::hypot(transform(1, 0), transform(1, 1));
    const float scale = std::max(sx, sy);
    float b = 0.0f;
    unsigned result = level(Geomi::SizeT<float>(size.width * scale, size.height * scale), &b);
    if (maxSize != 0)
    {
      const unsigned max = maxLevel();
      // Moves to coarser levels until the longer side fits: with a native side of 1000 and a
      // maximum of 300, level 2 (250) is taken. The coarsest level is accepted even if it is
      // larger. The blend is cleared because it belonged to the level left behind.
      while (result < max)
      {
        const Geomi::SizeT<int> s = mipmapSize(result);
        if (unsigned(std::max(s.width, s.height)) <= maxSize)
          break;
        ++result;
        b = 0.0f;
      }
    }
    if (blend)
      *blend = b;
    return result;
  }

  Texture* Mipmap::texture(unsigned level, unsigned* actualLevel, int priority)
  {
    MipmapLevel* record = m_d->fetch(level, priority, actualLevel);
    return record ? &record->texture : nullptr;
  }

  Texture* Mipmap::texture(const Geomi::Matrix4T<float>& transform, Geomi::SizeT<float> size, unsigned maxSize)
  {
    return texture(level(transform, size, maxSize), nullptr, 0);
  }

  Image* Mipmap::image(unsigned level, unsigned* actualLevel, int priority)
  {
    MipmapLevel* record = m_d->fetch(level, priority, actualLevel);
    // Null for a Mipmap that works with DXT levels even when the level is loaded, in which case
    // actualLevel has been set all the same.
    return record ? record->image.get() : nullptr;
  }

  CompressedImage* Mipmap::compressedImage(unsigned level, unsigned* actualLevel, int priority)
  {
    MipmapLevel* record = m_d->fetch(level, priority, actualLevel);
    return record ? record->compressed.get() : nullptr;
  }

  bool Mipmap::isHeaderReady() const
  {
    const int s = m_d->state.state();
    return s == Attrix::STATE_HEADER_READY || s == Attrix::STATE_READY;
  }

  bool Mipmap::isReady() const { return m_d->state.state() == Attrix::STATE_READY; }
  bool Mipmap::isValid() const { return m_d->state.state() != Attrix::STATE_ERROR; }
  bool Mipmap::isObsolete() const { return m_d->obsolete.load(); }
  Attrix::LoadingEnum Mipmap::state() const { return m_d->state.state(); }

  bool Mipmap::isLevelAvailable(unsigned level) const
  {
    const MipmapLevel* record = m_d->record(int(level));
    // Statuses 1 and 2 are loading and failed. Asking does not renew the use stamp, so this does
    // not keep a level in memory.
    return record && record->status.load(std::memory_order_acquire) >= 3;
  }

  int Mipmap::levelStatusForTesting(unsigned level) const
  {
    const MipmapLevel* record = m_d->record(int(level));
    return record ? record->status.load(std::memory_order_acquire) : -1;
  }

  Geomi::SizeT<int> Mipmap::nativeSize() const { return {m_d->nativeWidth.load(), m_d->nativeHeight.load()}; }

  Geomi::SizeT<int> Mipmap::mipmapSize(unsigned level) const { return m_d->levelSize(int(level)); }

  unsigned Mipmap::maxLevel() const { return unsigned(m_d->maxLevel.load()); }

  float Mipmap::aspect() const
  {
    const int h = m_d->nativeHeight.load();
    // Gives a square until the ping has stored the size, which also avoids dividing by 0.
    return h == 0 ? 1.0f : float(m_d->nativeWidth.load()) / float(h);
  }

  // The header state is tested first because the ping fills sourceInfo before it sets that state.
  bool Mipmap::hasAlpha() const { return isHeaderReady() && m_d->sourceInfo.pixelFormat.hasAlpha(); }
  QString Mipmap::filename() const { return m_d->fileName; }

  // Looks up the alpha at a position given as a share of each side: 0.25 in a level 500 pixels
  // wide is column 125. The finest loaded level is used and none is loaded for this, so the answer
  // is 1, opaque, while there is nothing to read.
  float Mipmap::pixelAlpha(Geomi::Vector2T<float> relative)
  {
    if (!isHeaderReady())
      return 1.0f;
    const int count = m_d->levelCount.load(std::memory_order_acquire);
    for (int l = 0; l < count; ++l)
    {
      MipmapLevel& level = *m_d->levels[size_t(l)];
      int o = level.status.load(std::memory_order_acquire);
      if (o < 3)
        continue;
      // Counts as a use, so that testing pixels keeps the level from expiring.
      level.status.compare_exchange_strong(o, useStamp(), std::memory_order_acq_rel);
      const bool taken = level.tryTake();
      float alpha = 1.0f;
      if (level.compressed)
      {
        alpha = level.compressed->readAlpha(int(float(level.compressed->width()) * relative.x),
                                            int(float(level.compressed->height()) * relative.y));
      }
      else if (level.image)
      {
        alpha =
          level.image
            ->safePixel(int(float(level.image->width()) * relative.x), int(float(level.image->height()) * relative.y))
            .w;
      }
      if (taken)
        level.give();
      return alpha;
    }
    return 1.0f;
  }

  std::shared_ptr<Torvik::Task> Mipmap::pingTask() const
  {
    Torvik::Guard guard(m_d->taskMutex);
    return m_d->pingTask;
  }

  std::shared_ptr<Torvik::Task> Mipmap::mipmapGeneratorTask() const
  {
    Torvik::Guard guard(m_d->taskMutex);
    return m_d->generator;
  }

  std::shared_ptr<Torvik::Task> Mipmap::loadingTask() const
  {
    const int count = m_d->levelCount.load(std::memory_order_acquire);
    for (int l = 0; l < count; ++l)
    {
      const std::shared_ptr<Torvik::Task>& task = m_d->levels[size_t(l)]->task;
      if (task && task->state() != Torvik::Task::STATE_DONE && !task->isCanceled())
        return task;
    }
    return {};
  }

  int Mipmap::expirationTimeDeciSeconds() const { return m_d->expiration.load(); }

  void Mipmap::setExpirationTimeDeciSeconds(int deciSeconds)
  {
    const int old = m_d->expiration.exchange(deciSeconds);
    // A shorter time may have expired levels already, so a release run is requested at once; a
    // longer one can wait for the next run.
    if (deciSeconds < old)
      MipmapReleaseTask::requestRun(0.0);
  }

  // Takes effect at the next fetch, which adds it to the caller's priority and moves a pending
  // load of the requested level.
  void Mipmap::setLoadingPriority(float priority) { m_d->loadingPriority.store(priority); }
}
