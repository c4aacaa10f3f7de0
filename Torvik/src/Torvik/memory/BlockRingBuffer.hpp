// Torvik/memory/BlockRingBuffer.hpp - a single-producer single-consumer ring of samples.
//
// The producer writes at the write index and then adds what it wrote to the
// available count; the consumer reads at the read index and then subtracts
// what it took. Only the count is shared between the two threads (atomic
// add and subtract with acquire/release ordering, so the samples written
// before an add are visible to the consumer that sees the add). Both indexes
// wrap at the capacity. Nothing allocates after construction.
//
// Values are moved in two ways: `write` and `read` copy bytes (for plain
// values such as audio frames), while the slot calls hand out contiguous
// slots in place, so values that own memory are moved in and out by their
// own move operations and never copied byte-wise.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <vector>

namespace Torvik
{
  template <typename T>
  class BlockRingBuffer
  {
  public:
    /// `capacity` value-initialised values, both indexes and the count 0.
    explicit BlockRingBuffer(int capacity = 0) : m_data(static_cast<size_t>(std::max(capacity, 0))) {}
    BlockRingBuffer(const BlockRingBuffer& other)
      : m_data(other.m_data), m_read(other.m_read), m_write(other.m_write), m_available(other.available())
    {
    }
    BlockRingBuffer& operator=(const BlockRingBuffer& other)
    {
      m_data = other.m_data;
      m_read = other.m_read;
      m_write = other.m_write;
      m_available.store(other.available());
      return *this;
    }

    int capacity() const { return static_cast<int>(m_data.size()); }
    /// Values written and not yet consumed.
    int available() const { return m_available.load(std::memory_order_acquire); }
    /// Room left for the producer.
    int freeSpace() const { return capacity() - available(); }
    int readIndex() const { return m_read; }
    int writeIndex() const { return m_write; }

    /// Producer: copies up to `count` values (as many as fit) and returns how
    /// many it took; the rest is dropped.
    int write(const T* values, int count)
    {
      static_assert(std::is_trivially_copyable_v<T>, "write copies bytes: use the slot calls for this type");
      const int n = std::min(std::max(count, 0), freeSpace());
      const int first = std::min(n, capacity() - m_write);
      std::memcpy(m_data.data() + m_write, values, sizeof(T) * static_cast<size_t>(first));
      std::memcpy(m_data.data(), values + first, sizeof(T) * static_cast<size_t>(n - first));
      if (n > 0)
        m_write = (m_write + n) % capacity();
      m_available.fetch_add(n, std::memory_order_release);
      return n;
    }

    /// Consumer: copies up to `count` values scaled by nothing and returns how
    /// many it took (null `out` consumes without copying).
    int read(T* out, int count)
    {
      static_assert(std::is_trivially_copyable_v<T>, "read copies bytes: use the slot calls for this type");
      const int n = std::min(std::max(count, 0), available());
      const int first = std::min(n, capacity() - m_read);
      if (out)
      {
        std::memcpy(out, m_data.data() + m_read, sizeof(T) * static_cast<size_t>(first));
        std::memcpy(out + first, m_data.data(), sizeof(T) * static_cast<size_t>(n - first));
      }
      consume(n);
      return n;
    }

    /// Consumer: the contiguous run of values at the read index (up to the end
    /// of the storage or of what is available).
    const T* readPointer(int& contiguous) const
    {
      contiguous = std::min(available(), capacity() - m_read);
      return m_data.data() + m_read;
    }

    /// Consumer: drops `n` values (at most what is available).
    void consume(int n)
    {
      n = std::min(std::max(n, 0), available());
      if (n == 0)
        return;
      m_read = (m_read + n) % capacity();
      m_available.fetch_sub(n, std::memory_order_release);
    }

    /// Producer: up to `count` contiguous free slots at the write index,
    /// min(count, capacity - available, capacity - writeIndex) of them, in
    /// `granted`. The slots belong to the producer until `commitWrite`.
    T* acquireWrite(int count, int& granted)
    {
      granted = std::max(0, std::min({count, freeSpace(), capacity() - m_write}));
      return m_data.data() + m_write;
    }

    /// Producer: hands the first `count` slots of the last grant (at most
    /// what is free up to the end of the storage) to the consumer.
    void commitWrite(int count)
    {
      count = std::max(0, std::min({count, freeSpace(), capacity() - m_write}));
      if (count == 0)
        return;
      m_write = (m_write + count) % capacity();
      m_available.fetch_add(count, std::memory_order_release);
    }

    /// Consumer: up to `count` contiguous filled slots at the read index,
    /// min(count, available, capacity - readIndex) of them, in `granted`.
    /// The consumer may move values out of them until `releaseRead`.
    T* acquireRead(int count, int& granted)
    {
      granted = std::max(0, std::min({count, available(), capacity() - m_read}));
      return m_data.data() + m_read;
    }

    /// Consumer: gives the first `count` slots of the last grant back to the
    /// producer.
    void releaseRead(int count) { consume(std::min(count, capacity() - m_read)); }

  private:
    std::vector<T> m_data;
    int m_read = 0;
    int m_write = 0;
    std::atomic<int> m_available{0};
  };
}
