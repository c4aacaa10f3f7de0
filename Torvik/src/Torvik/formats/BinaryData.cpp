// Torvik/formats/BinaryData.cpp - tagged binary values: storage, writers, the
// reading helpers, frames over byte streams and binary files (the value
// readers are in BinaryDataReaders.cpp).
#include <Torvik/formats/BinaryData.hpp>

#include <Torvik/formats/BinaryDataPrivate.hpp>

#include <Torvik/formats/BinaryStream.hpp>
#include <Torvik/formats/Color.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/fs/FileReplacePrivate.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/text/NumberText.hpp>
#include <Torvik/time/DateTime.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <locale.h>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

// The byte form is little-endian; it is stored and read with plain copies.
static_assert(std::endian::native == std::endian::little, "BinaryData assumes a little-endian machine");

namespace Torvik
{
  using namespace BinaryDataImpl;

  namespace
  {
    // What a tag looks like in a message: its bytes up to the first zero
    // byte, with bytes that are not printable ASCII shown as '?', so that a
    // hostile tag cannot put control characters into the log.
    QByteArray tagText(int32_t tag)
    {
      char bytes[4];
      std::memcpy(bytes, &tag, 4);
      QByteArray text;
      for (char c : bytes)
      {
        if (c == 0)
          break;
        text.append(c >= 0x20 && c < 0x7f ? c : '?');
      }
      return text;
    }

    // Reads all `count` bytes, retrying on interruption. Returns the number
    // of bytes read.
    uint64_t readAll(int fd, char* data, uint64_t count)
    {
      uint64_t done = 0;
      while (done < count)
      {
        const ssize_t n = ::read(fd, data + done, std::min<uint64_t>(count - done, 1u << 30));
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          break;
        done += static_cast<uint64_t>(n);
      }
      return done;
    }

    // The microseconds to hand to BinaryStream::isPendingInput for a wait in
    // milliseconds; 4294967295 would mean "without limit", so a long finite
    // wait is capped just below it.
    unsigned waitMicroSeconds(int64_t ms)
    {
      if (ms <= 0)
        return 0;
      const uint64_t us = static_cast<uint64_t>(ms) * 1000;
      return static_cast<unsigned>(std::min<uint64_t>(us, 4294967294u));
    }

    // A received frame's storage grows at most this far ahead of the bytes
    // that have arrived (or by as much again as has arrived, whichever is
    // more), so that memory follows what a peer sent, not what it announced.
    constexpr uint64_t kFrameGrowthStep = 1u << 20;
  } // namespace

  BinaryData::BinaryData() = default;

  BinaryData::BinaryData(const BinaryData& other) : m_pos(other.m_pos), m_maxFrameSize(other.m_maxFrameSize)
  {
    const uint32_t n = other.m_total;
    if (n == 0)
      return;
    reallocate(uint64_t(n) + n / 16 + 128);
    std::memcpy(m_data, other.m_data, n);
    m_total = n;
  }

  BinaryData& BinaryData::operator=(const BinaryData& other)
  {
    if (this == &other)
      return *this;
    m_pos = 0;
    ensure(other.m_total);
    if (other.m_total > 0)
      std::memcpy(m_data, other.m_data, other.m_total);
    m_pos = other.m_pos;
    m_maxFrameSize = other.m_maxFrameSize;
    return *this;
  }

  BinaryData::~BinaryData()
  {
    if (!m_shared)
      std::free(m_data);
  }

  void BinaryData::append(const BinaryData& other)
  {
    const uint32_t n = other.m_total;
    ensure(n);
    // Read the source only after growing: appending a buffer to itself must
    // see the storage as it is after the reallocation.
    if (n > 0)
      std::memmove(m_data + m_pos, other.m_data, n);
    m_pos += n;
    m_total = m_pos;
  }

  void BinaryData::clear()
  {
    m_pos = 0;
    if (m_data)
      std::memset(m_data, 0, m_capacity);
  }

  void BinaryData::setTotal(unsigned n)
  {
    if (n > m_capacity)
    {
      if (m_shared)
        Trace::fatal("BinaryData::ensure # Sharing data, cannot ensure required space");
      reallocate(uint64_t(n) + n / 16 + 128);
    }
    m_total = n;
  }

