/*
 * Tests the writing and reading of DDS files. A synthetic gradient is saved as PNG, turned into a
 * DDS by MipMapGenerator, then checked three ways: byte by byte at fixed header offsets, through
 * Image::ping and CompressedImage, and by decoding with Python's imaging module. Reader failures
 * and alpha decoding take another path: header() builds the 128 bytes by hand and the test appends
 * its own block data, so those cases don't depend on the generator. Failure cases also check the
 * logged message, which tells the intended refusal from another one.
 */
#include "ImageTestSupport.hpp"

#include <Glimra/image/CompressedImage.hpp>
#include <Glimra/image/Image.hpp>
#include <Glimra/image/ImageCodecDDS.hpp>
#include <Glimra/mipmap/MipMapGenerator.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using Glimra::CompressedImage;
using Glimra::Image;
using Glimra::ImageInfo;
using Glimra::MipMapGenerator;
using Glimra::PixelFormat;
using GlimraTest::le32;

namespace
{
  /// A smooth RGBA (or RGB) test picture, saved where the test wants it.
  Image gradient(int w, int h, bool alpha)
  {
    Image image;
    // EXPECT rather than ASSERT, because a gtest ASSERT returns void and can't be used in a
    // function that returns a value.
    EXPECT_TRUE(image.allocate(w, h, alpha ? PixelFormat::rgbaUByte(false) : PixelFormat::rgbUByte(false)));
    const int bpp = alpha ? 4 : 3;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
      {
        unsigned char* p = image.line(y) + x * bpp;
        // max(1, ...) keeps a picture one pixel wide or high from dividing by zero. Red and green
        // run from 0 to 255 across the picture, blue stays within 28 to 228 so its cast can't
        // wrap, and alpha falls from 255 at the first pixel to 0 at the last.
        p[0] = uint8_t(x * 255 / std::max(1, w - 1));
        p[1] = uint8_t(y * 255 / std::max(1, h - 1));
        p[2] = uint8_t(128 + 100 * std::sin(float(x + y) / 40.0f));
        if (alpha)
          p[3] = uint8_t(255 - (x + y) * 255 / std::max(1, w + h - 2));
      }
    return image;
  }

  struct Result
  {
    // Tells a listener that reported failure from one that never ran, since ok is false in both
    // cases.
    bool called = false;
    bool ok = false;
    ImageInfo info;
  };

  // With the default format the generator chooses by source: the tests expect DXT3 for RGBA and
  // DXT1 for RGB.
  Result generate(const QString& source, const QString& target, const PixelFormat& format = PixelFormat())
  {
    auto generator = std::make_shared<MipMapGenerator>(source, target, format);
    Result r;
    generator->setListener([&r](bool ok, const ImageInfo& info) {
      r.called = true;
      r.ok = ok;
      r.info = info;
    });
    generator->runNow(true);
    // The state is DONE after a failed generation too, so only r.ok tells success. The listener
    // writes to the local r by reference and has to have run before r is returned.
    EXPECT_EQ(generator->state(), Torvik::Task::STATE_DONE);
    return r;
  }

  // The fields add up to 128 bytes, so block data appended to the result is level 0. Height comes
  // before width, at offsets 12 and 16. linearSize is the byte size of level 0 alone.
  QByteArray header(int w, int h, const char* fourcc, uint32_t linearSize, uint32_t levels, uint32_t flags = 0x000A1007)
  {
    QByteArray b("DDS ", 4);
    GlimraTest::appendLe32(b, 124);
    GlimraTest::appendLe32(b, flags);
    GlimraTest::appendLe32(b, uint32_t(h));
    GlimraTest::appendLe32(b, uint32_t(w));
    GlimraTest::appendLe32(b, linearSize);
    GlimraTest::appendLe32(b, 0);
    GlimraTest::appendLe32(b, levels);
    b.append(QByteArray(44, '\0'));
    GlimraTest::appendLe32(b, 32);
    GlimraTest::appendLe32(b, 4);
    b.append(fourcc, 4);
    b.append(QByteArray(20, '\0'));
    GlimraTest::appendLe32(b, 0x00401008);
    b.append(QByteArray(16, '\0'));
    return b;
  }
}

class Dds : public GlimraTest::TempDirTest
{};

