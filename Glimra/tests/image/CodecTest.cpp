#include "ImageTestSupport.hpp"

#include <Glimra/image/CodecRegistry.hpp>
#include <Glimra/image/Image.hpp>
#include <Glimra/image/ImageCodec.hpp>
#include <Glimra/image/ImageCodecSVG.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtGui/QImage>
#include <QtGui/QImageWriter>

#include <gtest/gtest.h>

using Glimra::Image;
using Glimra::ImageInfo;
using Glimra::PixelFormat;

namespace
{
  QString nameOf(const Glimra::ImageCodecPtr& codec)
  {
    return codec ? codec->name() + ":" + codec->extensions() : QString("none");
  }

  void appendLe16(QByteArray& b, uint16_t v)
  {
    b.append(char(v & 0xFF));
    b.append(char(v >> 8));
  }

  /// An ICO file of 32-bit images of the given sizes, each filled with one grey.
  QByteArray icoOf(const std::vector<int>& sizes)
  {
    QByteArray dir;
    appendLe16(dir, 0);
    appendLe16(dir, 1);
    appendLe16(dir, uint16_t(sizes.size()));
    QByteArray images;
    const int base = 6 + 16 * int(sizes.size());
    for (int s : sizes)
    {
      QByteArray dib;
      GlimraTest::appendLe32(dib, 40);
      GlimraTest::appendLe32(dib, uint32_t(s));
      GlimraTest::appendLe32(dib, uint32_t(2 * s));
      appendLe16(dib, 1);
      appendLe16(dib, 32);
      dib.append(QByteArray(24, '\0'));
      for (int i = 0; i < s * s; ++i)
        dib.append(QByteArray("\x40\x40\x40\xFF", 4));
      dib.append(QByteArray((s + 31) / 32 * 4 * s, '\0'));
      dir.append(char(s));
      dir.append(char(s));
      dir.append(QByteArray(2, '\0'));
      appendLe16(dir, 1);
      appendLe16(dir, 32);
      GlimraTest::appendLe32(dir, uint32_t(dib.size()));
      GlimraTest::appendLe32(dir, uint32_t(base + images.size()));
      images += dib;
    }
    return dir + images;
  }
}

class Codecs : public GlimraTest::TempDirTest
{
protected:
  QString pngFile()
  {
    Image image;
    EXPECT_TRUE(image.allocate(3, 2, PixelFormat::rgbUByte(false)));
    EXPECT_TRUE(image.write(path("source.png")));
    return path("source.png");
  }
};

// Registration order follows Qt's writer list: TGA, SVG, DDS, one codec per
// writer format that the product offers, "jpg" once more, bwimg; the earlier
// "jpg" wins the suffix.
TEST_F(Codecs, RegistrationOrder)
{
  Glimra::initGlimra();
  EXPECT_TRUE(Glimra::isGlimraInitialized());
  QStringList expected{"targa:tga", "svg:svg", "dds:dds"};
  const QList<QByteArray> offered{"bmp", "gif", "ico", "jpeg", "jpg", "png", "tif", "tiff", "webp"};
  for (const QByteArray& f : QImageWriter::supportedImageFormats())
    if (offered.contains(f))
      expected << "ImageCodecQT:" + QString::fromLatin1(f);
  expected << "ImageCodecQT:jpg" << "BW:bwimg";
  QStringList actual;
  for (const auto& codec : Image::codecs().codecs())
    actual << nameOf(codec);
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(Image::codecs().getCodec("a.jpg"), Image::codecs().codecs()[size_t(expected.indexOf("ImageCodecQT:jpg"))]);
}

// Lookup: suffixes are case-sensitive, content decides when the suffix codec
// cannot read the file, and without a file only the suffix counts.
TEST_F(Codecs, Lookup)
{
  const QByteArray png = GlimraTest::readAll(pngFile());
  ASSERT_TRUE(GlimraTest::writeAll(path("picture.PNG"), png));
  ASSERT_TRUE(GlimraTest::writeAll(path("x.tga"), png));
  const int firstQt = 3;
  const QString firstQtName = nameOf(Image::codecs().codecs()[firstQt]);
  struct Row
  {
    const char* file;
    bool open;
    QString codec;
  } rows[] = {
    {"picture.PNG", true, firstQtName}, {"picture.PNG", false, "none"},           {"x.tga", true, firstQtName},
    {"x.tga", false, "targa:tga"},      {"source.png", true, "ImageCodecQT:png"}, {"a/b.tar.gz", false, "none"},
    {".bwimg", false, "BW:bwimg"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.file);
    QFile file(path(row.file));
    if (row.open)
    {
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    }
    EXPECT_EQ(nameOf(Image::codecs().getCodec(path(row.file), row.open ? &file : nullptr)), row.codec);
    EXPECT_EQ(file.pos(), 0);
  }
  Image image;
  ASSERT_TRUE(image.read(path("x.tga")));
  EXPECT_EQ(image.size(), QSize(3, 2));
}

