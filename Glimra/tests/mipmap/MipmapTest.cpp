// MipmapTest.cpp - the mipmap pyramid over real files: level sizes and
// choice, loading in the background with the level files of the cache,
// stand-in levels, rebuilding, the DDS cache, reload and the release of
// unused levels under the memory manager. The frame clock is driven by hand.
#include <Glimra/image/CompressedImage.hpp>
#include <Glimra/image/Image.hpp>
#include <Glimra/memory/MemoryManager.hpp>
#include <Glimra/mipmap/Mipmap.hpp>
#include <Glimra/mipmap/MipmapReleaseTask.hpp>
#include <Glimra/render/RenderManager.hpp>
#include <Glimra/render/Texture.hpp>

#include <Geomi/Matrix4T.hpp>
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>
#include <Torvik/io/CacheManager.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>

using Glimra::Mipmap;
using Glimra::RenderManager;

namespace
{
  constexpr int WaitMs = 60000;

  bool waitFor(const std::function<bool()>& condition) { return TestSupport::waitUntil(condition, WaitMs); }

  // Keeps both workers of the shared scheduler busy until released, so that
  // queued loads stay queued while a test looks at them.
  class WorkerHold
  {
  public:
    WorkerHold()
    {
      std::shared_future<void> released = m_release.get_future().share();
      for (int i = 0; i < 2; ++i)
      {
        auto task = std::make_shared<Torvik::SingleShotTask>([this, released] {
          ++m_entered;
          released.wait();
        });
        task->setPriority(1e9f);
        Torvik::BGThread::instance()->addTask(task);
      }
      waitFor([this] { return m_entered.load() == 2; });
    }
    ~WorkerHold() { release(); }
    void release()
    {
      if (!m_released.exchange(true))
        m_release.set_value();
    }

  private:
    std::promise<void> m_release;
    std::atomic<bool> m_released{false};
    std::atomic<int> m_entered{0};
  };

  class MipmapTest : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      s_root = new QTemporaryDir;
      s_cache = new std::shared_ptr<Torvik::CacheManager>(Torvik::CacheManager::instance());
      (*s_cache)->setCacheRoot(s_root->path());
    }
    static void TearDownTestSuite()
    {
      // A load task still running holds its mipmap, and the mipmap holds the
      // cache manager, whose release then flushes on that worker: the folder
      // goes only after the manager has gone and no task is running (a task
      // counts as running until its run, the release included, is over), so
      // that the last flush writes into its own index, not a removed folder.
      delete s_cache;
      EXPECT_TRUE(waitFor([] {
        return Torvik::CacheManager::weakInstance().expired() && Torvik::BGThread::instance()->runningTasks() == 0;
      }));
      delete s_root;
    }

    void SetUp() override
    {
      m_memory = Glimra::MemoryManager::instance();
      setPressure(false);
      RenderManager::setFrameTimeForTesting(0);
      RenderManager::setFrameTimeForTesting(0);
    }

    void TearDown() override
    {
      setPressure(false);
      RenderManager::setFrameTimeForTesting(0);
      RenderManager::setFrameTimeForTesting(0);
    }

    // An unreachable free minimum over-allocates; none at all does not. The
    // check interval is an hour, so only these calls check. The check stores
    // the over-allocation before it sends "out-of-memory", and the release
    // task's listener asks for a run at once: with pressure on, this waits
    // until that send is over, so that no run request arrives after it. Links
    // run in order on the sending thread, and this one is made after the
    // task's.
    void setPressure(bool on)
    {
      auto sent = std::make_shared<std::atomic<int>>(0);
      const int link = m_memory->eventAddListener("out-of-memory", [sent] { ++*sent; });
      m_memory->setProfileSettings(m_memory->currentProfile(), {2.0f, on ? uint64_t(1) << 40 : 0, 3600.0});
      EXPECT_TRUE(waitFor([&] { return (m_memory->overallocatedBytes() != 0) == on && (!on || sent->load() > 0); }));
      m_memory->eventRemoveListener(link);
    }

    static void setFrame(int frame)
    {
      RenderManager::setFrameTimeForTesting(frame);
      RenderManager::setFrameTimeForTesting(frame);
    }

    QString makePng(const QString& name, int width, int height)
    {
      const QString path = m_dir.filePath(name);
      QImage image(width, height, QImage::Format_RGB32);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          image.setPixel(x, y, qRgb(x * 7 & 255, y * 3 & 255, (x ^ y) & 255));
      EXPECT_TRUE(image.save(path, "PNG"));
      return path;
    }

    static QString levelFile(const QString& source, int level)
    {
      return Mipmap::cacheItem(**s_cache, source, level, QStringLiteral("bwimg")).path;
    }

    static void drop(std::shared_ptr<Mipmap>& mipmap)
    {
      std::weak_ptr<Mipmap> weak = mipmap;
      mipmap.reset();
      EXPECT_TRUE(waitFor([&] { return weak.expired(); }));
    }

    static QDateTime modified(const QString& path) { return QFileInfo(path).lastModified(); }

    static QTemporaryDir* s_root;
    static std::shared_ptr<Torvik::CacheManager>* s_cache;
    QTemporaryDir m_dir;
    std::shared_ptr<Glimra::MemoryManager> m_memory;
  };

  QTemporaryDir* MipmapTest::s_root = nullptr;
  std::shared_ptr<Torvik::CacheManager>* MipmapTest::s_cache = nullptr;
}

