/*
 * Checks TGA reading and writing byte by byte. For reading, tgaHeader supplies the 18-byte header,
 * the test appends pixel data, and the file goes through Image or straight to the codec. For
 * writing, the output is compared with an expected file built by the same helper, then given to
 * ImageMagick as an independent reader. That last step needs the convert program installed and
 * fails without it.
 */
#include "ImageTestSupport.hpp"

#include <Glimra/image/CodecRegistry.hpp>
#include <Glimra/image/Image.hpp>
#include <Glimra/image/ImageCodecTGA.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QProcess>

#include <gtest/gtest.h>

using Glimra::Image;
using Glimra::ImageInfo;
using Glimra::PixelFormat;

namespace
{
  // Sets the fields these tests vary and leaves the rest 0. Width and height are stored low byte
  // first, so 131 becomes 0x83 0x00, and each has to fit in 16 bits. The default descriptor 0x20
  // marks a top-left origin. idLength only announces an identification field; the caller appends
  // its bytes.
  QByteArray tgaHeader(int type, int w, int h, int bits, int descriptor = 0x20, int idLength = 0)
  {
    QByteArray b(18, '\0');
    b[0] = char(idLength);
    b[2] = char(type);
    b[12] = char(w & 0xFF);
    b[13] = char(w >> 8);
    b[14] = char(h & 0xFF);
    b[15] = char(h >> 8);
    b[16] = char(bits);
    b[17] = char(descriptor);
    return b;
  }

  // Makes its own copy of the pixels, including any row padding, because it takes lineSize times
  // height bytes.
  QByteArray pixelsOf(const Image& image)
  {
    return QByteArray(reinterpret_cast<const char*>(image.data()), image.lineSize() * image.height());
  }
}

class Tga : public GlimraTest::TempDirTest
{};

// Run-length packets: 0x80 repeats one pixel once, 0x7F carries 128 literal
// pixels, and a packet running past the last pixel fills the image and stops.
TEST_F(Tga, RunLengthPackets)
{
  // Pixel i holds i, i + 1 and i + 2, so a decoder that slips by a byte or a pixel gives different
  // data.
  QByteArray literal;
  for (int i = 0; i < 128; ++i)
    literal += QByteArray(1, char(i)) + QByteArray(1, char(i + 1)) + QByteArray(1, char(i + 2));
  // The width is the sum of what the packets must fill: 1 + 128 + 2 = 131. The three bytes "id!"
  // have to be skipped before the first packet.
  QByteArray file = tgaHeader(10, 131, 1, 24, 0x20, 3) + "id!";
  // The top bit of a packet header means repeat, and the low seven bits hold the count less one:
  // 0x80 is one repeated pixel, 0x7F is 128 literal ones.
  file += QByteArray("\x80\x0A\x0B\x0C", 4) + QByteArray("\x7F", 1) + literal;
  // 0x85 asks for six copies, but after 129 pixels only two places are left.
  file += QByteArray("\x85\x01\x02\x03", 4);
  ASSERT_TRUE(GlimraTest::writeAll(path("rle.tga"), file));
  Image image;
  ASSERT_TRUE(image.read(path("rle.tga")));
  EXPECT_EQ(image.pixelFormat(), PixelFormat::bgrUByte(false));
  EXPECT_EQ(image.width(), 131);
  EXPECT_EQ(pixelsOf(image), QByteArray("\x0A\x0B\x0C", 3) + literal + QByteArray("\x01\x02\x03\x01\x02\x03", 6));

  // 0x82 repeats 7 three times for the first row, and 0x02 brings three literal pixels for the
  // second.
  QByteArray grey = tgaHeader(11, 3, 2, 8) + QByteArray("\x82\x07\x02\x01\x02\x03", 6);
  ASSERT_TRUE(GlimraTest::writeAll(path("grey.tga"), grey));
  ASSERT_TRUE(image.read(path("grey.tga")));
  EXPECT_EQ(image.pixelFormat(), PixelFormat::redUByte(false));
  EXPECT_EQ(pixelsOf(image), QByteArray("\x07\x07\x07\x01\x02\x03", 6));
}