// Writing without a known suffix uses PNG (with a DEBUG line); a codec that
// fails leaves the existing target as it was; premultiplied pixels are
// converted on a copy for PNG.
TEST_F(Codecs, WriteFallbacks)
{
  Image image;
  const uint8_t px[] = {100, 50, 25, 128};
  ASSERT_TRUE(image.fromData(px, 1, 1, PixelFormat::rgbaUByte(true)));
  TestSupport::LogCapture log;
  ASSERT_TRUE(image.write(path("nosuffix")));
  EXPECT_EQ(GlimraTest::readAll(path("nosuffix")).left(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
  EXPECT_TRUE(log.contains(Torvik::Trace::DEBUG, "Image::write # Could not deduce image codec based on filename"));
  ASSERT_TRUE(image.write(path("upper.PNG")));
  EXPECT_EQ(GlimraTest::readAll(path("upper.PNG")).left(4), QByteArray("\x89PNG", 4));
  EXPECT_TRUE(image.hasPreMultipliedAlpha());
  EXPECT_EQ(image.data()[0], 100);
  Image back;
  ASSERT_TRUE(back.read(path("nosuffix")));
  EXPECT_EQ(back.pixelFormat(), PixelFormat::rgbaUByte(false));
  EXPECT_EQ(GlimraTest::bytesOf(back.data(), 4), (std::vector<uint8_t>{199, 100, 50, 128}));

  ASSERT_TRUE(GlimraTest::writeAll(path("keep.png"), "old bytes"));
  Image alpha;
  ASSERT_TRUE(alpha.allocate(2, 2, PixelFormat::alphaUByte(false)));
  EXPECT_FALSE(alpha.write(path("keep.png")));
  EXPECT_EQ(GlimraTest::readAll(path("keep.png")), QByteArray("old bytes"));
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "ImageCodecQT::write # Unsupported pixel format "
                                                 "PixelFormat(LAYOUT_ALPHA, TYPE_UBYTE, post-multiplied)"));
}

// Palette PNGs read as RGBA with transparency and RGB without; the largest
// image of an ICO is chosen.
TEST_F(Codecs, QtFormats)
{
  QImage palette(2, 1, QImage::Format_Indexed8);
  palette.setColorTable({qRgb(10, 20, 30), qRgb(40, 50, 60)});
  palette.setPixel(0, 0, 0);
  palette.setPixel(1, 0, 1);
  ASSERT_TRUE(palette.save(path("opaque.png")));
  palette.setColorTable({qRgba(10, 20, 30, 0), qRgb(40, 50, 60)});
  ASSERT_TRUE(palette.save(path("transparent.png")));

  struct Row
  {
    const char* file;
    PixelFormat format;
    std::vector<uint8_t> bytes;
  } rows[] = {
    {"opaque.png", PixelFormat::rgbUByte(false), {10, 20, 30, 40, 50, 60}},
    {"transparent.png", PixelFormat::rgbaUByte(false), {0, 0, 0, 0, 40, 50, 60, 255}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.file);
    ImageInfo info;
    ASSERT_TRUE(Image::ping(path(row.file), info));
    EXPECT_EQ(info.pixelFormat, row.format);
    Image image;
    ASSERT_TRUE(image.read(path(row.file)));
    EXPECT_EQ(image.pixelFormat(), row.format);
    // Qt keeps the colour of a transparent palette entry or drops it; only
    // the alpha of a transparent pixel is compared.
    std::vector<uint8_t> got = GlimraTest::bytesOf(image.data(), row.bytes.size());
    if (row.format.hasAlpha())
      got[0] = got[1] = got[2] = 0;
    EXPECT_EQ(got, row.bytes);
  }

  ASSERT_TRUE(GlimraTest::writeAll(path("icons.ico"), icoOf({16, 48, 32})));
  ImageInfo info;
  ASSERT_TRUE(Image::ping(path("icons.ico"), info));
  EXPECT_EQ(QSize(info.width, info.height), QSize(48, 48));
  Image icon;
  ASSERT_TRUE(icon.read(path("icons.ico")));
  EXPECT_EQ(icon.size(), QSize(48, 48));
  EXPECT_EQ(icon.pixelFormat(), PixelFormat::rgbaUByte(false));
  EXPECT_EQ(GlimraTest::bytesOf(icon.line(47) + 47 * 4, 4), (std::vector<uint8_t>{0x40, 0x40, 0x40, 0xFF}));
}

