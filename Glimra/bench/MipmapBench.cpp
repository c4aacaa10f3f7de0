// MipmapBench.cpp - the cost of one Mipmap::texture fetch on the render
// thread: a level already stamped in this frame, and a level stamped anew
// each frame (one compare-and-swap).
#include <Glimra/mipmap/Mipmap.hpp>
#include <Glimra/render/RenderManager.hpp>
#include <Glimra/render/Texture.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/io/CacheManager.hpp>

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtGui/QImage>

#include <benchmark/benchmark.h>

namespace
{
  // Both benchmarks share one instance of this. Its constructor returns only after levels 3 and 0
  // of a 1024 x 1024 image are available, so the timed loops measure fetches and not level
  // generation.
  struct Fixture
  {
    QTemporaryDir dir;
    std::shared_ptr<Torvik::BGThread> scheduler = Torvik::BGThread::instance();
    std::shared_ptr<Torvik::CacheManager> cache = Torvik::CacheManager::instance();
    std::shared_ptr<Glimra::Mipmap> mipmap;

    Fixture()
    {
      scheduler->run(2);
      QDir().mkpath(dir.filePath(QStringLiteral("cache")));
      // The cache root is moved into the temporary folder before the mip map is acquired.
      cache->setCacheRoot(dir.filePath(QStringLiteral("cache")));
      const QString path = dir.filePath(QStringLiteral("bench.png"));
      QImage image(1024, 1024, QImage::Format_RGB32);
      image.fill(qRgb(10, 20, 30));
      image.save(path, "PNG");
      mipmap = Glimra::Mipmap::acquire(path);
      // Level 3 is awaited first, then the fetch below asks for level 0 and the second loop polls
      // for it. Neither wait has a time limit.
      while (!mipmap->isLevelAvailable(3))
        QThread::msleep(5);
      mipmap->texture(0);
      while (!mipmap->isLevelAvailable(0))
        QThread::msleep(5);
    }
  };

  Fixture& fixture()
  {
    // Built on the first call and kept for the life of the process, so no destructor runs during
    // static destruction.
    static Fixture* s_fixture = new Fixture;
    return *s_fixture;
  }

  void BM_MipmapTextureSameFrame(benchmark::State& state)
  {
    Glimra::Mipmap& mipmap = *fixture().mipmap;
    // The frame time stays at 1000 for the whole loop, so only the first fetch can meet an older
    // stamp.
    Glimra::RenderManager::setFrameTimeForTesting(1000);
    unsigned actual = 0;
    for (auto _ : state)
      benchmark::DoNotOptimize(mipmap.texture(0, &actual));
    if (actual != 0)
      state.SkipWithError("level 0 was not returned");
  }
  BENCHMARK(BM_MipmapTextureSameFrame);

  void BM_MipmapTextureNewFrame(benchmark::State& state)
  {
    Glimra::Mipmap& mipmap = *fixture().mipmap;
    int frame = 2000;
    unsigned actual = 0;
    for (auto _ : state)
    {
      // The increment comes before the fetch, giving 2001, 2002 and so on, so no two fetches in a
      // run share a frame.
      Glimra::RenderManager::setFrameTimeForTesting(++frame);
      benchmark::DoNotOptimize(mipmap.texture(0, &actual));
    }
    if (actual != 0)
      state.SkipWithError("level 0 was not returned");
  }
  BENCHMARK(BM_MipmapTextureNewFrame);
}
