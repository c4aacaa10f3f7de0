// Wendrel/BundleWriterCore.hpp - appends fields to the bytes of a bundle.
//
// Every write appends a whole number of 4-byte words (the value, then zero
// bytes up to the next boundary), so every field starts aligned. The write
// position is always the size of the array. Failures are exceptions with fixed
// messages; a failed write appends nothing.
#pragma once

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <type_traits>

class QString;

namespace Wendrel
{
  class BundleWriterCore
  {
  public:
    /// Appends to `bundle`, which must outlive the writer.
    explicit BundleWriterCore(BundleCore& bundle) : m_bytes(&bundle.m_packet) {}

    /// The size of the array: the offset of the next field.
    uint32_t pos() const { return uint32_t(m_bytes->size()); }

    /// Appends n bytes and zero bytes up to the next multiple of 4; n = 0
    /// appends nothing.
    void writeData(const void* src, unsigned int n)
    {
      if (n == 0)
        return;
      // A byte array holds at most 2^31 - 1 bytes; beyond that it would abort.
      if (uint64_t(m_bytes->size()) + BundleCore::align4(n) > uint64_t(MAX_SIZE))
        throwTooLarge();
      m_bytes->append(static_cast<const char*>(src), int(n));
      if (const unsigned int pad = (4u - (n & 3u)) & 3u)
        m_bytes->append(int(pad), '\0');
    }

    /// One fixed-size value as its memory image.
    template <typename T>
    void writeValue(const T& value)
    {
      static_assert(std::is_trivially_copyable_v<T>, "only memory images are written directly");
      writeData(&value, unsigned(sizeof(T)));
    }

    /// Overwrites n bytes at `at` without padding. Throws out_of_range
    /// "BundleWriterCore::writeDataAt # tried to write past the end" when
    /// at + n exceeds the size.
    void writeDataAt(unsigned int at, const void* src, unsigned int n);
    /// Overwrites one 32-bit word (a patched length or header word).
    void writeDataAt(unsigned int at, uint32_t value) { writeDataAt(at, &value, 4); }

    /// A byte string: 32-bit length, the bytes, padding.
    void writeAll(const QByteArray& bytes);
    /// The same for the UTF-8 form of the text.
    void writeAll(const QString& text);
    /// As `writeAll` when the byte length is at most `maxLength`; otherwise
    /// nothing is written and invalid_argument "Too long text field" thrown.
    void write(const QByteArray& bytes, unsigned int maxLength);
    void write(const QString& text, unsigned int maxLength);
    /// As `writeAll` when the length is at most `maxLength`; otherwise the
    /// first `maxLength` bytes under that length.
    void writeTruncated(const QByteArray& bytes, unsigned int maxLength);
    /// As `writeAll` for the UTF-8 form when it is at most `maxLength` bytes;
    /// otherwise the text is cut in front of the character that would cross
    /// the limit (a character is never split).
    void writeTruncated(const QString& text, unsigned int maxLength);

    /// Empties the array completely (a protocol bundle loses its header too).
    void rewind() { m_bytes->clear(); }
    /// Nothing to do: the writer keeps no thread state.
    void detachThread() {}

    /// The largest bundle: writes beyond it throw std::length_error
    /// "BundleWriterCore::writeData # bundle too large" and append nothing.
    static constexpr uint32_t MAX_SIZE = 0x7ffff000u;

  private:
    void writeBytes(const char* data, uint32_t length);
    [[noreturn]] static void throwTooLarge();

    QByteArray* m_bytes;
  };
}