// Rows are taken in file order whatever the origin bit says; short data and
// unsupported depths fail with their messages.
TEST_F(Tga, UncompressedAndFailures)
{
  const QByteArray rows("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  // Descriptor 0x00 says the first row is the bottom one, yet the bytes are expected back in
  // unchanged order.
  ASSERT_TRUE(GlimraTest::writeAll(path("up.tga"), tgaHeader(2, 1, 2, 32, 0x00) + rows));
  Image image;
  ASSERT_TRUE(image.read(path("up.tga")));
  EXPECT_EQ(image.pixelFormat(), PixelFormat::bgraUByte(false));
  EXPECT_EQ(pixelsOf(image), rows);

  // Each file breaks at a different point. The short one needs 2 * 2 * 3 = 12 bytes and has 8.
  // 0x81 fills two of four pixels and no packet follows. 0x02 promises three pixels of 3 bytes,
  // but one byte is there. The 65535 squared sizes are valid header values, so the pixel budget
  // has to stop them.
  struct Row
  {
    const char* name;
    QByteArray bytes;
    const char* message;
  } failures[] = {
    {"short uncompressed", tgaHeader(2, 2, 2, 24) + rows,
     "ImageCodecTGA::read # failed to read uncompressed pixel data"},
    {"missing packet", tgaHeader(10, 4, 1, 8) + QByteArray("\x81\x05", 2),
     "ImageCodecTGA::read # failed to read compressed chunk header"},
    {"missing pixel", tgaHeader(10, 4, 1, 24) + QByteArray("\x02\x05", 2),
     "ImageCodecTGA::read # failed to read pixel data"},
    {"16 bits", tgaHeader(2, 1, 1, 16) + rows, "ImageCodecTGA::read # unsupported bit depth (16)"},
    {"short header", tgaHeader(2, 1, 1, 8).left(17), "ImageCodecTGA::read # failed to read image header"},
    {"65535 squared", tgaHeader(2, 65535, 65535, 32) + rows, "is above the pixel budget"},
    {"65535 squared run-length", tgaHeader(10, 65535, 65535, 32) + rows, "is above the pixel budget"},
  };
  Glimra::ImageCodecTGA codec;
  for (const Row& row : failures)
  {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(GlimraTest::writeAll(path("bad.tga"), row.bytes));
    QFile file(path("bad.tga"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // A new capture per row keeps a message from an earlier file from satisfying this one.
    TestSupport::LogCapture log;
    Image target;
    EXPECT_FALSE(codec.read(target, file));
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, row.message)) << log.texts().join("\n").toStdString();
  }

  // A 16-bit file is not claimed by content, so sniffing skips the codec.
  ASSERT_TRUE(GlimraTest::writeAll(path("sixteen.tga"), tgaHeader(2, 1, 1, 16) + rows));
  QFile sixteen(path("sixteen.tga"));
  ASSERT_TRUE(sixteen.open(QIODevice::ReadOnly));
  EXPECT_FALSE(codec.canRead(sixteen));
  // canRead must put the position back, since whoever reads next, here ping, expects the header at
  // the start.
  EXPECT_EQ(sixteen.pos(), 0);
  TestSupport::LogCapture log;
  ImageInfo info;
  EXPECT_FALSE(codec.ping(info, sixteen));
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "Image::readTGAHeader # unsupported bit depth (16)"));
}

// An RGBA image is written as type 2, 32 bits, top-left origin, blue first,
// and ImageMagick reads the same pixels back.
TEST_F(Tga, WrittenFileIsStandard)
{
  const uint8_t px[] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  Image image;
  ASSERT_TRUE(image.fromData(px, 3, 1, PixelFormat::rgbaUByte(false)));
  ASSERT_TRUE(image.write(path("out.tga")));
  const QByteArray file = GlimraTest::readAll(path("out.tga"));
  // Red and blue change places on writing: 10, 20, 30, 40 becomes 1E 14 0A 28. Hex text keeps a
  // mismatch readable.
  EXPECT_EQ(file.toHex(),
            (tgaHeader(2, 3, 1, 32) + QByteArray("\x1E\x14\x0A\x28\x46\x3C\x32\x50\x6E\x64\x5A\x78", 12)).toHex());

  Image grey;
  // Only the first four bytes of px are used. Alpha is stored as type 3, greyscale, with its bytes
  // unchanged.
  ASSERT_TRUE(grey.fromData(px, 2, 2, PixelFormat::alphaUByte(false)));
  ASSERT_TRUE(grey.write(path("grey.tga")));
  EXPECT_EQ(GlimraTest::readAll(path("grey.tga")).toHex(),
            (tgaHeader(3, 2, 2, 8) + QByteArray("\x0A\x14\x1E\x28", 4)).toHex());

  TestSupport::LogCapture log;
  Image floats;
  ASSERT_TRUE(floats.allocate(1, 1, PixelFormat::redFloat(false)));
  EXPECT_FALSE(floats.write(path("float.tga")));
  // The format has to be refused before the file is opened, or an empty file would stay behind.
  EXPECT_FALSE(QFile::exists(path("float.tga")));
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "Image::writeTGA # can only write images with pixel data type UBYTE"));

  // The packaged ImageMagick, not a stand-in of the same name on the path.
  ASSERT_TRUE(QFile::exists("/usr/bin/convert"));
  QProcess p;
  // The rgba: prefix asks for bare pixels without a header, and depth 8 for one byte per channel,
  // so the output is 12 bytes that match px directly.
  p.start("/usr/bin/convert", {path("out.tga"), "-depth", "8", "rgba:" + path("magick.raw")});
  ASSERT_TRUE(p.waitForFinished(60000));
  ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  EXPECT_EQ(GlimraTest::readAll(path("magick.raw")).toHex(), QByteArray(reinterpret_cast<const char*>(px), 12).toHex());
}
