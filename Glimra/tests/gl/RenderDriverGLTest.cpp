// RenderDriverGLTest.cpp - the GL driver's set-up on a real context: the GL
// strings, the worker thread and its refusals, the upload pool's size, the
// frame hooks, the GPU queries and the destruction order.
#include "gl/GLTestSupport.hpp"

#include <Glimra/gl/NativeContext.hpp>
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/SwapGroups.hpp>
#include <Glimra/render/InitOpenGL.hpp>

#include <Async/ManualExecutor.hpp>
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/thread/Thread.hpp>

#include <QtCore/QProcess>
#include <QtGui/QOpenGLContext>

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <mutex>

namespace
{
  using Glimra::RenderDriverGL;

  const QString driverDisabledWarning =
    "RenderDriverGL # GL worker thread disabled for render thread %1, texture uploads will be synchronous";

  // The value after "<key>: " in glxinfo's output.
  QByteArray glxinfoValue(const QByteArray& output, const QByteArray& key)
  {
    for (const QByteArray& line : output.split('\n'))
      if (line.startsWith(key + ": "))
        return line.mid(key.size() + 2);
    return QByteArray();
  }

  // Something a queued function holds: its release shows that the function
  // was destroyed.
  struct DriverTaskProbe
  {
    std::atomic<bool> ran{false};
    std::shared_ptr<int> token = std::make_shared<int>(0);
  };
}

// The recorded strings are those glxinfo reports for the core profile.
TEST(RenderDriverGL, GlVersionMatchesGlxinfo)
{
  GlimraGLTest::Context context;
  ASSERT_TRUE(context.makeCurrent());
  Glimra::initOpenGL(context.gl());
  QProcess glxinfo;
  glxinfo.start("glxinfo", {"-B"});
  ASSERT_TRUE(glxinfo.waitForFinished(20000));
  ASSERT_EQ(glxinfo.exitCode(), 0);
  const QByteArray output = glxinfo.readAllStandardOutput();
  const std::array<QByteArray, 4> version = Glimra::glVersion();
  EXPECT_EQ(version[0], glxinfoValue(output, "OpenGL vendor string"));
  EXPECT_EQ(version[1], glxinfoValue(output, "OpenGL core profile version string"));
  EXPECT_EQ(version[2], glxinfoValue(output, "OpenGL core profile shading language version string"));
  EXPECT_EQ(version[3], glxinfoValue(output, "OpenGL renderer string"));
  EXPECT_FALSE(version[0].isEmpty());
  EXPECT_TRUE(version[3].startsWith("llvmpipe")) << version[3].constData();
}