// The coarsest level halves the size while its larger side is above 128 and
// both sides above 1.
TEST_F(MipmapTest, MaxLevel)
{
  struct Case
  {
    int width, height;
    unsigned maxLevel;
    Geomi::SizeT<int> coarsest;
  };
  const Case cases[] = {
    {200, 100, 1, {100, 50}}, {128, 4000, 5, {4, 125}}, {100, 100, 0, {100, 100}},
    {300, 1, 0, {300, 1}},    {129, 2, 1, {64, 1}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    auto mipmap =
      Mipmap::acquire(makePng(QStringLiteral("max%1x%2.png").arg(c.width).arg(c.height), c.width, c.height));
    ASSERT_TRUE(waitFor([&] { return mipmap->isHeaderReady(); }));
    EXPECT_EQ(mipmap->maxLevel(), c.maxLevel);
    EXPECT_EQ(mipmap->nativeSize(), Geomi::SizeT<int>(c.width, c.height));
    EXPECT_EQ(mipmap->mipmapSize(c.maxLevel), c.coarsest);
    EXPECT_FLOAT_EQ(mipmap->aspect(), float(c.width) / float(c.height));
    EXPECT_FALSE(mipmap->hasAlpha());
  }
}

// The level for a drawn size and its blend, directly and through a transform.
TEST_F(MipmapTest, LevelForSize)
{
  auto mipmap = Mipmap::acquire(makePng(QStringLiteral("level.png"), 1024, 1024));
  ASSERT_TRUE(waitFor([&] { return mipmap->isHeaderReady(); }));
  ASSERT_EQ(mipmap->maxLevel(), 3u);
  struct Case
  {
    float size;
    unsigned level;
    float blend;
  };
  const Case cases[] = {
    {300, 1, 1.0f - 44.0f / 256.0f},
    {600, 0, 1.0f - 88.0f / 512.0f},
    {1024, 0, 0},
    {5000, 0, 0},
    {256, 2, 0},
    {100, 3, 0},
  };
  for (const Case& c : cases)
  {
    float blend = -1;
    EXPECT_EQ(mipmap->level(Geomi::SizeT<float>(c.size, c.size / 2), &blend), c.level) << c.size;
    EXPECT_NEAR(blend, c.blend, 1e-5) << c.size;
  }
  float blend = -1;
  EXPECT_NEAR(1.0f - 44.0f / 256.0f, 0.828f, 1e-3);
  Geomi::Matrix4T<float> twice(2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  EXPECT_EQ(mipmap->level(twice, Geomi::SizeT<float>(150, 10), 0, &blend), 1u);
  EXPECT_NEAR(blend, 0.828f, 1e-3);
  // Level 1 is 512 wide: above a 300 limit, so level 2, without blending.
  EXPECT_EQ(mipmap->level(twice, Geomi::SizeT<float>(150, 10), 300, &blend), 2u);
  EXPECT_EQ(blend, 0.0f);
  EXPECT_EQ(mipmap->level(twice, Geomi::SizeT<float>(150, 10), 100, &blend), 3u);
}

// The alpha at a relative position comes from the finest loaded level.
TEST_F(MipmapTest, PixelAlpha)
{
  const QString path = m_dir.filePath(QStringLiteral("alpha.png"));
  QImage half(64, 32, QImage::Format_ARGB32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x)
      half.setPixel(x, y, x < 32 ? qRgba(255, 0, 0, 0) : qRgba(0, 255, 0, 255));
  ASSERT_TRUE(half.save(path, "PNG"));
  WorkerHold hold;
  auto mipmap = Mipmap::acquire(path);
  EXPECT_FLOAT_EQ(mipmap->pixelAlpha({0.25f, 0.5f}), 1.0f);
  hold.release();
  ASSERT_TRUE(waitFor([&] { return mipmap->isLevelAvailable(0); }));
  EXPECT_TRUE(mipmap->hasAlpha());
  EXPECT_FLOAT_EQ(mipmap->pixelAlpha({0.25f, 0.5f}), 0.0f);
  EXPECT_FLOAT_EQ(mipmap->pixelAlpha({0.75f, 0.5f}), 1.0f);
}

// Same file and flag give the same Mipmap, the other flag another, a newer
// file a new one; an empty name none.
TEST_F(MipmapTest, AcquireSharing)
{
  const QString path = makePng(QStringLiteral("share.png"), 64, 64);
  auto first = Mipmap::acquire(path);
  EXPECT_EQ(Mipmap::acquire(path), first);
  auto compressed = Mipmap::acquire(path, true);
  EXPECT_NE(compressed, first);
  EXPECT_EQ(Mipmap::acquire(path, true), compressed);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(20), QFileDevice::FileModificationTime));
  file.close();
  EXPECT_NE(Mipmap::acquire(path), first);
  EXPECT_FALSE(Mipmap::acquire(QString()));
  EXPECT_EQ(first->filename(), QFileInfo(path).absoluteFilePath());
}

