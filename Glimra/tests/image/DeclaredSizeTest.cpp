// DeclaredSizeTest.cpp - files whose directory does not say the size of
// their images: each ICO entry's own header (embedded PNG or BMP) and a
// GIF's frames, a TIFF's pages, an animated WebP's canvas and frames and an
// SVG's rendered size are checked against the pixel budget before anything
// is decoded or drawn, and the measure answers the size that the decode
// gives.
#include "ImageTestSupport.hpp"

#include <Glimra/image/BoundedImageReader.hpp>

#include <TestSupport/HostileFiles.hpp>
#include <TestSupport/HostileUploads.hpp>

#include <QtCore/QFile>
#include <QtCore/QtEndian>
#include <QtGui/QImage>

#include <TestSupport/PeakResident.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using Glimra::BoundedImageReader;

namespace
{

  /// A BMP information header (40 bytes) of a 32-bit image, with no pixels.
  QByteArray bmpHeader(int32_t width, int32_t height)
  {
    QByteArray header(40, '\0');
    qToLittleEndian<uint32_t>(40, header.data());
    qToLittleEndian<int32_t>(width, header.data() + 4);
    // Colour rows and mask rows.
    qToLittleEndian<int32_t>(height * 2, header.data() + 8);
    qToLittleEndian<uint16_t>(1, header.data() + 12);
    qToLittleEndian<uint16_t>(32, header.data() + 14);
    return header;
  }