// With a current context the worker starts, named after the thread index,
// on a context that shares with the render context, and runs what is queued
// for it.
TEST(RenderDriverGL, WorkerRunsQueuedFunctionsOnASharedContext)
{
  for (unsigned index : {0u, 2u})
  {
    GlimraGLTest::Driver fixture(index);
    ASSERT_TRUE(fixture.driver().hasWorker());
    std::mutex mutex;
    QByteArray name;
    bool sharing = false;
    std::atomic<bool> done{false};
    QOpenGLContext* render = &fixture.context().context();
    fixture.driver().workerThreadExecutor().add([&] {
      std::lock_guard lock(mutex);
      name = Torvik::Thread::currentThreadName();
      QOpenGLContext* current = QOpenGLContext::currentContext();
      sharing = current && current != render && QOpenGLContext::areSharing(current, render);
      done = true;
    });
    ASSERT_TRUE(TestSupport::waitUntil([&] { return done.load(); }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(name, QByteArray("GL worker #") + QByteArray::number(index));
    EXPECT_TRUE(sharing);
  }
}

// Without a current context the driver warns with its thread index, has no
// worker, and runs the worker's queue on the render thread at postFrame.
TEST(RenderDriverGL, NoCurrentContextRunsWorkerTasksAtPostFrame)
{
  GlimraGLTest::Driver fixture(3, false);
  QOpenGLFunctions_4_1_Core& gl = fixture.context().gl();
  QOpenGLFunctions_4_5_Core* gl45 = fixture.context().gl45();
  fixture.context().doneCurrent();
  TestSupport::LogCapture log;
  fixture.driver().initGl(gl, gl45);
  EXPECT_TRUE(log.texts(Torvik::Trace::WARNING).contains(driverDisabledWarning.arg(3)))
    << log.texts().join("\n").toStdString();
  EXPECT_FALSE(fixture.driver().hasWorker());
  ASSERT_TRUE(fixture.context().makeCurrent());
  std::atomic<void*> ranOn{nullptr};
  fixture.driver().workerThreadExecutor().add([&] { ranOn = Torvik::Thread::currentThreadId(); });
  fixture.driver().preFrame();
  EXPECT_EQ(ranOn.load(), nullptr);
  fixture.driver().postFrame();
  EXPECT_EQ(ranOn.load(), Torvik::Thread::currentThreadId());
  EXPECT_EQ(fixture.driver().frameCount(), 1u);
  // It still draws: a recorded clear reaches the surface at the flush.
  ASSERT_TRUE(fixture.driver().initialize());
  fixture.driver().clear(Glimra::CLEARMASK_COLOR, Torvik::ColorPMA(0, 0, 1, 1), 1.0, 0);
  fixture.driver().flush();
  EXPECT_EQ(GlimraGLTest::readPixel(fixture.gl(), 0, 0), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  fixture.driver().deInitialize();
  // The refused worker is destroyed on the GUI thread's queue.
  EXPECT_TRUE(GlimraGLTest::processUntil([] { return true; }));
}

// A native share context that cannot be adopted: the adoption warning, then
// the worker is disabled as without a context.
TEST(RenderDriverGL, FailedAdoptionDisablesTheWorker)
{
  GlimraGLTest::Driver fixture(1, false);
  int nativeStandIn = 0;
  fixture.driver().setNativeContext(&nativeStandIn);
  Glimra::setAdoptionFailsForTesting(true);
  TestSupport::LogCapture log;
  fixture.driver().initGl(fixture.context().gl(), fixture.context().gl45());
  Glimra::setAdoptionFailsForTesting(false);
  const QStringList warnings = log.texts(Torvik::Trace::WARNING);
  EXPECT_TRUE(warnings.contains("RenderDriverGL # failed to adopt the shared affinity context for the GL worker "
                                "thread, asynchronous texture uploads are disabled"))
    << warnings.join("\n").toStdString();
  EXPECT_TRUE(warnings.contains(driverDisabledWarning.arg(1)));
  EXPECT_FALSE(fixture.driver().hasWorker());
}

// The vendor "Intel" refuses worker threads: one warning for the whole
// process, no worker in either driver.
TEST(RenderDriverGL, IntelVendorWarnsOnceAndStartsNoWorker)
{
  GlimraGLTest::Driver first(0, false), second(1, false);
  const std::array<QByteArray, 4> real = Glimra::glVersion();
  Glimra::setGlVersionForTesting({"Intel", "4.1", "4.10", "test"});
  TestSupport::LogCapture log;
  first.context().makeCurrent();
  first.driver().initGl(first.context().gl(), first.context().gl45());
  second.context().makeCurrent();
  second.driver().initGl(second.context().gl(), second.context().gl45());
  Glimra::setGlVersionForTesting(real);
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING)
              .filter("Disabling OpenGL worker threads and asynchronous texture uploads on Intel GPUs for "
                      "shared-context driver stability")
              .size(),
            1);
  EXPECT_FALSE(first.driver().hasWorker());
  EXPECT_FALSE(second.driver().hasWorker());
}

// The pool is 15 % of the GPU memory, within 64 MiB and 1.2 GiB; llvmpipe
// reports no memory, so it gets the floor.
TEST(RenderDriverGL, UploadPoolSize)
{
  struct Row
  {
    int kilobytes;
    uint64_t bytes;
  };
  for (const Row& row : {Row{8000000, 1228800000ull}, Row{16000000, 1288490188ull}, Row{100000, 67108864ull},
                         Row{0, 67108864ull}, Row{436906, 67108864ull}, Row{436907, 67108915ull}})
    EXPECT_EQ(RenderDriverGL::uploadPoolSizeFor(row.kilobytes), row.bytes) << row.kilobytes;
  GlimraGLTest::Driver fixture;
  EXPECT_EQ(fixture.driver().maximumGPUMemory(), 0);
  EXPECT_EQ(fixture.driver().availableGPUMemory(), 0);
  EXPECT_EQ(fixture.driver().uploadPoolSize(), 67108864u);
}

// The pool's trim is queued on frames 0, 30, 60 of the frame count.
TEST(RenderDriverGL, TrimIsQueuedEveryThirtyFrames)
{
  GlimraGLTest::Driver fixture(0, false);
  QOpenGLFunctions_4_1_Core& gl = fixture.context().gl();
  QOpenGLFunctions_4_5_Core* gl45 = fixture.context().gl45();
  fixture.context().doneCurrent();
  fixture.driver().initGl(gl, gl45);
  ASSERT_TRUE(fixture.context().makeCurrent());
  std::vector<uint64_t> trimmed;
  for (uint64_t frame = 0; frame <= 61; ++frame)
  {
    fixture.driver().preFrame();
    if (fixture.driver().workerThreadExecutor().run() > 0)
      trimmed.push_back(frame);
    fixture.driver().postFrame();
  }
  EXPECT_EQ(trimmed, (std::vector<uint64_t>{0, 30, 60}));
  fixture.driver().skipFrameAndReleaseResources();
  EXPECT_EQ(fixture.driver().frameCount(), 63u);
}

// Extension names match exactly; the GPU id starts at "none"; swap groups
// are not available, so their set-up fails without joining.
TEST(RenderDriverGL, QueriesAndStandIns)
{
  GlimraGLTest::Driver fixture;
  RenderDriverGL& driver = fixture.driver();
  struct Row
  {
    QByteArray name;
    bool supported;
  };
  for (const Row& row :
       {Row{"GL_ARB_buffer_storage", true}, Row{"GL_ARB_buffer_storag", false}, Row{"gl_arb_buffer_storage", false},
        Row{"GL_ARB_buffer_storage ", false}, Row{"", false}, Row{"GL_NVX_gpu_memory_info", false}})
    EXPECT_EQ(driver.isOpenGLExtensionSupported(row.name), row.supported) << row.name.constData();
  EXPECT_EQ(driver.gpuId(), 0xFFFFFFFFu);
  driver.setGPUId(5);
  EXPECT_EQ(driver.gpuId(), 5u);
  EXPECT_FALSE(driver.setupSwapGroup(1, 0));
  GLint alignment = 0;
  fixture.gl().glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &alignment);
  EXPECT_EQ(driver.uniformBufferOffsetAlignment(), alignment);

  Glimra::SwapGroups groups(0);
  unsigned a = 7, b = 7;
  EXPECT_FALSE(groups.isExtensionSupported());
  EXPECT_FALSE(groups.joinSwapGroup(1));
  EXPECT_FALSE(groups.bindSwapBarrier(1, 1));
  EXPECT_FALSE(groups.queryMaxSwapGroup(a, b));
  EXPECT_EQ(std::make_pair(a, b), std::make_pair(0u, 0u));
  a = b = 7;
  EXPECT_FALSE(groups.querySwapGroup(a, b));
  EXPECT_EQ(std::make_pair(a, b), std::make_pair(0u, 0u));
  a = 7;
  EXPECT_FALSE(groups.queryFrameCount(a));
  EXPECT_EQ(a, 0u);
  EXPECT_FALSE(groups.resetFrameCount());
}