// A missing file ends in the error state with the ping's message.
TEST_F(MipmapTest, MissingFileFails)
{
  TestSupport::LogCapture log;
  auto mipmap = Mipmap::acquire(m_dir.filePath(QStringLiteral("none.png")));
  ASSERT_TRUE(waitFor([&] { return !mipmap->isValid(); }));
  EXPECT_EQ(mipmap->state(), Attrix::STATE_ERROR);
  EXPECT_EQ(mipmap->texture(0), nullptr);
  EXPECT_TRUE(log.contains(QStringLiteral("PingTask::doPing # failed to query image size for ") +
                           QFileInfo(m_dir.filePath(QStringLiteral("none.png"))).absoluteFilePath()));
}

// A 4000 x 3000 image: the first run builds and stores levels 1 to 5; the
// second builds none, shows level 5 before level 0, stands in with loaded
// levels while the asked one loads, and reads every level from its file.
TEST_F(MipmapTest, PyramidLevelsComeFromTheCache)
{
  const QString source = makePng(QStringLiteral("big.png"), 4000, 3000);
  auto mipmap = Mipmap::acquire(source);
  // The loader publishes the level before it marks the Mipmap ready.
  ASSERT_TRUE(waitFor([&] { return mipmap->isLevelAvailable(5) && mipmap->isReady(); }));
  EXPECT_EQ(mipmap->maxLevel(), 5u);
  unsigned actual = 99;
  Glimra::Texture* coarsest = mipmap->texture(5, &actual);
  ASSERT_NE(coarsest, nullptr);
  EXPECT_EQ(actual, 5u);
  EXPECT_EQ(coarsest->width(), 125u);
  EXPECT_EQ(coarsest->height(), 93u);
  EXPECT_EQ(coarsest->getMinFilter(), Glimra::Texture::FILTER_LINEAR_MIPMAP_LINEAR);
  EXPECT_TRUE(coarsest->mipmapsEnabled());
  std::map<int, QDateTime> written;
  for (int level = 1; level <= 5; ++level)
  {
    const QString file = levelFile(source, level);
    EXPECT_TRUE(file.contains(QStringLiteral("/mipmaps.2/"))) << file.toStdString();
    EXPECT_TRUE(file.endsWith(QStringLiteral(".0%1.bwimg").arg(level))) << file.toStdString();
    Glimra::ImageInfo info;
    ASSERT_TRUE(Glimra::Image::ping(file, info)) << level;
    EXPECT_EQ(info.width, 4000 >> level);
    EXPECT_EQ(info.height, 3000 >> level);
    written[level] = modified(file);
  }
  EXPECT_FALSE(QFile::exists(levelFile(source, 0)));
  drop(mipmap);

  // Level 3's file gets other pixels of the right size: the second run must
  // show them.
  Glimra::Image marked;
  ASSERT_TRUE(marked.allocate(
    500, 375, Glimra::PixelFormat(Glimra::PixelFormat::LAYOUT_RGBA, Glimra::PixelFormat::TYPE_UBYTE, true)));
  for (int y = 0; y < 375; ++y)
    for (int x = 0; x < 500; ++x)
      marked.setPixel(x, y, Geomi::Vector4T<float>(0.2f, 0.4f, 0.6f, 1.0f));
  ASSERT_TRUE(marked.write(levelFile(source, 3)));
  written[3] = modified(levelFile(source, 3));

  setFrame(10);
  mipmap = Mipmap::acquire(source);
  ASSERT_TRUE(waitFor([&] { return mipmap->isLevelAvailable(5); }));
  {
    WorkerHold hold;
    for (unsigned level = 0; level <= 4; ++level)
      EXPECT_EQ(mipmap->levelStatusForTesting(level), 0) << level;
    // Level 2 is asked for: level 5 stands in, level 2 starts loading.
    actual = 99;
    Glimra::Texture* standIn = mipmap->texture(2, &actual);
    EXPECT_EQ(actual, 5u);
    EXPECT_EQ(standIn, mipmap->texture(5));
    EXPECT_EQ(mipmap->levelStatusForTesting(2), 1);
    EXPECT_TRUE(mipmap->loadingTask());
    actual = 99;
    ASSERT_NE(mipmap->texture(2, &actual), nullptr);
    EXPECT_EQ(actual, 5u);
    EXPECT_EQ(mipmap->levelStatusForTesting(2), 1);
    EXPECT_EQ(mipmap->levelStatusForTesting(5), 13);
    // Level 0 as well.
    actual = 99;
    ASSERT_NE(mipmap->texture(0, &actual), nullptr);
    EXPECT_EQ(actual, 5u);
  }
  ASSERT_TRUE(waitFor([&] { return mipmap->isLevelAvailable(2) && mipmap->isLevelAvailable(0); }));
  actual = 99;
  Glimra::Texture* finest = mipmap->texture(0, &actual);
  ASSERT_NE(finest, nullptr);
  EXPECT_EQ(actual, 0u);
  EXPECT_EQ(finest->width(), 4000u);
  actual = 99;
  ASSERT_NE(mipmap->texture(2, &actual), nullptr);
  EXPECT_EQ(actual, 2u);
  // Levels 1 and 3 were not needed for 2 and 5: never built.
  EXPECT_EQ(mipmap->levelStatusForTesting(1), 0);
  EXPECT_EQ(mipmap->levelStatusForTesting(3), 0);

  ASSERT_NE(mipmap->texture(3), nullptr);
  ASSERT_TRUE(waitFor([&] { return mipmap->isLevelAvailable(3); }));
  actual = 99;
  Glimra::Image* level3 = mipmap->image(3, &actual);
  ASSERT_NE(level3, nullptr);
  EXPECT_EQ(actual, 3u);
  const Geomi::Vector4T<float> pixel = level3->pixel(100, 100);
  EXPECT_NEAR(pixel.x, 0.2f, 0.01f);
  EXPECT_NEAR(pixel.z, 0.6f, 0.01f);
  for (const auto& [level, time] : written)
    EXPECT_EQ(modified(levelFile(source, level)), time) << level;
}

