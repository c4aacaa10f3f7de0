// Glimra/gl/UploadBufferPool.cpp - the pool of pixel-unpack buffers.
#include <Glimra/gl/UploadBufferPool.hpp>

#include <Glimra/gl/BufferGL.hpp>
#include <Glimra/gl/StateGL.hpp>
#include <Glimra/gl/UploadPoolPlan.hpp>

#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QOpenGLFunctions_4_1_Core>
#include <QOpenGLFunctions_4_5_Core>

#include <atomic>
#include <utility>
#include <vector>

namespace Glimra
{
  namespace
  {
    // Compared in seconds with a buffer's idle time when the pool releases buffers.
    constexpr int32_t uploadBufferExpiration = 5;
    // GL accepts a persistent, coherent write mapping only if the storage was created with these
    // bits; the dynamic bit keeps glBufferSubData allowed on immutable storage.
    constexpr unsigned uploadBufferStorageFlags =
      GL_DYNAMIC_STORAGE_BIT | GL_MAP_COHERENT_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_WRITE_BIT;
    // Unsynchronised means that mapping doesn't wait for the GPU, so the fence set on release is
    // what keeps new writes off data still being read.
    constexpr unsigned uploadBufferPersistentAccess =
      GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT | GL_MAP_UNSYNCHRONIZED_BIT;
  }

  /// One pooled buffer.
  class UploadBuffer
  {
  public:
    UploadBuffer(StateGL& state, uint64_t size) : state(state), buffer(state, Buffer::USAGE_DYNAMIC_DRAW)
    {
      buffer.setExpiration(uploadBufferExpiration);
      // The pool stamps the last use itself from its own frame time, which the worker may read.
      buffer.setStampsFrameTime(false);
      immutable = buffer.allocateImmutable(size, uploadBufferStorageFlags);
      if (!immutable)
      {
        // Without immutable storage the buffer gets ordinary storage. It is unbound afterwards
        // because GL reads pixel pointers as buffer offsets while an unpack buffer is bound.
        buffer.bind(Buffer::BUFFER_UNPACK);
        buffer.allocate(Buffer::BUFFER_UNPACK, size);
        buffer.unbind(Buffer::BUFFER_UNPACK);
      }
    }

    ~UploadBuffer()
    {
      // This runs before the buffer member is destroyed, so the GL name is still valid for the
      // unmap.
      if (persistentMapping && state.gl45)
        state.gl45->glUnmapNamedBuffer(buffer.handle());
      if (fence)
        state.gl->glDeleteSync(fence);
    }

    /// Whether the buffer may be reused: no fence, or one the GPU has passed
    /// (which is deleted then). Never waits.
    bool fencePassed()
    {
      if (!fence)
        return true;
      // A zero timeout makes this a poll. The flush bit pushes the fence towards the GPU;
      // otherwise it might stay queued and never signal. A timeout or a failed wait leaves the
      // buffer unavailable.
      const GLenum result = state.gl->glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 0);
      if (result != GL_ALREADY_SIGNALED && result != GL_CONDITION_SATISFIED)
        return false;
      state.gl->glDeleteSync(fence);
      fence = nullptr;
      return true;
    }

