/*
 * Checks PixelFormat as a plain value: the properties it derives from layout, type and
 * compression, the numbers behind its enumerators, and its equality. The FORMATS table feeds the
 * first test, which compares four derived results per row with the expected columns. The other
 * tests build their own values, and the table is constant, so the order in which they run does not
 * matter.
 */
#include <Glimra/image/PixelFormat.hpp>

#include <gtest/gtest.h>

#include <QtCore/QString>

using Glimra::PixelFormat;

namespace
{
  // One format and the results expected from it; name serves only to label failures.
  struct FormatRow
  {
    const char* name;
    PixelFormat format;
    // For a compressed format the count comes from the compression, as the layout is unknown: 3
    // for RGB DXT1, 4 for the RGBA kinds. A layout outside the enumeration counts 0.
    int channels;
    // This is the channel count times the size of the type: RGB shorts take 3 * 2 = 6 and RGBA
    // doubles 4 * 8 = 32. It is 0 for compressed formats, which store blocks and not single
    // pixels, and for an invalid type, even if the layout has channels. Code that divides by it
    // has to rule out 0 first.
    int bytesPerPixel;
    // Tells whether an alpha channel exists, whatever the premultiplied flag says: blue with the
    // flag set still has none.
    bool alpha;
    // The text names layout, type and alpha mode but not the compression, so the four DXT rows
    // read the same as a default format with LAYOUT_UNKNOWN. One invalid enumerator replaces the
    // whole text.
    const char* text;
  };

  // The last two rows cast 12345 and 7 into the enumerations to reach the handling of values
  // without an enumerator. Nothing ties the table to the enumerations, so a new enumerator is
  // covered only once a row is added for it.
  const FormatRow FORMATS[] = {
    {"unknown", PixelFormat(), 0, 0, false, "PixelFormat(LAYOUT_UNKNOWN, TYPE_UNKNOWN, post-multiplied)"},
    {"alpha", PixelFormat::alphaUByte(false), 1, 1, true, "PixelFormat(LAYOUT_ALPHA, TYPE_UBYTE, post-multiplied)"},
    {"red", PixelFormat::redUByte(false), 1, 1, false, "PixelFormat(LAYOUT_RED, TYPE_UBYTE, post-multiplied)"},
    {"green", PixelFormat::greenUByte(false), 1, 1, false, "PixelFormat(LAYOUT_GREEN, TYPE_UBYTE, post-multiplied)"},
    {"blue", PixelFormat::blueUByte(true), 1, 1, false, "PixelFormat(LAYOUT_BLUE, TYPE_UBYTE, pre-multiplied)"},
    {"redGreen", PixelFormat::redGreenUByte(false), 2, 2, false,
     "PixelFormat(LAYOUT_RED_GREEN, TYPE_UBYTE, post-multiplied)"},
    {"rgb", PixelFormat::rgbUByte(false), 3, 3, false, "PixelFormat(LAYOUT_RGB, TYPE_UBYTE, post-multiplied)"},
    {"bgr", PixelFormat::bgrUByte(false), 3, 3, false, "PixelFormat(LAYOUT_BGR, TYPE_UBYTE, post-multiplied)"},
    {"rgba", PixelFormat::rgbaUByte(false), 4, 4, true, "PixelFormat(LAYOUT_RGBA, TYPE_UBYTE, post-multiplied)"},
    {"bgraPre", PixelFormat::bgraUByte(true), 4, 4, true, "PixelFormat(LAYOUT_BGRA, TYPE_UBYTE, pre-multiplied)"},
    {"redFloat", PixelFormat::redFloat(false), 1, 4, false, "PixelFormat(LAYOUT_RED, TYPE_FLOAT, post-multiplied)"},
    {"redGreenFloat", PixelFormat::redGreenFloat(false), 2, 8, false,
     "PixelFormat(LAYOUT_RED_GREEN, TYPE_FLOAT, post-multiplied)"},
    {"rgbShort",
     {PixelFormat::LAYOUT_RGB, PixelFormat::TYPE_SHORT, false},
     3,
     6,
     false,
     "PixelFormat(LAYOUT_RGB, TYPE_SHORT, post-multiplied)"},
    {"rgbaUShort",
     {PixelFormat::LAYOUT_RGBA, PixelFormat::TYPE_USHORT, false},
     4,
     8,
     true,
     "PixelFormat(LAYOUT_RGBA, TYPE_USHORT, post-multiplied)"},
    {"depthUInt",
     {PixelFormat::LAYOUT_DEPTH_COMPONENT, PixelFormat::TYPE_UINT, false},
     1,
     4,
     false,
     "PixelFormat(LAYOUT_DEPTH_COMPONENT, TYPE_UINT, post-multiplied)"},
    {"stencilInt",
     {PixelFormat::LAYOUT_STENCIL_INDEX, PixelFormat::TYPE_INT, false},
     1,
     4,
     false,
     "PixelFormat(LAYOUT_STENCIL_INDEX, TYPE_INT, post-multiplied)"},
    {"rgbaDouble",
     {PixelFormat::LAYOUT_RGBA, PixelFormat::TYPE_DOUBLE, false},
     4,
     32,
     true,
     "PixelFormat(LAYOUT_RGBA, TYPE_DOUBLE, post-multiplied)"},
    {"bgrByte",
     {PixelFormat::LAYOUT_BGR, PixelFormat::TYPE_BYTE, false},
     3,
     3,
     false,
     "PixelFormat(LAYOUT_BGR, TYPE_BYTE, post-multiplied)"},
    {"dxt1",
     {PixelFormat::COMPRESSED_RGB_DXT1, false},
     3,
     0,
     false,
     "PixelFormat(LAYOUT_UNKNOWN, TYPE_UNKNOWN, post-multiplied)"},
    {"dxt1a",
     {PixelFormat::COMPRESSED_RGBA_DXT1, false},
     4,
     0,
     true,
     "PixelFormat(LAYOUT_UNKNOWN, TYPE_UNKNOWN, post-multiplied)"},
    {"dxt3",
     {PixelFormat::COMPRESSED_RGBA_DXT3, false},
     4,
     0,
     true,
     "PixelFormat(LAYOUT_UNKNOWN, TYPE_UNKNOWN, post-multiplied)"},
    {"dxt5",
     {PixelFormat::COMPRESSED_RGBA_DXT5, false},
     4,
     0,
     true,
     "PixelFormat(LAYOUT_UNKNOWN, TYPE_UNKNOWN, post-multiplied)"},
    {"badLayout",
     {PixelFormat::ChannelLayout(12345), PixelFormat::TYPE_UBYTE, false},
     0,
     0,
     false,
     "Invalid value (should never happen)"},
    {"badType",
     {PixelFormat::LAYOUT_RGB, PixelFormat::ChannelType(7), false},
     3,
     0,
     false,
     "Invalid value (should never happen)"},
  };
}

