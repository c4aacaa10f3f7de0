// Torvik/memory/MemGrid.hpp - a grid of plain elements stored row after row.
//
// The grid is a width, a height and width x height elements in storage
// aligned to 4096 bytes. It is a header template, compiled into each library
// that uses it.
#pragma once

#include <Torvik/log/Trace.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace Torvik
{
  /// A grid of trivially copyable elements in storage aligned to 4096 bytes.
  ///
  /// `resize` keeps the storage (and its bytes) while it is large enough and
  /// otherwise replaces it by storage for width x height elements, rounded up
  /// to a multiple of 4 bytes. Sizes are computed in 64 bits and grids above
  /// `maxByteCount` are refused, so that a width and a height taken from a
  /// file or a peer can neither overflow the product nor ask for unbounded
  /// memory.
  template <typename T>
  class MemGridT
  {
    static_assert(std::is_trivially_copyable_v<T>, "MemGridT holds plain bytes");

  public:
    /// The largest grid `resize` accepts, in bytes (1 GiB).
    static constexpr uint64_t maxByteCount = uint64_t(1) << 30;
    static constexpr std::size_t alignment = 4096;

    /// No storage, width 0, height 0.
    MemGridT() = default;

    /// New storage of the same rounded size, holding a copy of the elements.
    MemGridT(const MemGridT& other) : width_(other.width_), height_(other.height_)
    {
      const uint64_t bytes = rounded(byteCount(width_, height_));
      if (bytes == 0)
        return;
      data_ = static_cast<T*>(::operator new(bytes, std::align_val_t(alignment)));
      capacity_ = bytes;
      std::memcpy(data_, other.data_, byteCount(width_, height_));
    }

    MemGridT& operator=(const MemGridT& other)
    {
      if (this != &other)
      {
        MemGridT copy(other);
        *this = std::move(copy);
      }
      return *this;
    }

    MemGridT(MemGridT&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        width_(std::exchange(other.width_, 0)),
        height_(std::exchange(other.height_, 0)),
        capacity_(std::exchange(other.capacity_, 0))
    {
    }

    MemGridT& operator=(MemGridT&& other) noexcept
    {
      if (this != &other)
      {
        release();
        data_ = std::exchange(other.data_, nullptr);
        width_ = std::exchange(other.width_, 0);
        height_ = std::exchange(other.height_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
      }
      return *this;
    }

    ~MemGridT() { release(); }

    /// Sets the size; the storage is replaced only when it is too small (its
    /// bytes are then undefined). False, and nothing changed, when the grid
    /// would exceed `maxByteCount`. Throws std::bad_alloc when no memory is
    /// available.
    [[nodiscard]] bool resize(uint32_t width, uint32_t height)
    {
      const uint64_t bytes = byteCount(width, height);
      if (bytes > maxByteCount)
      {
        Trace::error("MemGrid::resize # Refused a grid of %u x %u elements (%llu bytes, at most %llu allowed)", width,
                     height, static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(maxByteCount));
        return false;
      }
      const uint64_t needed = rounded(bytes);
      if (capacity_ < needed)
      {
        release();
        data_ = static_cast<T*>(::operator new(needed, std::align_val_t(alignment)));
        capacity_ = needed;
      }
      width_ = width;
      height_ = height;
      return true;
    }

    /// The bytes that a grid of that size occupies before rounding, computed
    /// in 64 bits; `fits` tells whether `resize` accepts it.
    static uint64_t byteCount(uint32_t width, uint32_t height) { return uint64_t(width) * height * sizeof(T); }
    static bool fits(uint32_t width, uint32_t height) { return byteCount(width, height) <= maxByteCount; }

    T* data() { return data_; }
    const T* data() const { return data_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    /// Bytes of storage held.
    uint64_t capacity() const { return capacity_; }
    /// width x height elements.
    uint64_t size() const { return uint64_t(width_) * height_; }

    /// The element in column x of row y; both must be inside the grid.
    T& at(uint32_t x, uint32_t y) { return data_[uint64_t(y) * width_ + x]; }
    const T& at(uint32_t x, uint32_t y) const { return data_[uint64_t(y) * width_ + x]; }

    /// Same size and same elements.
    bool operator==(const MemGridT& other) const
    {
      if (width_ != other.width_ || height_ != other.height_)
        return false;
      const uint64_t bytes = byteCount(width_, height_);
      return bytes == 0 || std::memcmp(data_, other.data_, bytes) == 0;
    }

  private:
    static uint64_t rounded(uint64_t bytes) { return (bytes + 3) & ~uint64_t(3); }

    void release()
    {
      if (data_)
        ::operator delete(data_, std::align_val_t(alignment));
      data_ = nullptr;
      capacity_ = 0;
    }

    T* data_ = nullptr;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint64_t capacity_ = 0;
  };

  using MemGrid8u = MemGridT<unsigned char>;
}
