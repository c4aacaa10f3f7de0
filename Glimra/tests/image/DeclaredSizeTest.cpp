// DeclaredSizeTest.cpp - files whose directory does not say the size of
// their images: each ICO entry's own header (embedded PNG or BMP) and a
// GIF's first frame are checked against the pixel budget before anything is
// decoded, and the measure answers the size that the decode gives.
#include "ImageTestSupport.hpp"

#include <Glimra/image/BoundedImageReader.hpp>

#include <TestSupport/HostileFiles.hpp>
#include <TestSupport/HostileUploads.hpp>

#include <QtCore/QFile>
#include <QtCore/QtEndian>
#include <QtGui/QImage>

#include <gtest/gtest.h>

using Glimra::BoundedImageReader;

namespace
{
  /// The peak resident size of this process since the last reset, in bytes.
  uint64_t peakResidentBytes()
  {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
      return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
    {
      if (line.startsWith("VmHWM:"))
        return line.mid(6).trimmed().split(' ').first().toULongLong() * 1024;
    }
    return 0;
  }

  void resetPeakResident()
  {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
      clear.write("5");
  }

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
}

class DeclaredSize : public GlimraTest::TempDirTest
{};

// A directory that says 256 x 256 over a PNG of 20000 x 20000 is refused by
// the PNG's own size, before any pixel of it is allocated; so are a BMP entry
// and a GIF frame that declare more than the budget.
TEST_F(DeclaredSize, EmbeddedImagesAboveTheBudgetAreRefusedBeforeTheDecode)
{
  constexpr uint64_t budget = uint64_t(1) << 26;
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
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    QFile out(path(row.name));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(row.bytes);
    out.close();
    resetPeakResident();
    const uint64_t before = peakResidentBytes();
    QFile file(path(row.name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto measured = BoundedImageReader::measure(file, budget);
    ASSERT_FALSE(measured);
    EXPECT_EQ(measured.error().toStdString(), row.error);
    const auto decoded = BoundedImageReader::decode(path(row.name), budget);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().toStdString(), row.error);
    // The decode would have cost 1.6 GB (the PNG) or 3.6 GB (the BMP).
    EXPECT_LT(peakResidentBytes() - before, uint64_t(64) << 20);
  }
}

// The measure answers the size of the image that is decoded, whatever the
// directory says.
TEST_F(DeclaredSize, MeasureAnswersTheSizeThatIsDecoded)
{
  const QImage pattern = TestSupport::filledImage(200, 100, Qt::darkBlue);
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
