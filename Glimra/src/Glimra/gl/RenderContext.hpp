// Glimra/gl/RenderContext.hpp - the drawing interface of one window on one
// render thread.
//
// The context runs the frame (begin, end, present from the frame ring), keeps
// the stacks that scope drawing (clip stacks, clip-mask depths, scissor and
// viewport rectangles, frame buffers, opacity, model and view transforms,
// view-widget path, blocked-object masks) and records every draw as a command
// in the driver's command buffer: geometry goes into a few shared vertex,
// index and uniform buffers that `flush` uploads once per frame before the
// driver executes the commands. No draw reaches GL outside `flush`; code that
// calls GL itself does so inside a `CustomOpenGL` guard.
//
// Thread contract: a context belongs to one render thread and is used there
// only, with its GL context current; nothing in it is locked.
//
// Reading an empty stack gives the neutral value (opacity 1, no frame buffer,
// an empty rectangle, clip-mask depth 0); popping an empty stack logs an
// error and changes nothing.
#pragma once

// Window and Area are nested in MultiHead and cannot be declared ahead.
#include <Glimra/display/MultiHead.hpp>
#include <Glimra/render/Buffer.hpp>
#include <Glimra/render/RenderStates.hpp>
#include <Glimra/render/Texture.hpp>
#include <Glimra/render/Transformer.hpp>

#include <Geomi/Forward.hpp>
#include <Torvik/base/FlagsT.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtGui/QOpenGLFunctions_4_1_Core>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace Geomi
{
  class ClipStack;
  class Rectangle;
}

namespace Torvik
{
  class ColorPMA;
  class TimeStamp;
}

namespace Glimra
{
  class BufferGL;
  class DxInterop;
  class FrameBuffer;
  class FrameBufferGL;
  class PostProcessChain;
  class PostProcessFilter;
  class Program;
  class ProgramGL;
  class RenderBuffer;
  class RenderBufferGL;
  class RenderDriver;
  class RenderDriverGL;
  class ShaderUniform;
  class SpriteRenderer;
  class StateGL;
  class Style;
  class TextLayout;
  class TextStyle;
  class TextureGL;
  class VertexArray;
  class VertexArrayGL;
  struct MultiDrawCommand;
  struct RenderCommand;

  class RenderContext : public Transformer, protected QOpenGLFunctions_4_1_Core
  {
  public:
    /// One block of a shared buffer pool.
    struct SharedBuffer
    {
      Buffer buffer;
      /// The client copy, as large as the buffer's data size.
      std::vector<uint8_t> data;
      Buffer::Type type = Buffer::BUFFER_VERTEX;
      /// Bytes handed out since the last flush.
      uint64_t reserved = 0;
    };

    enum TextFlags
    {
      TEXT_DEFAULT = 0,
      TEXT_USE_CACHE = 1,
    };

    /// Loads the built-in programs and resolves the GL functions of the
    /// context current now; `window` is required.
    RenderContext(RenderDriver& driver, const MultiHead::Window* window);
    ~RenderContext() override;
    RenderContext(const RenderContext&) = delete;
    RenderContext& operator=(const RenderContext&) = delete;

    /// On the render thread with the GL context current, before the first
    /// frame: takes the uniform alignment (first call) and the maximum
    /// texture size (every call).
    void initialize();

    void setWindowArea(const MultiHead::Window* window, const MultiHead::Area* area);
    const MultiHead::Window* window() const;
    const MultiHead::Area* area() const;
    void beginArea() {}
    void endArea() {}
    /// The window's size, 10 x 10 without a window.
    Geomi::SizeT<int> contextSize() const;

    // Frames
    void beginFrame(const Torvik::TimeStamp& frameTime, unsigned frameNumber);
    /// Presents `presentFrameNumber` (a newer one than the current warns and
    /// presents the current; one more than three frames old presents c - 3).
    void endFrame(unsigned presentFrameNumber);
    /// Uploads the reserved bytes of every shared block, then lets the driver
    /// execute the recorded commands.
    void flush();
    unsigned frameNumber() const;
    Torvik::TimeStamp frameTime() const;
    /// Null when the window renders directly or the ring is empty.
    FrameBuffer* presentedFrameBuffer() const;
    /// Null on an empty stack.
    const FrameBuffer* currentFrameBuffer() const;
    /// Ring buffers held now (tests and diagnostics).
    size_t frameRingSize() const;

