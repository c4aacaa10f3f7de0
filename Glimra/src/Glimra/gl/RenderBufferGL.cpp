// Glimra/gl/RenderBufferGL.cpp - a driver's GL render buffer.
#include <Glimra/gl/RenderBufferGL.hpp>

#include <Glimra/gl/StateGL.hpp>
#include <Glimra/render/RenderBuffer.hpp>

#include <QOpenGLFunctions_4_1_Core>

namespace Glimra
{
  RenderBufferGL::RenderBufferGL(StateGL& state) : ObjectGL(state)
  {
    GLuint glName = 0;
    state.gl->glGenRenderbuffers(1, &glName);
    m_handle = glName;
  }

  RenderBufferGL::~RenderBufferGL()
  {
    const GLuint glName = handle();
    if (glName != 0)
      state().gl->glDeleteRenderbuffers(1, &glName);
  }

  RenderBufferGL::RenderBufferGL(RenderBufferGL&& other) noexcept
    : ObjectGL(std::move(other)), m_syncedGeneration(other.m_syncedGeneration)
  {
  }

  void RenderBufferGL::bind()
  {
    state().gl->glBindRenderbuffer(GL_RENDERBUFFER, handle());
    touch();
  }

  void RenderBufferGL::unbind() { state().gl->glBindRenderbuffer(GL_RENDERBUFFER, 0); }

  void RenderBufferGL::setStorageFormat(const RenderBuffer& renderBuffer)
  {
    touch();
    // The synced generation starts at 0, so a render buffer still at generation 0 counts as up to
    // date and gets no storage.
    if (renderBuffer.generation() == m_syncedGeneration)
      return;
    m_syncedGeneration = renderBuffer.generation();
    // Acts on whatever is bound to GL_RENDERBUFFER, so bind() has to come before. Zero samples
    // gives single-sampled storage.
    state().gl->glRenderbufferStorageMultisample(GL_RENDERBUFFER, renderBuffer.samples(), renderBuffer.format(),
                                                 renderBuffer.size().width, renderBuffer.size().height);
  }

  void RenderBufferGL::sync(const RenderBuffer& renderBuffer)
  {
    // This path leaves the current GL binding alone, while the path below leaves this buffer
    // bound, so callers can't count on sync() for the binding.
    if (renderBuffer.generation() == m_syncedGeneration)
    {
      touch();
      return;
    }
    bind();
    setStorageFormat(renderBuffer);
  }
}
