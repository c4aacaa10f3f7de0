#include "ImageTestSupport.hpp"

#include <Glimra/image/Image.hpp>
#include <Glimra/image/ImageCodecBW.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <lz4.h>

#include <cstring>

using Glimra::Image;
using Glimra::ImageInfo;
using Glimra::PixelFormat;
using GlimraTest::appendLe32;

namespace
{
  void appendInt(QByteArray& b, int32_t v)
  {
    b.append(",i\0\0", 4);
    appendLe32(b, uint32_t(v));
  }

  struct Fields
  {
    int version = 1;
    int compression = 2;
    int width = 1;
    int height = 1;
    int layout = PixelFormat::LAYOUT_BGRA;
    int type = PixelFormat::TYPE_UBYTE;
    int payloadSize = 0;
    int compressed = 0;
    int premultiplied = 0;
    const char* magic = "brimwork img";
  };

  /// A bwimg file with the given header items and payload, built byte by byte.
  QByteArray fileOf(const Fields& f, const QByteArray& payload)
  {
    QByteArray header(",s\0\0", 4);
    QByteArray text(f.magic);
    text.append('\0');
    while (text.size() % 4)
      text.append('\0');
    header += text;
    appendInt(header, f.version);
    appendInt(header, f.compression);
    appendInt(header, f.width);
    appendInt(header, f.height);
    appendInt(header, f.layout);
    appendInt(header, f.type);
    appendInt(header, f.payloadSize);
    if (f.version >= 1)
    {
      appendInt(header, f.compressed);
      appendInt(header, f.premultiplied);
    }
    QByteArray file;
    appendLe32(file, uint32_t(header.size()));
    return file + header + payload;
  }
}

class Bwimg : public GlimraTest::TempDirTest
{};

namespace
{
  /// A file whose size is the one taken when it was opened: what a reader
  /// sees when another process cuts the file short after that.
  class SizeTakenAtOpen : public QFile
  {
  public:
    explicit SizeTakenAtOpen(const QString& path) : QFile(path) {}
    bool open(OpenMode mode) override
    {
      const bool ok = QFile::open(mode);
      m_size = QFile::size();
      return ok;
    }
    qint64 size() const override { return m_size; }

  private:
    qint64 m_size = 0;
  };
}

