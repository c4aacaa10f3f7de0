// Glimra/render/RenderDriver.hpp - the abstract render driver: the part of it that
// the resources and the frame loop rely on.
//
// One driver runs per GPU context, driven by one render thread. The GPU
// implementation lives in its own files; this base holds what an application
// fills in before the driver starts and the two queues the driver drains.
#pragma once

#include <Glimra/render/Buffer.hpp>
#include <Glimra/render/RenderResource.hpp>
#include <Glimra/render/RenderStates.hpp>
#include <Glimra/render/Texture.hpp>

#include <Geomi/Forward.hpp>
#include <Torvik/base/FlagsT.hpp>
#include <Torvik/base/NotCopyable.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

class QScreen;
class QSurfaceFormat;

namespace Async
{
  class ManualExecutor;
}

namespace Torvik
{
  class ColorPMA;
}

namespace Glimra
{
  /// The application's object a driver is made for; never used by the base.
  class GfxDriver;
  class Program;
  class ShaderUniform;
  class VertexArray;
  struct RenderCommand;
  struct MultiDrawCommand;

  class RenderDriver : public Patterns::NotCopyable
  {
  public:
    RenderDriver(GfxDriver& gfxDriver, unsigned threadIndex);
    virtual ~RenderDriver();

    /// Makes the GL driver for one window's context. Defined in the GL
    /// library, so only programs that draw link GL code; never null, a failing
    /// construction throws.
    static std::shared_ptr<RenderDriver> createInstance(GfxDriver& gfxDriver, unsigned threadIndex, QScreen* screen,
                                                        const QSurfaceFormat& format);

    /// Clears the buffers the mask names in the bound frame buffer.
    virtual void clear(ClearMask mask, const Torvik::ColorPMA& color, double depth, int stencil) = 0;
    /// Immediate draws, outside the recorded commands.
    virtual void draw(PrimitiveType type, unsigned offset, unsigned count) = 0;
    virtual void drawIndexed(PrimitiveType type, unsigned offset, unsigned count) = 0;
    virtual void preFrame() = 0;
    virtual void postFrame() = 0;
    virtual bool initialize() = 0;
    virtual void deInitialize() = 0;
    virtual void setDefaultState() = 0;
    virtual void setRenderBuffers(bool colorBuffer, bool depthBuffer, bool stencilBuffer) = 0;
    /// Maps part of the buffer's GPU object; null when that fails.
    virtual void* mapBuffer(const Buffer& buffer, Buffer::Type type, int offset, size_t length,
                            Torvik::FlagsT<Buffer::MapAccess> access) = 0;
    virtual void unmapBuffer(const Buffer& buffer, Buffer::Type type, int offset, size_t length) = 0;
    /// Appends a command to the current command buffer; the reference stays
    /// valid until the next flush.
    virtual RenderCommand& createRenderCommand(bool translucent, const VertexArray& vertexArray,
                                               const Buffer& uniformBuffer, const Program& program,
                                               const std::map<QByteArray, const Texture*>* textures,
                                               const std::map<QByteArray, ShaderUniform>* uniforms) = 0;
    virtual MultiDrawCommand& createMultiDrawCommand(bool translucent, int drawCount, const VertexArray& vertexArray,
                                                     const Buffer& uniformBuffer, const Program& program,
                                                     const std::map<QByteArray, const Texture*>* textures,
                                                     const std::map<QByteArray, ShaderUniform>* uniforms) = 0;
    virtual void flush() = 0;
    /// State changes, recorded and applied in order at the next flush.
    virtual void setBlendMode(const BlendMode& mode) = 0;
    virtual void setDepthMode(const DepthMode& mode) = 0;
    virtual void setStencilMode(const StencilMode& mode) = 0;
    virtual void setCullMode(const CullMode& mode) = 0;
    virtual void setFrontFace(FaceWinding winding) = 0;
    virtual void enableClipDistance(const QList<int>& planes) = 0;
    virtual void disableClipDistance(const QList<int>& planes) = 0;
    virtual void setDrawBuffers(const std::vector<unsigned>& buffers) = 0;
    virtual void setViewport(const Geomi::RectT<int>& rect) = 0;
    virtual void setScissor(const Geomi::RectT<int>& rect) = 0;
    /// Copies between the bound read and draw frame buffers.
    virtual void blit(const Geomi::RectT<int>& source, const Geomi::RectT<int>& destination, ClearMask mask,
                      Texture::Filter filter) = 0;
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
