// Glimra/gl/PipelineCommandsGL.hpp - the state changes a frame records
// between its draws, each holding a copy of its setter's arguments and
// applied in recording order at the flush.
#pragma once

#include <Glimra/render/FrameBuffer.hpp>
#include <Glimra/render/RenderStates.hpp>
#include <Glimra/render/Texture.hpp>

#include <Geomi/RectT.hpp>

#include <QList>

#include <array>
#include <vector>

class QOpenGLFunctions_4_1_Core;

namespace Glimra
{
  class FrameBufferGL;

  // Base of the recorded changes. A derived class stores its arguments in the constructor and
  // makes its GL calls in execute(), so building a command leaves the GL state as it was.
  class PipelineCommand
  {
  public:
    explicit PipelineCommand(QOpenGLFunctions_4_1_Core& gl) : m_gl(gl) {}
    // Virtual because derived commands own members such as a list or a vector, which must be freed
    // when a command is deleted through this base.
    virtual ~PipelineCommand();
    PipelineCommand(const PipelineCommand&) = delete;
    PipelineCommand& operator=(const PipelineCommand&) = delete;

    // Needs the context that m_gl belongs to current on the calling thread.
    virtual void execute() = 0;

  protected:
    // Held by reference, so the function table must outlive the command.
    QOpenGLFunctions_4_1_Core& m_gl;
  };

  /// The GL buffer bits of a clear mask.
  unsigned clearBits(ClearMask mask);

  class CommandClearGL : public PipelineCommand
  {
  public:
    // `color` is in red, green, blue, alpha order, as glClearColor takes it. The values of buffers
    // missing from `mask` are stored but not used.
    CommandClearGL(QOpenGLFunctions_4_1_Core& gl, ClearMask mask, const std::array<float, 4>& color, float depth,
                   int stencil);
    void execute() override;

  private:
    ClearMask m_mask;
    std::array<float, 4> m_color;
    float m_depth;
    int m_stencil;
  };

  class CommandChangeFrameBufferGL : public PipelineCommand
  {
  public:
    /// Binds `frameBuffer` to the target `bind` names when it executes.
    CommandChangeFrameBufferGL(QOpenGLFunctions_4_1_Core& gl, FrameBufferGL& frameBuffer,
                               FrameBuffer::FrameBufferBind bind);
    void execute() override;

  private:
    // A reference and not a copy, unlike the arguments of the other commands: the frame buffer
    // must stay alive, at the same address, until the command has run.
    FrameBufferGL& m_frameBuffer;
    FrameBuffer::FrameBufferBind m_bind;
  };

  class CommandSetBlendMode : public PipelineCommand
  {
  public:
    CommandSetBlendMode(QOpenGLFunctions_4_1_Core& gl, const BlendMode& mode);
    void execute() override;

  private:
    // Copied whole, so a caller may change or drop its mode object after recording.
    BlendMode m_mode;
  };

  class CommandSetDepthMode : public PipelineCommand
  {
  public:
    CommandSetDepthMode(QOpenGLFunctions_4_1_Core& gl, const DepthMode& mode);
    void execute() override;

  private:
    DepthMode m_mode;
  };

  class CommandSetStencilMode : public PipelineCommand
  {
  public:
    CommandSetStencilMode(QOpenGLFunctions_4_1_Core& gl, const StencilMode& mode);
    void execute() override;

  private:
    // Holds a separate front and back side; both are applied.
    StencilMode m_mode;
  };

  class CommandChangeRenderBuffersGL : public PipelineCommand
  {
  public:
    // The flags permit writing to a buffer; they do not select which buffers are attached or
    // tested.
    CommandChangeRenderBuffersGL(QOpenGLFunctions_4_1_Core& gl, bool color, bool depth, bool stencil);
    void execute() override;

  private:
    bool m_color;
    bool m_depth;
    bool m_stencil;
  };

  class CommandScissorGL : public PipelineCommand
  {
  public:
    CommandScissorGL(QOpenGLFunctions_4_1_Core& gl, const Geomi::RectT<int>& rect);
    void execute() override;

  private:
    // In window pixels with GL's origin at the lower left, so `low` is the bottom left corner.
    Geomi::RectT<int> m_rect;
  };

  class CommandViewportGL : public PipelineCommand
  {
  public:
    CommandViewportGL(QOpenGLFunctions_4_1_Core& gl, const Geomi::RectT<int>& rect);
    void execute() override;

  private:
    Geomi::RectT<int> m_rect;
  };

  class CommandBlitGL : public PipelineCommand
  {
  public:
    // `source` lies in the read frame buffer and `target` in the draw one; different sizes scale
    // the image, with `filter` deciding how.
    CommandBlitGL(QOpenGLFunctions_4_1_Core& gl, const Geomi::RectT<int>& source, const Geomi::RectT<int>& target,
                  ClearMask mask, Texture::Filter filter);
    void execute() override;

  private:
    Geomi::RectT<int> m_source;
    Geomi::RectT<int> m_target;
    ClearMask m_mask;
    // Handed to GL as it is, so its values have to be GL filter names.
    Texture::Filter m_filter;
  };

  class CommandCullMode : public PipelineCommand
  {
  public:
    CommandCullMode(QOpenGLFunctions_4_1_Core& gl, const CullMode& mode);
    void execute() override;

  private:
    CullMode m_mode;
  };

  class CommandFrontFace : public PipelineCommand
  {
  public:
    CommandFrontFace(QOpenGLFunctions_4_1_Core& gl, FaceWinding winding);
    void execute() override;

  private:
    // Passed unchanged to glFrontFace; it decides which triangles count as front for both culling
    // and the two stencil sides.
    FaceWinding m_winding;
  };

  class CommandClipDistance : public PipelineCommand
  {
  public:
    CommandClipDistance(QOpenGLFunctions_4_1_Core& gl, const QList<int>& planes, bool enable);
    void execute() override;

  private:
    // Zero-based plane numbers, which must stay below the GL limit on clip distances.
    QList<int> m_planes;
    bool m_enable;
  };

  class CommandDrawBuffers : public PipelineCommand
  {
  public:
    CommandDrawBuffers(QOpenGLFunctions_4_1_Core& gl, const std::vector<unsigned>& buffers);
    void execute() override;

  private:
    // GL names of the color outputs, where entry i receives fragment output i. Being a copy, it
    // keeps the array valid until glDrawBuffers reads it.
    std::vector<unsigned> m_buffers;
  };
}