// The header of a 1024 x 1024 RGBA source, its 9 DXT3 levels, and level 0
// decoded by python3-pil within the DXT error of the source.
TEST_F(Dds, PyramidOfRgbaSource)
{
  const Image source = gradient(1024, 1024, true);
  ASSERT_TRUE(source.write(path("src.png")));
  const Result r = generate(path("src.png"), path("out/mip.dds"));
  ASSERT_TRUE(r.called);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.info.width, 1024);
  // Sides 1024, 512, ... 4 make 9 levels: the chain ends at the size of one 4 x 4 block.
  EXPECT_EQ(r.info.mipmaps, 9);
  EXPECT_EQ(r.info.pixelFormat, PixelFormat(PixelFormat::COMPRESSED_RGBA_DXT3, false));

  const QByteArray file = GlimraTest::readAll(path("out/mip.dds"));
  ASSERT_GE(file.size(), 128);
  EXPECT_EQ(file.left(4), QByteArray("DDS "));
  EXPECT_EQ(le32(file, 4), 124u);
  EXPECT_EQ(le32(file, 8), 0x000A1007u);
  EXPECT_EQ(le32(file, 12), 1024u);
  EXPECT_EQ(le32(file, 16), 1024u);
  // DXT3 stores 16 bytes per 4 x 4 block, one byte per pixel: 256 * 256 blocks * 16 = 1048576.
  EXPECT_EQ(le32(file, 20), 1048576u);
  EXPECT_EQ(le32(file, 28), 9u);
  EXPECT_EQ(le32(file, 76), 32u);
  EXPECT_EQ(le32(file, 80), 4u);
  EXPECT_EQ(file.mid(84, 4), QByteArray("DXT3"));
  EXPECT_EQ(le32(file, 108), 0x00401008u);
  EXPECT_EQ(file.mid(32, 44), QByteArray(44, '\0'));
  int64_t levels = 0;
  // At one byte per pixel s * s is also the level's size in bytes, down to one block of 16 for s =
  // 4. The sum is 1398096.
  for (int s = 1024; s >= 4; s /= 2)
    levels += int64_t(s) * s;
  EXPECT_EQ(file.size(), 128 + levels);

  ImageInfo info;
  ASSERT_TRUE(Image::ping(path("out/mip.dds"), info));
  EXPECT_EQ(info.mipmaps, 9);
  EXPECT_EQ(info.pixelFormat, PixelFormat(PixelFormat::COMPRESSED_RGBA_DXT3, false));

  // The system interpreter, which has the packaged imaging module.
  const QString python =
    QFile::exists("/usr/bin/python3") ? QString("/usr/bin/python3") : QStandardPaths::findExecutable("python3");
  ASSERT_FALSE(python.isEmpty());
  QProcess p;
  p.start(python, {"-c",
                   "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGBA')\n"
                   "print(im.size)\nopen(sys.argv[2], 'wb').write(im.tobytes())\n",
                   path("out/mip.dds"), path("decoded.raw")});
  ASSERT_TRUE(p.waitForFinished(60000));
  ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  EXPECT_EQ(p.readAllStandardOutput().trimmed(), QByteArray("(1024, 1024)"));
  const QByteArray decoded = GlimraTest::readAll(path("decoded.raw"));
  // Has to stop the test on a mismatch: the loop below indexes the source with the same i, which
  // also relies on its rows being stored top down without padding.
  ASSERT_EQ(decoded.size(), 1024 * 1024 * 4);
  int maxColour = 0;
  int maxAlpha = 0;
  int64_t sum = 0;
  for (int i = 0; i < decoded.size(); ++i)
  {
    // char may be signed, so without the uint8_t cast a byte of 200 would count as -56. Every
    // fourth byte is alpha and has its own, tighter bound.
    const int d = std::abs(int(uint8_t(decoded[i])) - int(source.data()[i]));
    (i % 4 == 3 ? maxAlpha : maxColour) = std::max(i % 4 == 3 ? maxAlpha : maxColour, d);
    sum += d;
  }
  // 4-bit alpha is within 255 / 30; 5-6-5 end points with interpolation
  // stay within a few steps on a smooth picture.
  EXPECT_LE(maxAlpha, 9);
  EXPECT_LE(maxColour, 24);
  // The mean catches a small error spread over the whole picture, which the two maxima would let
  // through.
  EXPECT_LT(double(sum) / decoded.size(), 3.0);
}