    // Post-processing
    /// Remembers the application's filter list (kept alive by the
    /// application; `beginFrame` adds contexts for filters added later) and
    /// adds one colour-correction filter when any area needs software
    /// colour correction.
    void initPostProcess(std::vector<std::shared_ptr<PostProcessFilter>>& filters);
    /// Runs the enabled filters over the frame being drawn: the frame is
    /// copied into the first filter's input, each filter draws into the
    /// next one's, the last back into the frame.
    void postProcess();
    const PostProcessChain& postProcessChain() const;
    /// Runs `filter` over the part of the frame under `rect` (model
    /// coordinates) in the current area: that part is copied into the
    /// filter's context (made and kept in the chain on first use) and the
    /// filter draws it back; nothing happens outside the area.
    void processFilter(std::shared_ptr<PostProcessFilter> filter, Geomi::RectT<float> rect);

    // Stacks
    void pushClipStack();
    void popClipStack();
    void pushClipRect(const Geomi::Rectangle& rectangle);
    void popClipRect();
    /// Must not be called without a pushed clip stack.
    const Geomi::ClipStack& clipStack() const;
    bool isClipStackEmpty() const;
    bool isVisible(const Geomi::Rectangle& rectangle) const;

    void pushClipMaskStack(size_t depth);
    void popClipMaskStack();
    size_t currentClipMaskDepth() const;

    void pushScissorRect(const Geomi::RectT<int>& rect);
    void popScissorRect();
    Geomi::RectT<int> currentScissorArea() const;
    void pushViewport(const Geomi::RectT<int>& rect);
    void popViewport();
    Geomi::RectT<int> currentViewport() const;

    /// Binds `frameBuffer` and enters its pixel space: view and model
    /// transforms, clip rectangle, scissor, viewport, clip-mask depth 0 and
    /// an object counter of its own.
    void pushFrameBuffer(const FrameBuffer& frameBuffer);
    void popFrameBuffer();

    void pushOpacity(float opacity);
    void popOpacity();
    void setOpacity(float opacity);
    float opacity() const;

    void pushViewTransform(const Geomi::Matrix4T<float>& matrix);
    void popViewTransform();
    const Geomi::Matrix4T<float>& viewTransform() const;

    void pushViewWidget(int64_t id);
    void popViewWidget();
    const std::vector<int64_t>& viewWidgetPath() const;
    /// 16 lowercase hex digits per id.
    const QByteArray& viewWidgetPathId() const;

    void pushBlockObjects(uint64_t mask, bool replace);
    void popBlockObjects();
    uint64_t blockObjectMask() const;
    bool blockObject(uint64_t bits) const;

    // State forwarded to the driver
    void setBlendMode(const BlendMode& mode);
    void setDepthMode(const DepthMode& mode);
    void setCullMode(const CullMode& mode);
    void setFrontFace(FaceWinding winding);
    void setStencilMode(const StencilMode& mode);
    StencilMode stencilMode() const;
    void setRenderBuffers(bool color, bool depth, bool stencil);
    void setDefaultState();
    void setDrawBuffers(const std::vector<unsigned>& buffers);
    void setDefaultDrawBuffers();
    void enableClipPlanes(const QList<int>& planes);
    void disableClipPlanes(const QList<int>& planes);
    void clear(ClearMask mask, const Torvik::ColorPMA& color, double depth, int stencil);
    void blit(const Geomi::RectT<int>& source, const Geomi::RectT<int>& destination, ClearMask mask,
              Texture::Filter filter);

    // Queries
    RenderDriver& renderDriver() const;
    StateGL& stateGl() const;
    BufferGL& handle(const Buffer& buffer);
    FrameBufferGL& handle(const FrameBuffer& frameBuffer);
    ProgramGL& handle(const Program& program);
    RenderBufferGL& handle(const RenderBuffer& renderBuffer);
    TextureGL& handle(const Texture& texture);
    VertexArrayGL& handle(const VertexArray& vertexArray, ProgramGL* program);
    TextureGL* findHandle(const Texture& texture);
    int availableGPUMemory() const;
    int maximumGPUMemory() const;
    bool isOpenGLExtensionSupported(const QByteArray& name) const;
    unsigned maxTextureSize() const;
    size_t recursionLimit() const;
    void setRecursionLimit(size_t limit);
    const Geomi::RectT<float>& audioPanningArea() const;
    void setAudioPanningArea(const Geomi::RectT<float>& area);
    uint64_t renderCounter() const;
    void addRenderCounter();
    uint64_t unfinishedRenderCounter() const;
    void addUnfinishedRenderCounter();
    /// Null on a context whose vendor is exactly "Intel", or when the
    /// interop does not start (always, on this platform).
    DxInterop* dxInteropApi();