  void BinaryData::ensure(size_t bytes)
  {
    reserveAtPos(bytes);
    m_total = static_cast<uint32_t>(uint64_t(m_pos) + bytes);
  }

  void BinaryData::linkTo(void* memory, int capacity)
  {
    if (!m_shared)
      std::free(m_data);
    m_data = static_cast<char*>(memory);
    m_capacity = capacity > 0 ? static_cast<uint32_t>(capacity) : 0;
    m_shared = true;
  }

  void BinaryData::reserveAtPos(uint64_t bytes)
  {
    const uint64_t needed = uint64_t(m_pos) + bytes;
    if (needed <= m_capacity)
      return;
    if (m_shared)
      Trace::fatal("BinaryData::ensure # Sharing data, cannot ensure required space");
    if (needed > kMax32)
      throw std::length_error("BinaryData::ensure # A buffer holds less than 4 GiB");
    reallocate(needed + needed / 16 + 128);
  }

  void BinaryData::reallocate(uint64_t newCapacity)
  {
    newCapacity = std::min(newCapacity, kMax32);
    if (newCapacity <= m_capacity)
      return;
    void* grown = std::realloc(m_data, newCapacity);
    if (!grown)
      throw std::bad_alloc();
    m_data = static_cast<char*>(grown);
    // New bytes are zeroed so that `setTotal` never exposes stale memory.
    std::memset(m_data + m_capacity, 0, newCapacity - m_capacity);
    m_capacity = static_cast<uint32_t>(newCapacity);
  }

  int32_t BinaryData::peekMarker(bool* ok) const
  {
    if (remaining() < 4)
    {
      if (ok)
        *ok = false;
      return 0;
    }
    if (ok)
      *ok = true;
    return loadAt<int32_t>(m_data + m_pos);
  }

  // ---------------------------------------------------------------- writers

  void BinaryData::writeTimeStamp(TimeStamp ts) { writeFixed(TS_MARKER, ts.value()); }

  void BinaryData::write(const TimeStamp& ts) { writeTimeStamp(ts); }

  void BinaryData::writeStringBytes(const char* text, size_t length)
  {
    const uint64_t area = stringArea(length);
    reserveAtPos(4 + area);
    char* out = m_data + m_pos;
    const int32_t tag = STRING_MARKER;
    std::memcpy(out, &tag, 4);
    if (length > 0)
      std::memcpy(out + 4, text, length);
    std::memset(out + 4 + length, 0, area - length);
    m_pos += static_cast<uint32_t>(4 + area);
    m_total = m_pos;
  }

  void BinaryData::writeString(const char* text) { writeStringBytes(text, text ? std::strlen(text) : 0); }

  void BinaryData::writeString(const QByteArray& text)
  {
    writeStringBytes(text.constData(), qstrnlen(text.constData(), static_cast<uint>(text.size())));
  }

  void BinaryData::writeString(const QString& text) { writeString(text.toUtf8()); }

  void BinaryData::writeVector2Int32(const Geomi::Vector2T<int>& v) { writeFixed(VECTOR2I_MARKER, v); }

  void BinaryData::writeVector2Float32(const Geomi::Vector2T<float>& v) { writeFixed(VECTOR2F_MARKER, v); }

  void BinaryData::writeVector3Int32(const Geomi::Vector3T<int>& v) { writeFixed(VECTOR3I_MARKER, v); }

  void BinaryData::writeVector3Float32(const Geomi::Vector3T<float>& v) { writeFixed(VECTOR3F_MARKER, v); }

  void BinaryData::writeVector4Int32(const Geomi::Vector4T<int>& v) { writeFixed(VECTOR4I_MARKER, v); }

  void BinaryData::writeVector4Float32(const Geomi::Vector4T<float>& v) { writeFixed(VECTOR4F_MARKER, v); }

  void BinaryData::write(const Color& c)
  {
    writeVector4Float32(Geomi::Vector4T<float>(c.red(), c.green(), c.blue(), c.alpha()));
  }

  void BinaryData::write(const ColorPMA& c)
  {
    writeVector4Float32(Geomi::Vector4T<float>(c.red(), c.green(), c.blue(), c.alpha()));
  }