// SVG: sniffed by its root element, pinged and rendered; a root without a
// size fails; text is refused without a GUI application (this test program
// has a core application only), while ping still works.
TEST_F(Codecs, Svg)
{
  const QByteArray rect = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"2\">"
                          "<rect x=\"0\" y=\"0\" width=\"2\" height=\"2\" fill=\"#ff0000\"/></svg>";
  ASSERT_TRUE(GlimraTest::writeAll(path("rect.data"), rect));
  Image image;
  ASSERT_TRUE(image.read(path("rect.data")));
  EXPECT_EQ(image.size(), QSize(4, 2));
  EXPECT_EQ(image.pixelFormat(), PixelFormat::rgbaUByte(false));
  EXPECT_EQ(GlimraTest::bytesOf(image.data(), 4), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(image.line(0)[4 * 3 + 3], 0);

  const QByteArray text = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"20\">"
                          "<text x=\"1\" y=\"15\">Hi</text></svg>";
  ASSERT_TRUE(GlimraTest::writeAll(path("text.svg"), text));
  ImageInfo info;
  ASSERT_TRUE(Image::ping(path("text.svg"), info));
  EXPECT_EQ(info.width, 40);
  TestSupport::LogCapture log;
  EXPECT_FALSE(image.read(path("text.svg")));
  EXPECT_TRUE(image.isEmpty());
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "ImageCodecSVG::read # cannot render text without a GUI application"));

  ASSERT_TRUE(GlimraTest::writeAll(path("nosize.svg"), "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect/></svg>"));
  EXPECT_FALSE(Image::ping(path("nosize.svg"), info));
  EXPECT_FALSE(image.read(path("nosize.svg")));
  EXPECT_FALSE(image.allocate(1, 1, PixelFormat::rgbaUByte(false)) && image.write(path("out.svg")));
  EXPECT_FALSE(QFile::exists(path("out.svg")));
}

// read and ping report a missing file and a file no codec claims; read with
// premultiply converts after decoding.
TEST_F(Codecs, ReadAndPingFailures)
{
  ASSERT_TRUE(GlimraTest::writeAll(path("junk.bin"), QByteArray(64, '\x01')));
  struct Row
  {
    const char* file;
    bool ping;
    QString message;
  } rows[] = {
    {"absent.png", false, "Image::read # failed to open file '%1'"},
    {"junk.bin", false, "Image::read # no suitable codec found for '%1'"},
    {"absent.png", true, "Image::ping # failed to open file '%1' for reading."},
    {"junk.bin", true, "No suitable image codec found for '%1'"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.message.toStdString());
    TestSupport::LogCapture log;
    Image image;
    ImageInfo info;
    EXPECT_FALSE(row.ping ? Image::ping(path(row.file), info) : image.read(path(row.file)));
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR).value(0), row.message.arg(path(row.file)));
  }

  Image straight;
  const uint8_t px[] = {200, 100, 50, 128};
  ASSERT_TRUE(straight.fromData(px, 1, 1, PixelFormat::rgbaUByte(false)));
  ASSERT_TRUE(straight.write(path("straight.tga")));
  Image pre;
  ASSERT_TRUE(pre.read(path("straight.tga"), true));
  EXPECT_EQ(pre.pixelFormat(), PixelFormat::bgraUByte(true));
  EXPECT_EQ(GlimraTest::bytesOf(pre.data(), 4),
            (std::vector<uint8_t>{(50 * 128 + 127) / 255, (100 * 128 + 127) / 255, (200 * 128 + 127) / 255, 128}));
}
