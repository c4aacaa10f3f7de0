// Glimra/gl/BufferGL.cpp - a driver's GL buffer object.
#include <Glimra/gl/BufferGL.hpp>

#include <Glimra/gl/StateGL.hpp>

#include <QOpenGLFunctions_4_1_Core>
#include <QOpenGLFunctions_4_5_Core>

#include <algorithm>
#include <utility>

namespace Glimra
{
  namespace
  {
    // glCreateBuffers makes the object at once, while glGenBuffers only reserves a name that
    // becomes an object at its first bind. Calls that take a name instead of a target therefore
    // rely on the 4.5 branch.
    uint32_t bufferGLCreateName(StateGL& state)
    {
      GLuint name = 0;
      if (state.gl45)
        state.gl45->glCreateBuffers(1, &name);
      else
        state.gl->glGenBuffers(1, &name);
      return name;
    }
  }

  BufferGL::BufferGL(StateGL& state, const Buffer& buffer)
    : ObjectGL(state), m_usage(buffer.usage()), m_requestedSize(buffer.bufferSize())
  {
    m_handle = bufferGLCreateName(state);
  }

  BufferGL::BufferGL(StateGL& state, Buffer::Usage usage) : ObjectGL(state), m_usage(usage)
  {
    m_handle = bufferGLCreateName(state);
  }

  // Deleting is a GL call, so a context that knows the name must be current on the destroying
  // thread.
  BufferGL::~BufferGL()
  {
    const GLuint glName = handle();
    if (glName != 0)
      state().gl->glDeleteBuffers(1, &glName);
  }

  BufferGL::BufferGL(BufferGL&& other) noexcept
    : ObjectGL(std::move(other)),
      m_usage(other.m_usage),
      m_requestedSize(other.m_requestedSize),
      m_allocatedSize(other.m_allocatedSize),
      m_uploadedGeneration(other.m_uploadedGeneration),
      m_mapAccess(other.m_mapAccess)
  {
  }

  BufferGL& BufferGL::operator=(BufferGL&& other) noexcept
  {
    // The base assignment gets other as an ObjectGL and cannot touch the fields declared here, so
    // they are still intact for the swaps.
    ObjectGL::operator=(std::move(other));
    std::swap(m_usage, other.m_usage);
    std::swap(m_requestedSize, other.m_requestedSize);
    std::swap(m_allocatedSize, other.m_allocatedSize);
    std::swap(m_uploadedGeneration, other.m_uploadedGeneration);
    std::swap(m_mapAccess, other.m_mapAccess);
    return *this;
  }

  void BufferGL::bind(Buffer::Type type)
  {
    state().gl->glBindBuffer(type, handle());
    stamp();
  }

  void BufferGL::unbind(Buffer::Type type) { state().gl->glBindBuffer(type, 0); }

  // glBufferData acts on whatever is bound to the target, so the caller binds this buffer first,
  // as map and upload do.
  void BufferGL::allocate(Buffer::Type type, size_t bytes)
  {
    stamp();
    state().gl->glBufferData(type, GLsizeiptr(bytes), nullptr, m_usage);
    m_allocatedSize = bytes;
  }

  // Works by name and needs no bind. GL refuses glBufferData on immutable storage, so later map
  // and upload requests must stay within these bytes.
  bool BufferGL::allocateImmutable(size_t bytes, unsigned flags)
  {
    stamp();
    if (!state().gl45)
      return false;
    state().gl45->glNamedBufferStorage(handle(), GLsizeiptr(bytes), nullptr, flags);
    m_allocatedSize = bytes;
    return true;
  }

  // The offset only counts towards the size needed; the caller adds it to the returned pointer.
  // Offset 256 with length 1024 asks for 1280 bytes, and the requested size never shrinks here.
  void* BufferGL::map(Buffer::Type type, int offset, size_t length, Torvik::FlagsT<Buffer::MapAccess> access)
  {
    bind(type);
    m_requestedSize = std::max<uint64_t>(m_requestedSize, uint64_t(std::max(offset, 0)) + length);
    // Growing discards the old contents, so whatever the caller still needs has to be written
    // again.
    if (m_allocatedSize < m_requestedSize)
      allocate(type, m_requestedSize);
    void* data = state().gl->glMapBufferRange(type, 0, GLsizeiptr(m_allocatedSize), GLbitfield(access.value()));
    // Remembered for unmap, which may flush explicitly only if the mapping was made with that
    // flag.
    if (data)
      m_mapAccess = access.value();
    return data;
  }

  void BufferGL::unmap(Buffer::Type type, int offset, size_t length)
  {
    bind(type);
    // GL counts the flush offset from the start of the mapping, which equals the buffer offset
    // because map begins at byte 0.
    if (length != ~size_t(0) && (m_mapAccess & Buffer::MAP_FLUSH_EXPLICIT))
      state().gl->glFlushMappedBufferRange(type, offset, GLsizeiptr(length));
    state().gl->glUnmapBuffer(type);
    m_mapAccess = 0;
  }

  void BufferGL::upload(Buffer::Type type, int offset, size_t length, const void* data)
  {
    bind(type);
    m_requestedSize = std::max<uint64_t>(m_requestedSize, uint64_t(std::max(offset, 0)) + length);
    if (m_allocatedSize < m_requestedSize)
      allocate(type, m_requestedSize);
    state().gl->glBufferSubData(type, offset, GLsizeiptr(length), data);
  }

  void BufferGL::upload(const Buffer& buffer, Buffer::Type type)
  {
    stamp();
    // Taken on both paths: a full upload sends all the data, dirty range included.
    const Buffer::DirtyRegion dirty = buffer.takeDirtyRegion(state().threadIndex);
    const auto* data = static_cast<const uint8_t*>(buffer.data());
    auto& gl = *state().gl;
    if (m_uploadedGeneration >= buffer.generation())
    {
      if (dirty.start == dirty.end || !data)
        return;
      // The range never reaches past the data the buffer holds.
      const uint64_t end = std::min<uint64_t>(dirty.end, buffer.dataSize());
      if (end <= dirty.start)
        return;
      bind(type);
      gl.glBufferSubData(type, GLintptr(dirty.start), GLsizeiptr(end - dirty.start), data + dirty.start);
      return;
    }
    bind(type);
    const uint64_t size = buffer.bufferSize();
    const uint64_t dataSize = std::min(buffer.dataSize(), size);
    // A new size or usage needs new storage; otherwise the existing storage is overwritten in
    // place.
    if (size != m_allocatedSize || buffer.usage() != m_usage)
    {
      if (data && dataSize == size)
      {
        gl.glBufferData(type, GLsizeiptr(size), data, buffer.usage());
      }
      else
      {
        // The data is shorter than the buffer or absent. With a size of 1000 and 600 bytes of
        // data, bytes 600 to 999 stay undefined.
        gl.glBufferData(type, GLsizeiptr(size), nullptr, buffer.usage());
        if (data && dataSize > 0)
          gl.glBufferSubData(type, 0, GLsizeiptr(dataSize), data);
      }
    }
    else if (data && dataSize > 0)
    {
      gl.glBufferSubData(type, 0, GLsizeiptr(dataSize), data);
    }
    // Recorded last, so the next call with the same generation sends only dirty bytes.
    m_uploadedGeneration = buffer.generation();
    m_requestedSize = size;
    m_allocatedSize = size;
    m_usage = buffer.usage();
  }
}
