// Wendrel/BundleReaderCore.hpp - a reading cursor over the bytes of a bundle.
//
// The cursor is a reference to a byte array and an unsigned 32-bit offset.
// Fields are untagged: the caller knows what comes next. The bytes are
// untrusted (they come from peers and stored data): every read checks that
// the bytes it needs are there before it touches or allocates anything, and a
// length field from the bytes never decides an allocation on its own.
//
// Failures are exceptions with fixed messages: std::out_of_range "BundleReader
// ::read # tried to read past the end" when bytes are missing,
// std::invalid_argument for a bounded field that is too long or malformed.
#pragma once

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QByteArray>

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

class QString;

namespace Wendrel
{
  // Fixed-size values are copied as their memory image; the wire is
  // little-endian.
  static_assert(std::endian::native == std::endian::little, "the bundle encoding assumes a little-endian host");

  class BundleReaderCore
  {
  public:
    /// Reads `bundle` from offset 0. The bundle must outlive the reader.
    explicit BundleReaderCore(const BundleCore& bundle) : m_bytes(&bundle.packet()) {}
    /// Reads any byte array from offset 0; the array must outlive the reader.
    explicit BundleReaderCore(const QByteArray& bytes) : m_bytes(&bytes) {}
    // A reader over a temporary would dangle at once.
    BundleReaderCore(BundleCore&&) = delete;
    BundleReaderCore(QByteArray&&) = delete;

    /// Offset of the next byte to read; may lie up to 3 bytes beyond the end
    /// when the last field's padding is missing.
    uint32_t pos() const { return m_pos; }
    /// True when the offset is at or beyond the end of the array.
    bool atEnd() const { return uint64_t(m_pos) >= size(); }
    /// Bytes left after the offset (0 when the offset is beyond the end).
    uint64_t remaining() const { return atEnd() ? 0 : size() - m_pos; }

    /// A pointer to the next n bytes inside the array (no copy); advances the
    /// offset by n rounded up to a multiple of 4. When fewer than n bytes
    /// remain it throws out_of_range and the offset does not move. The padding
    /// of the last field may be missing.
    const char* read(uint32_t n)
    {
      if (remaining() < n)
        throwReadPastEnd();
      const char* data = m_bytes->constData() + m_pos;
      m_pos = uint32_t(m_pos + BundleCore::align4(n));
      return data;
    }

    /// One fixed-size value (its memory image, sizeof(T) bytes, padded).
    template <typename T>
    T readValue()
    {
      static_assert(std::is_trivially_copyable_v<T>, "only memory images are read directly");
      T value;
      std::memcpy(static_cast<void*>(&value), read(uint32_t(sizeof(T))), sizeof(T));
      return value;
    }

    /// A byte string: a 32-bit length L and L bytes, advancing by 4 +
    /// align4(L). No upper limit besides the bytes present. When the data is
    /// missing the length word is consumed, out_of_range is thrown and `out`
    /// is left as it was.
    void read(QByteArray& out);

    /// A byte string of at most `maxLength` bytes. A longer length throws
    /// invalid_argument "BundleReaderCore::readBinary # too many characters"
    /// after the length word, before anything is allocated or consumed.
    void readBinary(QByteArray& out, unsigned int maxLength);
    /// As `readBinary` (message "BundleReaderCore::readString # too many
    /// characters"); the bytes must contain no zero byte, else invalid_argument
    /// "BundleReaderCore::readString # size mismatch" after the whole field.
    void readString(QByteArray& out, unsigned int maxLength);
    /// `readString` into bytes, decoded as UTF-8.
    void readString(QString& out, unsigned int maxLength);

  protected:
    /// A reader that starts at `start` (a protocol bundle's payload).
    BundleReaderCore(const BundleCore& bundle, uint32_t start) : m_bytes(&bundle.packet()), m_pos(start) {}

  private:
    uint64_t size() const { return uint64_t(m_bytes->size()); }
    /// Reads a length word and checks that length bytes follow; returns the
    /// length with the offset past the length word.
    uint32_t readLengthChecked(unsigned int maxLength, const char* tooLongMessage);
    [[noreturn]] static void throwReadPastEnd();

    const QByteArray* m_bytes;
    uint32_t m_pos = 0;
  };
}
