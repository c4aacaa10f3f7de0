// Glimra/gl/FrameBufferGL.hpp - a driver's GL frame buffer for a
// `FrameBuffer`, or the window's default frame buffer. Its attachments keep
// their texture and render-buffer objects busy, so a release pass never
// deletes what it draws into.
#pragma once

#include <Glimra/gl/ObjectGL.hpp>
#include <Glimra/render/FrameBuffer.hpp>

#include <QMap>

#include <cstdint>

namespace Glimra
{
  class RenderBufferGL;
  class TextureGL;

  class FrameBufferGL : public ObjectGL
  {
  public:
    explicit FrameBufferGL(StateGL& state);
    /// Gives up the attachments' busy counts and deletes the GL frame buffer.
    ~FrameBufferGL();

    /// Binds through the state cache; rebuilds the GL attachments first
    /// when they changed since the last bind.
    void bind();
    void unbind();
    void attach(unsigned point, TextureGL& texture);
    void attach(unsigned point, RenderBufferGL& renderBuffer);
    void detach(unsigned point);
    /// Takes type, bind target, size and attachments from `frameBuffer` when
    /// its generation changed; the GL attachment calls follow at the next bind.
    void sync(const FrameBuffer& frameBuffer);
    /// Binds to the target `bind` names (the one the frame buffer was pushed
    /// with), whatever the resource says now.
    void bind(FrameBuffer::FrameBufferBind bind);

    FrameBuffer::FrameBufferType type() const { return m_type; }
    unsigned bindTarget() const;
    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    const QMap<unsigned, TextureGL*>& textureAttachments() const { return m_textures; }
    const QMap<unsigned, RenderBufferGL*>& renderBufferAttachments() const { return m_renderBuffers; }

  private:
    void bindTargetNow();

    FrameBuffer::FrameBufferType m_type = FrameBuffer::FRAMEBUFFER_TYPE_NORMAL;
    FrameBuffer::FrameBufferBind m_bind = FrameBuffer::FRAMEBUFFER_BIND_READ_DRAW;
    int32_t m_width = -1;
    int32_t m_height = -1;
    int32_t m_syncedGeneration = -1;
    QMap<unsigned, TextureGL*> m_textures;
    QMap<unsigned, RenderBufferGL*> m_renderBuffers;
    bool m_attachmentsChanged = true;
  };
}
