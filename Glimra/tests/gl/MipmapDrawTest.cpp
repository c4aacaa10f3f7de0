// Mipmap drawing on the render context: one level with the texture program,
// two levels blended with the trilinear program, nothing while no level is
// loaded.
#include "gl/RenderContextFixture.hpp"

#include <Glimra/gl/CommandBuffersGL.hpp>
#include <Glimra/gl/MipmapRenderer.hpp>
#include <Glimra/gl/ProgramGL.hpp>
#include <Glimra/gl/RenderDriverGLPrivate.hpp>
#include <Glimra/gl/Style.hpp>
#include <Glimra/mipmap/Mipmap.hpp>

#include <TestSupport/WaitUntil.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>

#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <atomic>

namespace
{
  using Glimra::Mipmap;

  /// Keeps every worker of the shared scheduler busy until destroyed, so that
  /// no level loads meanwhile. The tasks share their flags with the hold and
  /// the destructor waits until they have ended.
  class MipmapDrawWorkerHold
  {
  public:
    // One task is queued for each worker. A task spins until released, so it occupies its worker
    // and no worker can take two; when the count of entered tasks reaches the number of threads,
    // all workers are held.
    MipmapDrawWorkerHold()
    {
      const int threads = Torvik::BGThread::instance()->threads();
      for (int i = 0; i < threads; ++i)
      {
        // The flags are captured as a shared pointer by value, so a task that outlasts the hold
        // still reads live memory.
        auto task = std::make_shared<Torvik::FunctionTask>([flags = m_flags](Torvik::Task& self) {
          ++flags->entered;
          while (!flags->released.load())
            std::this_thread::yield();
          self.setFinished();
        });
        // The high priority puts these tasks ahead of loads that are already queued.
        task->setPriority(1e9f);
        m_tasks.push_back(task);
        Torvik::BGThread::instance()->addTask(task);
      }
      // The result of the wait is kept, not asserted, because a constructor cannot use ASSERT;
      // tests check `held()` before they rely on the hold.
      m_held = TestSupport::waitUntil([&] { return m_flags->entered.load() == threads; });
    }
    ~MipmapDrawWorkerHold()
    {
      // The release must come before the wait, since the tasks spin until they see it and would
      // otherwise not reach STATE_DONE.
      m_flags->released.store(true);
      for (const std::shared_ptr<Torvik::Task>& task : m_tasks)
        TestSupport::waitUntil([&] { return task->state() == Torvik::Task::STATE_DONE; });
    }
    bool held() const { return m_held; }

  private:
    struct Flags
    {
      // Both flags are atomic because the workers and the test thread use them at the same time.
      std::atomic<int> entered{0};
      std::atomic<bool> released{false};
    };
    std::shared_ptr<Flags> m_flags = std::make_shared<Flags>();
    std::vector<std::shared_ptr<Torvik::Task>> m_tasks;
    bool m_held = false;
  };

  // What a test compares of one recorded draw: its program and the number of texture slots in use.
  struct MipmapDrawEntry
  {
    Glimra::ProgramGL* program = nullptr;
    int textures = 0;
  };

  class MipmapDraw : public GlimraGLTest::RenderContextFixture
  {
  protected:
    static void SetUpTestSuite()
    {
      s_scheduler = new std::shared_ptr<Torvik::BGThread>(Torvik::BGThread::instance());
      // Workers are started only if the shared scheduler has none. With no threads the hold would
      // succeed at once with no task, and the waits for loaded levels would have nothing to load
      // them.
      if ((*s_scheduler)->threads() == 0)
        (*s_scheduler)->run(2);
      s_dir = new QTemporaryDir;
      // The cache lies inside the temporary directory, so levels cached by an earlier run cannot
      // make an image ready early.
      ASSERT_TRUE(Mipmap::setImageCachePath(s_dir->path() + "/cache"));
    }
    static void TearDownTestSuite()
    {
      (*s_scheduler)->shutdown();
      delete s_scheduler;
      // Deleting the QTemporaryDir removes the images and the cache from disk, so it follows the
      // scheduler's shutdown.
      delete s_dir;
    }

    void SetUp() override
    {
      RenderContextFixture::SetUp();
      setDirectRendering(true);
      makeContext();
    }

    Glimra::CommandBuffersGL& commands() { return *driver->d().commands; }

    // Writes a square test image into the suite's directory. The pattern repeats every 256 pixels:
    // at x = 300, y = 5 the colour is (44, 5, 41).
    static QString makePng(const QString& name, int side)
    {
      const QString path = s_dir->filePath(name);
      QImage image(side, side, QImage::Format_RGB32);
      for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
          image.setPixel(x, y, qRgb(x & 255, y & 255, (x ^ y) & 255));
      // EXPECT is used because ASSERT needs a function that returns void.
      EXPECT_TRUE(image.save(path, "PNG"));
      return path;
    }

