// CustomOpenGL.cpp - flush first, then leave GL to the caller.
#include <Glimra/gl/CustomOpenGL.hpp>

#include <Glimra/gl/RenderContext.hpp>
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/StateGL.hpp>

#include <QtGui/QOpenGLFunctions_4_1_Core>

namespace Glimra
{
  CustomOpenGL::CustomOpenGL(RenderContext& context, bool reset) : m_context(context), m_reset(reset)
  {
    context.flush();
    if (!reset)
      return;
    QOpenGLFunctions_4_1_Core& gl = static_cast<RenderDriverGL&>(context.renderDriver()).opengl();
    gl.glPointSize(1.0f);
    gl.glLineWidth(1.0f);
    gl.glUseProgram(0);
    gl.glDisable(GL_DEPTH_TEST);
    gl.glBindRenderbuffer(GL_RENDERBUFFER, 0);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Keep the driver's state cache true to what GL now holds, so its next
    // binds are not skipped as redundant.
    StateGL& state = context.stateGl();
    state.currentProgram = 0;
    state.currentReadFrameBuffer = 0;
    state.currentDrawFrameBuffer = 0;
  }

  CustomOpenGL::~CustomOpenGL()
  {
    if (m_reset)
      m_context.renderDriver().setDefaultState();
  }
}
