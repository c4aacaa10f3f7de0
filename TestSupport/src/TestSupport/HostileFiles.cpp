// TestSupport/HostileFiles.cpp - the hostile files, built from Qt's own
// encodings and from the documented layouts of the formats.
#include <TestSupport/HostileFiles.hpp>

#include <QtCore/QBuffer>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPdfWriter>

namespace TestSupport
{
  namespace
  {
    /// The size of the JPEG segment whose marker is at `at`, the marker
    /// included: the two bytes after the marker count themselves and the
    /// payload.
    int segmentLength(const QByteArray& jpeg, int at)
    {
      return 2 + (uint8_t(jpeg[at + 2]) << 8 | uint8_t(jpeg[at + 3]));
    }

    void putBigEndian32(QByteArray& bytes, int at, uint32_t value)
    {
      for (int i = 0; i < 4; ++i)
        bytes[at + i] = char(value >> (24 - 8 * i));
    }

    /// The CRC-32 of PNG chunks (reflected, polynomial 0xEDB88320).
    uint32_t pngChecksum(const char* data, int size)
    {
      uint32_t crc = 0xFFFFFFFFu;
      for (int i = 0; i < size; ++i)
      {
        crc ^= uint8_t(data[i]);
        for (int k = 0; k < 8; ++k)
          crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
      }
      return crc ^ 0xFFFFFFFFu;
    }
  } // namespace

  QByteArray encodedImage(const QImage& image, const char* format)
  {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
  }

  QImage filledImage(int width, int height, const QColor& colour)
  {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
  }

  int jpegMarkerAt(const QByteArray& jpeg, uint8_t marker)
  {
    for (int i = 2; i + 3 < jpeg.size();)
    {
      if (uint8_t(jpeg[i]) != 0xFF)
        return -1;
      if (uint8_t(jpeg[i + 1]) == marker)
        return i;
      i += segmentLength(jpeg, i);
    }
    return -1;
  }

  QByteArray jpegWithTwoFrameHeaders(const QByteArray& jpeg)
  {
    const int sof = jpegMarkerAt(jpeg, 0xC0);
    if (sof <= 0 || sof + segmentLength(jpeg, sof) > jpeg.size())
      return {};
    const int length = segmentLength(jpeg, sof);
    return QByteArray(jpeg).insert(sof + length, jpeg.mid(sof, length));
  }

  QByteArray jpegDeclaring(const QByteArray& jpeg, int width, int height)
  {
    // The frame header: marker, length, sample precision, then height and
    // width in two bytes each.
    const int sof = jpegMarkerAt(jpeg, 0xC0);
    if (sof <= 0 || sof + 8 >= jpeg.size())
      return {};
    QByteArray out = jpeg;
    out[sof + 5] = char(height >> 8), out[sof + 6] = char(height & 0xFF);
    out[sof + 7] = char(width >> 8), out[sof + 8] = char(width & 0xFF);
    return out;
  }

  QByteArray pngDeclaring(const QByteArray& png, uint32_t width, uint32_t height)
  {
    // The signature (8 bytes) and the header chunk's length and type (8
    // bytes) come before its width and height; the chunk's checksum covers
    // its type and its 13 data bytes (offsets 12 to 28) and follows them.
    if (png.size() < 33)
      return {};
    QByteArray out = png;
    putBigEndian32(out, 16, width);
    putBigEndian32(out, 20, height);
    putBigEndian32(out, 29, pngChecksum(out.constData() + 12, 29 - 12));
    return out;
  }

  QByteArray icnsWithOversizedEntry(int fileSize)
  {
    // "icns", the file's size, then the entry: its type and its size.
    QByteArray out = QByteArray("icns\0\0\0\0it32\x7F\xFF\xFF\xF0", 16);
    out += QByteArray(qMax(fileSize, 16) - 16, '\x01');
    putBigEndian32(out, 4, uint32_t(out.size()));
    return out;
  }

  QByteArray pdfOfObjects(const std::vector<QByteArray>& objects)
  {
    QByteArray out = "%PDF-1.4\n";
    std::vector<qsizetype> offsets;
    for (size_t i = 0; i < objects.size(); ++i)
    {
      offsets.push_back(out.size());
      out += QByteArray::number(qulonglong(i + 1)) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = out.size();
    out += "xref\n0 " + QByteArray::number(qulonglong(objects.size() + 1)) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets)
      out += QByteArray::number(qlonglong(offset)).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(qulonglong(objects.size() + 1)) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(qlonglong(xref)) + "\n%%EOF\n";
    return out;
  }

  QByteArray selfKidPdf()
  {
    return pdfOfObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [2 0 R] /Count 1 >>"});
  }

  QByteArray pageChainPdf(int length)
  {
    std::vector<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
    for (int i = 0; i < length; ++i)
      objects.push_back("<< /Type /Pages /Kids [" + QByteArray::number(i + 3) + " 0 R] /Count 1 >>");
    objects.push_back("<< /Type /Page /MediaBox [0 0 200 100] >>");
    return pdfOfObjects(objects);
  }

  QByteArray landscapePdf()
  {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
      QPdfWriter writer(&buffer);
      writer.setResolution(72);
      writer.setPageMargins(QMarginsF(0, 0, 0, 0));
      writer.setPageSize(QPageSize(QSizeF(842, 595), QPageSize::Point));
      QPainter painter(&writer);
      painter.fillRect(QRectF(20, 20, 200, 100), Qt::red);
    }
    return bytes;
  }
} // namespace TestSupport
