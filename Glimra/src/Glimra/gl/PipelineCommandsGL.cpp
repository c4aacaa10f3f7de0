// Glimra/gl/PipelineCommandsGL.cpp - the recorded state changes.
#include <Glimra/gl/PipelineCommandsGL.hpp>

#include <Glimra/gl/FrameBufferGL.hpp>

#include <QOpenGLFunctions_4_1_Core>

namespace Glimra
{
  PipelineCommand::~PipelineCommand() = default;

  // Translates flag by flag, so color plus stencil gives GL_COLOR_BUFFER_BIT |
  // GL_STENCIL_BUFFER_BIT and an empty mask gives 0. Clears and blits share it.
  unsigned clearBits(ClearMask mask)
  {
    unsigned bits = 0;
    if (mask & CLEARMASK_COLOR)
      bits |= GL_COLOR_BUFFER_BIT;
    if (mask & CLEARMASK_DEPTH)
      bits |= GL_DEPTH_BUFFER_BIT;
    if (mask & CLEARMASK_STENCIL)
      bits |= GL_STENCIL_BUFFER_BIT;
    return bits;
  }

  CommandClearGL::CommandClearGL(QOpenGLFunctions_4_1_Core& gl, ClearMask mask, const std::array<float, 4>& color,
                                 float depth, int stencil)
    : PipelineCommand(gl), m_mask(mask), m_color(color), m_depth(depth), m_stencil(stencil)
  {
  }

  // Clear values are set only for the buffers in the mask; the others keep the GL value they had.
  // glClear obeys the write masks and an enabled scissor test, so a buffer switched off by an
  // earlier CommandChangeRenderBuffersGL is not cleared even when its flag is set.
  void CommandClearGL::execute()
  {
    if (m_mask & CLEARMASK_COLOR)
      m_gl.glClearColor(m_color[0], m_color[1], m_color[2], m_color[3]);
    if (m_mask & CLEARMASK_DEPTH)
      m_gl.glClearDepth(m_depth);
    if (m_mask & CLEARMASK_STENCIL)
      m_gl.glClearStencil(m_stencil);
    m_gl.glClear(clearBits(m_mask));
  }

  CommandChangeFrameBufferGL::CommandChangeFrameBufferGL(QOpenGLFunctions_4_1_Core& gl, FrameBufferGL& frameBuffer,
                                                         FrameBuffer::FrameBufferBind bind)
    : PipelineCommand(gl), m_frameBuffer(frameBuffer), m_bind(bind)
  {
  }

  // The binding goes through the frame buffer object, not through m_gl, and takes place at
  // execution, so the clears, draws and blits that follow in the list act on it.
  void CommandChangeFrameBufferGL::execute() { m_frameBuffer.bind(m_bind); }

  CommandSetBlendMode::CommandSetBlendMode(QOpenGLFunctions_4_1_Core& gl, const BlendMode& mode)
    : PipelineCommand(gl), m_mode(mode)
  {
  }

  // Enables blending each time and has no way to turn it off; a mode that should simply overwrite
  // must say so through its factors, with source one, destination zero and an adding equation. The
  // same factors serve color and alpha.
  void CommandSetBlendMode::execute()
  {
    m_gl.glEnable(GL_BLEND);
    m_gl.glBlendColor(m_mode.constantColor[0], m_mode.constantColor[1], m_mode.constantColor[2],
                      m_mode.constantColor[3]);
    m_gl.glBlendEquation(m_mode.equation);
    m_gl.glBlendFunc(m_mode.sourceFunction, m_mode.destinationFunction);
  }

  CommandSetDepthMode::CommandSetDepthMode(QOpenGLFunctions_4_1_Core& gl, const DepthMode& mode)
    : PipelineCommand(gl), m_mode(mode)
  {
  }

  // The test stays enabled even for a mode that should let everything through, which needs the
  // function "always". That differs from disabling the test, since GL writes no depth while it is
  // disabled.
  void CommandSetDepthMode::execute()
  {
    m_gl.glEnable(GL_DEPTH_TEST);
    m_gl.glDepthFunc(m_mode.function);
    m_gl.glDepthRange(m_mode.range.minimum(), m_mode.range.maximum());
  }

  CommandSetStencilMode::CommandSetStencilMode(QOpenGLFunctions_4_1_Core& gl, const StencilMode& mode)
    : PipelineCommand(gl), m_mode(mode)
  {
  }

  void CommandSetStencilMode::execute()
  {
    m_gl.glEnable(GL_STENCIL_TEST);
    // Front and back faces carry their own function, reference, mask and operations, so each is
    // sent separately.
    const std::pair<GLenum, const StencilMode::Side*> sides[] = {{GL_FRONT, &m_mode.front}, {GL_BACK, &m_mode.back}};
    for (const auto& [face, side] : sides)
    {
      m_gl.glStencilFuncSeparate(face, side->function, side->reference, side->mask);
      // GL expects the operations in this order: stencil test failed, depth test failed, both
      // passed.
      m_gl.glStencilOpSeparate(face, side->stencilFail, side->depthFail, side->pass);
    }
  }

