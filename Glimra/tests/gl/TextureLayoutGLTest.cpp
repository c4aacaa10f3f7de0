// How texture bytes are described to GL: unpack layout, region spans,
// internal formats and wrap modes.
#include <Glimra/gl/TextureLayoutGL.hpp>

#include <Glimra/image/PixelFormat.hpp>
#include <TestSupport/LogCapture.hpp>

#include <QRect>
#include <gtest/gtest.h>
#include <qopengl.h>

namespace
{
  using Glimra::PixelFormat;
  namespace Layout = Glimra::TextureLayoutGL;

  TEST(TextureLayoutGL, UnpackAlignment)
  {
    // The expected value is the largest of 1, 2, 4 and 8 that divides the row's byte count: 1022 =
    // 2 * 511 gives 2, 1020 = 4 * 255 gives 4. 1024 stops at 8, the largest unpack alignment GL
    // accepts.
    const std::pair<size_t, int> rows[] = {{1022, 2}, {1024, 8}, {1023, 1}, {1020, 4}, {4000, 8}, {3, 1}};
    for (auto [line, alignment] : rows)
      EXPECT_EQ(Layout::unpackAlignment(line), alignment) << line;
  }

  TEST(TextureLayoutGL, UnpackRowLength)
  {
    // The row length counts pixels, not bytes: 4000 bytes at 4 per pixel are 1000.
    EXPECT_EQ(Layout::unpackRowLength(4000, 4), 1000);
    EXPECT_EQ(Layout::unpackRowLength(1023, 3), 341);
    // Zero bytes per pixel yields 0 instead of a division; GL takes a row length of 0 as the width
    // of the upload.
    EXPECT_EQ(Layout::unpackRowLength(4000, 0), 0);
  }

  TEST(TextureLayoutGL, RegionSpan)
  {
    // The offset is 20 * 4000 + 10 * 4 = 80040. The length runs to the end of row 24's full
    // stride, not to the rectangle's right edge: 25 * 4000 - 80040 = 19960.
    EXPECT_EQ(Layout::regionSpan(QRect(10, 20, 30, 5), 4000, 4), (Layout::Span{80040, 19960}));
    EXPECT_EQ(Layout::regionSpan(QRect(0, 0, 1024, 600), 4096, 4), (Layout::Span{0, 4096 * 600}));
    // The span ends where the rectangle's last row ends in the image.
    const Layout::Span last = Layout::regionSpan(QRect(100, 590, 24, 10), 4096, 4);
    EXPECT_EQ(last.offset + last.length, size_t(4096) * 600);
  }

  struct FormatRow
  {
    PixelFormat format;
    // 0 means none is set, so the result is derived from the pixel format.
    int internalFormat;
    int expected;
  };

  TEST(TextureLayoutGL, InternalFormat)
  {
    // Channel count and component type decide the derived rows: BGRA order still gives GL_RGBA8,
    // and signed short and float share the 16-bit normalised formats with unsigned short.
    const FormatRow rows[] = {
      {PixelFormat(PixelFormat::LAYOUT_RED_GREEN, PixelFormat::TYPE_USHORT, false), 0, GL_RG16},
      {PixelFormat::redUByte(false), 0, GL_R8},
      {PixelFormat::redGreenUByte(false), 0, GL_RG8},
      {PixelFormat::rgbUByte(false), 0, GL_RGB8},
      {PixelFormat::bgraUByte(true), 0, GL_RGBA8},
      {PixelFormat(PixelFormat::LAYOUT_RED, PixelFormat::TYPE_USHORT, false), 0, GL_R16},
      {PixelFormat(PixelFormat::LAYOUT_RGB, PixelFormat::TYPE_SHORT, false), 0, GL_RGB16},
      {PixelFormat(PixelFormat::LAYOUT_RGBA, PixelFormat::TYPE_FLOAT, false), 0, GL_RGBA16},
      // A set internal format wins over the channels, a compression over both.
      {PixelFormat::rgbaUByte(false), GL_SRGB8_ALPHA8, GL_SRGB8_ALPHA8},
      {PixelFormat(PixelFormat::COMPRESSED_RGBA_DXT5, false), GL_RGBA8, PixelFormat::COMPRESSED_RGBA_DXT5},
    };
    TestSupport::LogCapture log;
    for (const FormatRow& row : rows)
      EXPECT_EQ(Layout::internalFormat(row.format, row.internalFormat), row.expected) << row.expected;
    EXPECT_TRUE(log.texts().isEmpty()) << log.texts().join('\n').toStdString();
  }

  // An unknown layout is logged and taken as four channels.
  TEST(TextureLayoutGL, UnknownLayoutCountsAsFourChannels)
  {
    TestSupport::LogCapture log;
    const PixelFormat unknown(PixelFormat::LAYOUT_UNKNOWN, PixelFormat::TYPE_UBYTE, false);
    EXPECT_EQ(Layout::internalFormat(unknown, 0), GL_RGBA8);
    // Comparing the whole list also proves that the warning is logged just once.
    EXPECT_EQ(log.texts(Torvik::Trace::WARNING),
              QStringList{"TextureGL::upload # Unknown texture layout: '" + unknown.toString() + "'"});
  }

  TEST(TextureLayoutGL, WrapModes)
  {
    TestSupport::LogCapture log;
    const std::pair<int, int> rows[] = {
      {0, GL_REPEAT}, {1, GL_MIRRORED_REPEAT}, {2, GL_CLAMP_TO_EDGE}, {3, GL_CLAMP_TO_BORDER}};
    for (auto [wrap, mode] : rows)
      EXPECT_EQ(Layout::wrapMode(wrap), mode) << wrap;
    // This must precede the call with 7, whose error would fill the same capture.
    EXPECT_TRUE(log.texts().isEmpty());
    EXPECT_EQ(Layout::wrapMode(7), GL_REPEAT);
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              QStringList{"TextureGL: Invalid wrapmode 7 - Assuming default (repeat)"});
  }
}