// A file cut short in place after the reader took its size fails to read
// (the payload is read, not mapped: mapped pages past the end would fault);
// the same file whole reads back every byte.
TEST_F(Bwimg, FileCutShortWhileReadFails)
{
  // 256 x 256 pixels of noise: the LZ4 payload spans many pages.
  const int side = 256;
  QByteArray pixels(side * side * 4, Qt::Uninitialized);
  uint32_t state = 12345;
  for (char& c : pixels)
  {
    state = state * 1664525u + 1013904223u;
    c = char(state >> 24);
  }
  QByteArray packed(LZ4_compressBound(int(pixels.size())), Qt::Uninitialized);
  packed.resize(LZ4_compress_default(pixels.constData(), packed.data(), int(pixels.size()), int(packed.size())));
  ASSERT_GT(packed.size(), 16 * 4096);
  Fields f;
  f.width = side;
  f.height = side;
  f.payloadSize = int(packed.size());
  ASSERT_TRUE(GlimraTest::writeAll(path("cut.bwimg"), fileOf(f, packed)));

  Glimra::ImageCodecBW codec;
  {
    SizeTakenAtOpen whole(path("cut.bwimg"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    Image image;
    ASSERT_TRUE(codec.read(image, whole));
    ASSERT_EQ(image.width(), side);
    EXPECT_EQ(std::memcmp(image.data(), pixels.constData(), size_t(pixels.size())), 0);
  }

  SizeTakenAtOpen file(path("cut.bwimg"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QFile other(path("cut.bwimg"));
  ASSERT_TRUE(other.resize(96 + 4096));
  Image image;
  EXPECT_FALSE(codec.read(image, file));
}

// A 1 x 1 BGRA image: H = 92, the ten items, then one LZ4 block of 4 bytes.
TEST_F(Bwimg, GoldenBytesOfOnePixel)
{
  const uint8_t px[] = {0x11, 0x22, 0x33, 0x44};
  Image image;
  ASSERT_TRUE(image.fromData(px, 1, 1, PixelFormat::bgraUByte(false)));
  ASSERT_TRUE(image.write(path("one.bwimg")));
  const QByteArray bytes = GlimraTest::readAll(path("one.bwimg"));

  // LZ4 keeps four bytes as one literal run: token 0x40, then the bytes.
  const QByteArray lz4("\x40\x11\x22\x33\x44", 5);
  Fields f;
  f.payloadSize = 5;
  const QByteArray expected = fileOf(f, lz4);
  ASSERT_EQ(expected.size(), 96 + 5);
  EXPECT_EQ(GlimraTest::le32(bytes, 0), 92u);
  EXPECT_EQ(bytes.toHex(), expected.toHex());

  Image back;
  ASSERT_TRUE(back.read(path("one.bwimg")));
  EXPECT_EQ(back.pixelFormat(), PixelFormat::bgraUByte(false));
  EXPECT_EQ(GlimraTest::bytesOf(back.data(), 4), GlimraTest::bytesOf(px, 4));
}

// Premultiplied pixels are written as they are, flag set; a compressed
// format carries item 9 and an empty payload and reads back empty.
TEST_F(Bwimg, PremultipliedAndCompressedFormats)
{
  std::vector<uint8_t> px(3 * 2 * 4);
  for (size_t i = 0; i < px.size(); ++i)
    px[i] = uint8_t(i * 7);
  Image pre;
  ASSERT_TRUE(pre.fromData(px.data(), 3, 2, PixelFormat::rgbaUByte(true)));
  ASSERT_TRUE(pre.write(path("pre.bwimg")));
  const QByteArray bytes = GlimraTest::readAll(path("pre.bwimg"));
  ASSERT_GE(bytes.size(), 96);
  // Values sit 4 bytes into each item: layout, compressed format, premultiplied.
  EXPECT_EQ(GlimraTest::le32(bytes, 60), uint32_t(PixelFormat::LAYOUT_RGBA));
  EXPECT_EQ(GlimraTest::le32(bytes, 84), 0u);
  EXPECT_EQ(GlimraTest::le32(bytes, 92), 1u);
  EXPECT_TRUE(pre.hasPreMultipliedAlpha());
  Image back;
  ASSERT_TRUE(back.read(path("pre.bwimg")));
  EXPECT_EQ(back.pixelFormat(), PixelFormat::rgbaUByte(true));
  EXPECT_EQ(GlimraTest::bytesOf(back.data(), px.size()), px);

  Image dxt;
  ASSERT_TRUE(dxt.allocate(8, 4, PixelFormat(PixelFormat::COMPRESSED_RGBA_DXT5, false)));
  ASSERT_TRUE(dxt.write(path("dxt.bwimg")));
  Fields f;
  f.width = 8;
  f.height = 4;
  f.layout = 0;
  f.type = 0;
  f.compressed = PixelFormat::COMPRESSED_RGBA_DXT5;
  EXPECT_EQ(GlimraTest::readAll(path("dxt.bwimg")).toHex(), fileOf(f, {}).toHex());
  ImageInfo info;
  ASSERT_TRUE(Image::ping(path("dxt.bwimg"), info));
  EXPECT_EQ(info.pixelFormat, PixelFormat(PixelFormat::COMPRESSED_RGBA_DXT5, false));
  ASSERT_TRUE(back.read(path("dxt.bwimg")));
  EXPECT_TRUE(back.isEmpty());
  EXPECT_EQ(back.width(), 8);
  EXPECT_EQ(back.pixelFormat(), PixelFormat(PixelFormat::COMPRESSED_RGBA_DXT5, false));
}

// Files of other writers: version 0 (straight alpha), raw and zlib payloads;
// wrong payload sizes fail, zlib with the uncompressed-size warning.
TEST_F(Bwimg, ReadsOtherPayloads)
{
  const QByteArray px("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  struct Row
  {
    const char* name;
    Fields fields;
    QByteArray payload;
    bool ok;
    const char* warning;
  };
  Fields v0;
  v0.version = 0;
  v0.compression = 0;
  v0.width = 2;
  v0.payloadSize = 8;
  Fields raw = v0;
  raw.version = 1;
  raw.premultiplied = 1;
  Fields rawShort = raw;
  rawShort.payloadSize = 7;
  const QByteArray zipped = qCompress(px);
  Fields zlib = raw;
  zlib.compression = 1;
  zlib.payloadSize = zipped.size();
  const QByteArray zippedWrong = qCompress(px.left(6));
  Fields zlibWrong = zlib;
  zlibWrong.payloadSize = zippedWrong.size();
  Fields unknown = raw;
  unknown.compression = 3;
  Fields badMagic = raw;
  badMagic.magic = "not an image";

  const Row rows[] = {
    {"version 0", v0, px, true, nullptr},
    {"raw", raw, px, true, nullptr},
    {"raw short", rawShort, px.left(7), false, nullptr},
    {"zlib", zlib, zipped, true, nullptr},
    {"zlib wrong size", zlibWrong, zippedWrong, false, "ImageCodecBW::read # uncompressed data size: 6 (should be 8)"},
    {"unknown compression", unknown, px, false, nullptr},
    // Sniffing pings first, so the ping reports the header; no codec is left.
    {"bad magic", badMagic, px, false, "ImageCodecBW::ping # header error: 'not an image'"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const QString file = path(QString::fromLatin1(row.name) + ".bwimg");
    ASSERT_TRUE(GlimraTest::writeAll(file, fileOf(row.fields, row.payload)));
    TestSupport::LogCapture log;
    Image image;
    EXPECT_EQ(image.read(file), row.ok);
    if (row.warning)
    {
      EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, row.warning)) << log.texts().join("\n").toStdString();
    }
    if (!row.ok)
    {
      EXPECT_TRUE(image.isEmpty());
      continue;
    }
    EXPECT_EQ(image.pixelFormat(),
              PixelFormat(PixelFormat::LAYOUT_BGRA, PixelFormat::TYPE_UBYTE, row.fields.premultiplied == 1));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(image.data()), 8), px);
  }
}

// Headers whose sizes wrap 32 bits or exceed the budget fail before any
// allocation; a tiny payload cannot claim a large image.
TEST_F(Bwimg, HostileSizesFail)
{
  struct Row
  {
    const char* name;
    int width;
    int height;
    int compression;
    int payloadSize;
  } rows[] = {
    {"product wraps to 0", 65536, 65536, 2, 5},
    {"row bytes wrap", 0x40000000, 1, 2, 5},
    {"negative width", -4, 4, 0, 5},
    {"negative payload", 1, 1, 2, -1},
    {"payload beyond file", 1, 1, 2, 4096},
    {"lz4 cannot expand so far", 4096, 4096, 2, 5},
    {"raw within budget but absent", 8192, 8192, 0, 5},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    Fields f;
    f.width = row.width;
    f.height = row.height;
    f.compression = row.compression;
    f.payloadSize = row.payloadSize;
    ASSERT_TRUE(GlimraTest::writeAll(path("h.bwimg"), fileOf(f, QByteArray("\x40\x01\x02\x03\x04", 5))));
    TestSupport::LogCapture log;
    Image image;
    EXPECT_FALSE(image.read(path("h.bwimg")));
    EXPECT_TRUE(image.isEmpty());
  }
}

// Layout, type and compressed-format numbers the pixel format does not know
// fail ping and read (they never become enumerators).
TEST_F(Bwimg, UnknownFormatNumbersFail)
{
  struct Row
  {
    const char* name;
    int layout;
    int type;
    int compressed;
  } rows[] = {
    {"layout 65536", 65536, PixelFormat::TYPE_UBYTE, 0},
    {"negative layout", -1, PixelFormat::TYPE_UBYTE, 0},
    {"type 7", PixelFormat::LAYOUT_BGRA, 7, 0},
    {"compressed format 1", PixelFormat::LAYOUT_BGRA, PixelFormat::TYPE_UBYTE, 1},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    Fields f;
    f.layout = row.layout;
    f.type = row.type;
    f.compressed = row.compressed;
    f.payloadSize = 5;
    ASSERT_TRUE(GlimraTest::writeAll(path("u.bwimg"), fileOf(f, QByteArray("\x40\x01\x02\x03\x04", 5))));
    TestSupport::LogCapture log;
    Glimra::ImageInfo info;
    EXPECT_FALSE(Image::ping(path("u.bwimg"), info));
    Image image;
    EXPECT_FALSE(image.read(path("u.bwimg")));
    EXPECT_TRUE(image.isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("unknown pixel format")))
      << log.texts().join(QLatin1Char('\n')).toStdString();
  }
  // A known format with the same payload still reads.
  Fields good;
  good.payloadSize = 5;
  ASSERT_TRUE(GlimraTest::writeAll(path("u.bwimg"), fileOf(good, QByteArray("\x40\x01\x02\x03\x04", 5))));
  Image image;
  EXPECT_TRUE(image.read(path("u.bwimg")));
}
