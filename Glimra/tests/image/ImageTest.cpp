/*
 * Exercises Image through its public calls: buffer ownership, size limits, alpha
 * premultiplication, format conversion, copying, pixel access and the texture mirror. Expected
 * results are mostly raw bytes, so the rounding and truncation of each operation count as part of
 * what is checked. Each test builds its own images; the one thing shared between them is the
 * static pixel budget, which the size test lowers and must put back. A LogCapture has to exist
 * before the calls whose messages it is asked about.
 */
#include "ImageTestSupport.hpp"

#include <Glimra/image/Image.hpp>
#include <Glimra/render/Texture.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <cstring>

using Glimra::Image;
using Glimra::PixelFormat;

// allocate(0, h) frees the buffer; the same byte size keeps a borrowed buffer
// and its bytes; a different size replaces it with an owned, zeroed buffer.
TEST(Image, AllocateKeepsOrReplacesBuffer)
{
  Image image;
  ASSERT_TRUE(image.allocate(4, 2, PixelFormat::rgbaUByte(false)));
  EXPECT_FALSE(image.isEmpty());
  EXPECT_EQ(image.lineSize(), 16);
  // Two rows of 16 bytes make 32, so index 31 is the last byte of the zeroed buffer.
  EXPECT_EQ(image.data()[31], 0);
  ASSERT_TRUE(image.allocate(0, 5, PixelFormat::rgbaUByte(false)));
  EXPECT_TRUE(image.isEmpty());
  EXPECT_EQ(image.data(), nullptr);

  unsigned char borrowed[24];
  std::memset(borrowed, 0xAB, sizeof borrowed);
  // Two RGB pixels fill a 6-byte row and four rows use all 24 bytes of the array. The image only
  // borrows the array, which therefore has to outlive that use.
  image.setData(borrowed, 2, 4, PixelFormat::rgbUByte(false), 6);
  const uint64_t generation = image.generation();
  // The shape changes from 2x4 to 4x2, but 4 * 3 * 2 is again 24 bytes, so the borrowed pointer
  // stays. The generation still rises by one, which shows the change where comparing pointers
  // would not.
  ASSERT_TRUE(image.allocate(4, 2, PixelFormat::rgbUByte(false)));
  EXPECT_EQ(image.data(), borrowed);
  EXPECT_EQ(borrowed[23], 0xAB);
  EXPECT_EQ(image.generation(), generation + 1);
  // Now 4 * 3 * 3 = 36 bytes are needed, so the image moves to its own buffer and index 35 is its
  // last byte. The borrowed array is left as it was.
  ASSERT_TRUE(image.allocate(4, 3, PixelFormat::rgbUByte(false)));
  EXPECT_NE(image.data(), borrowed);
  EXPECT_EQ(image.data()[35], 0);
  EXPECT_EQ(borrowed[0], 0xAB);
}

// Sizes are computed in 64 bits: negative sizes, products above the pixel
// budget and rows too long for the stride are refused before allocating.
TEST(Image, AllocateRefusesHostileSizes)
{
  // Each row meets a different limit. 65536 * 65536 * 4 is 2^34, which would be 0 in 32 bits.
  // 20000 * 20000 single bytes is 400 million, which fits in an int, so only the budget can refuse
  // it. 0x7FFFFFFF pixels of 4 bytes give a row longer than an int can hold.
  struct Row
  {
    const char* name;
    int width;
    int height;
    PixelFormat format;
  } rows[] = {
    {"negative width", -1, 10, PixelFormat::rgbaUByte(false)},
    {"negative height", 10, -3, PixelFormat::rgbaUByte(false)},
    {"wraps 32 bits", 65536, 65536, PixelFormat::rgbaUByte(false)},
    {"above budget", 20000, 20000, PixelFormat::redUByte(false)},
    {"row too long", 0x7FFFFFFF, 1, PixelFormat::rgbaUByte(false)},
  };
  TestSupport::LogCapture log;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Image image;
    // Starting from a valid 2x2 image makes the checks below meaningful: they show that a refused
    // allocate drops the old pixels, not merely that a new image is empty.
    ASSERT_TRUE(image.allocate(2, 2, PixelFormat::rgbUByte(false)));
    EXPECT_FALSE(image.allocate(row.width, row.height, row.format));
    EXPECT_TRUE(image.isEmpty());
    EXPECT_EQ(image.width(), 0);
    // The size falls back to 0, yet the requested format is kept even though the call failed.
    EXPECT_EQ(image.pixelFormat(), row.format);
  }
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "Image::allocate # 65536x65536 image is above the pixel budget"));
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "Image::allocate # invalid image size -1x10"));

  // The budget applies to all images, so it is saved here and restored at the end. The checks in
  // between use EXPECT, which carries on after a failure; an ASSERT would return early and leave
  // later tests with a budget of 100.
  const uint64_t budget = Image::pixelBudget();
  Image::setPixelBudget(100);
  Image small;
  // The budget counts pixels, not bytes, and the limit itself is allowed: 10 * 10 = 100 passes
  // although it takes 400 bytes, while 11 * 10 = 110 is refused.
  EXPECT_TRUE(small.allocate(10, 10, PixelFormat::rgbaUByte(false)));
  EXPECT_FALSE(small.allocate(11, 10, PixelFormat::rgbaUByte(false)));
  Image::setPixelBudget(budget);
}