    /// The draws `render` records into the frame, and what `checkMipmaps` said first.
    std::vector<MipmapDrawEntry> render(Glimra::Style& style, const Geomi::RectT<float>& rect, Mipmap& mipmap,
                                        bool* ready = nullptr)
    {
      std::vector<MipmapDrawEntry> entries;
      drawFrame([&](Glimra::RenderContext& rc) {
        if (ready)
          *ready = Glimra::MipmapRenderer::checkMipmaps(rc, rect, mipmap);
        // The list sizes are noted just before the call, so only entries that `render` appends are
        // taken. They are copied to plain values inside the frame callback, and the result does
        // not depend on what ending the frame does to the lists. Opaque entries come first in the
        // result, whatever the order of drawing.
        const size_t opaque = commands().opaque.size(), translucent = commands().translucent.size();
        Glimra::MipmapRenderer::render(rc, style, rect, mipmap);
        auto take = [&](const std::vector<Glimra::SortEntryGL>& list, size_t from) {
          for (size_t i = from; i < list.size(); ++i)
          {
            MipmapDrawEntry e{list[i].key.program, 0};
            for (Glimra::TextureGL* texture : list[i].key.textures)
              e.textures += texture ? 1 : 0;
            entries.push_back(e);
          }
        };
        take(commands().opaque, opaque);
        take(commands().translucent, translucent);
      });
      return entries;
    }

    /// Waits until `checkMipmaps` holds for the rectangle.
    bool waitReady(const Geomi::RectT<float>& rect, Mipmap& mipmap)
    {
      // Each poll is a whole frame that only checks the levels and draws nothing, so a later
      // `render` call records the first draw of the mipmap.
      return TestSupport::waitUntil([&] {
        bool ready = false;
        drawFrame([&](Glimra::RenderContext& rc) { ready = Glimra::MipmapRenderer::checkMipmaps(rc, rect, mipmap); });
        return ready;
      });
    }

    static std::shared_ptr<Torvik::BGThread>* s_scheduler;
    static QTemporaryDir* s_dir;
  };

  std::shared_ptr<Torvik::BGThread>* MipmapDraw::s_scheduler = nullptr;
  QTemporaryDir* MipmapDraw::s_dir = nullptr;

  // Without a loaded level nothing is drawn and the levels are not ready.
  TEST_F(MipmapDraw, NothingLoadedDrawsNothing)
  {
    // Declared outside the inner block so that the mipmap outlives the hold and is still alive
    // when the workers resume.
    std::shared_ptr<Mipmap> mipmap;
    Glimra::Style style;
    style.setFillColor(1, 1, 1, 1);
    // Starts as true, so the false expected below must have come from `checkMipmaps`.
    bool ready = true;
    {
      // The hold is taken before the image is acquired; the other way round, a worker could load a
      // level before the draw.
      MipmapDrawWorkerHold hold;
      ASSERT_TRUE(hold.held());
      mipmap = Mipmap::acquire(makePng("unloaded.png", 256));
      ASSERT_TRUE(mipmap);
      EXPECT_TRUE(render(style, Geomi::RectT<float>(0, 0, 16, 16), *mipmap, &ready).empty());
    }
    EXPECT_FALSE(ready);
    EXPECT_EQ(style.textures(), nullptr);
  }

  // Blend 0: one level with the texture program; a size between two levels
  // with both loaded: the trilinear program with both textures.
  TEST_F(MipmapDraw, OneLevelOrTwoBlended)
  {
    auto mipmap = Mipmap::acquire(makePng("levels.png", 1024));
    ASSERT_TRUE(mipmap);
    // The levels are computed from the image size, so the header is awaited before `level` is
    // asked.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return mipmap->isHeaderReady(); }, 60000));

    const Geomi::RectT<float> whole(0, 0, 1024, 1024);
    // Starts outside the valid range, so a call that left it unwritten would fail the comparison
    // with 0.
    float blend = -1;
    ASSERT_EQ(mipmap->level(Geomi::SizeT<float>(1024, 1024), &blend), 0u);
    ASSERT_EQ(blend, 0.0f);
    ASSERT_TRUE(waitReady(whole, *mipmap));
    Glimra::Style single;
    single.setFillColor(1, 1, 1, 1);
    std::vector<MipmapDrawEntry> one = render(single, whole, *mipmap);
    ASSERT_EQ(one.size(), 1u);
    // The driver hands out one ProgramGL for a program, so comparing addresses identifies it.
    EXPECT_EQ(one[0].program, &driver->handle(renderContext->texShader()));
    EXPECT_EQ(one[0].textures, 1);
    // With one level the style gets no program of its own; the blended case below does leave the
    // trilinear program in the style.
    EXPECT_EQ(single.fillProgram(), nullptr);

    const Geomi::RectT<float> between(0, 0, 300, 300);
    // Levels halve from 1024, so 300 lies between level 1 (512) and level 2 (256). It is nearer to
    // 256, hence a blend above one half.
    ASSERT_EQ(mipmap->level(Geomi::SizeT<float>(300, 300), &blend), 1u);
    ASSERT_GT(blend, 0.5f);
    ASSERT_TRUE(waitReady(between, *mipmap));
    Glimra::Style blended;
    blended.setFillColor(1, 1, 1, 1);
    std::vector<MipmapDrawEntry> two = render(blended, between, *mipmap);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].program, &driver->handle(renderContext->trilinearTexShader()));
    EXPECT_EQ(two[0].textures, 2);
    EXPECT_EQ(blended.fillProgram(), &renderContext->trilinearTexShader());
    ASSERT_NE(blended.textures(), nullptr);
    EXPECT_EQ(blended.textures()->size(), 2u);
  }
} // namespace
