// Glimra/render/RenderDriver.hpp - the abstract render driver: the part of it that
// the resources and the frame loop rely on.
//
// One driver runs per GPU context, driven by one render thread. The GPU
// implementation lives in its own files; this base holds what an application
// fills in before the driver starts and the two queues the driver drains.
#pragma once

#include <Glimra/render/RenderResource.hpp>

#include <Torvik/base/NotCopyable.hpp>

#include <memory>
#include <vector>

namespace Async
{
  class ManualExecutor;
}

namespace Glimra
{
  /// The application's object a driver is made for; never used by the base.
  class GfxDriver;

  class RenderDriver : public Patterns::NotCopyable
  {
  public:
    RenderDriver(GfxDriver& gfxDriver, unsigned threadIndex);
    virtual ~RenderDriver();

    virtual void preFrame() = 0;
    virtual void postFrame() = 0;
    virtual bool initialize() = 0;
    virtual void deInitialize() = 0;
    virtual void setDefaultState() = 0;
    virtual void setRenderBuffers(bool colorBuffer, bool depthBuffer, bool stencilBuffer) = 0;
    virtual void flush() = 0;
    virtual int uniformBufferOffsetAlignment() const = 0;
    virtual bool setupSwapGroup(int group, int screen) = 0;
    virtual void setGPUId(unsigned id) = 0;
    virtual unsigned gpuId() const = 0;
    virtual int availableGPUMemory() const = 0;
    virtual int maximumGPUMemory() const = 0;
    virtual void skipFrameAndReleaseResources() = 0;
    /// Runs with the render manager's resource lock held: must not call back
    /// into the registry.
    virtual void releaseResource(RenderResource::Id id) = 0;

    GfxDriver& gfxDriver() const { return m_gfxDriver; }
    unsigned threadIndex() const { return m_threadIndex; }

    /// CPUs, native context and native window for a context bound to one GPU;
    /// filled by the application before the driver is initialised.
    std::vector<int>& cpuAffinity() { return m_cpuAffinity; }
    void* nativeContext() const { return m_nativeContext; }
    void setNativeContext(void* context) { m_nativeContext = context; }
    void* nativeWindow() const { return m_nativeWindow; }
    void setNativeWindow(void* window) { m_nativeWindow = window; }

    /// Callbacks drained on the render thread.
    Async::ManualExecutor& renderThreadExecutor() const { return *m_renderThreadExecutor; }
    /// Callbacks drained on the driver's worker thread.
    Async::ManualExecutor& workerThreadExecutor() const { return *m_workerThreadExecutor; }

  private:
    std::vector<int> m_cpuAffinity;
    void* m_nativeContext = nullptr;
    void* m_nativeWindow = nullptr;
    GfxDriver& m_gfxDriver;
    unsigned m_threadIndex;
    std::unique_ptr<Async::ManualExecutor> m_renderThreadExecutor;
    std::unique_ptr<Async::ManualExecutor> m_workerThreadExecutor;
  };
}