  /// A GIF of a 1 x 1 logical screen whose one frame declares `width` x
  /// `height` (1 x 1: a valid image of one transparent pixel).
  QByteArray gifWithFrame(uint16_t width, uint16_t height)
  {
    QByteArray gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
                   "\x21\xf9\x04\x01\x00\x00\x00\x00"
                   "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00"
                   "\x02\x02\x44\x01\x00\x3b",
                   43);
    qToLittleEndian<uint16_t>(width, gif.data() + 32);
    qToLittleEndian<uint16_t>(height, gif.data() + 34);
    return gif;
  }

  /// A GIF of a 1 x 1 logical screen with one frame of each size; a frame
  /// of 1 x 1 holds a valid transparent pixel.
  QByteArray gifWithFrames(const std::vector<QSize>& frames)
  {
    QByteArray gif = gifWithFrame(1, 1).left(13 + 6);
    for (const QSize& size : frames)
    {
      QByteArray frame("\x21\xf9\x04\x01\x00\x00\x00\x00"
                       "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00"
                       "\x02\x02\x44\x01\x00",
                       23);
      qToLittleEndian<uint16_t>(uint16_t(size.width()), frame.data() + 13);
      qToLittleEndian<uint16_t>(uint16_t(size.height()), frame.data() + 15);
      gif += frame;
    }
    return gif + "\x3b";
  }

  /// A TIFF (little-endian, or big-endian when asked) of 8-bit grey pages
  /// of each size; a page of at most 64 pixels holds its pixels, a larger
  /// one a single byte.
  QByteArray tiffWithPages(const std::vector<QSize>& pages, bool bigEndian = false)
  {
    QByteArray tiff = bigEndian ? QByteArray("MM\0*\0\0\0\0", 8) : QByteArray("II*\0\0\0\0\0", 8);
    const auto put16 = [bigEndian](uint16_t v, char* at) {
      bigEndian ? qToBigEndian<uint16_t>(v, at) : qToLittleEndian<uint16_t>(v, at);
    };
    const auto put32 = [bigEndian](uint32_t v, char* at) {
      bigEndian ? qToBigEndian<uint32_t>(v, at) : qToLittleEndian<uint32_t>(v, at);
    };
    int link = 4;
    for (const QSize& size : pages)
    {
      const uint32_t pixels = uint32_t(size.width()) * uint32_t(size.height());
      const int data = int(tiff.size());
      tiff += QByteArray(pixels <= 64 ? int(pixels) : 1, char(0x80));
      if (tiff.size() & 1)
        tiff += '\0';
      put32(uint32_t(tiff.size()), tiff.data() + link);
      const struct
      {
        uint16_t tag;
        uint16_t type;
        uint32_t value;
      } entries[] = {{256, 4, uint32_t(size.width())},
                     {257, 4, uint32_t(size.height())},
                     {258, 3, 8},
                     {259, 3, 1},
                     {262, 3, 1},
                     {273, 4, uint32_t(data)},
                     {277, 3, 1},
                     {278, 4, uint32_t(size.height())},
                     {279, 4, pixels}};
      QByteArray ifd(2 + 12 * int(std::size(entries)) + 4, '\0');
      put16(uint16_t(std::size(entries)), ifd.data());
      for (size_t i = 0; i < std::size(entries); ++i)
      {
        char* e = ifd.data() + 2 + 12 * i;
        put16(entries[i].tag, e);
        put16(entries[i].type, e + 2);
        put32(1, e + 4);
        if (entries[i].type == 3)
          put16(uint16_t(entries[i].value), e + 8);
        else
          put32(entries[i].value, e + 8);
      }
      link = int(tiff.size()) + int(ifd.size()) - 4;
      tiff += ifd;
    }
    return tiff;
  }

  /// The TIFF with its last page linked back to its first.
  QByteArray looped(QByteArray tiff)
  {
    std::memcpy(tiff.data() + tiff.size() - 4, tiff.constData() + 4, 4);
    return tiff;
  }

  void put24(QByteArray& bytes, int at, uint32_t value)
  {
    bytes[at] = char(value & 0xFF);
    bytes[at + 1] = char((value >> 8) & 0xFF);
    bytes[at + 2] = char((value >> 16) & 0xFF);
  }

  QByteArray riffChunk(const char* name, const QByteArray& payload)
  {
    QByteArray chunk(name, 4);
    chunk += QByteArray(4, '\0');
    qToLittleEndian<uint32_t>(uint32_t(payload.size()), chunk.data() + 4);
    chunk += payload;
    if (payload.size() & 1)
      chunk += '\0';
    return chunk;
  }

  /// An animated WebP of a `canvas` with one frame of `frame` pixels at
  /// (0, 0), whose image is that of `still` (a simple WebP of `frame`
  /// pixels, when valid).
  QByteArray animatedWebp(const QSize& canvas, const QSize& frame, const QByteArray& still)
  {
    QByteArray vp8x(10, '\0');
    vp8x[0] = char(0x02);
    put24(vp8x, 4, uint32_t(canvas.width() - 1));
    put24(vp8x, 7, uint32_t(canvas.height() - 1));
    QByteArray anmf(16, '\0');
    put24(anmf, 6, uint32_t(frame.width() - 1));
    put24(anmf, 9, uint32_t(frame.height() - 1));
    put24(anmf, 12, 100);
    anmf += still.mid(12);
    QByteArray body =
      QByteArray("WEBP") + riffChunk("VP8X", vp8x) + riffChunk("ANIM", QByteArray(6, '\0')) + riffChunk("ANMF", anmf);
    QByteArray riff("RIFF\0\0\0\0", 8);
    qToLittleEndian<uint32_t>(uint32_t(body.size()), riff.data() + 4);
    return riff + body;
  }
}

class DeclaredSize : public GlimraTest::TempDirTest
{};

