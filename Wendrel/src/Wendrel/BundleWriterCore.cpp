/*
 * Appends length-prefixed byte strings and UTF-8 text to the bundle's array, and overwrites bytes
 * already in it. The limited writers first check or cut the byte length; each string then ends in
 * writeBytes, which puts the length word in front of the padded bytes.
 */
#include <Wendrel/BundleWriterCore.hpp>

#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QString>

#include <cstring>
#include <stdexcept>

namespace Wendrel
{
  void BundleWriterCore::writeDataAt(unsigned int at, const void* src, unsigned int n)
  {
    // The sum is taken in 64 bits: in 32 bits a large `at` plus n could wrap to a small number and
    // pass.
    if (uint64_t(at) + n > uint64_t(m_bytes->size()))
      throw std::out_of_range("BundleWriterCore::writeDataAt # tried to write past the end");
    if (n != 0)
      std::memcpy(m_bytes->data() + at, src, n);
  }

  void BundleWriterCore::throwTooLarge() { throw std::length_error("BundleWriterCore::writeData # bundle too large"); }

  void BundleWriterCore::writeBytes(const char* data, uint32_t length)
  {
    // Checked as a whole, so that a failing field leaves no length word behind.
    if (uint64_t(m_bytes->size()) + 4 + BundleCore::align4(length) > uint64_t(MAX_SIZE))
      throwTooLarge();
    // The stored length leaves the padding out: 5 bytes give the word 5, the 5 bytes and 3 zeros,
    // 12 bytes in all.
    writeValue(length);
    writeData(data, length);
  }

  void BundleWriterCore::writeAll(const QByteArray& bytes) { writeBytes(bytes.constData(), uint32_t(bytes.size())); }

  void BundleWriterCore::writeAll(const QString& text) { writeAll(text.toUtf8()); }

  void BundleWriterCore::write(const QByteArray& bytes, unsigned int maxLength)
  {
    if (uint64_t(bytes.size()) > maxLength)
      throw std::invalid_argument("Too long text field");
    writeAll(bytes);
  }

  void BundleWriterCore::write(const QString& text, unsigned int maxLength) { write(text.toUtf8(), maxLength); }

  void BundleWriterCore::writeTruncated(const QByteArray& bytes, unsigned int maxLength)
  {
    // Cuts at a byte count, so UTF-8 passed as bytes can lose part of its last character; the
    // QString overload avoids that.
    const uint32_t length = uint64_t(bytes.size()) > maxLength ? maxLength : uint32_t(bytes.size());
    writeBytes(bytes.constData(), length);
  }

  void BundleWriterCore::writeTruncated(const QString& text, unsigned int maxLength)
  {
    const QByteArray bytes = text.toUtf8();
    const auto length = Torvik::StringUtils::utf8Substr(bytes.constData(), uint64_t(bytes.size()), maxLength);
    writeBytes(bytes.constData(), uint32_t(length));
  }
}
