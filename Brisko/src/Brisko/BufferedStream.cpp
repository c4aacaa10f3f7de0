#include <Brisko/BufferedStream.hpp>

#include <QtCore/QIODevice>

namespace Brisko
{
  BufferedStream::BufferedStream(BufferedStream&& other) noexcept : m_buffer(std::move(other.m_buffer))
  {
    other.m_buffer.clear();
  }

  BufferedStream& BufferedStream::operator=(BufferedStream&& other) noexcept
  {
    if (this != &other)
    {
      m_buffer = std::move(other.m_buffer);
      other.m_buffer.clear();
    }
    return *this;
  }

  void BufferedStream::write(const char* data, size_t length)
  {
    if (length == 0)
      return;
    m_buffer.insert(m_buffer.end(), data, data + length);
  }

  bool BufferedStream::flush(QIODevice& device)
  {
    if (m_buffer.empty())
      return true;
    const qint64 size = qint64(m_buffer.size());
    const qint64 written = device.write(m_buffer.data(), size);
    m_buffer.clear();
    return written == size;
  }
}
