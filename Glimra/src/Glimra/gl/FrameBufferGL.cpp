// Glimra/gl/FrameBufferGL.cpp - a driver's GL frame buffer.
#include <Glimra/gl/FrameBufferGL.hpp>

#include <Glimra/gl/RenderBufferGL.hpp>
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/StateGL.hpp>
#include <Glimra/gl/TextureGL.hpp>
#include <Glimra/render/RenderBuffer.hpp>
#include <Glimra/render/RenderManager.hpp>
#include <Glimra/render/Texture.hpp>

#include <Torvik/log/Trace.hpp>

#include <QOpenGLFunctions_4_1_Core>

namespace Glimra
{
  namespace
  {
    /// Makes `own` equal to `wanted` (point to object), moving busy counts
    /// from the objects that leave to those that come.
    template <typename T>
    void frameBufferGLReplace(QMap<unsigned, T*>& own, const QMap<unsigned, T*>& wanted)
    {
      // The first pass drops each point that is gone from `wanted` or now names another object,
      // which frees that point for the second pass. With own {0: A, 1: B} and wanted {0: A, 1: C},
      // B loses a count here, C gains one below, and A's count is never touched.
      for (auto it = own.begin(); it != own.end();)
      {
        auto found = wanted.constFind(it.key());
        if (found == wanted.constEnd() || found.value() != it.value())
        {
          it.value()->removeBusy();
          // erase returns the entry after the removed one, so the loop must not advance again in
          // this branch.
          it = own.erase(it);
        }
        else
        {
          ++it;
        }
      }
      for (auto it = wanted.constBegin(); it != wanted.constEnd(); ++it)
      {
        // A point that survived the first pass already holds the wanted object and its count; a
        // second addBusy would never be matched by a removeBusy.
        if (own.contains(it.key()))
          continue;
        it.value()->addBusy();
        own.insert(it.key(), it.value());
      }
    }
  }

  FrameBufferGL::FrameBufferGL(StateGL& state) : ObjectGL(state)
  {
    GLuint glName = 0;
    // This only reserves a name; GL makes the frame buffer object when the name is first bound.
    state.gl->glGenFramebuffers(1, &glName);
    m_handle = glName;
  }

  FrameBufferGL::~FrameBufferGL()
  {
    // The counts are given back before the check for a zero name, so the attachments are let go
    // even when there is nothing to delete in GL.
    for (TextureGL* texture : std::as_const(m_textures))
      texture->removeBusy();
    for (RenderBufferGL* renderBuffer : std::as_const(m_renderBuffers))
      renderBuffer->removeBusy();
    StateGL& s = state();
    const GLuint glName = handle();
    if (glName == 0)
      return;
    // A deleted frame buffer that was bound leaves GL on the default one.
    if (s.currentReadFrameBuffer == glName)
      s.currentReadFrameBuffer = 0;
    if (s.currentDrawFrameBuffer == glName)
      s.currentDrawFrameBuffer = 0;
    s.gl->glDeleteFramebuffers(1, &glName);
  }

  // GL_FRAMEBUFFER covers the read and the draw binding at once. The callers therefore test for
  // "not draw only" and "not read only" instead of comparing with a single target.
  unsigned FrameBufferGL::bindTarget() const
  {
    switch (m_bind)
    {
    case FrameBuffer::FRAMEBUFFER_BIND_READ:
      return GL_READ_FRAMEBUFFER;
    case FrameBuffer::FRAMEBUFFER_BIND_DRAW:
      return GL_DRAW_FRAMEBUFFER;
    default:
      return GL_FRAMEBUFFER;
    }
  }

  void FrameBufferGL::bindTargetNow()
  {
    StateGL& s = state();
    const GLenum target = bindTarget();
    if (m_type == FrameBuffer::FRAMEBUFFER_TYPE_WINDOW)
    {
      // The window's buffer is GL's default frame buffer 0, bound to the
      // target pushed with it (presenting binds it for drawing only).
      bool changedWindow = false;
      if (target != GL_DRAW_FRAMEBUFFER && s.currentReadFrameBuffer != 0)
      {
        s.currentReadFrameBuffer = 0;
        changedWindow = true;
      }
      if (target != GL_READ_FRAMEBUFFER && s.currentDrawFrameBuffer != 0)
      {
        s.currentDrawFrameBuffer = 0;
        changedWindow = true;
      }
      if (changedWindow)
        s.gl->glBindFramebuffer(target, 0);
      touch();
      return;
    }
    // One GL call serves both bindings. With handle 5, target GL_FRAMEBUFFER and a cache of read 5
    // and draw 0, only the draw entry differs, yet binding 5 to GL_FRAMEBUFFER sets both, and the
    // cache agrees with GL afterwards.
    bool changed = false;
    if (target != GL_DRAW_FRAMEBUFFER && s.currentReadFrameBuffer != handle())
    {
      s.currentReadFrameBuffer = handle();
      changed = true;
    }
    if (target != GL_READ_FRAMEBUFFER && s.currentDrawFrameBuffer != handle())
    {
      s.currentDrawFrameBuffer = handle();
      changed = true;
    }
    if (changed)
      s.gl->glBindFramebuffer(target, handle());
    touch();
  }