// A directory that says 256 x 256 over a PNG of 20000 x 20000 is refused by
// the PNG's own size, before any pixel of it is allocated; so are a BMP
// entry, a GIF frame after a small one, a TIFF page after a small one and an
// animated WebP's canvas or frame and an SVG's size or view box that
// declare more than the budget.
TEST_F(DeclaredSize, EmbeddedImagesAboveTheBudgetAreRefusedBeforeTheDecode)
{
  constexpr uint64_t budget = uint64_t(1) << 26;
  const QByteArray still = TestSupport::encodedImage(TestSupport::filledImage(1, 1, Qt::red), "webp");
  const struct
  {
    const char* name;
    QByteArray bytes;
    const char* error;
  } rows[] = {
    {"bomb.ico", TestSupport::icoOf(TestSupport::blackPng(20000, 20000), 256),
     "Image of 20000 by 20000 pixels is larger than the limit of 67108864 pixels"},
    {"bmp.ico", TestSupport::icoOf(bmpHeader(30000, 30000), 16),
     "Image of 30000 by 30000 pixels is larger than the limit of 67108864 pixels"},
    {"frame.gif", gifWithFrame(60000, 50000),
     "Image of 60000 by 50000 pixels is larger than the limit of 67108864 pixels"},
    {"second.gif", gifWithFrames({QSize(1, 1), QSize(60000, 50000)}),
     "Image of 60000 by 50000 pixels is larger than the limit of 67108864 pixels"},
    {"pages.tiff", tiffWithPages({QSize(2, 2), QSize(60000, 50000)}),
     "Image of 60000 by 50000 pixels is larger than the limit of 67108864 pixels"},
    {"big-endian.tiff", tiffWithPages({QSize(2, 2), QSize(2, 2), QSize(50000, 60000)}, true),
     "Image of 50000 by 60000 pixels is larger than the limit of 67108864 pixels"},
    {"canvas.webp", animatedWebp(QSize(60000, 50000), QSize(1, 1), still),
     "Image of 60000 by 50000 pixels is larger than the limit of 67108864 pixels"},
    {"frame.webp", animatedWebp(QSize(1, 1), QSize(60000, 50000), still),
     "Image of 60000 by 50000 pixels is larger than the limit of 67108864 pixels"},
    {"sized.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"60000\" height=\"50000\"/>",
     "Image of 60000 by 50000 pixels is larger than the limit of 67108864 pixels"},
    {"viewbox.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 60000 50000\"/>",
     "Image of 60000 by 50000 pixels is larger than the limit of 67108864 pixels"},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    QFile out(path(row.name));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(row.bytes);
    out.close();
    TestSupport::resetPeakResident();
    const uint64_t before = TestSupport::peakResidentBytes();
    QFile file(path(row.name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto measured = BoundedImageReader::measure(file, budget);
    ASSERT_FALSE(measured);
    EXPECT_EQ(measured.error().toStdString(), row.error);
    const auto decoded = BoundedImageReader::decode(path(row.name), budget);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().toStdString(), row.error);
    // The decode would have cost 1.6 GB (the PNG) or 3.6 GB (the BMP).
    EXPECT_LT(TestSupport::peakResidentBytes() - before, uint64_t(64) << 20);
  }
}

// The measure answers the size of the image that is decoded, whatever the
// directory says.
TEST_F(DeclaredSize, MeasureAnswersTheSizeThatIsDecoded)
{
  const QImage pattern = TestSupport::filledImage(200, 100, Qt::darkBlue);
  const QByteArray still = TestSupport::encodedImage(TestSupport::filledImage(3, 2, Qt::red), "webp");
  ASSERT_TRUE(still.startsWith("RIFF"));
  const struct
  {
    const char* name;
    QByteArray bytes;
    QSize size;
  } rows[] = {
    {"honest.ico", TestSupport::icoOf(TestSupport::encodedImage(TestSupport::filledImage(32, 32, Qt::red), "png"), 32),
     QSize(32, 32)},
    {"understated.ico", TestSupport::icoOf(TestSupport::encodedImage(pattern, "png"), 16), QSize(200, 100)},
    {"pixel.gif", gifWithFrame(1, 1), QSize(1, 1)},
    {"frames.gif", gifWithFrames({QSize(1, 1), QSize(1, 1)}), QSize(1, 1)},
    {"pages.tiff", tiffWithPages({QSize(8, 4), QSize(2, 2)}), QSize(8, 4)},
    {"big-endian.tiff", tiffWithPages({QSize(5, 7), QSize(2, 2)}, true), QSize(5, 7)},
    {"looped.tiff", looped(tiffWithPages({QSize(8, 4), QSize(2, 2)})), QSize(8, 4)},
    {"animated.webp", animatedWebp(QSize(3, 2), QSize(3, 2), still), QSize(3, 2)},
    {"sized.svg",
     "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"30\" height=\"20\" viewBox=\"0 0 60000 50000\">"
     "<rect width=\"60000\" height=\"50000\" fill=\"red\"/></svg>",
     QSize(30, 20)},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    QFile out(path(row.name));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(row.bytes);
    out.close();
    QFile file(path(row.name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto measured = BoundedImageReader::measure(file, 1 << 20);
    ASSERT_TRUE(measured) << measured.error().toStdString();
    EXPECT_EQ(*measured, row.size);
    const auto decoded = BoundedImageReader::decode(path(row.name), 1 << 20);
    ASSERT_TRUE(decoded) << decoded.error().toStdString();
    EXPECT_EQ(decoded->size(), row.size);
  }
}