// Channel count, size, alpha and text of every layout, type and compression.
TEST(PixelFormat, Table)
{
  for (const FormatRow& row : FORMATS)
  {
    // All rows fail on the same source lines, so the trace is what tells which format was wrong.
    // EXPECT lets the remaining rows run.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.format.numChannels(), row.channels);
    EXPECT_EQ(row.format.bytesPerPixel(), row.bytesPerPixel);
    EXPECT_EQ(row.format.hasAlpha(), row.alpha);
    EXPECT_EQ(row.format.toString(), QString::fromLatin1(row.text));
  }
}

// The enumerators carry the OpenGL values that files store.
TEST(PixelFormat, StoredValues)
{
  // The casts compare bare numbers, so renumbering an enumerator fails here even if all code using
  // its name still compiles. The decimal ones are 33319 = 0x8227 and 5130 = 0x140A.
  EXPECT_EQ(int(PixelFormat::LAYOUT_RGBA), 0x1908);
  EXPECT_EQ(int(PixelFormat::LAYOUT_BGRA), 0x80E1);
  EXPECT_EQ(int(PixelFormat::LAYOUT_RED_GREEN), 33319);
  EXPECT_EQ(int(PixelFormat::TYPE_UBYTE), 0x1401);
  EXPECT_EQ(int(PixelFormat::TYPE_DOUBLE), 5130);
  EXPECT_EQ(int(PixelFormat::COMPRESSED_RGBA_DXT5), 0x83F3);
}

// Equality compares all four fields; the two constructors leave the other fields zero.
TEST(PixelFormat, Equality)
{
  const PixelFormat dxt({PixelFormat::COMPRESSED_RGBA_DXT3, true});
  EXPECT_EQ(dxt.layout(), PixelFormat::LAYOUT_UNKNOWN);
  EXPECT_EQ(dxt.type(), PixelFormat::TYPE_UNKNOWN);
  EXPECT_TRUE(dxt.isPremultipliedAlpha());
  // These two differ in the premultiplied flag alone, so equality has to look at it for compressed
  // formats too.
  EXPECT_NE(dxt, PixelFormat(PixelFormat::COMPRESSED_RGBA_DXT3, false));
  EXPECT_EQ(PixelFormat::rgbaUByte(false), PixelFormat(PixelFormat::LAYOUT_RGBA, PixelFormat::TYPE_UBYTE, false));
  EXPECT_NE(PixelFormat::rgbaUByte(false), PixelFormat::rgbaUByte(true));
  // Both have four channels of one byte and equal sizes; only the channel order sets them apart.
  EXPECT_NE(PixelFormat::rgbaUByte(false), PixelFormat::bgraUByte(false));
  PixelFormat f = PixelFormat::rgbUByte(false);
  // The setter touches nothing but the flag, so the result equals a format built with true from
  // the start.
  f.setPremultipliedAlpha(true);
  EXPECT_EQ(f, PixelFormat::rgbUByte(true));
  EXPECT_EQ(PixelFormat().compression(), PixelFormat::COMPRESSION_NONE);
}
