// Attrix/AttributeGrid.cpp - the byte grid and its attribute.
#include <Attrix/AttributeGrid.hpp>

#include <Attrix/ValueText.hpp>

#include <Torvik/Trace.hpp>

#include <cstring>
#include <new>
#include <utility>

namespace Attrix
{
  template <typename T>
  MemGridT<T>::MemGridT(const MemGridT& other) : width_(other.width_), height_(other.height_)
  {
    const uint64_t bytes = rounded(byteCount(width_, height_));
    if (bytes == 0)
      return;
    data_ = static_cast<T*>(::operator new(bytes, std::align_val_t(alignment)));
    capacity_ = bytes;
    std::memcpy(data_, other.data_, byteCount(width_, height_));
  }

  template <typename T>
  MemGridT<T>& MemGridT<T>::operator=(const MemGridT& other)
  {
    if (this != &other) {
      MemGridT copy(other);
      *this = std::move(copy);
    }
    return *this;
  }

  template <typename T>
  MemGridT<T>::MemGridT(MemGridT&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)),
      capacity_(std::exchange(other.capacity_, 0))
  {
  }

  template <typename T>
  MemGridT<T>& MemGridT<T>::operator=(MemGridT&& other) noexcept
  {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      width_ = std::exchange(other.width_, 0);
      height_ = std::exchange(other.height_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }

  template <typename T>
  MemGridT<T>::~MemGridT()
  {
    release();
  }

  template <typename T>
  void MemGridT<T>::release()
  {
    if (data_)
      ::operator delete(data_, std::align_val_t(alignment));
    data_ = nullptr;
    capacity_ = 0;
  }

  template <typename T>
  bool MemGridT<T>::resize(uint32_t width, uint32_t height)
  {
    const uint64_t bytes = byteCount(width, height);
    if (bytes > maxByteCount) {
      Torvik::Trace::error("MemGrid::resize # Refused a grid of %u x %u elements (%llu bytes, at most %llu allowed)",
                           width, height, static_cast<unsigned long long>(bytes),
                           static_cast<unsigned long long>(maxByteCount));
      return false;
    }
    const uint64_t needed = rounded(bytes);
    if (capacity_ < needed) {
      release();
      data_ = static_cast<T*>(::operator new(needed, std::align_val_t(alignment)));
      capacity_ = needed;
    }
    width_ = width;
    height_ = height;
    return true;
  }

  template <typename T>
  bool MemGridT<T>::operator==(const MemGridT& other) const
  {
    if (width_ != other.width_ || height_ != other.height_)
      return false;
    const uint64_t bytes = byteCount(width_, height_);
    return bytes == 0 || std::memcmp(data_, other.data_, bytes) == 0;
  }

  template class MemGridT<unsigned char>;

  AttributeGrid<unsigned char>::AttributeGrid() = default;

  AttributeGrid<unsigned char>::AttributeGrid(Node* host, const QByteArray& name) : Attribute(host, name) {}

  AttributeGrid<unsigned char>::~AttributeGrid() = default;

  bool AttributeGrid<unsigned char>::deserialize(const ArchiveElement&)
  {
    return false;
  }

  QByteArray AttributeGrid<unsigned char>::type() const
  {
    return QByteArray("grid:") + ValueTextTraits<unsigned char>::name();
  }
}