  void FrameBufferGL::bind()
  {
    if (m_attachmentsChanged && m_type != FrameBuffer::FRAMEBUFFER_TYPE_WINDOW)
    {
      m_attachmentsChanged = false;
      // The attach calls act on whatever frame buffer is bound to the target, so this one has to
      // be bound before the loops.
      bindTargetNow();
      for (auto it = m_textures.constBegin(); it != m_textures.constEnd(); ++it)
        attach(it.key(), *it.value());
      for (auto it = m_renderBuffers.constBegin(); it != m_renderBuffers.constEnd(); ++it)
        attach(it.key(), *it.value());
    }
    bindTargetNow();
  }

  void FrameBufferGL::bind(FrameBuffer::FrameBufferBind bind)
  {
    // This replaces the target taken from the resource and lasts until a sync sees a new
    // generation. Such a sync overwrites it, so sync has to come before this call.
    m_bind = bind;
    this->bind();
  }

  void FrameBufferGL::unbind()
  {
    StateGL& s = state();
    // The window clears both bindings whichever target it was bound to; other frame buffers clear
    // only their own. Either way GL goes back to frame buffer 0, not to the one bound before.
    const GLenum target = m_type == FrameBuffer::FRAMEBUFFER_TYPE_WINDOW ? GL_FRAMEBUFFER : bindTarget();
    bool changed = false;
    if (target != GL_DRAW_FRAMEBUFFER && s.currentReadFrameBuffer != 0)
    {
      s.currentReadFrameBuffer = 0;
      changed = true;
    }
    if (target != GL_READ_FRAMEBUFFER && s.currentDrawFrameBuffer != 0)
    {
      s.currentDrawFrameBuffer = 0;
      changed = true;
    }
    if (changed)
      s.gl->glBindFramebuffer(target, 0);
  }

  void FrameBufferGL::attach(unsigned point, TextureGL& texture)
  {
    // A generated texture name becomes a texture object only at its first bind, and GL refuses to
    // attach a name that has no object yet.
    texture.bind(0);
    // The target has to match the texture's own kind: 0 samples gives GL_TEXTURE_2D, 4 samples the
    // multisample target. The frame buffer must already be bound to bindTarget().
    state().gl->glFramebufferTexture2D(
      bindTarget(), point, texture.samples() > 0 ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D, texture.handle(), 0);
  }

  void FrameBufferGL::attach(unsigned point, RenderBufferGL& renderBuffer)
  {
    renderBuffer.touch();
    state().gl->glFramebufferRenderbuffer(bindTarget(), point, GL_RENDERBUFFER, renderBuffer.handle());
  }

  void FrameBufferGL::detach(unsigned point)
  {
    // Attaching render buffer 0 empties the point whether it held a texture or a render buffer.
    // The maps and busy counts stay as they are.
    state().gl->glFramebufferRenderbuffer(bindTarget(), point, GL_RENDERBUFFER, 0);
  }

  void FrameBufferGL::sync(const FrameBuffer& frameBuffer)
  {
    touch();
    // The generation starts at -1 here, and an unchanged one leaves everything below alone,
    // including a target set by bind(FrameBufferBind).
    if (frameBuffer.generation() == m_syncedGeneration)
      return;
    m_syncedGeneration = frameBuffer.generation();
    m_attachmentsChanged = true;
    m_type = frameBuffer.targetType();
    m_bind = frameBuffer.targetBind();
    m_width = frameBuffer.size().width;
    m_height = frameBuffer.size().height;
    Torvik::Trace::debug("FrameBufferGL::sync # GL-SYNC %dx%d (gen %d)", m_width, m_height, m_syncedGeneration);

    QMap<unsigned, TextureGL*> textures;
    const FrameBuffer::Attachments textureIds = frameBuffer.textureAttachments();
    for (auto it = textureIds.constBegin(); it != textureIds.constEnd(); ++it)
    {
      const Texture* texture = RenderManager::getResource<Texture>(it.value());
      // An id without a resource is left out of the new map, so an object held at that point loses
      // its busy count in the replace step below.
      if (!texture)
        continue;
      TextureGL& textureGL = state().driver.handle(*texture);
      textureGL.upload(*texture, 0, {});
      textures.insert(it.key(), &textureGL);
    }
    frameBufferGLReplace(m_textures, textures);

    QMap<unsigned, RenderBufferGL*> renderBuffers;
    const FrameBuffer::Attachments renderBufferIds = frameBuffer.renderBufferAttachments();
    for (auto it = renderBufferIds.constBegin(); it != renderBufferIds.constEnd(); ++it)
    {
      const RenderBuffer* renderBuffer = RenderManager::getResource<RenderBuffer>(it.value());
      if (!renderBuffer)
        continue;
      renderBuffers.insert(it.key(), &state().driver.handle(*renderBuffer));
    }
    frameBufferGLReplace(m_renderBuffers, renderBuffers);
  }
}
