#include <Torvik/crash/AttachmentRingBuffer.hpp>

#include <Torvik/crash/CrashHandler.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Torvik::CrashHandler
{
  class AttachmentRingBuffer::D
  {
  public:
    explicit D(size_t size) : bytes(std::max<size_t>(size, 16), 0) {}

    // The area a report reads: the count, then the data.
    std::vector<char> bytes;
    // Guards only the count; writers copy their stretches outside it.
    Mutex mutex;
  };

  AttachmentRingBuffer::AttachmentRingBuffer(size_t size) : m_d(std::make_unique<D>(size)) {}

  AttachmentRingBuffer::AttachmentRingBuffer() : AttachmentRingBuffer(attachmentMaxSize()) {}

  AttachmentRingBuffer::~AttachmentRingBuffer() = default;

  size_t AttachmentRingBuffer::bufferSize() const { return m_d->bytes.size(); }

  size_t AttachmentRingBuffer::maxDataSize() const { return m_d->bytes.size() - 8; }

  char* AttachmentRingBuffer::data() { return m_d->bytes.data(); }

  void AttachmentRingBuffer::write(const char* text, size_t length)
  {
    const size_t capacity = maxDataSize();
    if (length == 0 || !text)
      return;
    if (length > capacity)
    {
      text += length - capacity;
      length = capacity;
    }
    char* area = m_d->bytes.data();
    size_t start = 0;
    {
      Guard guard(m_d->mutex);
      uint64_t count = 0;
      for (int i = 7; i >= 0; --i)
        count = (count << 8) | static_cast<unsigned char>(area[i]);
      start = static_cast<size_t>(count % capacity);
      count += length;
      for (int i = 0; i < 8; ++i)
        area[i] = static_cast<char>((count >> (8 * i)) & 0xff);
    }
    char* ring = area + 8;
    const size_t first = std::min(length, capacity - start);
    std::memcpy(ring + start, text, first);
    if (first < length)
      std::memcpy(ring, text + first, length - first);
  }
}
