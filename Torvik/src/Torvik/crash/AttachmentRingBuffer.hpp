// Torvik/crash/AttachmentRingBuffer.hpp - a fixed byte ring that crash reports carry.
//
// Layout, which is what a report holds: bytes 0 to 7 are the little-endian
// count of all bytes ever written; the data area of C = size - 8 bytes
// follows, the k-th byte ever written sitting at 8 + (k mod C).
#pragma once

#include <cstddef>
#include <memory>

namespace Torvik::CrashHandler
{
  class AttachmentRingBuffer
  {
  public:
    /// Zero-filled. A size below 16 is raised to 16 so that the ring always
    /// has a data area.
    explicit AttachmentRingBuffer(size_t size);
    /// Of the current attachment limit.
    AttachmentRingBuffer();
    ~AttachmentRingBuffer();
    AttachmentRingBuffer(const AttachmentRingBuffer&) = delete;
    AttachmentRingBuffer& operator=(const AttachmentRingBuffer&) = delete;

    size_t bufferSize() const;
    size_t maxDataSize() const;
    char* data();

    /// Appends `length` bytes (only the last C when longer). Safe from many
    /// threads: the count is advanced under a lock, the bytes are copied
    /// outside it.
    void write(const char* text, size_t length);

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
