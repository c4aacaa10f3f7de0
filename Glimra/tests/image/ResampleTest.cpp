#include "ImageTestSupport.hpp"

#include <Glimra/image/Image.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

using Glimra::Image;
using Glimra::PixelFormat;
using GlimraTest::bytesOf;

namespace
{
  Image make(int w, int h, const PixelFormat& f, std::vector<uint8_t> bytes)
  {
    Image image;
    EXPECT_EQ(bytes.size(), size_t(w) * size_t(h) * size_t(f.bytesPerPixel()));
    EXPECT_TRUE(image.fromData(bytes.data(), w, h, f));
    return image;
  }

  std::vector<uint8_t> pixels(const Image& image)
  {
    return bytesOf(image.data(), size_t(image.lineSize()) * size_t(image.height()));
  }
}

// quarterSize: an odd last column and row are dropped; straight RGBA weights
// colours by alpha and keeps A / 4.
TEST(Resample, QuarterSize)
{
  std::vector<uint8_t> rgb;
  for (int i = 0; i < 5 * 3; ++i)
    rgb.insert(rgb.end(), {uint8_t(i * 10), uint8_t(i), uint8_t(255 - i)});
  Image half;
  ASSERT_TRUE(half.quarterSize(make(5, 3, PixelFormat::rgbUByte(false), rgb)));
  EXPECT_EQ(half.width(), 2);
  EXPECT_EQ(half.height(), 1);
  // Pixels 0, 1, 5, 6 and 2, 3, 7, 8 of the source.
  EXPECT_EQ(pixels(half), (std::vector<uint8_t>{(0 + 10 + 50 + 60) / 4, (0 + 1 + 5 + 6) / 4, (255 * 4 - 12) / 4,
                                                (20 + 30 + 70 + 80) / 4, (2 + 3 + 7 + 8) / 4, (255 * 4 - 20) / 4}));

  Image rgba;
  ASSERT_TRUE(rgba.quarterSize(
    make(2, 2, PixelFormat::rgbaUByte(false), {200, 100, 50, 255, 9, 9, 9, 0, 80, 80, 80, 0, 1, 2, 3, 0})));
  EXPECT_EQ(pixels(rgba), (std::vector<uint8_t>{200, 100, 50, 63}));

  TestSupport::LogCapture log;
  Image out;
  EXPECT_FALSE(out.quarterSize(make(2, 2, PixelFormat::redGreenUByte(false), std::vector<uint8_t>(8, 1))));
  EXPECT_FALSE(out.quarterSize(make(2, 2, PixelFormat::rgbaUByte(true), std::vector<uint8_t>(16, 1))));
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
            (QStringList{"Image::quarterSize # unsupported pixel format",
                         "Image::quarterSize # Not implemented with pre-multiplied alpha",
                         "Image::quarterSize # unsupported pixel format"}));
}

// copyResample to the source's size gives the source back, except that a
// fully transparent pixel loses its colour; other formats are refused.
TEST(Resample, CopyResampleSameSize)
{
  const std::vector<uint8_t> src{10, 20, 30, 255, 40, 50, 60, 128, 70, 80, 90, 0, 1, 2, 3, 1};
  Image out;
  ASSERT_TRUE(out.copyResample(make(2, 2, PixelFormat::rgbaUByte(false), src), 2, 2));
  EXPECT_EQ(pixels(out), (std::vector<uint8_t>{10, 20, 30, 255, 40, 50, 60, 128, 0, 0, 0, 0, 1, 2, 3, 1}));

  const std::vector<uint8_t> rgb{0, 100, 200, 50, 150, 250};
  ASSERT_TRUE(out.copyResample(make(2, 1, PixelFormat::rgbUByte(false), rgb), 2, 1));
  EXPECT_EQ(pixels(out), rgb);

  // Doubling a 2 x 1 RGB row: the second target pixel lies halfway.
  ASSERT_TRUE(out.copyResample(make(2, 1, PixelFormat::rgbUByte(false), rgb), 4, 1));
  EXPECT_EQ(pixels(out), (std::vector<uint8_t>{0, 100, 200, 25, 125, 225, 50, 150, 250, 50, 150, 250}));

  TestSupport::LogCapture log;
  Image bgr;
  ASSERT_TRUE(bgr.allocate(1, 1, PixelFormat::rgbUByte(false)));
  EXPECT_FALSE(bgr.copyResample(make(1, 1, PixelFormat::bgrUByte(false), {1, 2, 3}), 1, 1));
  EXPECT_EQ(bgr.width(), 1);
  EXPECT_FALSE(out.copyResample(make(1, 1, PixelFormat::rgbaUByte(true), {1, 2, 3, 4}), 1, 1));
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "Image::copyResample # Not implemented with pre-multiplied alpha"));
}

// minify: straight RGBA averages each block with alpha weighting, a fully
// transparent block gives (0, 0, 0, 0); 8-bit RGB to 1 x 1 is the rounded mean.
TEST(Resample, Minify)
{
  std::vector<uint8_t> src(4 * 4 * 4, 0);
  auto set = [&](int x, int y, std::vector<uint8_t> v) {
    std::copy(v.begin(), v.end(), src.begin() + (y * 4 + x) * 4);
  };
  // Top-left block: one opaque red pixel and one half-transparent blue one.
  set(0, 0, {255, 0, 0, 255});
  set(1, 0, {0, 0, 255, 85});
  // Top-right block: every pixel (0, 255, 0, 255).
  for (int y = 0; y < 2; ++y)
    for (int x = 2; x < 4; ++x)
      set(x, y, {0, 255, 0, 255});
  // Bottom-left block: colour but no alpha. Bottom-right: one pixel.
  set(0, 2, {9, 9, 9, 0});
  set(3, 3, {100, 100, 100, 51});
  Image out;
  out.minify(make(4, 4, PixelFormat::rgbaUByte(false), src), 2, 2);
  ASSERT_EQ(out.width(), 2);
  const float a = 1.0f + 85.0f / 255.0f;
  auto ch = [](float v) { return uint8_t(int((v + 1.0f / 512.0f) * 255.0f)); };
  EXPECT_EQ(pixels(out), (std::vector<uint8_t>{ch(1.0f / a), 0, ch((85.0f / 255.0f) / a), uint8_t(int(a / 4 * 255.0f)),
                                               0, 255, 0, 255, 0, 0, 0, 0, ch(100.0f / 255.0f), ch(100.0f / 255.0f),
                                               ch(100.0f / 255.0f), uint8_t(int(51.0f / 255.0f / 4 * 255.0f))}));

  Image mean;
  mean.minify(make(3, 1, PixelFormat::rgbUByte(false), {0, 10, 255, 1, 10, 255, 1, 11, 254}), 1, 1);
  EXPECT_EQ(pixels(mean), (std::vector<uint8_t>{(2 + 1) / 3, (31 + 1) / 3, (764 + 1) / 3}));

  Image pre;
  pre.minify(make(2, 1, PixelFormat::bgraUByte(true), {10, 20, 30, 40, 11, 21, 31, 41}), 1, 1);
  EXPECT_EQ(pixels(pre), (std::vector<uint8_t>{11, 21, 31, 41}));
  EXPECT_EQ(pre.pixelFormat(), PixelFormat::bgraUByte(true));
}