// A deleted level file is built again from the finer level and written back.
TEST_F(MipmapTest, DeletedLevelIsRebuilt)
{
  const QString source = makePng(QStringLiteral("rebuild.png"), 1024, 1024);
  auto mipmap = Mipmap::acquire(source);
  ASSERT_TRUE(waitFor([&] { return mipmap->isLevelAvailable(3); }));
  const QDateTime first = modified(levelFile(source, 1));
  drop(mipmap);
  ASSERT_TRUE(QFile::remove(levelFile(source, 2)));

  mipmap = Mipmap::acquire(source);
  ASSERT_TRUE(waitFor([&] { return mipmap->isLevelAvailable(3); }));
  EXPECT_FALSE(QFile::exists(levelFile(source, 2)));
  mipmap->texture(2);
  ASSERT_TRUE(waitFor([&] { return mipmap->isLevelAvailable(2); }));
  Glimra::ImageInfo info;
  ASSERT_TRUE(Glimra::Image::ping(levelFile(source, 2), info));
  EXPECT_EQ(info.width, 256);
  EXPECT_EQ(info.height, 256);
  // Built from level 1, which came from its own file.
  EXPECT_EQ(modified(levelFile(source, 1)), first);
  EXPECT_EQ(mipmap->levelStatusForTesting(0), 0);
}

