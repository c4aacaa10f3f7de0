// Glimra/gl/RenderDriverGL.cpp - the GL render driver: construction, set-up on
// the render thread, the frame hooks, the GPU queries and the worker thread.
#include <Glimra/gl/NativeContext.hpp>
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/RenderDriverGLPrivate.hpp>
#include <Glimra/gl/SwapGroups.hpp>
#include <Glimra/render/InitOpenGL.hpp>
#include <Glimra/render/RenderManager.hpp>

#include <Async/ManualExecutor.hpp>
#include <Temvo/Executors.hpp>
#include <Temvo/LimitedTimeExecutor.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/PlatformUtils.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <Geomi/RangeT.hpp>

#include <QtCore/QList>
#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLFunctions_4_1_Core>
#include <QtGui/QOpenGLFunctions_4_5_Core>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace Glimra
{
  namespace
  {
    // Set once per process: the warning about a vendor whose drivers are not
    // stable with shared contexts is logged once however many drivers start.
    bool s_workerVendorWarned = false;

    // The memory-info extensions' query names.
    constexpr GLenum nvxTotalAvailableMemory = 0x9048;
    constexpr GLenum nvxCurrentAvailableMemory = 0x9049;
    constexpr GLenum atiTextureFreeMemory = 0x87FC;

    void warnWorkerDisabled(unsigned threadIndex)
    {
      Torvik::Trace::warning("RenderDriverGL # GL worker thread disabled for render thread %u, texture uploads will "
                             "be synchronous",
                             threadIndex);
    }
  }

  std::shared_ptr<RenderDriver> RenderDriver::createInstance(GfxDriver& gfxDriver, unsigned threadIndex,
                                                             QScreen* screen, const QSurfaceFormat& format)
  {
    return std::make_shared<RenderDriverGL>(gfxDriver, threadIndex, screen, format);
  }

  RenderDriverGL::RenderDriverGL(GfxDriver& gfxDriver, unsigned threadIndex, QScreen* screen,
                                 const QSurfaceFormat& format)
    : RenderDriver(gfxDriver, threadIndex), m_d(std::make_unique<D>(threadIndex, *this))
  {
    // The state cache, upload pool and command buffers are made first. The worker is only
    // constructed here; initGl starts it, since it needs a current context to share with.
    makeObjects();
    m_d->worker = std::make_unique<Worker>(threadIndex, screen, format, workerThreadExecutor());
  }

  RenderDriverGL::~RenderDriverGL()
  {
    // With a running worker the last clean-up runs there, on the context it
    // shares with the render context: the render thread's queued work first,
    // then the release of every GL object. The worker then stops, so what is
    // queued after the clean-up is dropped below, never run.
    if (m_d->worker && m_d->worker->isRunning())
    {
      // A plain lock and condition (not a semaphore): the hand-over must be
      // one the thread checker sees, since the object goes right after it.
      std::mutex doneMutex;
      std::condition_variable doneCondition;
      bool done = false;
      // The task refers to locals of this destructor, which is sound only because the wait below
      // outlasts it.
      workerThreadExecutor().add([this, &doneMutex, &doneCondition, &done] {
        // Queued work can add more work, so draining repeats until a pass finds nothing. It comes
        // before deInitialize because such tasks may still use the GL objects.
        while (renderThreadExecutor().drain() > 0)
        {
        }
        deInitialize();
        m_d->worker->stopAfterThisBatch();
        // Notifying with the mutex held keeps the waiting destructor from returning, and so from
        // destroying the condition, before notify_one is done.
        std::lock_guard lock(doneMutex);
        done = true;
        doneCondition.notify_one();
      });
      std::unique_lock lock(doneMutex);
      // The predicate covers both a spurious wake-up and a task that finished before the wait
      // began.
      doneCondition.wait(lock, [&done] { return done; });
    }
    // The queues are emptied before the private state goes, because queued tasks such as the trim
    // from preFrame reach it through the driver.
    renderThreadExecutor().clear();
    workerThreadExecutor().clear();
    m_d.reset();
  }

  void RenderDriverGL::initGl(QOpenGLFunctions_4_1_Core& gl, QOpenGLFunctions_4_5_Core* gl45)
  {
    // The order of the steps matters: the extension checks call through m_d->gl, the memory query
    // reads the two flags they set, and the pool size comes from that query.
    m_d->gl = &gl;
    m_d->gl45 = gl45;
    m_d->state.initGl();

    m_d->amdMemoryInfo = isOpenGLExtensionSupported("GL_ATI_meminfo");
    m_d->nvidiaMemoryInfo = isOpenGLExtensionSupported("GL_NVX_gpu_memory_info");

    // When neither memory extension is present the query gives 0 and the pool gets its minimum
    // size.
    m_d->uploadPoolSize = uploadPoolSizeFor(maximumGPUMemory());
    preallocateUploadPool(m_d->uploadPoolSize);

    // initGl runs once per driver; a second call leaves the worker as the
    // first one made it.
    if (!m_d->worker || m_d->worker->isRunning())
      return;
    const QByteArray vendor = glVersion()[0];
    if (vendor == "Intel")
    {
      // Drivers on several render threads can get here at the same time, so the process-wide flag
      // is tested and set under the lock. Only the message is limited to once; the worker is given
      // up for each such driver.
      Torvik::Guard guard(Torvik::s_onceMutex);
      if (!s_workerVendorWarned)
      {
        s_workerVendorWarned = true;
        Torvik::Trace::warning(
          "Disabling OpenGL worker threads and asynchronous texture uploads on %s GPUs for shared-context driver "
          "stability",
          vendor.constData());
      }
    }
    else if (QOpenGLContext* current = QOpenGLContext::currentContext())
    {
      QOpenGLContext& context = m_d->worker->context();
      // Qt applies the share context when the context is created, so it has to be set before
      // create().
      context.setShareContext(current);
      bool created = false;
      if (nativeContext())
      {
        created = adoptNativeContext(context, nativeContext(), nativeWindow());
        if (!created)
          Torvik::Trace::warning("RenderDriverGL # failed to adopt the shared affinity context for the GL worker "
                                 "thread, asynchronous texture uploads are disabled");
      }
      else
      {
        created = context.create();
      }
      if (created)
      {
        if (!cpuAffinity().empty())
        {
          const QList<int> cpus(cpuAffinity().begin(), cpuAffinity().end());
          // The affinity is set by a task so that it is the worker thread that makes the call. The
          // list is captured by value, and the task is queued before the thread starts.
          workerThreadExecutor().add([cpus] { Torvik::PlatformUtils::setCpuAffinity(cpus); });
        }
        // This is the one path that keeps a newly started worker. The refused and failed cases
        // fall through to the disposal at the end.
        m_d->worker->run();
        return;
      }
      warnWorkerDisabled(threadIndex());
    }
    else
    {
      warnWorkerDisabled(threadIndex());
    }
    // The worker's surface must go on the GUI thread.
    std::shared_ptr<Worker> worker(std::move(m_d->worker));
    // Moving the pointer out has left m_d->worker null, so hasWorker reports false and postFrame
    // runs the worker's queue on the render thread.
    Temvo::mainThread()->addWithPriority([worker]() mutable { worker.reset(); }, -128);
  }

  bool RenderDriverGL::initialize()
  {
    setDefaultState();
    return true;
  }

  void RenderDriverGL::setDefaultState()
  {
    // The direct GL calls here act at once, while the mode setters and setDrawBuffers record
    // commands that take effect at the next flush.
    QOpenGLFunctions_4_1_Core& gl = opengl();
    gl.glEnable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
    setBlendMode(BlendMode());
    setDepthMode(DepthMode(DepthMode::FUNCTION_LESS_EQUAL, Geomi::RangeT<float>(0.0f, 1.0f)));
    setStencilMode(StencilMode());
    setCullMode(CullMode());
    setDrawBuffers({GL_BACK_LEFT});
    gl.glEnable(GL_SCISSOR_TEST);
    // No real object has this name, so a comparison with the cache cannot mistake the unknown
    // binding for a current one.
    m_d->state.currentProgram = ~0u;
    m_d->state.currentVertexArray = ~0u;
    // Binding the cached names makes the context agree with the cache again.
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, m_d->state.currentReadFrameBuffer);
    gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_d->state.currentDrawFrameBuffer);
  }

  void RenderDriverGL::releasePass()
  {
    {
      Torvik::Guard guard(RenderManager::resourceLock());
      // Only the swap happens under the resource lock, so other threads are not held up while GL
      // objects are deleted. The working list was cleared by the previous pass, which leaves the
      // pending list empty after the swap.
      std::swap(m_d->pendingReleases, m_d->workingReleases);
    }
    releaseHandles();
    m_d->workingReleases.clear();
  }

  void RenderDriverGL::preFrame()
  {
    releasePass();
    // Frames 0, 30, 60 and so on queue a trim. It keeps the chosen pool size and allows idle
    // buffers up to twice that before they are given back regardless of age.
    if (m_d->frameCount % 30 == 0)
    {
      const uint64_t size = m_d->uploadPoolSize;
      workerThreadExecutor().add([this, size] { trimUploadPool(size, 2 * size); });
    }
    m_d->state.frameTime = Torvik::TimeStamp::currentTime();
  }

  void RenderDriverGL::postFrame()
  {
    // Without a worker nothing else empties this queue, so uploads and trims run here at the end
    // of the frame.
    if (!m_d->worker)
      workerThreadExecutor().run();
    ++m_d->frameCount;
  }

  void RenderDriverGL::skipFrameAndReleaseResources()
  {
    ++m_d->frameCount;
    m_d->state.frameTime = Torvik::TimeStamp::currentTime();
    releasePass();
    // A keep and limit of 0 give back every idle upload buffer, directly on the calling thread.
    trimUploadPool(0, 0);
  }

  void RenderDriverGL::releaseResource(RenderResource::Id id)
  {
    // The render manager holds its resource lock here, which also guards
    // this list.
    m_d->pendingReleases.push_back(id);
  }

  QOpenGLFunctions_4_1_Core& RenderDriverGL::opengl() { return *m_d->gl; }

  QOpenGLFunctions_4_5_Core* RenderDriverGL::opengl45() { return m_d->gl45; }

  StateGL& RenderDriverGL::stateGl() { return m_d->state; }

  bool RenderDriverGL::isOpenGLExtensionSupported(const QByteArray& name) const
  {
    // The names are read one by one because a core profile has no combined extension string. If
    // the count query fails, the count stays 0 and the result is false.
    GLint count = 0;
    m_d->gl->glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; ++i)
    {
      const GLubyte* extension = m_d->gl->glGetStringi(GL_EXTENSIONS, GLuint(i));
      if (!extension)
      {
        if (name.isEmpty())
          return true;
        continue;
      }
      if (name == reinterpret_cast<const char*>(extension))
        return true;
    }
    return false;
  }

  int RenderDriverGL::maximumGPUMemory() const
  {
    // The texture-free-memory query writes four integers, so the array must hold four even though
    // the first alone is used. That query has no total, so free memory stands in for it. Without
    // either extension the result is 0.
    GLint values[4] = {};
    if (m_d->nvidiaMemoryInfo)
      m_d->gl->glGetIntegerv(nvxTotalAvailableMemory, values);
    else if (m_d->amdMemoryInfo)
      m_d->gl->glGetIntegerv(atiTextureFreeMemory, values);
    return values[0];
  }

  int RenderDriverGL::availableGPUMemory() const
  {
    // As in maximumGPUMemory, 0 here means that the amount is unknown.
    GLint values[4] = {};
    if (m_d->nvidiaMemoryInfo)
      m_d->gl->glGetIntegerv(nvxCurrentAvailableMemory, values);
    else if (m_d->amdMemoryInfo)
      m_d->gl->glGetIntegerv(atiTextureFreeMemory, values);
    return values[0];
  }

  uint64_t RenderDriverGL::uploadPoolSizeFor(int maximumGPUMemoryKb)
  {
    // Computed in double because the byte count would overflow an int. 4194304 KB gives 644245094
    // bytes; 8388608 KB just reaches the upper bound, and anything below about 436907 KB is raised
    // to the lower one.
    double bytes = double(maximumGPUMemoryKb) * 0.15 * 1024.0;
    bytes = std::min(bytes, 1288490188.8);
    bytes = std::max(bytes, 67108864.0);
    return uint64_t(bytes);
  }

  uint64_t RenderDriverGL::uploadPoolSize() const { return m_d->uploadPoolSize; }

  int RenderDriverGL::uniformBufferOffsetAlignment() const
  {
    GLint alignment = 0;
    m_d->gl->glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &alignment);
    if (m_d->gl->glGetError() != GL_NO_ERROR)
    {
      Torvik::Trace::warning("RenderDriverGL::uniformBufferOffsetAlignment # Unable to get uniform buffer offset "
                             "alignment: defaulting to 256");
      // OpenGL allows no implementation to require more than 256, so offsets aligned to it are
      // valid everywhere.
      return 256;
    }
    return alignment;
  }

  bool RenderDriverGL::setupSwapGroup(int group, int screen)
  {
    SwapGroups swapGroups(screen);
    unsigned maxGroups = 0, maxBarriers = 0;
    // The order of the tests matters: the query needs the extension, and maxGroups has a meaning
    // only after the query has succeeded.
    if (swapGroups.isExtensionSupported() && swapGroups.queryMaxSwapGroup(maxGroups, maxBarriers) && maxGroups > 0)
      return swapGroups.joinSwapGroup(unsigned(group));
    return false;
  }

  void RenderDriverGL::setGPUId(unsigned id) { m_d->gpuId = id; }

  unsigned RenderDriverGL::gpuId() const { return m_d->gpuId; }

  // True from construction on, even before the thread runs, until initGl gives the worker up.
  bool RenderDriverGL::hasWorker() const { return m_d->worker != nullptr; }

  uint64_t RenderDriverGL::frameCount() const { return m_d->frameCount; }
}