// A CPU list set before initGl binds the worker thread to those CPUs before
// anything else runs there.
TEST(RenderDriverGL, WorkerTakesTheCpuAffinity)
{
  GlimraGLTest::Driver fixture(0, false);
  fixture.driver().cpuAffinity() = {0};
  fixture.driver().initGl(fixture.context().gl(), fixture.context().gl45());
  ASSERT_TRUE(fixture.driver().hasWorker());
  std::atomic<int> cpus{-1};
  std::atomic<bool> onlyZero{false};
  fixture.driver().workerThreadExecutor().add([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    onlyZero = CPU_ISSET(0, &set);
    cpus = CPU_COUNT(&set);
  });
  ASSERT_TRUE(TestSupport::waitUntil([&] { return cpus.load() >= 0; }));
  EXPECT_EQ(cpus.load(), 1);
  EXPECT_TRUE(onlyZero.load());
}

// With a worker, destruction runs the render thread's queue on the worker,
// then stops it: what that queue adds for the worker is dropped unrun.
TEST(RenderDriverGL, DestructionCleansUpOnTheWorker)
{
  GlimraGLTest::Driver fixture;
  ASSERT_TRUE(fixture.driver().hasWorker());
  QByteArray ranOn;
  DriverTaskProbe late;
  Async::ManualExecutor& worker = fixture.driver().workerThreadExecutor();
  fixture.driver().renderThreadExecutor().add([&, token = late.token] {
    ranOn = Torvik::Thread::currentThreadName();
    worker.add([&late, token] { late.ran = true; });
  });
  fixture.destroy();
  EXPECT_EQ(ranOn, QByteArray("GL worker #0"));
  EXPECT_FALSE(late.ran.load());
  EXPECT_EQ(late.token.use_count(), 1);
}

// Without a worker, destruction drops both queues unrun.
TEST(RenderDriverGL, DestructionWithoutWorkerDropsQueues)
{
  GlimraGLTest::Driver fixture(0, false);
  QOpenGLFunctions_4_1_Core& gl = fixture.context().gl();
  QOpenGLFunctions_4_5_Core* gl45 = fixture.context().gl45();
  fixture.context().doneCurrent();
  fixture.driver().initGl(gl, gl45);
  ASSERT_FALSE(fixture.driver().hasWorker());
  DriverTaskProbe render, worker;
  fixture.driver().renderThreadExecutor().add([&render, token = render.token] { render.ran = true; });
  fixture.driver().workerThreadExecutor().add([&worker, token = worker.token] { worker.ran = true; });
  fixture.destroy();
  EXPECT_FALSE(render.ran.load());
  EXPECT_FALSE(worker.ran.load());
  EXPECT_EQ(render.token.use_count(), 1);
  EXPECT_EQ(worker.token.use_count(), 1);
}

// A GL error left queued makes the alignment query count as failed: the
// warning and 256.
TEST(RenderDriverGL, FailedAlignmentQueryFallsBackTo256)
{
  GlimraGLTest::Driver fixture;
  QOpenGLFunctions_4_1_Core& gl = fixture.gl();
  GLint alignment = 0;
  gl.glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &alignment);
  ASSERT_NE(alignment, 256);
  gl.glEnable(0xFFFF);
  TestSupport::LogCapture log;
  EXPECT_EQ(fixture.driver().uniformBufferOffsetAlignment(), 256);
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING),
            QStringList({"RenderDriverGL::uniformBufferOffsetAlignment # Unable to get uniform buffer offset "
                         "alignment: defaulting to 256"}));
  EXPECT_EQ(fixture.driver().uniformBufferOffsetAlignment(), alignment);
}
