// Glimra/render/FrameBuffer.cpp - attachment tables, owned attachments and the
// propagation of size and sample changes.
#include <Glimra/render/FrameBuffer.hpp>

#include <Glimra/image/PixelFormat.hpp>
#include <Glimra/render/RenderBuffer.hpp>
#include <Glimra/render/RenderManager.hpp>
#include <Glimra/render/Texture.hpp>

#include <Torvik/log/Trace.hpp>

#include <utility>
#include <vector>

namespace Glimra
{
  class FrameBuffer::D
  {
  public:
    FrameBufferType targetType = FRAMEBUFFER_TYPE_NORMAL;
    FrameBufferBind targetBind = FRAMEBUFFER_BIND_READ_DRAW;
    // Negative until `setSize` is called. The attach and create methods pass this size on to the
    // attachment, so set it first.
    Geomi::SizeT<int> size{-1, -1};
    unsigned samples = 0;
    /// Attachment point to texture id, and independently to render-buffer id.
    Attachments textureAttachments;
    // The tables hold ids, not pointers. Each use looks the id up again, and a null result is
    // skipped or passed on as null.
    Attachments renderBufferAttachments;
    /// Made through `create*Attachment`; the pointers stay put when the frame
    /// buffer moves, so their ids stay registered.
    std::vector<std::unique_ptr<Texture>> ownedTextures;
    std::vector<std::unique_ptr<RenderBuffer>> ownedRenderBuffers;
  };

  FrameBuffer::FrameBuffer(FrameBufferType type) : RenderResource(TYPE_FRAMEBUFFER), m_d(std::make_unique<D>())
  {
    m_d->targetType = type;
  }

  // The source is left without its data and may afterwards only be destroyed or assigned to.
  FrameBuffer::FrameBuffer(FrameBuffer&& other) noexcept : RenderResource(std::move(other)), m_d(std::move(other.m_d))
  {
  }

  FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept
  {
    if (this == &other)
      return *this;
    RenderResource::operator=(std::move(other));
    // The swap hands this object's former attachments to `other`, where the owned ones live on
    // until that object is destroyed or assigned again.
    std::swap(m_d, other.m_d);
    return *this;
  }

  // Frees the owned textures and render buffers along with the tables; objects attached by
  // reference belong to their callers.
  FrameBuffer::~FrameBuffer() = default;

  FrameBuffer::FrameBufferType FrameBuffer::targetType() const { return m_d->targetType; }
  FrameBuffer::FrameBufferBind FrameBuffer::targetBind() const { return m_d->targetBind; }
  const Geomi::SizeT<int>& FrameBuffer::size() const { return m_d->size; }
  unsigned FrameBuffer::samples() const { return m_d->samples; }

  void FrameBuffer::setTargetBind(FrameBufferBind bind)
  {
    // An unchanged target returns early, so the resource is not invalidated for nothing.
    if (m_d->targetBind == bind)
      return;
    m_d->targetBind = bind;
    invalidate();
  }

  // Resizes every attachment that can still be looked up, owned or not. Render buffers keep their
  // format and sample count, textures their data format.
  void FrameBuffer::setSize(const Geomi::SizeT<int>& size)
  {
    if (size == m_d->size)
      return;
    m_d->size = size;
    for (RenderResource::Id id : m_d->renderBufferAttachments)
    {
      RenderBuffer* renderBuffer = RenderManager::getResource<RenderBuffer>(id);
      if (renderBuffer)
        renderBuffer->setStorageFormat(size, renderBuffer->format(), renderBuffer->samples());
    }
    for (RenderResource::Id id : m_d->textureAttachments)
    {
      Texture* attached = RenderManager::getResource<Texture>(id);
      // The null pointer means the texture gets storage of the new size without client data, and
      // its former data pointer is not kept.
      if (attached)
        attached->setData(unsigned(size.width), unsigned(size.height), attached->dataFormat(), nullptr);
    }
    // Comes after the loops, so that the attachments already have the new size when the frame
    // buffer is marked as changed.
    invalidate();
    Torvik::Trace::debug("FrameBuffer::setSize # FB-RESIZE %dx%d (invalidate fix active)", size.width, size.height);
  }