    // Built-in programs
    const Program& basicShader() const;
    const Program& texShader() const;
    const Program& trilinearTexShader() const;
    const Program& fontShader() const;
    const Program& splineShader() const;
    const Program& roundedRectShader() const;

    // Shapes
    void drawRect(const Geomi::Vector2T<float>& low, const Geomi::Vector2T<float>& high, const Style& style);
    void drawRect(const Geomi::Vector2T<float>& low, const Geomi::SizeT<float>& size, const Style& style);
    void drawRect(const Geomi::RectT<float>& rect, const Style& style);
    void drawRectWithHole(const Geomi::RectT<float>& area, const Geomi::RectT<float>& hole, const Style& style);
    /// Corners in triangle-strip order; `uvs` for a textured style (null:
    /// the unit square's corners).
    void drawQuad(const Geomi::Vector2T<float>* corners, const Geomi::Vector2T<float>* uvs, const Style& style);
    enum TextureMappingMode
    {
      TEXTURE_MAPPING_PLANAR = 0,
      TEXTURE_MAPPING_TANGENTIAL = 1,
    };
    /// Radii in the order low-x low-y, high-x low-y, high-x high-y, low-x
    /// high-y; the band is the inward distance range that is covered.
    void drawRoundedRect(const Geomi::RectT<float>& rect, const Geomi::Vector4T<float>& cornerRadii,
                         const Geomi::Vector2T<float>& band, const Style& style);
    /// `lineSegments` 0 picks a count from the on-screen size (at least 16).
    void drawCircle(const Geomi::Vector2T<float>& center, float radius, const Style& style, unsigned lineSegments,
                    float fromRadians, float toRadians);
    void drawDonut(const Geomi::Vector2T<float>& center, Geomi::Vector2T<float> axis, float otherAxisLength,
                   float lineWidth, const Style& style, unsigned lineSegments, float fromRadians, float toRadians,
                   TextureMappingMode mode);
    void drawEllipse(Geomi::Vector2T<float> center, Geomi::Vector2T<float> axis, float otherAxisLength,
                     const Style& style, unsigned lineSegments, float fromRadians, float toRadians);
    /// A band 2 x stroke width wide around the radius; 0 segments means 32.
    void drawArc(const Geomi::Vector2T<float>& center, float radius, float fromRadians, float toRadians,
                 const Style& style, unsigned lineSegments);
    void drawLine(const Geomi::Vector2T<float>& p0, const Geomi::Vector2T<float>& p1, const Style& style);
    /// A 128 x 128 white square of ceil(fraction x 128) pixels in the low
    /// corner, repeating; one texture per step, kept for the context's life.
    const Texture& dashedLineTexture(float fraction);
    /// sqrt(|m00 m11 - m01 m10|) of the model transform's 2D view.
    float approximateScaling() const;

    // Text (drawn with the glyph atlases of the layout)
    void drawText(const QString& text, const Geomi::RectT<float>& rect, const TextStyle& style, TextFlags flags);
    void drawText(const TextLayout& layout, const Geomi::Vector2T<float>& location, const Geomi::RectT<float>& viewRect,
                  const TextStyle& style, bool ignoreVerticalAlign);

    /// Object counter of the innermost frame buffer (tests and diagnostics).
    int objectCounter() const;
    /// The depth step of the current frame: -1 / max(objects of the
    /// previous frame, 10000).
    float depthIncrement() const;

  protected:
    void beforeTransformChange() override {}

  private:
    friend class MaskGuard;
    friend class CustomOpenGL;
    friend class SpriteRenderer;
    friend class PostProcessFilter;
    friend class PostProcessChain;
    friend class ColorCorrectionFilter;
    friend class RenderContextTestAccess;
    // Draws the two-level blend of a mipmap with the trilinear block.
    friend class MipmapRendererAccess;
    // Draw strokes through the command factory and the shared buffers.
    friend class Spline;
    friend class SplineManager;
    friend class BezierSplineRenderer;