// Level counts of the edge shapes, and the levels read back one at a time.
TEST_F(Dds, LevelCountsAndLevelReads)
{
  ASSERT_TRUE(gradient(1000, 10, false).write(path("wide.png")));
  Result r = generate(path("wide.png"), path("wide.dds"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.info.mipmaps, 9);
  EXPECT_EQ(r.info.pixelFormat, PixelFormat(PixelFormat::COMPRESSED_RGB_DXT1, false));
  // Widths 1000 ... 3; the levels of height 0 or 1 take one row of blocks.
  const int widths[] = {1000, 500, 250, 125, 62, 31, 15, 7, 3};
  const int heights[] = {10, 5, 2, 1, 1, 1, 1, 1, 1};
  const int rows[] = {3, 2, 1, 1, 1, 1, 1, 1, 1};
  int64_t total = 128;
  for (int level = 0; level < 9; ++level)
  {
    SCOPED_TRACE(level);
    CompressedImage c;
    ASSERT_TRUE(c.read(path("wide.dds"), level));
    EXPECT_EQ(c.width(), widths[level]);
    EXPECT_EQ(c.height(), heights[level]);
    // Partial blocks are stored whole: level 0 has (1000 + 3) / 4 = 250 blocks in 3 rows of 8
    // bytes, 6000 in all, and the last level is a single block of 8.
    const int bytes = (widths[level] + 3) / 4 * rows[level] * 8;
    EXPECT_EQ(c.datasize(), bytes);
    EXPECT_EQ(c.compression(), PixelFormat::COMPRESSED_RGB_DXT1);
    total += bytes;
  }
  // The levels and the header account for the whole file, so nothing is stored between or after
  // them.
  EXPECT_EQ(GlimraTest::readAll(path("wide.dds")).size(), total);

  ASSERT_TRUE(gradient(3, 3, true).write(path("tiny.png")));
  r = generate(path("tiny.png"), path("tiny.dds"));
  EXPECT_EQ(r.info.mipmaps, 1);
  // Even a 3 x 3 picture takes one full DXT3 block.
  EXPECT_EQ(GlimraTest::readAll(path("tiny.dds")).size(), 128 + 16);

  ASSERT_TRUE(gradient(1024, 1024, true).write(path("big.png")));
  ASSERT_TRUE(generate(path("big.png"), path("big.dds")).ok);
  CompressedImage last;
  ASSERT_TRUE(last.read(path("big.dds"), 8));
  EXPECT_EQ(last.width(), 4);
  EXPECT_EQ(last.datasize(), 16);
  TestSupport::LogCapture log;
  // last still holds level 8 here, so the size of 0 below shows that a failed read drops the
  // earlier level.
  EXPECT_FALSE(last.read(path("big.dds"), 9));
  EXPECT_EQ(last.datasize(), 0);
  EXPECT_TRUE(
    log.contains(Torvik::Trace::ERROR, "ImageCodecDDS::read # DDS file have 9 mipmaps, tried to read mipmap level #9"));
}

// A requested non-DXT format and a missing source fail at once; the listener
// hears false and no file is written.
TEST_F(Dds, GeneratorFailures)
{
  ASSERT_TRUE(gradient(8, 8, false).write(path("src.png")));
  TestSupport::LogCapture log;
  Result r = generate(path("src.png"), path("rgb.dds"), PixelFormat::rgbUByte(false));
  EXPECT_TRUE(r.called);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(QFile::exists(path("rgb.dds")));
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "MipMapGenerator::doTask # non-DXT -formats aren't supported"));
  r = generate(path("missing.png"), path("m.dds"));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "MipMapGenerator::doTask # Failed to open " + path("missing.png")));
  EXPECT_FALSE(QFile::exists(path("m.dds")));

  // An explicit format overrides the choice by source: src.png has no alpha and would give DXT1 by
  // default.
  r = generate(path("src.png"), path("dxt5.dds"), PixelFormat(PixelFormat::COMPRESSED_RGBA_DXT5, false));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(GlimraTest::readAll(path("dxt5.dds")).mid(84, 4), QByteArray("DXT5"));
}

