// Brisko/BufferedStream.hpp - collects one round of output for a single device write.
#pragma once

#include <cstddef>
#include <vector>

class QIODevice;

namespace Brisko
{
  /// An abstract byte sink. Streams are owned by value, so the destructor is
  /// not virtual (and protected, so no one deletes through this base).
  class OutputStream
  {
  public:
    virtual void write(const char* data, size_t length) = 0;

  protected:
    ~OutputStream() = default;
  };

  /// Not thread-safe: each transport uses its own stream on its own thread.
  class BufferedStream final : public OutputStream
  {
  public:
    BufferedStream() = default;
    BufferedStream(const BufferedStream&) = default;
    BufferedStream& operator=(const BufferedStream&) = default;
    BufferedStream(BufferedStream&& other) noexcept;
    BufferedStream& operator=(BufferedStream&& other) noexcept;
    ~BufferedStream() = default;

    /// Appends the bytes.
    void write(const char* data, size_t length) override;
    [[nodiscard]] size_t bufferedBytes() const { return m_buffer.size(); }
    /// Where the held bytes start (for cache hints; may be null).
    [[nodiscard]] const char* data() const { return m_buffer.data(); }
    /// Drops the bytes and keeps the capacity.
    void clear() { m_buffer.clear(); }
    /// One `device.write` of everything held (none when empty); the buffer
    /// is emptied whatever the device answers. True only when the device took
    /// every byte; an empty stream gives true without touching the device.
    [[nodiscard]] bool flush(QIODevice& device);
    /// The same through `write(const char*, qint64) -> qint64`, for a device
    /// written without QIODevice::write.
    template <typename Write>
    [[nodiscard]] bool flushWith(Write&& write)
    {
      if (m_buffer.empty())
        return true;
      const auto size = static_cast<long long>(m_buffer.size());
      const auto written = static_cast<long long>(write(m_buffer.data(), size));
      m_buffer.clear();
      return written == size;
    }

  private:
    std::vector<char> m_buffer;
  };
}
