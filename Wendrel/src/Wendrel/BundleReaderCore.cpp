/*
 * Reads length-prefixed fields by checking the length word first and only then copying the bytes
 * out, so the results do not refer to the bundle's storage.
 */
#include <Wendrel/BundleReaderCore.hpp>

#include <QtCore/QString>

#include <stdexcept>

namespace Wendrel
{
  namespace
  {
    const char* const READ_PAST_END = "BundleReader::read # tried to read past the end";
  }

  void BundleReaderCore::throwReadPastEnd() { throw std::out_of_range(READ_PAST_END); }

  // A null message means no limit, and maxLength is then ignored. In a 10-byte array read from
  // offset 0, a length word of 6 passes although the 2 padding bytes are missing; 7 throws.
  uint32_t BundleReaderCore::readLengthChecked(unsigned int maxLength, const char* tooLongMessage)
  {
    const uint32_t length = readValue<uint32_t>();
    if (tooLongMessage && length > maxLength)
      throw std::invalid_argument(tooLongMessage);
    // The bytes must be there before `out` is resized: a 4-byte length must
    // never make the reader allocate what the bundle does not hold.
    if (remaining() < length)
      throwReadPastEnd();
    return length;
  }

  void BundleReaderCore::read(QByteArray& out)
  {
    const uint32_t length = readLengthChecked(0, nullptr);
    const char* data = read(length);
    out = QByteArray(data, int(length));
  }

  void BundleReaderCore::readBinary(QByteArray& out, unsigned int maxLength)
  {
    const uint32_t length = readLengthChecked(maxLength, "BundleReaderCore::readBinary # too many characters");
    const char* data = read(length);
    out = QByteArray(data, int(length));
  }

  void BundleReaderCore::readString(QByteArray& out, unsigned int maxLength)
  {
    const uint32_t length = readLengthChecked(maxLength, "BundleReaderCore::readString # too many characters");
    const char* data = read(length);
    // Assigned before the zero-byte check, so `out` holds the new bytes even when the mismatch is
    // thrown.
    out = QByteArray(data, int(length));
    if (length != 0 && std::memchr(data, 0, length) != nullptr)
      throw std::invalid_argument("BundleReaderCore::readString # size mismatch");
  }

  // Decodes from a local array, so a failed read leaves `out` unchanged.
  void BundleReaderCore::readString(QString& out, unsigned int maxLength)
  {
    QByteArray bytes;
    readString(bytes, maxLength);
    out = QString::fromUtf8(bytes);
  }
}