// Premultiplying and back over every (colour, alpha) byte pair follows the
// integer formulas; alpha 0 gives colour 0.
TEST(Image, PremultiplyRoundTripAllBytePairs)
{
  Image image;
  ASSERT_TRUE(image.allocate(256, 256, PixelFormat::rgbaUByte(false)));
  for (int a = 0; a < 256; ++a)
    for (int c = 0; c < 256; ++c)
    {
      // The row number is the alpha and the column number the colour, so the 256x256 image holds
      // each pair exactly once.
      unsigned char* p = image.line(a) + 4 * c;
      p[0] = p[1] = p[2] = (unsigned char)c;
      p[3] = (unsigned char)a;
    }
  image.toPreMultipliedAlpha();
  EXPECT_TRUE(image.hasPreMultipliedAlpha());
  // Mismatches are summed and checked after the loops, so a broken formula gives one failure with
  // a count instead of up to 65536 messages. The counter is not reset before the second pass.
  int wrong = 0;
  for (int a = 0; a < 256; ++a)
    for (int c = 0; c < 256; ++c)
    {
      const unsigned char* p = image.line(a) + 4 * c;
      // Adding 127 rounds to the nearest value. For c = 10 and a = 20, (200 + 127) / 255 is 1,
      // where plain division would give 0.
      const int pre = (c * a + 127) / 255;
      wrong += p[0] != pre || p[2] != pre || p[3] != a;
    }
  EXPECT_EQ(wrong, 0);

  image.toPostMultipliedAlpha();
  EXPECT_FALSE(image.hasPreMultipliedAlpha());
  for (int a = 0; a < 256; ++a)
    for (int c = 0; c < 256; ++c)
    {
      const unsigned char* p = image.line(a) + 4 * c;
      const int pre = (c * a + 127) / 255;
      // Alpha 0 would divide by zero. With a divisor of 1 the result is (0 + 0) / 1 = 0, because
      // pre is already 0.
      const int div = a ? a : 1;
      // The way back is rounded too and does not restore every colour: c = 10 with a = 20 became
      // 1, and (255 + 10) / 20 gives 13. The test therefore expects the formula's result, not c.
      const int back = (pre * 255 + div / 2) / div;
      wrong += p[1] != back || p[3] != a;
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(image.line(0)[4 * 200], 0);
}

// setPixelFormat converts to RGBA from the five byte layouts; other
// conversions log both formats and leave the image unchanged.
TEST(Image, SetPixelFormatTable)
{
  // Both vectors are in memory order. A red byte is spread over all three colours with alpha 255,
  // whereas an alpha byte turns into white with that alpha.
  struct Row
  {
    const char* name;
    PixelFormat from;
    std::vector<uint8_t> pixel;
    std::vector<uint8_t> rgba;
  } rows[] = {
    {"rgb", PixelFormat::rgbUByte(false), {10, 20, 30}, {10, 20, 30, 255}},
    {"bgr", PixelFormat::bgrUByte(false), {10, 20, 30}, {30, 20, 10, 255}},
    {"bgra", PixelFormat::bgraUByte(false), {10, 20, 30, 40}, {30, 20, 10, 40}},
    {"red", PixelFormat::redUByte(false), {77}, {77, 77, 77, 255}},
    {"alpha", PixelFormat::alphaUByte(false), {77}, {255, 255, 255, 77}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Image image;
    ASSERT_TRUE(image.fromData(row.pixel.data(), 1, 1, row.from));
    ASSERT_TRUE(image.setPixelFormat(PixelFormat::rgbaUByte(false)));
    EXPECT_EQ(image.pixelFormat(), PixelFormat::rgbaUByte(false));
    EXPECT_EQ(GlimraTest::bytesOf(image.data(), 4), row.rgba);
  }

  Image rgb;
  const uint8_t px[] = {200, 100, 50};
  ASSERT_TRUE(rgb.fromData(px, 1, 1, PixelFormat::rgbUByte(false)));
  // A premultiplied target is accepted here because RGB gains alpha 255, and multiplying by 255 /
  // 255 leaves the colours as they are.
  ASSERT_TRUE(rgb.setPixelFormat(PixelFormat::rgbaUByte(true)));
  EXPECT_TRUE(rgb.hasPreMultipliedAlpha());
  EXPECT_EQ(GlimraTest::bytesOf(rgb.data(), 4), (std::vector<uint8_t>{200, 100, 50, 255}));

  TestSupport::LogCapture log;
  Image rgba;
  const uint8_t p4[] = {1, 2, 3, 4};
  ASSERT_TRUE(rgba.fromData(p4, 1, 1, PixelFormat::rgbaUByte(false)));
  EXPECT_FALSE(rgba.setPixelFormat(PixelFormat::bgraUByte(false)));
  // Changing only the alpha mode is refused as well; toPreMultipliedAlpha is the call that does
  // the multiplication.
  EXPECT_FALSE(rgba.setPixelFormat(PixelFormat::rgbaUByte(true)));
  EXPECT_EQ(rgba.pixelFormat(), PixelFormat::rgbaUByte(false));
  EXPECT_EQ(GlimraTest::bytesOf(rgba.data(), 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  // value(0) yields an empty string if nothing was logged, so a missing message fails the
  // comparison instead of reading past the list.
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR).value(0),
            "Image::setPixelFormat # unsupported conversion PixelFormat(LAYOUT_RGBA, TYPE_UBYTE, post-multiplied) -> "
            "PixelFormat(LAYOUT_BGRA, TYPE_UBYTE, post-multiplied)");
}

// A copy of a borrowed image owns its own bytes; a strided source is copied
// row by row; move leaves the source empty with generation 0.
TEST(Image, CopyAndMove)
{
  unsigned char rows[2][8] = {{1, 2, 3, 4, 5, 6, 0xEE, 0xEE}, {7, 8, 9, 10, 11, 12, 0xEE, 0xEE}};
  Image view;
  // Each 8-byte row holds 6 bytes of pixels and 2 of padding, marked 0xEE. The copy is packed to 6
  // bytes per row, so no 0xEE may turn up among its 12 bytes.
  view.setData(&rows[0][0], 2, 2, PixelFormat::rgbUByte(false), 8);
  Image copy(view);
  EXPECT_NE(copy.data(), view.data());
  EXPECT_EQ(copy.lineSize(), 6);
  EXPECT_EQ(GlimraTest::bytesOf(copy.data(), 12), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

  Image moved(std::move(copy));
  // Reading copy after the move is intended: the emptied state is part of what Image promises.
  EXPECT_TRUE(copy.isEmpty());
  EXPECT_EQ(copy.generation(), 0u);
  EXPECT_EQ(moved.line(1)[0], 7);

  Image flipped(moved);
  flipped.flipVertical();
  EXPECT_EQ(flipped.line(0)[0], 7);
  EXPECT_EQ(flipped.line(1)[5], 6);
}

// pixel, safePixel, setPixel and pixelAlpha for the one-, three- and
// four-channel byte formats.
TEST(Image, PixelAccess)
{
  Image a;
  ASSERT_TRUE(a.allocate(2, 2, PixelFormat::alphaUByte(false)));
  // 0.5 * 255 is 127.5 and is cut to 127, so reading it back gives 127 / 255 and not 0.5. The
  // colour of an alpha-only pixel reads as 1.
  a.setPixel(1, 1, {0.0f, 0.0f, 0.0f, 0.5f});
  EXPECT_EQ(a.line(1)[1], 127);
  EXPECT_FLOAT_EQ(a.pixel(1, 1).x, 1.0f);
  EXPECT_FLOAT_EQ(a.pixel(1, 1).w, 127.0f / 255.0f);
  // pixelAlpha takes coordinates from 0 to 1 across the image: (1, 1) lands on the last pixel and
  // (0, 0) on the first.
  EXPECT_EQ(a.pixelAlpha(1.0f, 1.0f), 127);
  EXPECT_EQ(a.pixelAlpha(0.0f, 0.0f), 0);
  // Column 2 is one past the last, which safePixel has to accept; its alpha reads 0.
  EXPECT_FLOAT_EQ(a.safePixel(2, 0).w, 0.0f);

  Image bgr;
  ASSERT_TRUE(bgr.allocate(1, 1, PixelFormat::bgrUByte(false)));
  bgr.setPixel(0, 0, {1.0f, 0.5f, 0.0f, 1.0f});
  EXPECT_EQ(GlimraTest::bytesOf(bgr.data(), 3), (std::vector<uint8_t>{255, 127, 0}));
  // A format with no alpha channel counts as fully opaque.
  EXPECT_EQ(bgr.pixelAlpha(0.5f, 0.5f), 255);

  Image rgba;
  ASSERT_TRUE(rgba.allocate(1, 1, PixelFormat::rgbaUByte(false)));
  rgba.setPixel(0, 0, {0.2f, 0.4f, 0.6f, 0.8f});
  EXPECT_EQ(GlimraTest::bytesOf(rgba.data(), 4), (std::vector<uint8_t>{51, 102, 153, 204}));
  EXPECT_EQ(rgba.pixelAlpha(0.0f, 0.0f), 204);

  TestSupport::LogCapture log;
  Image rg;
  ASSERT_TRUE(rg.allocate(1, 1, PixelFormat::redGreenUByte(false)));
  // setPixel returns nothing, so the log is the only sign of a refusal. The byte keeps the 0 that
  // allocate gave it.
  rg.setPixel(0, 0, {1, 1, 1, 1});
  EXPECT_EQ(rg.data()[0], 0);
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "Image::setPixel # unsupported pixel format"));
}

// The texture mirror borrows the image's pixels and follows allocate, and a
// copy of an image with a mirror gets its own mirror of its own pixels.
TEST(Image, TextureMirrorFollowsTheImage)
{
  Image image;
  ASSERT_TRUE(image.allocate(3, 2, PixelFormat::rgbUByte(false)));
  EXPECT_FALSE(image.hasTexture());
  // The reference is kept across the next allocate to show that the mirror object is updated in
  // place, not replaced.
  Glimra::Texture& t = image.texture();
  EXPECT_TRUE(image.hasTexture());
  EXPECT_EQ(t.width(), 3u);
  EXPECT_EQ(t.height(), 2u);
  EXPECT_EQ(t.dataFormat(), PixelFormat::rgbUByte(false));
  EXPECT_EQ(t.data().get(), image.data());

  ASSERT_TRUE(image.allocate(8, 8, PixelFormat::rgbaUByte(true)));
  EXPECT_EQ(t.width(), 8u);
  EXPECT_EQ(t.dataFormat(), PixelFormat::rgbaUByte(true));
  EXPECT_EQ(t.data().get(), image.data());
  EXPECT_EQ(t.lineSizeBytes(), 32u);

  Image copy;
  copy = image;
  ASSERT_TRUE(copy.hasTexture());
  // Had the mirror been copied with its pointer, it would show the pixels of image and depend on
  // their lifetime.
  EXPECT_EQ(copy.constTexture().data().get(), copy.data());
  EXPECT_NE(copy.data(), image.data());

  Image plain;
  ASSERT_TRUE(plain.allocate(1, 1, PixelFormat::rgbUByte(false)));
  // Assignment also takes over the absence of a mirror, so the one copy had is dropped.
  copy = plain;
  EXPECT_FALSE(copy.hasTexture());
  image.clear();
  EXPECT_FALSE(image.hasTexture());
}
