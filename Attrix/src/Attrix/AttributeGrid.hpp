// Attrix/AttributeGrid.hpp - an attribute that holds a grid of bytes.
//
// The grid (`MemGridT`) is a width, a height and width x height elements
// stored row after row. The bundle layer reads and writes it as bytes; the
// grid has no archive text form, so reading it from an archive element is
// refused. Like every attribute it belongs to the thread that owns its host.
#pragma once

#include <Attrix/Attribute.hpp>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Attrix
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
    MemGridT(const MemGridT& other);
    MemGridT& operator=(const MemGridT& other);
    MemGridT(MemGridT&& other) noexcept;
    MemGridT& operator=(MemGridT&& other) noexcept;
    ~MemGridT();

    /// Sets the size; the storage is replaced only when it is too small (its
    /// bytes are then undefined). False, and nothing changed, when the grid
    /// would exceed `maxByteCount`. Throws std::bad_alloc when no memory is
    /// available.
    [[nodiscard]] bool resize(uint32_t width, uint32_t height);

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
    bool operator==(const MemGridT& other) const;

  private:
    static uint64_t rounded(uint64_t bytes) { return (bytes + 3) & ~uint64_t(3); }
    void release();

    T* data_ = nullptr;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint64_t capacity_ = 0;
  };

  using MemGrid8u = MemGridT<unsigned char>;

  template <typename T>
  class AttributeGrid;

  /// A grid of bytes. It has no layers; code that changes the grid calls
  /// `emitChange` afterwards.
  template <>
  class AttributeGrid<unsigned char> : public Attribute
  {
  public:
    AttributeGrid();
    AttributeGrid(Node* host, const QByteArray& name);
    ~AttributeGrid() override;

    MemGrid8u& grid() { return grid_; }
    const MemGrid8u& grid() const { return grid_; }

    // Attribute
    /// A grid is not read from archive text: always false.
    bool deserialize(const ArchiveElement& element) override;
    /// "grid:unsigned char".
    QByteArray type() const override;

  private:
    MemGrid8u grid_;
  };

  extern template class MemGridT<unsigned char>;
}
