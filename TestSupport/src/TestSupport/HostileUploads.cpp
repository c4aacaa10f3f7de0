/*
 * Assembles PDF, PNG and ICO bytes by hand, with stream lengths and checksums computed from the
 * bytes they describe. The PDF builders pass object bodies to pdfOfObjects, which numbers them by
 * position, so the references written inside the bodies hold only while the list keeps its order.
 * Repetitive content goes through deflateRepeated, which holds one piece and the compressed output
 * rather than the expanded data.
 */
#include <TestSupport/HostileUploads.hpp>

#include <TestSupport/HostileFiles.hpp>

#include <QtCore/QtEndian>

#include <zlib.h>

#include <vector>

namespace TestSupport
{
  namespace
  {
    QByteArray number(qint64 value) { return QByteArray::number(value); }

    /// A zlib stream of `count` copies of `piece`, made piece by piece.
    QByteArray deflateRepeated(const QByteArray& piece, qint64 count)
    {
      z_stream stream = {};
      deflateInit(&stream, 9);
      QByteArray out;
      std::vector<unsigned char> buffer(1 << 16);
      // A full output buffer means deflate may hold more, so it is called again until it leaves
      // room; by then the input is used up and next_in may be set anew.
      const auto pump = [&](int flush) {
        do
        {
          stream.next_out = buffer.data();
          stream.avail_out = uInt(buffer.size());
          deflate(&stream, flush);
          out.append(reinterpret_cast<const char*>(buffer.data()), int(buffer.size() - stream.avail_out));
        } while (stream.avail_out == 0);
      };
      for (qint64 i = 0; i < count; ++i)
      {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.constData()));
        stream.avail_in = uInt(piece.size());
        pump(Z_NO_FLUSH);
      }
      // Writes out what deflate still holds and ends the stream; without it the data would be cut
      // short.
      pump(Z_FINISH);
      deflateEnd(&stream);
      return out;
    }

    QByteArray be32(uint32_t value)
    {
      QByteArray bytes(4, Qt::Uninitialized);
      qToBigEndian(value, bytes.data());
      return bytes;
    }

    QByteArray le16(uint16_t value)
    {
      QByteArray bytes(2, Qt::Uninitialized);
      qToLittleEndian(value, bytes.data());
      return bytes;
    }

    QByteArray le32(uint32_t value)
    {
      QByteArray bytes(4, Qt::Uninitialized);
      qToLittleEndian(value, bytes.data());
      return bytes;
    }

    QByteArray pngChunk(const char* type, const QByteArray& data)
    {
      const QByteArray typed = QByteArray(type) + data;
      const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), uInt(typed.size())));
      // The length counts the data alone, while the checksum covers type and data: IEND has length
      // 0 but still a checksum over its four letters.
      return be32(uint32_t(data.size())) + typed + be32(crc);
    }
  } // namespace

  QByteArray formNestingPdf(int depth)
  {
    // 1 catalogue, 2 pages, 3 page, 4 page content, 5 + k form k.
    std::vector<QByteArray> objects{
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /XObject << /F" +
        number(depth) + ' ' + number(5 + depth) + " 0 R >> >> >>",
    };
    const QByteArray content = "/F" + number(depth) + " Do\n";
    objects.push_back("<< /Length " + number(content.size()) + " >>\nstream\n" + content + "endstream");
    for (int k = 0; k <= depth; ++k)
    {
      // Form k is object 5 + k, so form k - 1 is object 4 + k. For depth 2 the page draws F2
      // (object 7), which draws F1 (object 6) twice, and each of those draws F0 (object 5) twice:
      // 4 lines.
      const QByteArray draw =
        k == 0 ? QByteArray("0 0 m 200 200 l S\n") : "/F" + number(k - 1) + " Do /F" + number(k - 1) + " Do\n";
      const QByteArray resources =
        k == 0 ? QByteArray() : " /Resources << /XObject << /F" + number(k - 1) + ' ' + number(4 + k) + " 0 R >> >>";
      objects.push_back("<< /Type /XObject /Subtype /Form /BBox [0 0 200 200]" + resources + " /Length " +
                        number(draw.size()) + " >>\nstream\n" + draw + "endstream");
    }
    return pdfOfObjects(objects);
  }

  QByteArray manyLinesPdf(int lines)
  {
    const QByteArray content = deflateRepeated("0 0 m 200 200 l S\n", lines);
    return pdfOfObjects({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
      "<< /Length " + number(content.size()) + " /Filter /FlateDecode >>\nstream\n" + content + "\nendstream",
    });
  }

  QByteArray blackPng(uint32_t width, uint32_t height)
  {
    // Each row: filter byte 0, then one byte per pixel.
    const QByteArray row(int(width) + 1, '\0');
    // Bit depth 8 and colour type 0 make a pixel one byte; the row length above depends on both.
    const QByteArray header = be32(width) + be32(height) + QByteArray("\x08\x00\x00\x00\x00", 5);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) +
           pngChunk("IDAT", deflateRepeated(row, height)) + pngChunk("IEND", QByteArray());
  }

  QByteArray icoOf(const QByteArray& image, int directorySide)
  {
    // The field is one byte: 48 is stored as 48, 256 and above as 0. It is not compared with the
    // image, so the two may disagree.
    const char side = char(directorySide >= 256 ? 0 : directorySide);
    QByteArray out = le16(0) + le16(1) + le16(1);
    // The image starts at offset 22, right after the 6-byte header and the single 16-byte entry.
    out += QByteArray(1, side) + QByteArray(1, side) + QByteArray(2, '\0') + le16(1) + le16(32) +
           le32(uint32_t(image.size())) + le32(6 + 16);
    return out + image;
  }
} // namespace TestSupport