// Headers the reader refuses: a wrong linear size, sizes whose products wrap
// 32 bits, and levels beyond the end of the file.
TEST_F(Dds, HostileHeadersFail)
{
  struct Row
  {
    const char* name;
    QByteArray bytes;
    int level;
    const char* message;
  } rows[] = {
    {"linear size disagrees", header(8, 8, "DXT5", 63, 1) + QByteArray(64, 'x'), 0,
     "Invalid DDS file, level 0 calculated size 64 doesn't match reported size 63"},
    // In 32 bits the level size 2^32 would wrap to the stored 0 and pass.
    {"level 0 wraps 32 bits", header(65536, 65536, "DXT5", 0, 1) + QByteArray(64, 'x'), 0,
     "Invalid DDS file, level 0 calculated size 4294967296 doesn't match reported size 0"},
    {"huge width", header(0x7FFFFFFC, 4, "DXT1", 0, 1, 0x000A1007 & ~0x80000u) + QByteArray(64, 'x'), 0,
     "ImageCodecDDS::read # level #0 lies beyond the end of the file"},
    {"width above 31 bits", header(int(0x80000000u), 4, "DXT1", 0, 1) + QByteArray(64, 'x'), 0,
     "CompressedImage::read # no suitable codec found"},
    {"later level missing", header(8, 8, "DXT1", 32, 4) + QByteArray(32 + 8, 'x'), 2,
     "ImageCodecDDS::read # level #2 lies beyond the end of the file"},
  };
  // Worked sizes: 8 x 8 DXT5 is 4 blocks of 16, hence 64 against 63; 65536 x 65536 is 2^28 blocks
  // of 16, hence 2^32. The huge width is the largest for which width + 3 still fits a signed
  // 32-bit int, and its row clears the linear size flag so that the read gets as far as the file
  // length check.
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(GlimraTest::writeAll(path("h.dds"), row.bytes));
    TestSupport::LogCapture log;
    CompressedImage c;
    EXPECT_FALSE(c.read(path("h.dds"), row.level));
    EXPECT_EQ(c.datasize(), 0);
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, row.message)) << log.texts().join("\n").toStdString();
  }
  // The level before the missing one still reads.
  ASSERT_TRUE(GlimraTest::writeAll(path("ok.dds"), header(8, 8, "DXT1", 32, 4) + QByteArray(32 + 8, 'x')));
  CompressedImage c;
  // Level 1 is one 8-byte block at offset 128 + 32 = 160 and ends exactly at the end of the file,
  // 168.
  EXPECT_TRUE(c.read(path("ok.dds"), 1));
  EXPECT_EQ(c.datasize(), 8);
}

// readAlpha of DXT1 and outside any level is 1; DXT3 nibbles; DXT5 codes.
TEST_F(Dds, ReadAlpha)
{
  auto load = [&](const char* fourcc, const QByteArray& block) {
    EXPECT_TRUE(GlimraTest::writeAll(path("a.dds"), header(4, 4, fourcc, uint32_t(block.size()), 1) + block));
    auto c = std::make_unique<CompressedImage>();
    EXPECT_TRUE(c->read(path("a.dds"), 0));
    return c;
  };
  auto dxt1 = load("DXT1", QByteArray(8, '\0'));
  EXPECT_FLOAT_EQ(dxt1->readAlpha(1, 1), 1.0f);

  QByteArray dxt3(16, '\0');
  // The low nibble belongs to the even pixel. Each row takes two bytes, so byte 7 holds pixels 14
  // and 15, and pixel 14 is (2, 3).
  dxt3[0] = char(0xF0); // pixel 0 nibble 0, pixel 1 nibble 15
  dxt3[7] = char(0x05); // pixel 14 nibble 5
  auto c3 = load("DXT3", dxt3);
  EXPECT_FLOAT_EQ(c3->readAlpha(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(c3->readAlpha(1, 0), 1.0f);
  EXPECT_FLOAT_EQ(c3->readAlpha(2, 3), 5.0f / 15.0f);
  EXPECT_FLOAT_EQ(c3->readAlpha(4, 0), 1.0f);
  EXPECT_FLOAT_EQ(c3->readAlpha(-1, 0), 1.0f);

  QByteArray dxt5(16, '\0');
  // With a0 > a1 code 7 is (1 * a0 + 6 * a1) / 7, here 255 / 7. The expected 1/7 needs the value
  // unrounded: 36 / 255 would fail.
  dxt5[0] = char(255);
  dxt5[1] = 0;
  for (int i = 2; i < 8; ++i)
    dxt5[i] = char(0xFF); // every 3-bit code is 7
  auto c5 = load("DXT5", dxt5);
  for (int i = 0; i < 16; ++i)
    EXPECT_FLOAT_EQ(c5->readAlpha(i % 4, i / 4), 1.0f / 7.0f);
  // a0 <= a1: code 6 is 0 and code 7 is 255.
  dxt5[0] = 10;
  // The codes are still all 7. Read with the a0 > a1 rule they would give (10 + 6 * 200) / 7,
  // about 0.68 of full alpha, instead of 1.
  dxt5[1] = 200;
  auto c5b = load("DXT5", dxt5);
  EXPECT_FLOAT_EQ(c5b->readAlpha(0, 0), 1.0f);
}