// A DDS cache whose level cannot be read is deleted, generated again, and
// the Mipmap goes from ready back through loading to ready.
TEST_F(MipmapTest, CorruptDdsCacheIsRegenerated)
{
  const QString source = makePng(QStringLiteral("dds.png"), 256, 256);
  auto mipmap = Mipmap::acquire(source, true);
  ASSERT_TRUE(waitFor([&] { return mipmap->isLevelAvailable(1) && mipmap->isReady(); }));
  const QString dds = Mipmap::cacheItem(**s_cache, source, -1, QStringLiteral("dds")).path;
  ASSERT_TRUE(dds.endsWith(QStringLiteral(".dds")));
  const qint64 size = QFileInfo(dds).size();
  Glimra::ImageInfo info;
  ASSERT_TRUE(Glimra::Image::ping(dds, info));
  Glimra::CompressedImage* level = mipmap->compressedImage(1);
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->width(), 128);
  drop(mipmap);

  // Cut the file inside level 1: the header still pings.
  QFile file(dds);
  ASSERT_TRUE(file.resize(128 + Glimra::CompressedImage::levelSize(256, 256, info.pixelFormat.compression()) + 4));
  TestSupport::LogCapture log;
  mipmap = Mipmap::acquire(source, true);
  ASSERT_TRUE(waitFor([&] { return log.contains(QStringLiteral("Removing corrupted mipmap file ") + dds); }));
  ASSERT_TRUE(waitFor([&] { return mipmap->isReady() && mipmap->isLevelAvailable(1); }));
  EXPECT_TRUE(log.contains(QStringLiteral("LoadCompressedImageTask::doTask # Could not read ") + dds +
                           QStringLiteral(" level 1")));
  EXPECT_EQ(QFileInfo(dds).size(), size);
  ASSERT_NE(mipmap->compressedImage(1), nullptr);
  EXPECT_EQ(mipmap->compressedImage(1)->height(), 128);
}

// reload marks every live Mipmap of the file obsolete and tells each.
TEST_F(MipmapTest, Reload)
{
  const QString source = makePng(QStringLiteral("reload.png"), 64, 64);
  auto plain = Mipmap::acquire(source);
  auto compressed = Mipmap::acquire(source, true);
  int events = 0;
  plain->eventAddListener("reloaded", [&] { ++events; });
  compressed->eventAddListener("reloaded", [&] { ++events; });
  TestSupport::LogCapture log;
  EXPECT_TRUE(Mipmap::reload(source));
  EXPECT_EQ(events, 2);
  EXPECT_TRUE(plain->isObsolete());
  EXPECT_TRUE(compressed->isObsolete());
  EXPECT_EQ(
    log.texts(Torvik::Trace::INFO).count(QStringLiteral("Mipmap reloaded ") + QFileInfo(source).absoluteFilePath()), 2);
  auto fresh = Mipmap::acquire(source);
  EXPECT_NE(fresh, plain);
  EXPECT_FALSE(fresh->isObsolete());
  EXPECT_FALSE(Mipmap::reload(m_dir.filePath(QStringLiteral("unknown.png"))));
  EXPECT_TRUE(waitFor([&] { return compressed->isReady() && plain->isHeaderReady(); }));
}