  CommandChangeRenderBuffersGL::CommandChangeRenderBuffersGL(QOpenGLFunctions_4_1_Core& gl, bool color, bool depth,
                                                             bool stencil)
    : PipelineCommand(gl), m_color(color), m_depth(depth), m_stencil(stencil)
  {
  }

  // One color flag drives all four channels, and the stencil flag opens or closes the low eight
  // bits. For (false, false, true) the result is color and depth masks of GL_FALSE and a stencil
  // mask of 0xFF. The masks hold for clears as well as draws.
  void CommandChangeRenderBuffersGL::execute()
  {
    const GLboolean color = m_color ? GL_TRUE : GL_FALSE;
    m_gl.glColorMask(color, color, color, color);
    m_gl.glDepthMask(m_depth ? GL_TRUE : GL_FALSE);
    m_gl.glStencilMask(m_stencil ? 0xFF : 0);
  }

  CommandScissorGL::CommandScissorGL(QOpenGLFunctions_4_1_Core& gl, const Geomi::RectT<int>& rect)
    : PipelineCommand(gl), m_rect(rect)
  {
  }

  // Sets the box only; GL_SCISSOR_TEST is not touched. GL takes a lower left corner and a size
  // here, and rejects a negative width or height.
  void CommandScissorGL::execute() { m_gl.glScissor(m_rect.low.x, m_rect.low.y, m_rect.width(), m_rect.height()); }

  CommandViewportGL::CommandViewportGL(QOpenGLFunctions_4_1_Core& gl, const Geomi::RectT<int>& rect)
    : PipelineCommand(gl), m_rect(rect)
  {
  }

  void CommandViewportGL::execute() { m_gl.glViewport(m_rect.low.x, m_rect.low.y, m_rect.width(), m_rect.height()); }

  CommandBlitGL::CommandBlitGL(QOpenGLFunctions_4_1_Core& gl, const Geomi::RectT<int>& source,
                               const Geomi::RectT<int>& target, ClearMask mask, Texture::Filter filter)
    : PipelineCommand(gl), m_source(source), m_target(target), m_mask(mask), m_filter(filter)
  {
  }

  // Takes corners, not sizes, so a rectangle with exchanged corners mirrors the image. It copies
  // from the bound read frame buffer to the bound draw one, so the bind commands must come earlier
  // in the list. GL accepts depth or stencil in the mask only with the nearest filter.
  void CommandBlitGL::execute()
  {
    m_gl.glBlitFramebuffer(m_source.low.x, m_source.low.y, m_source.high.x, m_source.high.y, m_target.low.x,
                           m_target.low.y, m_target.high.x, m_target.high.y, clearBits(m_mask), m_filter);
  }

  CommandCullMode::CommandCullMode(QOpenGLFunctions_4_1_Core& gl, const CullMode& mode)
    : PipelineCommand(gl), m_mode(mode)
  {
  }

  void CommandCullMode::execute()
  {
    if (m_mode.enabled)
      m_gl.glEnable(GL_CULL_FACE);
    else
      m_gl.glDisable(GL_CULL_FACE);
    // The face is set even when culling is off, so the GL state matches the mode in either case.
    m_gl.glCullFace(m_mode.face);
  }

  CommandFrontFace::CommandFrontFace(QOpenGLFunctions_4_1_Core& gl, FaceWinding winding)
    : PipelineCommand(gl), m_winding(winding)
  {
  }

  void CommandFrontFace::execute() { m_gl.glFrontFace(m_winding); }

  CommandClipDistance::CommandClipDistance(QOpenGLFunctions_4_1_Core& gl, const QList<int>& planes, bool enable)
    : PipelineCommand(gl), m_planes(planes), m_enable(enable)
  {
  }

  // Plane i maps to GL_CLIP_DISTANCE0 + i, so plane 2 switches GL_CLIP_DISTANCE2. Planes not in
  // the list keep their state, and an empty list changes nothing.
  void CommandClipDistance::execute()
  {
    for (int plane : std::as_const(m_planes))
    {
      const GLenum cap = GLenum(GL_CLIP_DISTANCE0 + plane);
      if (m_enable)
        m_gl.glEnable(cap);
      else
        m_gl.glDisable(cap);
    }
  }

  CommandDrawBuffers::CommandDrawBuffers(QOpenGLFunctions_4_1_Core& gl, const std::vector<unsigned>& buffers)
    : PipelineCommand(gl), m_buffers(buffers)
  {
  }

  // Acts on the draw frame buffer bound at execution, so it belongs after the bind command.
  // Fragment outputs beyond the end of the list are set to none by GL.
  void CommandDrawBuffers::execute() { m_gl.glDrawBuffers(GLsizei(m_buffers.size()), m_buffers.data()); }
}
