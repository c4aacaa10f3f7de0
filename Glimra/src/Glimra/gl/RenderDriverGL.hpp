// Glimra/gl/RenderDriverGL.hpp - the OpenGL render driver: one per window
// context, driven by that window's render thread.
//
// The driver owns the GL state cache of its context, one GL object per
// resource it has drawn with (the handle maps), the pool of pixel-upload
// buffers, the command buffers that collect a frame's draws and state changes,
// and a worker thread on a second context shared with the first, which runs
// asynchronous texture uploads and housekeeping. Set-up, frames and the worker
// are in RenderDriverGL.cpp; the GL objects, the upload pool and the command
// buffers have files of their own.
#pragma once

#include <Glimra/render/RenderDriver.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <memory>

class QOpenGLFunctions_4_1_Core;
class QOpenGLFunctions_4_5_Core;

namespace Glimra
{
  class BufferGL;
  class FrameBuffer;
  class FrameBufferGL;
  class ProgramGL;
  class RenderBuffer;
  class RenderBufferGL;
  class StateGL;
  class TextureGL;
  class UploadBufferPool;
  class UploadBufferRef;
  class VertexArrayGL;

  class RenderDriverGL : public RenderDriver
  {
  public:
    /// Runs on the GUI thread: the worker's off-screen surface is made here.
    RenderDriverGL(GfxDriver& gfxDriver, unsigned threadIndex, QScreen* screen, const QSurfaceFormat& format);
    ~RenderDriverGL() override;

    void clear(ClearMask mask, const Torvik::ColorPMA& color, double depth, int stencil) override;
    void draw(PrimitiveType type, unsigned offset, unsigned count) override;
    void drawIndexed(PrimitiveType type, unsigned offset, unsigned count) override;
    void preFrame() override;
    void postFrame() override;
    bool initialize() override;
    void deInitialize() override;
    void setDefaultState() override;
    void setRenderBuffers(bool colorBuffer, bool depthBuffer, bool stencilBuffer) override;
    void* mapBuffer(const Buffer& buffer, Buffer::Type type, int offset, size_t length,
                    Torvik::FlagsT<Buffer::MapAccess> access) override;
    void unmapBuffer(const Buffer& buffer, Buffer::Type type, int offset, size_t length) override;
    RenderCommand& createRenderCommand(bool translucent, const VertexArray& vertexArray, const Buffer& uniformBuffer,
                                       const Program& program, const std::map<QByteArray, const Texture*>* textures,
                                       const std::map<QByteArray, ShaderUniform>* uniforms) override;
    MultiDrawCommand& createMultiDrawCommand(bool translucent, int drawCount, const VertexArray& vertexArray,
                                             const Buffer& uniformBuffer, const Program& program,
                                             const std::map<QByteArray, const Texture*>* textures,
                                             const std::map<QByteArray, ShaderUniform>* uniforms) override;
    void flush() override;
    void setBlendMode(const BlendMode& mode) override;
    void setDepthMode(const DepthMode& mode) override;
    void setStencilMode(const StencilMode& mode) override;
    void setCullMode(const CullMode& mode) override;
    void setFrontFace(FaceWinding winding) override;
    void enableClipDistance(const QList<int>& planes) override;
    void disableClipDistance(const QList<int>& planes) override;
    void setDrawBuffers(const std::vector<unsigned>& buffers) override;
    void setViewport(const Geomi::RectT<int>& rect) override;
    void setScissor(const Geomi::RectT<int>& rect) override;
    void blit(const Geomi::RectT<int>& source, const Geomi::RectT<int>& destination, ClearMask mask,
              Texture::Filter filter) override;
    int uniformBufferOffsetAlignment() const override;
    bool setupSwapGroup(int group, int screen) override;
    void setGPUId(unsigned id) override;
    unsigned gpuId() const override;
    int availableGPUMemory() const override;
    int maximumGPUMemory() const override;
    void skipFrameAndReleaseResources() override;
    void releaseResource(RenderResource::Id id) override;

    /// Once, on the render thread with the driver's context current.
    void initGl(QOpenGLFunctions_4_1_Core& gl, QOpenGLFunctions_4_5_Core* gl45);
    QOpenGLFunctions_4_1_Core& opengl();
    QOpenGLFunctions_4_5_Core* opengl45();
    StateGL& stateGl();

    /// Exact, case-sensitive match against the context's extension list.
    bool isOpenGLExtensionSupported(const QByteArray& name) const;

    /// A slice of at least `size` bytes of the upload pool.
    UploadBufferRef uploadBuffer(unsigned size);

    /// The GL object of a resource, made on first use (no upload).
    BufferGL& handle(const Buffer& buffer);
    TextureGL& handle(const Texture& texture);
    VertexArrayGL& handle(const VertexArray& vertexArray);
    /// Uploaded when the array's generation is newer (attribute locations
    /// from `program`), then its bound buffers and index buffer are brought
    /// up to date.
    VertexArrayGL& handle(const VertexArray& vertexArray, ProgramGL* program);
    RenderBufferGL& handle(const RenderBuffer& renderBuffer);
    FrameBufferGL& handle(const FrameBuffer& frameBuffer);
    /// Found by the program's hash, made when missing, then linked (once).
    ProgramGL& handle(const Program& program);
    /// The texture's GL object if this driver has one; never makes one.
    TextureGL* findHandle(const Texture& texture);
    /// Binds `frameBuffer` at the next flush and keeps it on the stack.
    void pushFrameBuffer(const FrameBuffer& frameBuffer);
    /// Goes back to the frame buffer below; popping the last records nothing.
    void popFrameBuffer();
    size_t frameBufferStackSize() const;
    /// The pool `uploadBuffer` takes its slices from.
    UploadBufferPool& uploadPool();

    /// Whether the driver runs a worker thread (false when it was refused).
    bool hasWorker() const;
    /// Frames counted by postFrame and skipFrameAndReleaseResources.
    uint64_t frameCount() const;
    /// The upload pool's size for a memory size in kilobytes: 15 % of it,
    /// at most 1.2 GiB and at least 64 MiB.
    static uint64_t uploadPoolSizeFor(int maximumGPUMemoryKb);
    /// The size chosen by initGl.
    uint64_t uploadPoolSize() const;

    /// The private state; its record is in RenderDriverGLPrivate.hpp, so the
    /// GL objects, the upload pool and the command buffers reach their own
    /// parts of it.
    struct D;
    D& d() { return *m_d; }
    const D& d() const { return *m_d; }

  private:
    // Defined with the GL objects, the upload pool and the command buffers.
    /// Makes the upload pool on the state cache and the command buffers.
    void makeObjects();
    /// Releases the handles of the working release list and the idle-expired
    /// ones, in the maps' order, then empties the list.
    void releaseHandles();
    void preallocateUploadPool(uint64_t bytes);
    /// Keeps at least `keep` bytes, gives back expired idle buffers above it
    /// and any idle buffers above `limit`.
    void trimUploadPool(uint64_t keep, uint64_t limit);
    /// Deletes the recorded pipeline commands and empties the frame-buffer stack.
    void deInitializeCommands();

    void releasePass();

    std::unique_ptr<D> m_d;
  };
}
