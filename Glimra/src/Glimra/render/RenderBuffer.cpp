// Glimra/render/RenderBuffer.cpp - render-buffer storage descriptions.
#include <Glimra/render/RenderBuffer.hpp>

#include <utility>

namespace Glimra
{
  RenderBuffer::RenderBuffer() : RenderResource(TYPE_RENDERBUFFER) {}

  RenderBuffer::RenderBuffer(const RenderBuffer& other) = default;

  RenderBuffer& RenderBuffer::operator=(const RenderBuffer& other)
  {
    if (this == &other)
      return *this;
    // The base gives up this buffer's old id and registers a new one, so drivers see a different
    // resource and the fields copied below need no invalidate.
    RenderResource::operator=(other);
    m_size = other.m_size;
    m_format = other.m_format;
    m_samples = other.m_samples;
    return *this;
  }

  RenderBuffer::RenderBuffer(RenderBuffer&& other) noexcept = default;
  RenderBuffer& RenderBuffer::operator=(RenderBuffer&& other) noexcept = default;
  RenderBuffer::~RenderBuffer() = default;

  void RenderBuffer::setStorageFormat(const Geomi::SizeT<int>& size, unsigned format, int samples)
  {
    // Setting the same storage again leaves the generation alone and so spares a new upload. A
    // change from 0 to 4 samples alone gets past this test.
    if (size == m_size && format == m_format && samples == m_samples)
      return;
    m_size = size;
    m_format = format;
    m_samples = samples;
    invalidate();
  }
}