    StateGL& state;
    BufferGL buffer;
    // Set under the pool's mutex, but cleared by a reference without it, hence atomic.
    std::atomic<bool> inUse{false};
    GLsync fence = nullptr;
    void* persistentMapping = nullptr;
    bool immutable = false;
  };

  UploadBufferRef::UploadBufferRef(UploadBuffer* buffer) : m_buffer(buffer) {}

  UploadBufferRef::~UploadBufferRef() { release(); }

  // The source is left empty, so its destructor does nothing and the buffer is handed back once.
  UploadBufferRef::UploadBufferRef(UploadBufferRef&& other) noexcept
    : m_fenceOnRelease(std::exchange(other.m_fenceOnRelease, false)), m_buffer(std::exchange(other.m_buffer, nullptr))
  {
  }

  UploadBufferRef& UploadBufferRef::operator=(UploadBufferRef&& other) noexcept
  {
    // On self-assignment, release() would hand back the buffer this reference should keep.
    if (this != &other)
    {
      release();
      m_fenceOnRelease = std::exchange(other.m_fenceOnRelease, false);
      m_buffer = std::exchange(other.m_buffer, nullptr);
    }
    return *this;
  }

  void UploadBufferRef::release()
  {
    if (!m_buffer)
      return;
    if (m_fenceOnRelease)
    {
      auto& gl = *m_buffer->state.gl;
      // A fence from an earlier use that is still pending is covered by the new one.
      if (m_buffer->fence)
        gl.glDeleteSync(m_buffer->fence);
      // The fence follows the GL commands already issued in this context, so it signals once the
      // transfers reading the buffer are done.
      m_buffer->fence = gl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    }
    // Must come after the fence is stored: the release order lets a thread that sees the buffer as
    // free also see its new fence.
    m_buffer->inUse.store(false, std::memory_order_release);
    m_buffer = nullptr;
    m_fenceOnRelease = false;
  }

  // Needs a non-empty reference, as do the map, unmap and upload calls; size() and name() accept
  // an empty one.
  void UploadBufferRef::bind(Buffer::Type type) { m_buffer->buffer.bind(type); }

  void* UploadBufferRef::map(Buffer::Type type, int offset, size_t length, Torvik::FlagsT<Buffer::MapAccess> access)
  {
    void* data = m_buffer->buffer.map(type, offset, length, access);
    // A failed map wrote nothing and sets no flag. Once set, the flag stays until the buffer is
    // released or moved to another reference.
    if (data && (access & Buffer::MAP_UNSYNCHRONIZED))
      m_fenceOnRelease = true;
    return data;
  }

  void UploadBufferRef::unmap(Buffer::Type type, int offset, size_t length)
  {
    m_buffer->buffer.unmap(type, offset, length);
  }

  void UploadBufferRef::upload(Buffer::Type type, int offset, size_t length, const void* data)
  {
    m_buffer->buffer.upload(type, offset, length, data);
  }

  void* UploadBufferRef::persistentMapping()
  {
    if (!m_buffer->immutable || !m_buffer->state.gl45)
      return nullptr;
    // The mapping covers the whole buffer and outlives this reference; later references to the
    // same buffer get the same pointer.
    if (!m_buffer->persistentMapping)
      m_buffer->persistentMapping = m_buffer->state.gl45->glMapNamedBufferRange(
        m_buffer->buffer.handle(), 0, GLsizeiptr(m_buffer->buffer.allocatedSize()), uploadBufferPersistentAccess);
    // Set even when the mapping already existed, because each new reference starts without the
    // flag.
    if (m_buffer->persistentMapping)
      m_fenceOnRelease = true;
    return m_buffer->persistentMapping;
  }

  uint64_t UploadBufferRef::size() const { return m_buffer ? m_buffer->buffer.allocatedSize() : 0; }

  uint32_t UploadBufferRef::name() const { return m_buffer ? m_buffer->buffer.handle() : 0; }

  class UploadBufferPool::D
  {
  public:
    explicit D(StateGL& state) : state(state), frameTime(state.frameTime.value()) {}

    StateGL& state;
    std::atomic<int64_t> frameTime;
    // Guards the buffer list and the total. The frame time and the in-use flags are atomics that
    // change outside it.
    Torvik::Mutex mutex;
    /// Sorted by size; equal sizes in insertion order.
    std::vector<std::pair<uint64_t, std::unique_ptr<UploadBuffer>>> buffers;
    // Sum of the sizes in the list, so insertion and removal must both adjust it.
    uint64_t total = 0;

    // Slot i describes buffers[i], so indices computed from the result hold only while the caller
    // keeps the mutex locked and the list unchanged.
    std::vector<UploadPoolPlan::Slot> poolSlots() const
    {
      std::vector<UploadPoolPlan::Slot> result;
      result.reserve(buffers.size());
      for (const auto& [size, buffer] : buffers)
        result.push_back({size, buffer->inUse.load(std::memory_order_acquire)});
      return result;
    }

    // The caller holds the mutex. The raw pointer stays valid when the vector grows or shifts,
    // since the entries own their buffers through pointers.
    UploadBuffer* insert(uint64_t size, bool inUse)
    {
      auto buffer = std::make_unique<UploadBuffer>(state, size);
      buffer->inUse.store(inUse, std::memory_order_release);
      buffer->buffer.setLastUsed(frameTime.load(std::memory_order_relaxed));
      UploadBuffer* raw = buffer.get();
      // Inserting 64 into sizes 64, 64, 128 lands at index 2, behind its equals.
      auto at = std::upper_bound(buffers.begin(), buffers.end(), size,
                                 [](uint64_t s, const auto& entry) { return s < entry.first; });
      buffers.emplace(at, size, std::move(buffer));
      total += size;
      return raw;
    }
  };

  UploadBufferPool::UploadBufferPool(StateGL& state) : m_d(std::make_unique<D>(state)) {}

  UploadBufferPool::~UploadBufferPool() = default;

  UploadBufferRef UploadBufferPool::allocate(size_t size)
  {
    Torvik::Guard guard(m_d->mutex);
    const int index =
      UploadPoolPlan::pick(m_d->poolSlots(), size, [this](size_t i) { return m_d->buffers[i].second->fencePassed(); });
    if (index >= 0)
    {
      UploadBuffer* buffer = m_d->buffers[size_t(index)].second.get();
      // Marked while the mutex is still held, so another thread can't pick the same buffer.
      buffer->inUse.store(true, std::memory_order_release);
      buffer->buffer.setLastUsed(m_d->frameTime.load(std::memory_order_relaxed));
      return UploadBufferRef(buffer);
    }
    // A negative index means no pooled buffer can be used. The new one gets the size of its class
    // and starts in use.
    return UploadBufferRef(m_d->insert(UploadPoolPlan::sizeClass(size), true));
  }

  void UploadBufferPool::preallocate(size_t bytes)
  {
    Torvik::Guard guard(m_d->mutex);
    for (uint64_t size : UploadPoolPlan::preallocateSizes(m_d->poolSlots(), m_d->total, bytes))
      m_d->insert(size, false);
  }

  void UploadBufferPool::release(size_t keepBytes, size_t limitBytes)
  {
    // Declared outside the locked scope so the buffers moved into it outlive the lock.
    std::vector<std::unique_ptr<UploadBuffer>> released;
    {
      Torvik::Guard guard(m_d->mutex);
      const Torvik::TimeStamp now(m_d->frameTime.load(std::memory_order_relaxed));
      auto indices = UploadPoolPlan::releaseSelection(
        m_d->poolSlots(), m_d->total, keepBytes, limitBytes,
        [this](size_t i) { return m_d->buffers[i].second->fencePassed(); },
        [this, now](size_t i) {
          // The rule of the driver's GL objects, against the pool's own clock.
          const BufferGL& buffer = m_d->buffers[i].second->buffer;
          if (buffer.busy() > 0)
            return false;
          if (buffer.releaseRequested())
            return true;
          // An expiration of zero or less never expires. With 5, a buffer idle for 6 seconds
          // qualifies and one idle for exactly 5 doesn't.
          return buffer.expiration() > 0 && (now - buffer.lastUsed()).seconds() > buffer.expiration();
        });
      // Highest index first, so erasing doesn't shift those still to come: for 1 and 3, erasing 1
      // first would move the wanted entry from 3 to 2.
      std::sort(indices.begin(), indices.end(), std::greater<size_t>());
      for (size_t i : indices)
      {
        m_d->total -= m_d->buffers[i].first;
        released.push_back(std::move(m_d->buffers[i].second));
        m_d->buffers.erase(m_d->buffers.begin() + std::ptrdiff_t(i));
      }
    }
    // GL deletes happen outside the lock.
    released.clear();
  }

  void UploadBufferPool::setFrameTime(Torvik::TimeStamp time)
  {
    // Relaxed order is enough because the value stands alone and publishes no other data.
    m_d->frameTime.store(time.value(), std::memory_order_relaxed);
  }

  uint64_t UploadBufferPool::totalBytes() const
  {
    Torvik::Guard guard(m_d->mutex);
    return m_d->total;
  }

  std::vector<uint64_t> UploadBufferPool::bufferSizes() const
  {
    Torvik::Guard guard(m_d->mutex);
    std::vector<uint64_t> sizes;
    for (const auto& entry : m_d->buffers)
      sizes.push_back(entry.first);
    return sizes;
  }

  size_t UploadBufferPool::fencedBuffers() const
  {
    Torvik::Guard guard(m_d->mutex);
    // Reads the stored fences without polling them, so one the GPU has already passed still counts
    // until fencePassed() deletes it.
    return size_t(std::count_if(m_d->buffers.begin(), m_d->buffers.end(),
                                [](const auto& entry) { return entry.second->fence != nullptr; }));
  }
}
