// Glimra/gl/BufferGL.hpp - a driver's GL buffer object for a `Buffer`, or a
// buffer of its own (the upload pool's): storage, binds, maps and uploads of
// the resource's data and dirty byte ranges.
#pragma once

#include <Glimra/gl/ObjectGL.hpp>
#include <Glimra/render/Buffer.hpp>

#include <Torvik/base/FlagsT.hpp>

#include <cstddef>
#include <cstdint>

namespace Glimra
{
  class BufferGL : public ObjectGL
  {
  public:
    /// Usage and requested size from `buffer`; no storage yet.
    BufferGL(StateGL& state, const Buffer& buffer);
    /// That usage, size 0.
    BufferGL(StateGL& state, Buffer::Usage usage);
    ~BufferGL();
    BufferGL(BufferGL&& other) noexcept;
    /// Exchanges every field.
    BufferGL& operator=(BufferGL&& other) noexcept;

    void bind(Buffer::Type type);
    void unbind(Buffer::Type type);
    /// New storage of `bytes` on the buffer bound to `type`; old contents are gone.
    void allocate(Buffer::Type type, size_t bytes);
    /// Immutable storage; false without the GL 4.5 functions.
    bool allocateImmutable(size_t bytes, unsigned flags);
    /// Maps the whole buffer, growing it first to hold [offset, offset +
    /// length); the result is the buffer's start, or null when GL refuses.
    void* map(Buffer::Type type, int offset, size_t length, Torvik::FlagsT<Buffer::MapAccess> access);
    /// `length` all ones flushes nothing explicitly.
    void unmap(Buffer::Type type, int offset, size_t length);
    /// Writes `data` at `offset`, growing the storage when it is too small.
    void upload(Buffer::Type type, int offset, size_t length, const void* data);
    /// Brings the GL buffer in step with `buffer`: everything after a
    /// generation change, else this render thread's dirty range.
    void upload(const Buffer& buffer, Buffer::Type type);

    Buffer::Usage usage() const { return m_usage; }
    uint64_t requestedSize() const { return m_requestedSize; }
    uint64_t allocatedSize() const { return m_allocatedSize; }
    int32_t uploadedGeneration() const { return m_uploadedGeneration; }
    uint32_t mapAccess() const { return m_mapAccess; }

    /// Off: binds, maps and uploads leave the last use alone. For buffers
    /// used from a thread that does not own the frame time (the upload
    /// pool's, which stamps them itself).
    void setStampsFrameTime(bool stamps) { m_stampsFrameTime = stamps; }

  private:
    void stamp()
    {
      if (m_stampsFrameTime)
        touch();
    }

    Buffer::Usage m_usage;
    uint64_t m_requestedSize = 0;
    uint64_t m_allocatedSize = 0;
    int32_t m_uploadedGeneration = 0;
    uint32_t m_mapAccess = 0;
    bool m_stampsFrameTime = true;
  };
}