    /// Reserves vertices, indices and a uniform block in the shared buffers
    /// and appends a command; the caller writes through the pointers (valid
    /// until the next flush) and sets the primitive type and size.
    RenderCommand& createRenderCommand(bool translucent, int indexCount, int vertexCount, size_t vertexSize,
                                       size_t uniformSize, unsigned*& indices, void*& vertices, void*& uniforms,
                                       float& depth, const Program& program,
                                       const std::map<QByteArray, const Texture*>* textures,
                                       const std::map<QByteArray, ShaderUniform>* uniformMap);
    /// For callers with their own vertex array and uniform buffer: only the
    /// depth is assigned here.
    RenderCommand& createRenderCommand(bool translucent, const VertexArray& vertexArray, const Buffer& uniformBuffer,
                                       float& depth, const Program& program,
                                       const std::map<QByteArray, const Texture*>* textures,
                                       const std::map<QByteArray, ShaderUniform>* uniformMap);
    MultiDrawCommand& createMultiDrawCommand(bool translucent, int drawCount, const VertexArray& vertexArray,
                                             const Buffer& uniformBuffer, float& depth, const Program& program,
                                             const std::map<QByteArray, const Texture*>* textures,
                                             const std::map<QByteArray, ShaderUniform>* uniformMap);
    /// Reserves elementSize x elementCount bytes; `firstElement` is the
    /// reserved bytes before, divided by the element size.
    std::pair<void*, SharedBuffer*> sharedBuffer(size_t elementSize, size_t elementCount, Buffer::Type type,
                                                 unsigned& firstElement);
    template <typename T>
    T* mapBuffer(const Buffer& buffer, Buffer::Type type, int offset, size_t length,
                 Torvik::FlagsT<Buffer::MapAccess> access)
    {
      return static_cast<T*>(mapBufferBytes(buffer, type, offset, length, access));
    }
    void* mapBufferBytes(const Buffer& buffer, Buffer::Type type, int offset, size_t length,
                         Torvik::FlagsT<Buffer::MapAccess> access);
    void unmapBuffer(const Buffer& buffer, Buffer::Type type, int offset, size_t length);
    /// ceil(bytes / alignment) x alignment, in single precision.
    size_t alignUniform(size_t bytes) const;
    int uniformBufferOffsetAlignment() const;
    void draw(PrimitiveType type, unsigned offset, unsigned count);
    void drawIndexed(PrimitiveType type, unsigned offset, unsigned count);

    /// The shape family: one command of n vertices with the basic block
    /// layout (projection, model, colour x opacity) followed by `extra`
    /// bytes, the depth written at `depthOffset`. Returns the vertex bytes.
    void* createShapeCommand(PrimitiveType type, int vertexCount, size_t vertexSize, const Torvik::ColorPMA& color,
                             const Program& program, const Style* style, size_t blockSize, size_t depthOffset,
                             void** blockOut = nullptr);
    void loadBuiltInPrograms();
    /// The depth of the next command: counter x increment + 0.99999, and the
    /// innermost frame buffer's object counter grows by one.
    float nextDepth();
    /// Uploads bytes 0 to reserved of every block: index, vertex, uniform.
    void uploadSharedBuffers();
    /// The style's fill program, else the texture or the basic program.
    const Program& fillProgramFor(const Style& style) const;
    /// One shape-family triangle strip with the basic block; `uvs` null
    /// draws positions only.
    void drawStrip(const Geomi::Vector2T<float>* points, const Geomi::Vector2T<float>* uvs, int count,
                   const Torvik::ColorPMA& color, const Program& program, const Style* style,
                   PrimitiveType type = PRIMITIVE_TRIANGLE_STRIP);
    /// The stroke's fill copy: fill colour and program of the stroke, stroke
    /// cleared, textures and fill uniforms kept.
    static Style strokeAsFill(const Style& style);
    /// The clip-mask rectangle of `MaskGuard`.
    void renderMask(const Geomi::RectT<float>& rect);
    /// The colours and edges of one text pass (shadow, glow or text).
    struct TextPass;
    /// One pass over every glyph group of the layout, moved by `offset`.
    void drawTextImpl(const TextLayout& layout, const Geomi::Vector2T<float>& location,
                      const Geomi::RectT<float>& viewRect, const TextStyle& style, const Geomi::Matrix4f& textMatrix,
                      const TextPass& pass, const Geomi::Vector2T<float>& offset, bool ignoreVerticalAlign);

    struct D;
    std::unique_ptr<D> m_d;
  };
}
