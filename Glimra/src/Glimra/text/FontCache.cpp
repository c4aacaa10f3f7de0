/*
 * Turns glyph requests into distance-field images in a shared atlas, using background tasks and an
 * on-disk index. A request in `glyph()` first needs the font's index. After that it goes to the
 * file queue if the index knows the glyph, or to the generator queue with an outline scaled to the
 * normalised size. Both kinds of worker hand their image to `D::place`, fill in the quad and only
 * then publish the record in `glyphs`. A font's queues, index and task pointers share its mutex,
 * which is released during disk access and rendering. Atlas, folders and index files are
 * process-wide, each with its own lock.
 */
#include <Glimra/text/FontCache.hpp>

#include <Glimra/image/Image.hpp>
#include <Glimra/image/ImageCodecBW.hpp>
#include <Glimra/render/DistanceFieldGenerator.hpp>
#include <Glimra/render/RenderManager.hpp>
#include <Glimra/render/Texture.hpp>
#include <Glimra/text/SimpleTextLayout.hpp>

#include <Attrix/Node.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>
#include <Torvik/io/CacheManager.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRectF>
#include <QtCore/QSaveFile>
#include <QtCore/QSettings>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QRawFont>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace Glimra
{
  namespace FontCacheDetail
  {
    /// The normalised font size every glyph image is made for.
    constexpr float normalisedSize = 128.0f;
    /// Glyph units of distance-field margin on each side of the outline.
    constexpr float margin = 60.0f;
    /// Bumped when the glyph file format or its generation changes.
    constexpr int cacheFormat = 5;

    // One glyph known to be on disk. `path` includes the folder and `rect` is the quad with its
    // margin, in normalised units, because the image file is read for its pixels only.
    struct IndexEntry
    {
      QString path;
      QRectF rect;
    };
    using Index = std::map<uint32_t, IndexEntry>;

    // Carries copies of the path and rectangle, so the job stays usable whatever happens to the
    // index entry while it waits.
    struct FileJob
    {
      uint32_t glyphIndex;
      QString path;
      QRectF rect;
    };

    // The outline is already scaled to the normalised size, so generators never touch the
    // `QRawFont`.
    struct GeneratorJob
    {
      uint32_t glyphIndex;
      QPainterPath outline;
    };

    /// Rounds half away from zero, as the glyph image sizes are specified.
    int roundAway(float value) { return int(value + (value < 0 ? -0.5f : 0.5f)); }

    // Used for both the atlas and the generated images, which is why `place` can copy rows byte
    // for byte without conversion.
    PixelFormat glyphFormat() { return PixelFormat(PixelFormat::LAYOUT_RED, PixelFormat::TYPE_USHORT, false); }

    /// Process-wide state. Leaked on purpose: glyph pointers may be read by
    /// render threads while statics are destroyed at exit.
    struct Globals
    {
      Torvik::Mutex tableMutex{false};
      std::map<QString, std::unique_ptr<FontCache>> caches;

      // Guards insertion into the atlas group and its replacement in `deinitialize()`.
      Torvik::Mutex atlasMutex{false};
      // Optional so that `deinitialize()` can destroy the group and build an empty one in the same
      // storage.
      std::optional<TextureAtlasGroup<FontCache::Glyph>> atlas{std::in_place, glyphFormat()};

      /// Guards the two folders and the decision of the writable one.
      Torvik::Mutex pathMutex{false};
      QString writablePath;
      bool writableDecided = false;
      QString readOnlyPath;

      // All fonts share one `index.ini` per folder, so these two locks serialise file access
      // across fonts, which the per-font mutex cannot do.
      Torvik::Mutex readOnlyIndexMutex{false};
      Torvik::Mutex writableIndexMutex{false};

      // Atomics, since generator tasks read these settings without taking a lock.
      std::atomic<bool> persistence{true};
      std::atomic<int> maximumHighResSize{3072};
      std::atomic<int> generation{0};

      // Shared by all fonts for blank or unplaceable glyphs. It lives outside the atlas group, so
      // it survives `deinitialize()`, and workers must not write to it; they test `atlas` before
      // filling in a record.
      FontCache::Glyph emptyGlyph;
    };

    Globals& globals()
    {
      static Globals* s = new Globals();
      return *s;
    }

    /// The writable folder, determined once: the set path, or the cache
    /// manager's folder for this format.
    QString writableFolder()
    {
      Globals& g = globals();
      Torvik::Guard guard(g.pathMutex);
      if (!g.writableDecided)
      {
        // With format 5 the folder is named "fonts.5", so raising `cacheFormat` starts an empty
        // folder and files of another format are not read. The flag keeps this from running again
        // or replacing a path given to `setCachePath`.
        g.writablePath = Torvik::CacheManager::instance()->createCacheDir(QString("fonts.%1").arg(cacheFormat));
        g.writableDecided = true;
      }
      return g.writablePath;
    }

    QString readOnlyFolder()
    {
      Globals& g = globals();
      Torvik::Guard guard(g.pathMutex);
      return g.readOnlyPath;
    }

    // Slashes in the key become underscores so that a font stays one folder deep: key
    // "A/B.Bold.700.100.0" and glyph 36 give "A_B.Bold.700.100.0/36.glyph".
    QString relativeGlyphPath(const QString& key, uint32_t glyphIndex)
    {
      return QString("%1/%2.glyph").arg(QString(key).replace('/', '_')).arg(glyphIndex);
    }

    /// Adds the entries of one folder's index file that `index` lacks yet.
    void readIndexFile(const QString& folder, const QString& key, Index& index)
    {
      // Group layout is key, then glyph index, then `rect` and `src`, exactly as `D::save` writes
      // it. The two must change together, along with `cacheFormat`.
      QSettings settings(folder + "/index.ini", QSettings::IniFormat);
      settings.beginGroup(key);
      const QStringList glyphs = settings.childGroups();
      for (const QString& name : glyphs)
      {
        settings.beginGroup(name);
        const uint32_t glyphIndex = name.toUInt();
        const QRectF rect = settings.value("rect").toRectF();
        const QString source = settings.value("src").toString();
        // The first folder read wins, so a prepared read-only glyph takes precedence over a
        // generated one. `src` is stored relative to the folder, which lets the whole folder be
        // moved.
        if (!index.contains(glyphIndex))
          index[glyphIndex] = IndexEntry{folder + "/" + source, rect};
        settings.endGroup();
      }
      settings.endGroup();
    }

    bool loadImage(const QString& path, Image& image)
    {
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly))
      {
        Torvik::Trace::error("loadImage # Failed to open '%s': %s", qUtf8Printable(path),
                             qUtf8Printable(file.errorString()));
        return false;
      }
      ImageCodecBW codec;
      return codec.read(image, file);
    }

    // `QSaveFile` writes to a temporary file and replaces the target only in `commit()`. Returning
    // early after a failed encode therefore leaves an existing glyph file untouched. The folder is
    // made first because each font has its own subfolder.
    bool saveImage(const QString& path, const Image& image)
    {
      QDir().mkpath(QFileInfo(path).absolutePath());
      QSaveFile file(path);
      if (!file.open(QIODevice::WriteOnly))
      {
        Torvik::Trace::error("saveImage # Failed to open '%s': %s", qUtf8Printable(path),
                             qUtf8Printable(file.errorString()));
        return false;
      }
      ImageCodecBW codec;
      if (!codec.write(image, file))
        return false;
      return file.commit();
    }
  } // namespace FontCacheDetail

  using namespace FontCacheDetail;

  // State of one font, shared between callers and its tasks; `mutex` guards the maps, queues and
  // task pointers.
  class FontCache::D
  {
  public:
    QString key;
    Torvik::Mutex mutex{false};
    // Three states: no entry means the glyph was not requested or its file failed to load, a null
    // entry means work is queued or running, and a pointer means finished. The null entry is what
    // stops a second request from queuing the same glyph again.
    std::map<uint32_t, Glyph*> glyphs;
    // Null until the index files have been read; an empty map means they were read and held
    // nothing for this font.
    std::unique_ptr<Index> index;
    std::shared_ptr<Torvik::Task> indexLoader;
    std::deque<FileJob> fileQueue;
    // At most one loader runs per font, while `generators` may hold one task for each scheduler
    // thread.
    std::shared_ptr<Torvik::Task> fileLoader;
    std::deque<GeneratorJob> generatorQueue;
    std::vector<std::shared_ptr<Torvik::Task>> generators;
    /// A glyph too large for a fresh atlas is warned about once per font.
    std::atomic<bool> warnedTooLarge{false};

    /// Places a distance-field image in an atlas and returns its glyph record;
    /// the empty glyph when no atlas can hold it.
    Glyph* place(const Image& image);
    void save(uint32_t glyphIndex, const Image& image, const Glyph& glyph);
  };

  // Called from worker tasks without the font's mutex. The caller must still set `location` and
  // `size` before publishing the record.
  FontCache::Glyph* FontCache::D::place(const Image& image)
  {
    Globals& g = globals();
    Glyph* glyph = nullptr;
    {
      Torvik::Guard guard(g.atlasMutex);
      glyph = &g.atlas->insert(Geomi::SizeT<int>(image.width(), image.height()));
      if (glyph->atlas)
      {
        const Geomi::SizeT<int> atlasSize = glyph->atlas->size();
        const float W = float(atlasSize.width), H = float(atlasSize.height);
        const TextureAtlas::Node& node = *glyph->node;
        // Texture coordinates are the node's edges divided by the atlas size: a node at x 256, 128
        // wide, in an atlas 1024 wide gives u0 = 0.25 and u1 = 0.375.
        const float u0 = float(node.location.x) / W, u1 = float(node.location.x + node.size.width) / W;
        const float v0 = float(node.location.y) / H, v1 = float(node.location.y + node.size.height) / H;
        glyph->textureCoordinates = {Geomi::Vector2T<float>(u0, v0), Geomi::Vector2T<float>(u1, v0),
                                     Geomi::Vector2T<float>(u0, v1), Geomi::Vector2T<float>(u1, v1)};
      }
    }
    if (!glyph->atlas)
    {
      if (!warnedTooLarge.exchange(true))
        Torvik::Trace::warning("FontCache::place # Glyph image of %d x %d pixels of font '%s' fits in no atlas, "
                               "drawn as empty",
                               image.width(), image.height(), qUtf8Printable(key));
      return &g.emptyGlyph;
    }
    // Rectangles of different glyphs never overlap, so the copy needs no lock.
    Image& target = glyph->atlas->image();
    const TextureAtlas::Node& node = *glyph->node;
    const size_t rowBytes = size_t(image.width()) * size_t(image.pixelFormat().bytesPerPixel());
    // Copied row by row because an atlas row is as wide as the atlas, not the glyph, so the rows
    // of one glyph are not contiguous there.
    for (int row = 0; row < image.height(); ++row)
      std::memcpy(target.line(node.location.y + row) +
                    ptrdiff_t(node.location.x) * target.pixelFormat().bytesPerPixel(),
                  image.line(row), rowBytes);
    // Only the id and the rectangle are captured. The callback runs later, when `deinitialize()`
    // may have destroyed the atlas, so it looks the texture up again and does nothing if it is
    // gone. The pixels are already in place when it is queued.
    const RenderResource::Id textureId = glyph->atlas->texture().resourceId();
    const QRect dirty(node.location.x, node.location.y, node.size.width, node.size.height);
    Attrix::Node::invokeAfterUpdate([textureId, dirty] {
      if (Texture* texture = RenderManager::getResource<Texture>(textureId))
        texture->addDirtyRect(dirty);
    });
    return glyph;
  }

  // The order matters: image file first, then the index in memory, then `index.ini`. An entry
  // therefore never names a file that was not written, and a failed write just leaves the glyph to
  // be generated again in another run.
  void FontCache::D::save(uint32_t glyphIndex, const Image& image, const Glyph& glyph)
  {
    const QString folder = writableFolder();
    const QString relative = relativeGlyphPath(key, glyphIndex);
    const QString absolute = folder + "/" + relative;
    if (!saveImage(absolute, image))
      return;
    const QRectF rect(glyph.location.x, glyph.location.y, glyph.size.x, glyph.size.y);
    {
      // Released before the index file is opened, so `glyph()` callers do not wait for the disk.
      Torvik::Guard guard(mutex);
      if (index)
        (*index)[glyphIndex] = IndexEntry{absolute, rect};
    }
    Globals& g = globals();
    Torvik::Guard guard(g.writableIndexMutex);
    QSettings settings(folder + "/index.ini", QSettings::IniFormat);
    settings.beginGroup(key);
    settings.beginGroup(QString::number(glyphIndex));
    settings.setValue("rect", rect);
    settings.setValue("src", relative);
    settings.endGroup();
    settings.endGroup();
    settings.sync();
  }

  // Renders queued outlines, one per `doTask` call, and finishes when the queue is empty. The work
  // images are members so that successive glyphs reuse the large buffers.
  class FontCache::GlyphGenerator : public Torvik::Task
  {
  public:
    explicit GlyphGenerator(FontCache::D* host) : Torvik::Task(1000.0f), m_host(host) {}
    ~GlyphGenerator() override = default;
    void doTask() override;

  private:
    Glyph* generate(uint32_t glyphIndex, const QPainterPath& outline);

    FontCache::D* m_host;
    Image m_work;
    QImage m_painterImage;
  };

  void FontCache::GlyphGenerator::doTask()
  {
    GeneratorJob job;
    {
      Torvik::Guard guard(m_host->mutex);
      if (m_host->generatorQueue.empty())
      {
        // The task leaves the list under the same lock that showed the queue empty. A job added
        // afterwards sees the free slot in `glyph()` and starts a new generator, so no job is
        // stranded.
        std::erase_if(m_host->generators, [this](const std::shared_ptr<Torvik::Task>& t) { return t.get() == this; });
        setFinished();
        return;
      }
      job = std::move(m_host->generatorQueue.front());
      m_host->generatorQueue.pop_front();
    }
    // Rendering runs unlocked; the lock is retaken only to replace the null entry with the
    // finished record.
    Glyph* glyph = generate(job.glyphIndex, job.outline);
    Torvik::Guard guard(m_host->mutex);
    m_host->glyphs[job.glyphIndex] = glyph;
  }

  // Works in three scales: the normalised outline, the high-resolution rendering of it, and the
  // output at one pixel per normalised unit. An empty outline, such as a space, yields the shared
  // empty glyph, which is non-null, so callers stop asking. It is not saved.
  FontCache::Glyph* FontCache::GlyphGenerator::generate(uint32_t glyphIndex, const QPainterPath& source)
  {
    Globals& g = globals();
    if (source.isEmpty())
      return &g.emptyGlyph;
    const QRectF box = source.boundingRect();
    const float L = float(box.left()), T = float(box.top()), R = float(box.right()), B = float(box.bottom());
    const float w = R - L, h = B - T, S = std::max(w, h);
    const int N = g.maximumHighResSize.load();
    // E is the length of the longer side, margins included, in the rendering; t is pixels per
    // unit. With N = 3072 and a 64 x 96 outline, E = 3072 * 96 / 128 = 2304, t = 2304 / 216 =
    // 10.67, m = 640 and the region is 1963 x 2304. The cap at N keeps the region inside the N x N
    // work image even for outlines larger than 128 units.
    const float E = std::min(float(N) * S / normalisedSize, float(N));
    const float t = E / (S + 2 * margin);
    const float m = margin * t;
    const int regionWidth = roundAway((w + 2 * margin) * t), regionHeight = roundAway((h + 2 * margin) * t);
    // Catches outlines without extent, a non-positive size setting, and renderings so small that
    // the margin is under one pixel, which would pass a distance of 0 to the distance-field
    // generator.
    if (S <= 0 || N <= 0 || regionWidth < 1 || regionHeight < 1 || int(m) < 1)
      return &g.emptyGlyph;

    QPainterPath outline = source;
    // Moves the box's top-left corner to (m, m), leaving the margin free on all sides. Control
    // points are moved like end points, so curves keep their shape.
    for (int i = 0; i < outline.elementCount(); ++i)
    {
      const QPainterPath::Element e = outline.elementAt(i);
      outline.setElementPositionAt(i, (float(e.x) - L) * t + m, (float(e.y) - T) * t + m);
    }
    // Reallocated only for the first glyph or after the size setting has changed.
    if (m_work.width() != N || m_work.height() != N)
    {
      m_work.allocate(N, N, PixelFormat::alphaUByte(false));
      m_painterImage = QImage(N, N, QImage::Format_ARGB32_Premultiplied);
    }
    // The buffer still holds the previous glyph of this task.
    m_painterImage.fill(Qt::transparent);
    {
      // The scope ends the painter before the pixels are read.
      QPainter painter(&m_painterImage);
      painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
      painter.setPen(Qt::NoPen);
      painter.setBrush(Qt::black);
      painter.drawPath(outline);
    }
    // Black was painted on transparent, so alpha alone is the antialiased coverage, and only that
    // goes to the distance-field generator.
    for (int y = 0; y < N; ++y)
    {
      const QRgb* in = reinterpret_cast<const QRgb*>(m_painterImage.constScanLine(y));
      unsigned char* out = m_work.line(y);
      for (int x = 0; x < N; ++x)
        out[x] = static_cast<unsigned char>(qAlpha(in[x]));
    }
    Image output;
    // The 64 x 96 outline above gives an output of 184 x 216 pixels.
    output.allocate(roundAway(w + 2 * margin), roundAway(h + 2 * margin), glyphFormat());
    DistanceFieldGenerator::generate(m_work, Geomi::Vector2T<int>(regionWidth, regionHeight), output, int(m));

    Glyph* glyph = m_host->place(output);
    // The record is the shared empty glyph here, so it must not be given a size or saved.
    if (!glyph->atlas)
      return glyph;
    // The quad covers the margin too: a box with left 4 and top -90 is placed at (-56, -150).
    glyph->size = Geomi::Vector2T<float>(w + 2 * margin, h + 2 * margin);
    glyph->location = Geomi::Vector2T<float>(L - margin, T - margin);
    if (g.persistence.load())
      m_host->save(glyphIndex, output, *glyph);
    return glyph;
  }

  // Loads queued glyph files, one per `doTask` call, and ends once the queue is empty.
  class FontCache::FileCacheLoader : public Torvik::Task
  {
  public:
    explicit FileCacheLoader(FontCache::D* host) : Torvik::Task(1001.0f), m_host(host) {}
    ~FileCacheLoader() override = default;
    void doTask() override;

  private:
    FontCache::D* m_host;
  };

  void FontCache::FileCacheLoader::doTask()
  {
    FileJob job;
    {
      Torvik::Guard guard(m_host->mutex);
      if (m_host->fileQueue.empty())
      {
        // Cleared under the lock that showed the queue empty, so the next file request starts a
        // new loader instead of relying on this one.
        m_host->fileLoader.reset();
        setFinished();
        return;
      }
      job = std::move(m_host->fileQueue.front());
      m_host->fileQueue.pop_front();
    }
    Image image;
    if (loadImage(job.path, image) && image.width() > 0 && image.height() > 0)
    {
      Glyph* glyph = m_host->place(image);
      // The quad comes from the index rectangle, unless the image fitted no atlas and the record
      // is the shared empty glyph.
      if (glyph->atlas)
      {
        glyph->location = Geomi::Vector2T<float>(float(job.rect.x()), float(job.rect.y()));
        glyph->size = Geomi::Vector2T<float>(float(job.rect.width()), float(job.rect.height()));
      }
      Torvik::Guard guard(m_host->mutex);
      m_host->glyphs[job.glyphIndex] = glyph;
      return;
    }
    // An unreadable or zero-sized image drops both entries. The next request then finds no index
    // entry and takes the generator path, which makes the glyph afresh.
    Torvik::Guard guard(m_host->mutex);
    if (m_host->index)
      m_host->index->erase(job.glyphIndex);
    m_host->glyphs.erase(job.glyphIndex);
  }

  // Runs once per font, before any of its glyphs can be loaded or generated.
  class FontCache::FileCacheIndexLoader : public Torvik::Task
  {
  public:
    explicit FileCacheIndexLoader(FontCache::D* host) : Torvik::Task(1001.0f), m_host(host) {}
    ~FileCacheIndexLoader() override = default;
    void doTask() override;

  private:
    FontCache::D* m_host;
  };

  void FontCache::FileCacheIndexLoader::doTask()
  {
    Globals& g = globals();
    // Filled in a local map without the font's mutex, so callers are not held up by the file
    // reads.
    auto index = std::make_unique<Index>();
    const QString readOnly = readOnlyFolder();
    if (!readOnly.isEmpty())
    {
      Torvik::Guard guard(g.readOnlyIndexMutex);
      readIndexFile(readOnly, m_host->key, *index);
    }
    const QString writable = writableFolder();
    {
      Torvik::Guard guard(g.writableIndexMutex);
      readIndexFile(writable, m_host->key, *index);
    }
    {
      // Loader pointer and index change in one locked step; otherwise `glyph()` could see neither
      // and queue a second index loader.
      Torvik::Guard guard(m_host->mutex);
      m_host->indexLoader.reset();
      m_host->index = std::move(index);
    }
    setFinished();
  }

  FontCache::FontCache(const QString& key) : m_d(std::make_unique<D>()) { m_d->key = key; }

  // Emptying the queues first limits a running task to its current job. The task pointers are
  // moved out so that the mutex is free during `removeTask`, since a task needs it to publish its
  // result.
  FontCache::~FontCache()
  {
    std::vector<std::shared_ptr<Torvik::Task>> tasks;
    {
      Torvik::Guard guard(m_d->mutex);
      m_d->fileQueue.clear();
      m_d->generatorQueue.clear();
      if (m_d->indexLoader)
        tasks.push_back(std::move(m_d->indexLoader));
      if (m_d->fileLoader)
        tasks.push_back(std::move(m_d->fileLoader));
      for (std::shared_ptr<Torvik::Task>& generator : m_d->generators)
        tasks.push_back(std::move(generator));
      m_d->generators.clear();
    }
    // At process exit the scheduler may already be gone, and its workers with it.
    std::shared_ptr<Torvik::BGThread> scheduler = Torvik::BGThread::weakInstance().lock();
    if (!scheduler)
      return;
    for (const std::shared_ptr<Torvik::Task>& task : tasks)
      scheduler->removeTask(task, true, true);
  }

  // The numbers fill %1 to %3 first and the two names go in together last, so a percent sign in a
  // font name is not taken for a marker. Family "Sans", style "Bold", weight 700, stretch 100 and
  // slant 0 give "Sans.Bold.700.100.0".
  QString FontCache::fontKey(const QRawFont& font, int stretch)
  {
    return QString("%4.%5.%1.%2.%3")
      .arg(font.weight())
      .arg(stretch)
      .arg(int(font.style()))
      .arg(font.familyName(), font.styleName());
  }

  // The returned reference stays valid until `deinitialize()`, the one place that removes caches.
  // The exit handler is registered once, on first use.
  FontCache& FontCache::acquire(const QRawFont& font, int stretch)
  {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(&FontCache::deinitialize); });
    const QString key = fontKey(font, stretch);
    Globals& g = globals();
    Torvik::Guard guard(g.tableMutex);
    std::unique_ptr<FontCache>& cache = g.caches[key];
    if (!cache)
      cache.reset(new FontCache(key));
    return *cache;
  }

  // `font` must match the key this cache was acquired with, since the result is stored by glyph
  // index alone.
  FontCache::Glyph* FontCache::glyph(const QRawFont& font, unsigned glyphIndex)
  {
    Torvik::Guard guard(m_d->mutex);
    if (auto it = m_d->glyphs.find(glyphIndex); it != m_d->glyphs.end())
      return it->second;
    std::shared_ptr<Torvik::BGThread> scheduler = Torvik::BGThread::instance();
    if (!m_d->index)
    {
      // No entry is made in `glyphs` while the index is loading, so a later request comes back
      // here and is then sorted into the right queue.
      if (!m_d->indexLoader)
      {
        m_d->indexLoader = std::make_shared<FileCacheIndexLoader>(m_d.get());
        scheduler->addTask(m_d->indexLoader);
      }
      return nullptr;
    }
    // An entry whose rectangle has no area counts as missing, and the glyph is generated.
    if (auto it = m_d->index->find(glyphIndex);
        it != m_d->index->end() && it->second.rect.width() > 0 && it->second.rect.height() > 0)
    {
      m_d->glyphs[glyphIndex] = nullptr;
      m_d->fileQueue.push_back(FileJob{glyphIndex, it->second.path, it->second.rect});
      if (!m_d->fileLoader)
      {
        m_d->fileLoader = std::make_shared<FileCacheLoader>(m_d.get());
        scheduler->addTask(m_d->fileLoader);
      }
      return nullptr;
    }
    // Set before the lock is dropped, so another thread asking meanwhile gets null and does not
    // queue the glyph twice.
    m_d->glyphs[glyphIndex] = nullptr;
    // The outline is taken without the lock; the guard unlocks the lock
    // taken again below.
    m_d->mutex.unlock();
    QPainterPath outline = font.isValid() ? font.pathForGlyph(glyphIndex) : QPainterPath();
    // A 32-pixel font has scale 4, moving a point at (10, -20) to (40, -80).
    const float scale = normalisedSize / float(font.pixelSize());
    for (int i = 0; i < outline.elementCount(); ++i)
    {
      const QPainterPath::Element e = outline.elementAt(i);
      outline.setElementPositionAt(i, e.x * scale, e.y * scale);
    }
    m_d->mutex.lock();
    m_d->generatorQueue.push_back(GeneratorJob{glyphIndex, std::move(outline)});
    // Starts at most one generator per scheduler thread; beyond that, the running ones take the
    // job from the queue.
    if (int(m_d->generators.size()) < scheduler->threads())
    {
      auto generator = std::make_shared<GlyphGenerator>(m_d.get());
      m_d->generators.push_back(generator);
      scheduler->addTask(generator);
    }
    return nullptr;
  }

  float FontCache::pixelSize() const { return normalisedSize; }

  void FontCache::init() { ++globals().generation; }

  int FontCache::generation() { return globals().generation.load(); }

  // Caches go first, because their destructors remove the tasks that still write into the atlases.
  // Those tasks never take `tableMutex`, so it can be held meanwhile.
  void FontCache::deinitialize()
  {
    Globals& g = globals();
    {
      std::map<QString, std::unique_ptr<FontCache>> caches;
      Torvik::Guard guard(g.tableMutex);
      caches.swap(g.caches);
      caches.clear();
    }
    {
      Torvik::Guard guard(g.atlasMutex);
      g.atlas.reset();
      g.atlas.emplace(glyphFormat());
    }
    // Cached layouts hold glyphs of the atlases just destroyed.
    SimpleTextLayout::clearCache();
  }

  TextureAtlasGroup<FontCache::Glyph>& FontCache::atlas() { return *globals().atlas; }

  Torvik::Mutex& FontCache::atlasMutex() { return globals().atlasMutex; }

  // Locks the table and then each font. A glyph already taken by a generator is no longer counted.
  uint64_t FontCache::glyphGeneratorQueue()
  {
    Globals& g = globals();
    Torvik::Guard guard(g.tableMutex);
    uint64_t total = 0;
    for (const auto& [key, cache] : g.caches)
    {
      Torvik::Guard cacheGuard(cache->m_d->mutex);
      total += cache->m_d->generatorQueue.size();
    }
    return total;
  }

  // Also marks the folder as decided, which skips the default one. Indexes already loaded keep
  // their full paths into the earlier folder.
  void FontCache::setCachePath(const QString& path)
  {
    QDir().mkpath(path);
    Globals& g = globals();
    Torvik::Guard guard(g.pathMutex);
    g.writablePath = path;
    g.writableDecided = true;
  }

  // Each font reads this folder once, with its index, so a change reaches only fonts whose index
  // is not loaded yet. An empty path means no such folder.
  void FontCache::setReadOnlyCachePath(const QString& path)
  {
    Globals& g = globals();
    Torvik::Guard guard(g.pathMutex);
    g.readOnlyPath = path;
  }

  void FontCache::setGlyphPersistenceEnabled(bool enabled) { globals().persistence.store(enabled); }

  // Read once per generated glyph; images already placed or on disk keep the resolution they were
  // made with.
  void FontCache::setMaximumGlyphHighResSize(int size) { globals().maximumHighResSize.store(size); }
}
