// Glimra/render/Buffer.cpp - buffer data and the per-thread dirty ranges.
#include <Glimra/render/Buffer.hpp>

#include <Glimra/render/RenderManager.hpp>

#include <algorithm>
#include <utility>

namespace Glimra
{
  class Buffer::D
  {
  public:
    /// Bytes of GPU storage.
    uint64_t bufferSize = 0;
    /// Bytes of valid client data.
    uint64_t dataSize = 0;
    /// Borrowed, never freed here.
    const void* data = nullptr;
    Usage usage = USAGE_STATIC_DRAW;
    /// Indexed by render-thread index; mutable because taking a range is a
    /// read of the buffer that clears the reader's own entry.
    mutable ContextArrayT<DirtyRegion> dirty;
  };

  Buffer::Buffer() : RenderResource(TYPE_BUFFER), m_d(std::make_unique<D>()) {}

  Buffer::Buffer(const Buffer& other) : RenderResource(other), m_d(std::make_unique<D>())
  {
    m_d->bufferSize = other.m_d->bufferSize;
    m_d->dataSize = other.m_d->dataSize;
    m_d->data = other.m_d->data;
    m_d->usage = other.m_d->usage;
    m_d->dirty = other.m_d->dirty;
  }

  Buffer& Buffer::operator=(const Buffer& other)
  {
    if (this == &other)
      return *this;
    RenderResource::operator=(other);
    m_d->bufferSize = other.m_d->bufferSize;
    m_d->dataSize = other.m_d->dataSize;
    m_d->data = other.m_d->data;
    m_d->usage = other.m_d->usage;
    m_d->dirty = other.m_d->dirty;
    return *this;
  }

  Buffer::Buffer(Buffer&& other) noexcept : RenderResource(std::move(other)), m_d(std::move(other.m_d)) {}

  Buffer& Buffer::operator=(Buffer&& other) noexcept
  {
    if (this == &other)
      return *this;
    RenderResource::operator=(std::move(other));
    std::swap(m_d, other.m_d);
    return *this;
  }

  Buffer::~Buffer() = default;

  void Buffer::setData(const void* data, size_t dataSize, Usage usage, size_t bufferSize)
  {
    m_d->data = data;
    m_d->dataSize = dataSize;
    m_d->usage = usage;
    m_d->bufferSize = bufferSize ? bufferSize : dataSize;
    for (DirtyRegion& region : m_d->dirty)
      region = DirtyRegion();
    invalidate();
  }

  void Buffer::invalidateRegion(size_t offset, size_t length)
  {
    const uint64_t end = uint64_t(offset) + length;
    m_d->dataSize = std::max(m_d->dataSize, end);
    for (DirtyRegion& region : m_d->dirty)
    {
      if (region.start == region.end)
      {
        region = DirtyRegion{offset, end};
        continue;
      }
      region.start = std::min<uint64_t>(region.start, offset);
      region.end = std::max(region.end, end);
    }
  }

  Buffer::DirtyRegion Buffer::takeDirtyRegion(unsigned threadIndex) const
  {
    // A thread without a range (its driver not registered) has nothing to take.
    if (threadIndex >= m_d->dirty.size())
      return DirtyRegion();
    return std::exchange(m_d->dirty[threadIndex], DirtyRegion());
  }

  const void* Buffer::data() const { return m_d->data; }
  uint64_t Buffer::dataSize() const { return m_d->dataSize; }
  uint64_t Buffer::bufferSize() const { return m_d->bufferSize; }
  Buffer::Usage Buffer::usage() const { return m_d->usage; }
}
