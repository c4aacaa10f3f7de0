// Torvik/memory/RingBuffer.hpp - fixed rings of values for signal processing.
//
// `RingBuffer` is a power-of-two ring addressed by an ever-growing unsigned
// write position (the slot of a position is position AND mask), so that
// "k steps ago" is a subtraction that wraps correctly. `RingBufferDelay` uses
// it as a delay line. Neither is thread-safe; both are meant for one thread
// (the audio thread), and neither allocates after construction or `resize`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Torvik
{
  template <typename T>
  class RingBuffer
  {
  public:
    /// Room for `size` values rounded up to a power of two (at least 1), all
    /// value-initialised, position 0.
    explicit RingBuffer(size_t size = 1) { resize(size); }

    /// New storage of `size` rounded up to a power of two, zero values; the
    /// position is kept.
    void resize(size_t size)
    {
      size_t n = 1;
      while (n < size)
        n <<= 1;
      m_data.assign(n, T());
      m_mask = static_cast<uint32_t>(n - 1);
    }
    /// Every value back to zero; the position is kept.
    void clear() { m_data.assign(m_data.size(), T()); }

    size_t size() const { return m_data.size(); }
    uint32_t mask() const { return m_mask; }
    uint32_t position() const { return m_position; }

    /// The slot of `position`, for any position (wrapping).
    T& at(uint32_t position) { return m_data[position & m_mask]; }
    const T& at(uint32_t position) const { return m_data[position & m_mask]; }

    /// Stores at the current position, then moves on by one.
    void put(const T& value) { m_data[m_position++ & m_mask] = value; }

  protected:
    std::vector<T> m_data;
    uint32_t m_mask = 0;
    uint32_t m_position = 0;
  };

  /// A delay line: `put` increments the position and writes there, so `get(0)`
  /// is the value just stored and `get(k)` the one stored k steps earlier.
  template <typename T>
  class RingBufferDelay : public RingBuffer<T>
  {
  public:
    explicit RingBufferDelay(size_t size = 1) : RingBuffer<T>(size) {}

    void put(const T& value)
    {
      ++this->m_position;
      this->m_data[this->m_position & this->m_mask] = value;
    }
    /// The value stored `k` steps ago (k below the size).
    const T& get(uint32_t k) const { return this->m_data[(this->m_position - k) & this->m_mask]; }
  };
}
