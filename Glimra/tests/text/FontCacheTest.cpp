// The glyph cache: requests that never wait, the background making and
// loading of glyphs, the on-disk index and glyph files, and the atlases.
#include <Glimra/text/FontCache.hpp>

#include <Glimra/image/Image.hpp>
#include <Glimra/render/RenderManager.hpp>

#include <Attrix/Node.hpp>
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtGui/QPainterPath>
#include <QtGui/QRawFont>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace
{
  using Glimra::FontCache;

  const char* const fontCacheTestFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

  /// Occupies every worker of the shared scheduler with a task of a priority
  /// above the glyph cache's, so that the cache's tasks stay queued until
  /// `release`.
  class FontCacheWorkerBlocker
  {
  public:
    FontCacheWorkerBlocker()
    {
      std::shared_ptr<Torvik::BGThread> scheduler = Torvik::BGThread::instance();
      const int threads = scheduler->threads();
      for (int i = 0; i < threads; ++i)
      {
        auto task = std::make_shared<Torvik::FunctionTask>([this](Torvik::Task& self) {
          ++m_started;
          while (!m_released.load())
            std::this_thread::yield();
          self.setFinished();
        });
        task->setPriority(5000.0f);
        m_tasks.push_back(task);
        scheduler->addTask(task);
      }
      m_blocked = TestSupport::waitUntil([&] { return m_started.load() == threads; });
    }
    ~FontCacheWorkerBlocker() { release(); }
    bool blocked() const { return m_blocked; }
    void release()
    {
      m_released.store(true);
      for (const std::shared_ptr<Torvik::Task>& task : m_tasks)
        TestSupport::waitUntil([&] { return task->state() == Torvik::Task::STATE_DONE; });
    }

  private:
    std::atomic<int> m_started{0};
    std::atomic<bool> m_released{false};
    bool m_blocked = false;
    std::vector<std::shared_ptr<Torvik::Task>> m_tasks;
  };

  /// Every file under a folder with its size and modification time.
  QStringList fontCacheFolderState(const QString& folder)
  {
    QStringList state;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
    {
      const QFileInfo info(it.next());
      state << QString("%1 %2 %3").arg(info.filePath()).arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch());
    }
    state.sort();
    return state;
  }

  /// The glyph's pixels in its atlas, row by row.
  QByteArray fontCacheGlyphPixels(const FontCache::Glyph& glyph)
  {
    QByteArray pixels;
    const Glimra::Image& image = glyph.atlas->image();
    const int bpp = image.pixelFormat().bytesPerPixel();
    for (int row = 0; row < glyph.node->size.height; ++row)
      pixels.append(reinterpret_cast<const char*>(image.line(glyph.node->location.y + row)) +
                      ptrdiff_t(glyph.node->location.x) * bpp,
                    glyph.node->size.width * bpp);
    return pixels;
  }

  class FontCacheTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(m_dir.isValid());
      FontCache::deinitialize();
      FontCache::setGlyphPersistenceEnabled(true);
      // Small high-resolution renderings keep each glyph quick to make.
      FontCache::setMaximumGlyphHighResSize(256);
      FontCache::setReadOnlyCachePath(QString());
      FontCache::setCachePath(writable());
      m_font = QRawFont(QString(fontCacheTestFont), 32);
      ASSERT_TRUE(m_font.isValid());
    }
    void TearDown() override
    {
      FontCache::deinitialize();
      FontCache::setReadOnlyCachePath(QString());
      FontCache::setGlyphPersistenceEnabled(true);
    }

    QString writable() const { return m_dir.path() + "/writable"; }
    quint32 index(char c) const { return m_font.glyphIndexesForString(QString(QChar(c))).value(0); }

    /// Asks until the glyph is there, as a layout does on its passes.
    FontCache::Glyph* waitGlyph(const QRawFont& font, quint32 glyphIndex)
    {
      FontCache& cache = FontCache::acquire(font, 100);
      FontCache::Glyph* glyph = nullptr;
      TestSupport::waitUntil([&] { return (glyph = cache.glyph(font, glyphIndex)) != nullptr; });
      return glyph;
    }

    QTemporaryDir m_dir;
    QRawFont m_font;
  };

  // The key is "family.style.weight.stretch.slant".
  TEST_F(FontCacheTest, KeyNamesFamilyStyleWeightStretchAndSlant)
  {
    EXPECT_EQ(FontCache::fontKey(m_font, 100).toStdString(), "DejaVu Sans.Book.50.100.0");
    EXPECT_EQ(&FontCache::acquire(m_font, 100), &FontCache::acquire(QRawFont(QString(fontCacheTestFont), 12), 100));
    EXPECT_NE(&FontCache::acquire(m_font, 100), &FontCache::acquire(m_font, 75));
    EXPECT_EQ(FontCache::acquire(m_font, 100).pixelSize(), 128.0f);
  }

  // The first request only starts the index loader; after it, one request
  // queues the glyph once, however often it is repeated; the queue drains.
  TEST_F(FontCacheTest, FirstRequestLoadsTheIndexThenOneQueueingPerGlyph)
  {
    FontCache& cache = FontCache::acquire(m_font, 100);
    {
      FontCacheWorkerBlocker blocker;
      ASSERT_TRUE(blocker.blocked());
      EXPECT_EQ(cache.glyph(m_font, index('A')), nullptr);
      EXPECT_EQ(cache.glyph(m_font, index('A')), nullptr);
      EXPECT_EQ(FontCache::glyphGeneratorQueue(), 0u);
    }
    ASSERT_NE(waitGlyph(m_font, index('B')), nullptr);
    {
      FontCacheWorkerBlocker blocker;
      ASSERT_TRUE(blocker.blocked());
      EXPECT_EQ(cache.glyph(m_font, index('A')), nullptr);
      EXPECT_EQ(cache.glyph(m_font, index('A')), nullptr);
      EXPECT_EQ(cache.glyph(m_font, index('C')), nullptr);
      EXPECT_EQ(FontCache::glyphGeneratorQueue(), 2u);
    }
    ASSERT_NE(waitGlyph(m_font, index('A')), nullptr);
    ASSERT_NE(waitGlyph(m_font, index('C')), nullptr);
    EXPECT_TRUE(TestSupport::waitUntil([] { return FontCache::glyphGeneratorQueue() == 0; }));
  }

  // A generated glyph: its quad is the outline's box plus the 60-unit margin
  // at the normalised size, its corners the node's rectangle in the atlas,
  // and its file and index entry are written.
  TEST_F(FontCacheTest, GeneratedGlyphHasItsQuadAtlasPlaceAndFile)
  {
    const quint32 glyphIndex = index('g');
    FontCache::Glyph* glyph = waitGlyph(m_font, glyphIndex);
    ASSERT_NE(glyph, nullptr);
    ASSERT_NE(glyph->atlas, nullptr);
    const QRectF box = m_font.pathForGlyph(glyphIndex).boundingRect();
    const double scale = 128.0 / m_font.pixelSize();
    EXPECT_NEAR(glyph->location.x, box.left() * scale - 60, 1e-3);
    EXPECT_NEAR(glyph->location.y, box.top() * scale - 60, 1e-3);
    EXPECT_NEAR(glyph->size.x, box.width() * scale + 120, 1e-3);
    EXPECT_NEAR(glyph->size.y, box.height() * scale + 120, 1e-3);
    EXPECT_EQ(glyph->node->size.width, int(glyph->size.x + 0.5f));
    EXPECT_EQ(glyph->node->size.height, int(glyph->size.y + 0.5f));

    const float W = float(glyph->atlas->size().width), H = float(glyph->atlas->size().height);
    const float u0 = float(glyph->node->location.x) / W, v0 = float(glyph->node->location.y) / H;
    const float u1 = float(glyph->node->location.x + glyph->node->size.width) / W;
    const float v1 = float(glyph->node->location.y + glyph->node->size.height) / H;
    const float expected[4][2] = {{u0, v0}, {u1, v0}, {u0, v1}, {u1, v1}};
    for (int i = 0; i < 4; ++i)
    {
      EXPECT_EQ(glyph->textureCoordinates[size_t(i)].x, expected[i][0]) << i;
      EXPECT_EQ(glyph->textureCoordinates[size_t(i)].y, expected[i][1]) << i;
    }
    // The edge sits at half the range: the field has both inside and outside values.
    const QByteArray pixels = fontCacheGlyphPixels(*glyph);
    const auto* values = reinterpret_cast<const quint16*>(pixels.constData());
    const auto [lo, hi] = std::minmax_element(values, values + pixels.size() / 2);
    EXPECT_LT(*lo, 32768);
    EXPECT_GT(*hi, 32768);

    const QString key = FontCache::fontKey(m_font, 100);
    const QString relative = QString("%1/%2.glyph").arg(key).arg(glyphIndex);
    EXPECT_TRUE(TestSupport::waitUntil([&] { return QFile::exists(writable() + "/" + relative); }));
    QSettings index(writable() + "/index.ini", QSettings::IniFormat);
    index.beginGroup(key);
    index.beginGroup(QString::number(glyphIndex));
    EXPECT_EQ(index.value("src").toString(), relative);
    EXPECT_EQ(index.value("rect").toRectF(),
              QRectF(glyph->location.x, glyph->location.y, glyph->size.x, glyph->size.y));

    // The after-update phase marks the glyph's rectangle dirty in the atlas
    // texture, for every render thread.
    Glimra::RenderManager::setDrivers({nullptr});
    Attrix::Node::processQueue();
    EXPECT_TRUE(glyph->atlas->texture().dirtyRegion(0).contains(
      QRect(glyph->node->location.x, glyph->node->location.y, glyph->node->size.width, glyph->node->size.height)));
    Glimra::RenderManager::setDrivers({});
  }

  // A space has no outline: the empty glyph, at once on the next request,
  // and nothing on disk.
  TEST_F(FontCacheTest, SpaceIsTheEmptyGlyphAndWritesNothing)
  {
    FontCache::Glyph* glyph = waitGlyph(m_font, index(' '));
    ASSERT_NE(glyph, nullptr);
    EXPECT_EQ(glyph->atlas, nullptr);
    EXPECT_EQ(glyph->size.x, 0.0f);
    EXPECT_EQ(glyph->size.y, 0.0f);
    EXPECT_EQ(FontCache::acquire(m_font, 100).glyph(m_font, index(' ')), glyph);
    EXPECT_EQ(fontCacheFolderState(writable()), QStringList());
  }

  // A glyph read back from the disk cache equals the one generated, pixel for
  // pixel; a different high-resolution size proves it was not made again.
  TEST_F(FontCacheTest, GlyphReadFromDiskEqualsTheGenerated)
  {
    const quint32 glyphIndex = index('R');
    FontCache::Glyph* made = waitGlyph(m_font, glyphIndex);
    ASSERT_NE(made, nullptr);
    ASSERT_NE(made->atlas, nullptr);
    const QByteArray pixels = fontCacheGlyphPixels(*made);
    const Geomi::Vector2T<float> location = made->location, size = made->size;
    ASSERT_TRUE(TestSupport::waitUntil([&] { return QFile::exists(writable() + "/index.ini"); }));

    FontCache::deinitialize();
    FontCache::setMaximumGlyphHighResSize(96);
    FontCache::setGlyphPersistenceEnabled(false);
    FontCache::Glyph* loaded = waitGlyph(m_font, glyphIndex);
    ASSERT_NE(loaded, nullptr);
    ASSERT_NE(loaded->atlas, nullptr);
    EXPECT_EQ(loaded->location.x, location.x);
    EXPECT_EQ(loaded->location.y, location.y);
    EXPECT_EQ(loaded->size.x, size.x);
    EXPECT_EQ(loaded->size.y, size.y);
    EXPECT_EQ(fontCacheGlyphPixels(*loaded), pixels);
    EXPECT_EQ(FontCache::glyphGeneratorQueue(), 0u);
  }

  // With persistence off, generated glyphs appear in memory only.
  TEST_F(FontCacheTest, PersistenceOffChangesNoFile)
  {
    FontCache::setGlyphPersistenceEnabled(false);
    const QStringList before = fontCacheFolderState(writable());
    for (char c : {'x', 'y', 'z'})
    {
      FontCache::Glyph* glyph = waitGlyph(m_font, index(c));
      ASSERT_NE(glyph, nullptr);
      EXPECT_NE(glyph->atlas, nullptr);
    }
    EXPECT_TRUE(TestSupport::waitUntil([] { return FontCache::glyphGeneratorQueue() == 0; }));
    EXPECT_EQ(fontCacheFolderState(writable()), before);
  }

  // A glyph listed in both folders' index files is loaded from the read-only one.
  TEST_F(FontCacheTest, ReadOnlyFolderWinsOverWritable)
  {
    const quint32 glyphIndex = index('Q');
    FontCache::Glyph* made = waitGlyph(m_font, glyphIndex);
    ASSERT_NE(made, nullptr);
    const QByteArray pixels = fontCacheGlyphPixels(*made);
    const Geomi::Vector2T<float> location = made->location, size = made->size;
    const QString key = FontCache::fontKey(m_font, 100);
    ASSERT_TRUE(TestSupport::waitUntil([&] {
      QSettings index(writable() + "/index.ini", QSettings::IniFormat);
      return index.contains(key + "/" + QString::number(glyphIndex) + "/src");
    }));
    const QString other = m_dir.path() + "/other";
    {
      QSettings index(other + "/index.ini", QSettings::IniFormat);
      index.setValue(key + "/" + QString::number(glyphIndex) + "/rect", QRectF(1, 2, 30, 40));
      index.setValue(key + "/" + QString::number(glyphIndex) + "/src", "missing.glyph");
    }

    FontCache::deinitialize();
    FontCache::setReadOnlyCachePath(writable());
    FontCache::setCachePath(other);
    FontCache::setGlyphPersistenceEnabled(false);
    // A glyph made again would differ in its pixels.
    FontCache::setMaximumGlyphHighResSize(96);
    TestSupport::LogCapture log;
    FontCache::Glyph* loaded = waitGlyph(m_font, glyphIndex);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->location.x, location.x);
    EXPECT_EQ(loaded->location.y, location.y);
    EXPECT_EQ(loaded->size.x, size.x);
    EXPECT_EQ(loaded->size.y, size.y);
    EXPECT_EQ(fontCacheGlyphPixels(*loaded), pixels);
    EXPECT_FALSE(log.contains("loadImage # Failed"));
  }

  // An index entry whose file is missing logs the error, is dropped, and the
  // glyph is generated and written again.
  TEST_F(FontCacheTest, MissingGlyphFileLogsAndRegenerates)
  {
    const quint32 glyphIndex = index('M');
    const QString key = FontCache::fontKey(m_font, 100);
    const QString missing = writable() + "/gone.glyph";
    {
      QSettings index(writable() + "/index.ini", QSettings::IniFormat);
      index.setValue(key + "/" + QString::number(glyphIndex) + "/rect", QRectF(1, 2, 30, 40));
      index.setValue(key + "/" + QString::number(glyphIndex) + "/src", "gone.glyph");
    }
    TestSupport::LogCapture log;
    FontCache::Glyph* glyph = waitGlyph(m_font, glyphIndex);
    ASSERT_NE(glyph, nullptr);
    ASSERT_NE(glyph->atlas, nullptr);
    EXPECT_NE(glyph->location.x, 1.0f);
    EXPECT_NE(glyph->size.x, 30.0f);
    const QStringList errors = log.texts(Torvik::Trace::ERROR);
    ASSERT_EQ(errors.size(), 1) << errors.join("\n").toStdString();
    EXPECT_TRUE(errors[0].startsWith(QString("loadImage # Failed to open '%1': ").arg(missing)))
      << errors[0].toStdString();

    const QString relative = QString("%1/%2.glyph").arg(key).arg(glyphIndex);
    EXPECT_TRUE(TestSupport::waitUntil([&] {
      QSettings index(writable() + "/index.ini", QSettings::IniFormat);
      return index.value(key + "/" + QString::number(glyphIndex) + "/src").toString() == relative;
    }));
    EXPECT_TRUE(QFile::exists(writable() + "/" + relative));
  }

  // A "/" in the family becomes "_" in the glyph file's folder; the index
  // group keeps the key as it is.
  TEST_F(FontCacheTest, SlashInFamilyGoesToUnderscoreFolder)
  {
    QFile file(fontCacheTestFont);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray data = file.readAll();
    // The family's name records, in both the UTF-16 and the one-byte forms.
    const QByteArray wide = QByteArray::fromRawData("\0D\0e\0j\0a\0V\0u\0 \0S\0a\0n\0s", 22);
    const QByteArray wideSlash = QByteArray::fromRawData("\0D\0e\0j\0a\0V\0u\0/\0S\0a\0n\0s", 22);
    data.replace(wide, wideSlash);
    data.replace("DejaVu Sans", "DejaVu/Sans");
    const QRawFont font(data, 32);
    ASSERT_TRUE(font.isValid());
    ASSERT_EQ(font.familyName(), QString("DejaVu/Sans"));

    const quint32 glyphIndex = font.glyphIndexesForString("k").value(0);
    ASSERT_NE(waitGlyph(font, glyphIndex), nullptr);
    const QString key = FontCache::fontKey(font, 100);
    ASSERT_TRUE(key.startsWith("DejaVu/Sans."));
    const QString relative = QString(key).replace('/', '_') + "/" + QString::number(glyphIndex) + ".glyph";
    EXPECT_TRUE(TestSupport::waitUntil([&] { return QFile::exists(writable() + "/" + relative); }));
    QSettings index(writable() + "/index.ini", QSettings::IniFormat);
    index.beginGroup(key);
    EXPECT_EQ(index.value(QString::number(glyphIndex) + "/src").toString(), relative);
  }

  // The first atlas is 4096 pixels square; once it is full, the next is 8192.
  TEST_F(FontCacheTest, FirstAtlasIs4096ThenEvery8192)
  {
    FontCache::setGlyphPersistenceEnabled(false);
    {
      Torvik::Guard guard(FontCache::atlasMutex());
      // Takes the whole first atlas inside its one-pixel padding.
      ASSERT_NE(FontCache::atlas().insert(Geomi::SizeT<int>(4094, 4094)).atlas, nullptr);
    }
    FontCache::Glyph* glyph = waitGlyph(m_font, index('W'));
    ASSERT_NE(glyph, nullptr);
    Torvik::Guard guard(FontCache::atlasMutex());
    const std::list<Glimra::TextureAtlas>& atlases = FontCache::atlas().atlases();
    ASSERT_EQ(atlases.size(), 2u);
    EXPECT_EQ(atlases.front().size().width, 4096);
    EXPECT_EQ(atlases.back().size().width, 8192);
    EXPECT_EQ(atlases.back().size().height, 8192);
    EXPECT_EQ(glyph->atlas, &atlases.back());
  }
} // namespace