  void FrameBuffer::setSamples(unsigned samples)
  {
    // Also kept for later, since `attach` gives this count to render buffers attached afterwards.
    m_d->samples = samples;
    for (RenderResource::Id id : m_d->renderBufferAttachments)
    {
      RenderBuffer* renderBuffer = RenderManager::getResource<RenderBuffer>(id);
      if (renderBuffer)
        renderBuffer->setStorageFormat(renderBuffer->size(), renderBuffer->format(), int(samples));
    }
    for (RenderResource::Id id : m_d->textureAttachments)
    {
      Texture* attached = RenderManager::getResource<Texture>(id);
      if (attached)
        attached->setSamples(samples);
    }
  }

  // Used when a render buffer arrives with format 0. Every point other than the three depth and
  // stencil ones is treated as colour.
  unsigned FrameBuffer::defaultFormat(unsigned attachment)
  {
    switch (attachment)
    {
    case ATTACHMENT_DEPTH:
      return FORMAT_DEPTH_COMPONENT;
    case ATTACHMENT_STENCIL:
      return FORMAT_STENCIL_INDEX;
    case ATTACHMENT_DEPTH_STENCIL:
      return FORMAT_DEPTH24_STENCIL8;
    default:
      return FORMAT_RGBA;
    }
  }

  // The frame buffer's size and sample count replace those of the render buffer; only a non-zero
  // format survives. A render buffer already at this point loses its table entry, while a texture
  // there stays, because the two tables are independent.
  void FrameBuffer::attach(unsigned attachment, RenderBuffer& renderBuffer)
  {
    const unsigned format = renderBuffer.format() ? renderBuffer.format() : defaultFormat(attachment);
    renderBuffer.setStorageFormat(m_d->size, format, int(m_d->samples));
    m_d->renderBufferAttachments[attachment] = renderBuffer.resourceId();
    invalidate();
  }

  // The texture is resized to the frame buffer and loses its client data pointer, so attach it
  // before giving it contents. Only its id is stored, and the caller keeps ownership.
  void FrameBuffer::attach(unsigned attachment, Texture& texture)
  {
    texture.setData(unsigned(m_d->size.width), unsigned(m_d->size.height), texture.dataFormat(), nullptr);
    m_d->textureAttachments[attachment] = texture.resourceId();
    invalidate();
  }

  RenderBuffer& FrameBuffer::createRenderBufferAttachment(unsigned attachment, unsigned format)
  {
    // Held through unique_ptr, so the returned reference stays valid when the vector grows.
    // Creating another buffer for the same point replaces the table entry, but the earlier one
    // stays owned until the frame buffer's data is freed.
    m_d->ownedRenderBuffers.push_back(std::make_unique<RenderBuffer>());
    RenderBuffer& renderBuffer = *m_d->ownedRenderBuffers.back();
    // Set before `attach`, which keeps a non-zero format and replaces 0 with the default for the
    // point.
    renderBuffer.setStorageFormat(m_d->size, format, int(m_d->samples));
    attach(attachment, renderBuffer);
    return renderBuffer;
  }

  Texture& FrameBuffer::createTextureAttachment(unsigned attachment, const PixelFormat& format)
  {
    m_d->ownedTextures.push_back(std::make_unique<Texture>());
    Texture& created = *m_d->ownedTextures.back();
    // The format has to be in place first, because `attach` sets the texture up again from its own
    // `dataFormat`.
    created.setData(unsigned(m_d->size.width), unsigned(m_d->size.height), format, nullptr);
    attach(attachment, created);
    return created;
  }

  // Null either when nothing is attached at this point or when the stored id no longer resolves to
  // a texture.
  Texture* FrameBuffer::texture(unsigned attachment) const
  {
    auto it = m_d->textureAttachments.constFind(attachment);
    if (it == m_d->textureAttachments.constEnd())
      return nullptr;
    return RenderManager::getResource<Texture>(it.value());
  }

  RenderBuffer* FrameBuffer::renderBuffer(unsigned attachment) const
  {
    auto it = m_d->renderBufferAttachments.constFind(attachment);
    if (it == m_d->renderBufferAttachments.constEnd())
      return nullptr;
    return RenderManager::getResource<RenderBuffer>(it.value());
  }

  // Returned by value, so changing the result does not alter the frame buffer.
  FrameBuffer::Attachments FrameBuffer::textureAttachments() const { return m_d->textureAttachments; }
  FrameBuffer::Attachments FrameBuffer::renderBufferAttachments() const { return m_d->renderBufferAttachments; }
}