  void BinaryData::writeBlob(const void* bytes, int count)
  {
    if (count < 0)
    {
      Trace::error("BinaryData::writeBlob # Negative byte count %d", count);
      return;
    }
    reserveAtPos(8 + uint64_t(count));
    char* out = m_data + m_pos;
    const int32_t tag = BLOB_MARKER;
    std::memcpy(out, &tag, 4);
    std::memcpy(out + 4, &count, 4);
    if (count > 0)
      std::memcpy(out + 8, bytes, static_cast<size_t>(count));
    m_pos += 8 + static_cast<uint32_t>(count);
    m_total = m_pos;
  }

  // ---------------------------------------------------------- reading helpers

  void BinaryData::advance(uint64_t bytes) { m_pos = static_cast<uint32_t>(std::min(uint64_t(m_pos) + bytes, kMax32)); }

  bool BinaryData::takeTag(const char* who, uint32_t minimum, bool* ok, int32_t& tag)
  {
    if (ok)
      *ok = true;
    if (remaining() < minimum)
    {
      logNotEnough(who);
      if (ok)
        *ok = false;
      return false;
    }
    tag = loadAt<int32_t>(m_data + m_pos);
    m_pos += 4;
    return true;
  }

  void BinaryData::logNotEnough(const char* who) const
  {
    Trace::error("%s # Not enough data available (at %u/%u)", who, m_pos, m_total);
  }

  void BinaryData::logBadMarker(const char* who, int32_t tag) const
  {
    Trace::error("%s # bad marker %s", who, tagText(tag).constData());
  }

  int64_t BinaryData::stringLengthAtPos() const
  {
    const uint64_t left = remaining();
    if (left == 0)
      return -1;
    const void* zero = std::memchr(m_data + m_pos, 0, left);
    if (!zero)
      return -1;
    return static_cast<const char*>(zero) - (m_data + m_pos);
  }

  int64_t BinaryData::blobCountAtPos(const char* who)
  {
    const uint64_t left = remaining();
    if (left >= 4)
    {
      const int32_t count = loadAt<int32_t>(m_data + m_pos);
      if (count >= 0 && uint64_t(count) <= left - 4)
        return count;
      Trace::error("%s # Bad blob size %d (at %u/%u)", who, count, m_pos, m_total);
    }
    else
    {
      logNotEnough(who);
    }
    // Nothing after a broken blob can be trusted: the rest is passed over.
    m_pos = std::max(m_pos, m_total);
    return -1;
  }

  void BinaryData::skipParameter(int tag)
  {
    if (const uint32_t n = fixedPayload(tag))
    {
      advance(n);
      return;
    }
    if (tag == STRING_MARKER)
    {
      const int64_t length = stringLengthAtPos();
      if (length >= 0)
        advance(stringArea(uint64_t(length)));
      else
        m_pos = std::max(m_pos, m_total);
      return;
    }
    if (tag == BLOB_MARKER)
    {
      const uint64_t left = remaining();
      const int32_t count = left >= 4 ? loadAt<int32_t>(m_data + m_pos) : -1;
      if (count >= 0 && uint64_t(count) <= left - 4)
        advance(4 + uint64_t(count));
      else
        m_pos = std::max(m_pos, m_total);
    }
    // An unknown tag: only its four bytes are passed over.
  }

  // -------------------------------------------------------- streams and files

  bool BinaryData::write(BinaryStream& stream) const
  {
    const uint32_t count = m_pos;
    if (stream.write(&count, 4) != 4)
      return false;
    uint64_t sent = 0;
    while (sent < count)
    {
      const int chunk = static_cast<int>(std::min<uint64_t>(count - sent, 1u << 30));
      const int n = stream.write(m_data + sent, chunk);
      if (n <= 0)
        break;
      sent += static_cast<uint64_t>(n);
    }
    return sent == count;
  }