// Under pressure, a level expires 3 s after its last use: stamped at frame
// 100 it is freed from last-frame time 130 on; a level used again at 120
// and the coarsest level stay.
TEST_F(MipmapTest, ReleaseFreesExpiredLevels)
{
  const QString source = makePng(QStringLiteral("release.png"), 512, 512);
  auto mipmap = Mipmap::acquire(source);
  ASSERT_TRUE(waitFor([&] { return mipmap->isLevelAvailable(2); }));
  ASSERT_EQ(mipmap->maxLevel(), 2u);
  ASSERT_EQ(mipmap->expirationTimeDeciSeconds(), 30);
  // Levels 0 and 1 were only loaded on the way: stamped expired.
  EXPECT_EQ(mipmap->levelStatusForTesting(0), 3);
  EXPECT_EQ(mipmap->levelStatusForTesting(1), 3);
  setFrame(100);
  unsigned actual = 99;
  ASSERT_NE(mipmap->texture(0, &actual), nullptr);
  EXPECT_EQ(actual, 0u);
  ASSERT_NE(mipmap->texture(1, &actual), nullptr);
  EXPECT_EQ(actual, 1u);
  EXPECT_EQ(mipmap->levelStatusForTesting(0), 103);
  setFrame(120);
  ASSERT_NE(mipmap->texture(1, &actual), nullptr);
  EXPECT_EQ(mipmap->levelStatusForTesting(1), 123);

  std::shared_ptr<Glimra::MipmapReleaseTask> task = Glimra::MipmapReleaseTask::instance();
  ASSERT_TRUE(task);
  setFrame(129);
  setPressure(true);
  EXPECT_TRUE(waitFor([&] { return task->underPressure(); }));
  task->runNow(false);
  EXPECT_EQ(mipmap->levelStatusForTesting(0), 103);
  setFrame(130);
  task->runNow(false);
  Torvik::BGThread::instance()->addTask(task);
  EXPECT_EQ(mipmap->levelStatusForTesting(0), 0);
  EXPECT_EQ(mipmap->levelStatusForTesting(1), 123);
  EXPECT_GE(mipmap->levelStatusForTesting(2), 3);
  // Freed: the next fetch of level 0 shows level 1 and loads 0 again.
  actual = 99;
  ASSERT_NE(mipmap->texture(0, &actual), nullptr);
  EXPECT_EQ(actual, 1u);
  EXPECT_EQ(mipmap->levelStatusForTesting(0) == 1 || mipmap->isLevelAvailable(0), true);
  setPressure(false);
}

// The coarsest level stays even long expired; without pressure nothing goes.
TEST_F(MipmapTest, ReleaseKeepsTheCoarsestLevel)
{
  const QString source = makePng(QStringLiteral("coarsest.png"), 200, 100);
  auto mipmap = Mipmap::acquire(source);
  ASSERT_TRUE(waitFor([&] { return mipmap->isLevelAvailable(1); }));
  std::shared_ptr<Glimra::MipmapReleaseTask> task = Glimra::MipmapReleaseTask::instance();
  ASSERT_TRUE(task);
  setFrame(10000);
  task->runNow(false);
  EXPECT_GE(mipmap->levelStatusForTesting(0), 3);
  EXPECT_GT(task->secondsUntilScheduled(), 50.0);
  setPressure(true);
  task->runNow(false);
  EXPECT_EQ(mipmap->levelStatusForTesting(0), 0);
  EXPECT_GE(mipmap->levelStatusForTesting(1), 3);
  // Not enough freed and nothing in use: the next run 10 s ahead, unless a
  // shorter expiration asks for one now; a longer one does not.
  EXPECT_GT(task->secondsUntilScheduled(), 5.0);
  mipmap->setExpirationTimeDeciSeconds(40);
  EXPECT_GT(task->secondsUntilScheduled(), 5.0);
  mipmap->setExpirationTimeDeciSeconds(10);
  EXPECT_LE(task->secondsUntilScheduled(), 0.0);
  Torvik::BGThread::instance()->addTask(task);
  setPressure(false);
}
