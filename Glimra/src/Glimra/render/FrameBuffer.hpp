// Glimra/render/FrameBuffer.hpp - the description of a render target: the window's
// own frame buffer or an off-screen frame buffer object with colour, depth
// and stencil attachments.
//
// Attachments are held by resource id, so a frame buffer can point to
// textures and render buffers it owns (made through it) as well as to ones
// owned elsewhere; a destroyed foreign attachment is skipped by the
// lookups. Attachments take the frame buffer's size when attached and follow
// later size and sample changes. No lock is taken: the thread that owns the
// render context configures frame buffers between frames.
#pragma once

#include <Glimra/render/RenderResource.hpp>

#include <Geomi/SizeT.hpp>

#include <QtCore/QMap>

#include <cstdint>
#include <memory>

namespace Glimra
{
  class PixelFormat;
  class RenderBuffer;
  class Texture;

  class FrameBuffer : public RenderResource
  {
  public:
    enum FrameBufferType
    {
      /// An off-screen frame buffer object.
      FRAMEBUFFER_TYPE_NORMAL = 0,
      /// The window's default frame buffer; the driver creates nothing.
      FRAMEBUFFER_TYPE_WINDOW = 1,
    };

    /// The bind target; the driver maps these indices to the GL targets.
    enum FrameBufferBind
    {
      FRAMEBUFFER_BIND_READ_DRAW = 0,
      FRAMEBUFFER_BIND_READ = 1,
      FRAMEBUFFER_BIND_DRAW = 2,
    };

    /// GL attachment points and the internal formats chosen for them.
    enum : uint32_t
    {
      ATTACHMENT_COLOR0 = 0x8CE0,
      ATTACHMENT_DEPTH = 0x8D00,
      ATTACHMENT_STENCIL = 0x8D20,
      ATTACHMENT_DEPTH_STENCIL = 0x821A,
      FORMAT_STENCIL_INDEX = 0x1901,
      FORMAT_DEPTH_COMPONENT = 0x1902,
      FORMAT_RGBA = 0x1908,
      FORMAT_DEPTH24_STENCIL8 = 0x88F0,
    };

    using Attachments = QMap<uint32_t, RenderResource::Id>;

    /// Size (-1, -1), no samples, bound for reading and drawing.
    explicit FrameBuffer(FrameBufferType type);
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;
    FrameBuffer(FrameBuffer&& other) noexcept;
    FrameBuffer& operator=(FrameBuffer&& other) noexcept;
    /// Deletes the owned attachments.
    ~FrameBuffer() override;

    FrameBufferType targetType() const;
    FrameBufferBind targetBind() const;
    const Geomi::SizeT<int>& size() const;
    unsigned samples() const;

    /// Raises the generation when the value changes.
    void setTargetBind(FrameBufferBind bind);
    /// Resizes every attachment (textures lose their contents), raises the
    /// generation and logs one debug line; the current size changes nothing.
    void setSize(const Geomi::SizeT<int>& size);
    /// Passes the sample count to the attachments; the frame buffer's own
    /// generation stays, the attachments' generations make the driver
    /// re-create their storage.
    void setSamples(unsigned samples);

    /// The caller keeps ownership of the attached object. A render buffer
    /// without a format gets the default of the attachment point.
    void attach(unsigned attachment, RenderBuffer& renderBuffer);
    /// Gives the texture storage of the frame buffer's size, no data.
    void attach(unsigned attachment, Texture& texture);

    /// Owned attachments, valid as long as the frame buffer. A `format` of 0
    /// picks the default of the attachment point.
    RenderBuffer& createRenderBufferAttachment(unsigned attachment, unsigned format);
    Texture& createTextureAttachment(unsigned attachment, const PixelFormat& format);

    /// The object attached at that point; null when none is, or when it no
    /// longer exists.
    Texture* texture(unsigned attachment) const;
    RenderBuffer* renderBuffer(unsigned attachment) const;

    Attachments textureAttachments() const;
    Attachments renderBufferAttachments() const;

    /// The render-buffer format attaching picks for an attachment point.
    static unsigned defaultFormat(unsigned attachment);

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