  bool BinaryData::read(BinaryStream& stream, int timeoutMs)
  {
    using Clock = std::chrono::steady_clock;
    m_pos = 0;
    m_total = 0;
    const auto start = Clock::now();
    const bool limited = timeoutMs >= 0;
    // Milliseconds left of the time-out (only meaningful when limited).
    auto remainingMs = [&]() -> int64_t {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      return int64_t(timeoutMs) - elapsed;
    };

    if (timeoutMs > 0 && !stream.isPendingInput(waitMicroSeconds(timeoutMs)))
      return false;

    // Header: the 4-byte count.
    char header[4];
    int got = 0;
    for (;;)
    {
      const int n = stream.read(header + got, 4 - got, !limited);
      if (n > 0)
        got += n;
      if (got >= 4)
        break;
      if (!stream.isOpen())
      {
        Trace::error("BinaryData::read # Could not read the 4 header bytes");
        return false;
      }
      if (!limited)
      {
        // A read that waits for all its bytes and still brings none means
        // the stream has ended.
        if (n <= 0)
        {
          Trace::error("BinaryData::read # Could not read the 4 header bytes");
          return false;
        }
        continue;
      }
      const int64_t left = remainingMs();
      if (left <= 0)
      {
        Trace::error("BinaryData::read # Could not read the 4 header bytes");
        return false;
      }
      if (!stream.isPendingInput(waitMicroSeconds(left)))
        return false;
    }
    const uint32_t count = loadAt<uint32_t>(header);

    // The count comes from the peer: refuse it before allocating anything.
    if (count > m_maxFrameSize || uint64_t(count) + 8 > kMax32)
    {
      Trace::error("BinaryData::read # Attempting extraordinary read (%d bytes)", static_cast<int>(count));
      return false;
    }
    if (count > m_capacity && m_shared)
    {
      Trace::error("BinaryData::read # Frame of %u bytes does not fit the linked storage of %u bytes", count,
                   m_capacity);
      return false;
    }
    if (m_data)
      std::memset(m_data, 0, m_capacity);

    uint64_t done = 0;
    while (done < count)
    {
      // Grow in steps once the bytes received fill the storage; the last
      // step is the growth rule for the whole frame plus 8 bytes. New
      // storage is zeroed.
      if (done >= m_capacity)
        reserveAtPos(std::min<uint64_t>(count, done + std::max(kFrameGrowthStep, done)) + 8);
      const uint64_t room = std::min<uint64_t>(count, m_capacity) - done;
      const int chunk = static_cast<int>(std::min<uint64_t>(room, 1u << 30));
      const int n = stream.read(m_data + done, chunk, !limited);
      if (n > 0)
        done += static_cast<uint64_t>(n);
      if (done >= count)
        break;
      if (!stream.isOpen())
        break;
      if (!limited)
      {
        if (n <= 0)
          break;
        continue;
      }
      const int64_t left = remainingMs();
      if (left <= 0)
        break;
      if (!stream.isPendingInput(waitMicroSeconds(left)))
        return false;
    }
    if (done != count)
    {
      Trace::error("BinaryData::read # buffer read failed (got %d != %d)", static_cast<int>(done),
                   static_cast<int>(count));
      return false;
    }
    m_pos = 0;
    m_total = count;
    return true;
  }

  bool BinaryData::saveToFile(const char* path) const
  {
    if (!path)
      return false;
    // Through a temporary file beside the target with every write checked:
    // a failed save leaves the old file as it was.
    const uint64_t count = m_pos;
    const FileReplace::Piece pieces[] = {{reinterpret_cast<const char*>(&count), 8}, {m_data, count}};
    const auto saved = FileReplace::replaceFile(QFile::decodeName(path), pieces, FileReplace::NewFileAccess::Default);
    // An empty buffer still writes its count, but does not count as saved.
    return saved.has_value() && count > 0;
  }

  bool BinaryData::loadFromFile(const char* path, size_t maxSize)
  {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return false;
    uint64_t count = 0;
    bool ok = readAll(fd, reinterpret_cast<char*>(&count), 8) == 8 && count <= maxSize && count <= kMax32;
    // A regular file must hold the bytes it announces; nothing is allocated
    // for a count that the file cannot back.
    struct stat info = {};
    if (ok && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && count > uint64_t(info.st_size) - 8)
      ok = false;
    if (ok && m_shared && count > m_capacity)
    {
      Trace::error("BinaryData::loadFromFile # %llu bytes do not fit the linked storage of %u bytes",
                   static_cast<unsigned long long>(count), m_capacity);
      ok = false;
    }
    if (!ok)
    {
      ::close(fd);
      return false;
    }
    m_pos = 0;
    if (m_data)
      std::memset(m_data, 0, m_capacity);
    if (count > m_capacity)
      reserveAtPos(count);
    m_total = static_cast<uint32_t>(count);
    ok = count > 0 && readAll(fd, m_data, count) == count;
    ::close(fd);
    return ok;
  }
} // namespace Torvik
