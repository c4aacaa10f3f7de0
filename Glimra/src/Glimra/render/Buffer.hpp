// Glimra/render/Buffer.hpp - a block of client memory mirrored in a GL buffer object.
//
// The buffer borrows its data: the owner keeps it alive and unchanged until
// every render thread has uploaded it. Each render thread has one dirty byte
// range, which it takes when it uploads; `setData` raises the generation,
// which makes the driver upload everything instead of the range.
//
// No lock is taken: the owner changes a buffer only while no render thread
// uploads it, and each render thread takes only its own range.
#pragma once

#include <Glimra/render/RenderResource.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Glimra
{
  class Buffer : public RenderResource
  {
  public:
    /// GL binding targets; indices are 32-bit unsigned.
    enum Type : uint32_t
    {
      BUFFER_VERTEX = 0x8892,
      BUFFER_INDEX = 0x8893,
      BUFFER_UNIFORM = 0x8A11,
      BUFFER_UNPACK = 0x88EC,
    };

    /// GL usage hints, passed to the driver unchanged.
    enum Usage : uint32_t
    {
      USAGE_STREAM_DRAW = 0x88E0,
      USAGE_STREAM_READ = 0x88E1,
      USAGE_STREAM_COPY = 0x88E2,
      USAGE_STATIC_DRAW = 0x88E4,
      USAGE_STATIC_READ = 0x88E5,
      USAGE_STATIC_COPY = 0x88E6,
      USAGE_DYNAMIC_DRAW = 0x88E8,
      USAGE_DYNAMIC_READ = 0x88E9,
      USAGE_DYNAMIC_COPY = 0x88EA,
    };

    /// GL map-access bits, combined in a Torvik::FlagsT word.
    enum MapAccess : uint32_t
    {
      MAP_READ = 0x1,
      MAP_WRITE = 0x2,
      MAP_INVALIDATE_RANGE = 0x4,
      MAP_INVALIDATE_BUFFER = 0x8,
      MAP_FLUSH_EXPLICIT = 0x10,
      MAP_UNSYNCHRONIZED = 0x20,
    };

    /// The bytes [start, end) changed since a render thread last uploaded;
    /// start == end means clean.
    struct DirtyRegion
    {
      uint64_t start = 0;
      uint64_t end = 0;

      bool operator==(const DirtyRegion&) const = default;
    };

    /// No data, static-draw usage, a clean range for every driver.
    Buffer();
    /// A new resource id with the same sizes, pointer, usage and ranges.
    Buffer(const Buffer& other);
    Buffer& operator=(const Buffer& other);
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    ~Buffer() override;

    /// Borrows `data`; `bufferSize` 0 allocates `dataSize` bytes. Every range
    /// becomes clean and the generation rises.
    void setData(const void* data, size_t dataSize, Usage usage, size_t bufferSize);
    /// Widens every render thread's range by [offset, offset + length) and
    /// grows the valid data size to its end; the generation stays.
    void invalidateRegion(size_t offset, size_t length);
    /// That render thread's range, which is clean afterwards.
    DirtyRegion takeDirtyRegion(unsigned threadIndex) const;

    const void* data() const;
    uint64_t dataSize() const;
    uint64_t bufferSize() const;
    Usage usage() const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
