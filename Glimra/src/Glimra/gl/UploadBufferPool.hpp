// Glimra/gl/UploadBufferPool.hpp - the pool of pixel-unpack buffers a driver
// uploads texture data through.
//
// A buffer is handed out as an `UploadBufferRef` for one upload. A reference
// that wrote through an unsynchronised or persistent mapping fences its
// buffer when it goes, and the pool hands the buffer out again only once the
// GPU has passed that fence. Every operation makes GL calls: call it where
// the driver's context, or one sharing its objects, is current.
#pragma once

#include <Glimra/render/Buffer.hpp>

#include <Torvik/base/FlagsT.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Glimra
{
  class StateGL;
  class UploadBuffer;

  class UploadBufferRef
  {
  public:
    UploadBufferRef() = default;
    explicit UploadBufferRef(UploadBuffer* buffer);
    /// Fences the buffer when the reference wrote through a mapping, then
    /// hands it back to the pool.
    ~UploadBufferRef();
    UploadBufferRef(UploadBufferRef&& other) noexcept;
    UploadBufferRef& operator=(UploadBufferRef&& other) noexcept;
    UploadBufferRef(const UploadBufferRef&) = delete;
    UploadBufferRef& operator=(const UploadBufferRef&) = delete;

    explicit operator bool() const { return m_buffer != nullptr; }

    void bind(Buffer::Type type);
    /// Maps through the GL buffer; an unsynchronised map that succeeds makes
    /// the reference fence the buffer when it goes.
    void* map(Buffer::Type type, int offset, size_t length, Torvik::FlagsT<Buffer::MapAccess> access);
    void unmap(Buffer::Type type, int offset, size_t length);
    void upload(Buffer::Type type, int offset, size_t length, const void* data);
    /// The buffer's persistent write mapping, made on the first request;
    /// null for a buffer without immutable storage.
    void* persistentMapping();

    /// Bytes of the buffer.
    uint64_t size() const;
    /// The GL buffer name.
    uint32_t name() const;
    bool fenceOnRelease() const { return m_fenceOnRelease; }

  private:
    void release();

    bool m_fenceOnRelease = false;
    UploadBuffer* m_buffer = nullptr;
  };

  class UploadBufferPool
  {
  public:
    explicit UploadBufferPool(StateGL& state);
    /// Deletes every pooled buffer, whatever its use or fence: destroy the
    /// pool only after its GL work has finished.
    ~UploadBufferPool();
    UploadBufferPool(const UploadBufferPool&) = delete;
    UploadBufferPool& operator=(const UploadBufferPool&) = delete;

    /// A free buffer of at least `size` bytes, made when none fits.
    UploadBufferRef allocate(size_t size);
    /// Fills the pool up to about `bytes`, one buffer per missing size class.
    void preallocate(size_t bytes);
    /// Frees idle buffers: expired ones while the total is above
    /// `keepBytes`, any while it is above `limitBytes`.
    void release(size_t keepBytes, size_t limitBytes);

    /// The frame time idle ages are measured against, set by the render
    /// thread (the pool is also used from the worker, which must not read
    /// the render thread's clock).
    void setFrameTime(Torvik::TimeStamp time);

    /// Bytes of all pooled buffers.
    uint64_t totalBytes() const;
    /// The sizes of the pooled buffers, smallest first.
    std::vector<uint64_t> bufferSizes() const;
    /// How many pooled buffers hold a fence not yet seen passed.
    size_t fencedBuffers() const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
