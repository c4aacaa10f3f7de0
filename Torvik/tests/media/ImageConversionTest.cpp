// Tests of ImageConversion and ColorUtils::colorBalance: every conversion
// against pixels computed here from the equations, one pixel at a time,
// the fixed values of the format, odd sizes, and refused images.
#include <Torvik/media/ImageConversion.hpp>

#include <Torvik/formats/ColorUtils.hpp>
#include <Torvik/media/VideoImage.hpp>

#include "support/TraceTestSupport.hpp"

#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

using Torvik::ImageConversion;
using Torvik::VideoImage;

namespace
{
  using Rgb = std::array<int, 3>;

  /// The BT.601 fixed-point equations, written out for one pixel.
  Rgb referencePixel(int y, int u, int v, int centre)
  {
    // Each channel is clamped only after the offset is added, in int. For y 255, u 128, v 255 and
    // centre 128 the red offset is 1167 * 127 >> 10 = 144, so red is 399 and becomes 255, while
    // green is 255 - 73 = 182.
    auto clamp = [](int x) { return std::clamp(x, 0, 255); };
    const int du = u - centre, dv = v - centre;
    const int dr = (1167 * dv) >> 10;
    // The factors carry ten fraction bits, and the shift rounds towards minus infinity. Both
    // products are summed before the one shift: with u = v = 0 and centre 128 the sum is -127872,
    // which shifts to -125 and gives green 125 for y 0. Dividing by 1024 would give 124, and
    // shifting each product on its own would give 126.
    const int dg = (404 * du + 595 * dv) >> 10;
    const int db = (2080 * du) >> 10;
    return {clamp(y + dr), clamp(y - dg), clamp(y + db)};
  }

  /// An owned image whose buffers are released at the end of the test.
  struct Image
  {
    VideoImage image;
    Image(Torvik::ImageFormat format, int w, int h, std::size_t alignment = 1)
    {
      // A constructor cannot use the ASSERT macros, which return from the function, so a failed
      // allocation is recorded here and the test goes on.
      EXPECT_TRUE(image.allocateMemory(format, w, h, alignment));
    }
    ~Image() { image.freeMemory(); }
    VideoImage* operator->() { return &image; }
    VideoImage* get() { return &image; }
  };

  /// Deterministic bytes (no clock, no random source).
  void fill(VideoImage& image, int plane, int rows, uint32_t seed)
  {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every run and
    // platform.
    uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < image.m_planes[plane].m_lineSize; ++x)
      {
        state = state * 1103515245u + 12345u;
        // The byte comes from bits 16 to 23, because the low bits of such a generator repeat after
        // very short periods.
        image.m_planes[plane].line(y)[x] = static_cast<uint8_t>(state >> 16);
      }
  }

  struct PlanarCase
  {
    const char* name;
    Torvik::ImageFormat format;
    // The shifts turn a luma position into a chroma position: with xShift 2, columns 4 to 7 share
    // chroma column 1. The centre is the chroma value that means no colour, 128 or 127 depending
    // on the format.
    int xShift, yShift, centre;
    std::function<bool(const VideoImage*, VideoImage*)> function;
    int channels;
  };

  class ImageConversionTest : public ::testing::Test
  {
  protected:
    // Runs once before the first test of the suite, not before each one.
    static void SetUpTestSuite() { TraceTestSupport::initializeBare(); }
  };
}

// The fixed pixels: mid grey in both centres, and the clamped extremes.
TEST_F(ImageConversionTest, FixedPixels)
{
  struct Row
  {
    const char* name;
    Torvik::ImageFormat format;
    int y, u, v;
    Rgb expected;
  };
  // The 4:1:1 row pins the centre of 127: with a centre of 128 the same bytes would give {126,
  // 129, 125} instead of grey. The all zero row pins the rounding of negative offsets, since green
  // is 125 only when the shift rounds down.
  const Row rows[] = {
    {"4:2:0 mid grey", Torvik::FORMAT_YUV_420P, 128, 128, 128, {128, 128, 128}},
    {"4:1:1 mid grey", Torvik::FORMAT_YUV_411P, 128, 127, 127, {128, 128, 128}},
    {"4:2:0 bright red-blue", Torvik::FORMAT_YUV_420P, 255, 128, 255, {255, 182, 255}},
    {"4:2:0 all zero", Torvik::FORMAT_YUV_420P, 0, 0, 0, {0, 125, 0}},
    {"4:2:2 mid grey", Torvik::FORMAT_YUV_422P, 128, 128, 128, {128, 128, 128}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // 4 x 2 is enough for one chroma sample in each of these formats: 4 >> 2 is one column for
    // 4:1:1, and 2 >> 1 is one row for 4:2:0.
    VideoImage source(row.format, 4, 2);
    for (int p = 0; p < 3; ++p)
    {
      const auto size = VideoImage::planeSize(row.format, 4, 2, p);
      // The extra byte keeps the request above zero even for an empty plane, so a null result
      // could only mean a failed allocation.
      source.m_planes[p].m_data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size.x * size.y) + 1));
      source.m_planes[p].m_lineSize = size.x;
      // Each plane holds a single value, so all eight pixels must come out equal whichever chroma
      // sample is used. Sample positions are checked by PlanarAgainstReference.
      std::memset(source.m_planes[p].m_data,
                  p == 0   ? row.y
                  : p == 1 ? row.u
                           : row.v,
                  static_cast<size_t>(size.x * size.y));
    }
    Image target(Torvik::FORMAT_RGBA, 4, 2);
    ASSERT_TRUE(ImageConversion::convert(&source, target.get()));
    EXPECT_EQ(target->m_format, Torvik::FORMAT_RGBA);
    EXPECT_EQ(target->m_planes[0].m_lineSize, 16);
    for (int i = 0; i < 8; ++i)
    {
      // Rows follow each other without a gap because the line size was just checked to be 4 * 4 =
      // 16.
      const uint8_t* px = target->m_planes[0].m_data + 4 * i;
      EXPECT_EQ((Rgb{px[0], px[1], px[2]}), row.expected) << "pixel " << i;
      EXPECT_EQ(px[3], 255);
    }
    for (int p = 0; p < 3; ++p)
    {
      std::free(source.m_planes[p].m_data);
      source.m_planes[p].m_data = nullptr;
    }
  }
}

// Every planar conversion, on even and odd sizes and padded rows, against
// the equations applied pixel by pixel; a last odd column or row takes the
// nearest chroma sample.
TEST_F(ImageConversionTest, PlanarAgainstReference)
{
  const PlanarCase cases[] = {
    {"420P to RGB", Torvik::FORMAT_YUV_420P, 1, 1, 128, ImageConversion::YUV420PToRGB, 3},
    {"420P to RGBA", Torvik::FORMAT_YUV_420P, 1, 1, 128, ImageConversion::YUV420PToRGBA, 4},
    {"422P to RGBA", Torvik::FORMAT_YUV_422P, 1, 0, 128, ImageConversion::YUV422PToRGBA, 4},
    {"411P to RGB", Torvik::FORMAT_YUV_411P, 2, 0, 127, ImageConversion::YUV411PToRGB, 3},
    {"411P to RGBA", Torvik::FORMAT_YUV_411P, 2, 0, 127, ImageConversion::YUV411PToRGBA, 4},
  };
  // The odd sizes reach past the last chroma sample. A 4:2:0 image of 5 x 3 has 2 x 1 chroma
  // samples, so column 4 maps to index 2 and row 2 to index 1, both one too far.
  const std::pair<int, int> sizes[] = {{4, 2}, {16, 8}, {6, 4}, {5, 3}, {7, 5}, {10, 1}, {64, 33}};
  for (const PlanarCase& c : cases)
  {
    for (auto [w, h] : sizes)
    {
      const int cw = w >> c.xShift, ch = h >> c.yShift;
      // 10 x 1 has no chroma row in 4:2:0, since 1 >> 1 is 0. Such images are refused by the
      // conversion, so there are no pixels to compare; the 4:2:2 and 4:1:1 cases still run with
      // this size.
      if (cw == 0 || ch == 0)
        continue;
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(w) + "x" + std::to_string(h));
      // Planes with padded rows (line sizes beyond the row), laid out here
      // since VideoImage does not lay out 4:1:1.
      std::vector<uint8_t> planes[3];
      VideoImage source(c.format, w, h);
      // Each plane gets a different amount of padding, so using one plane's line size for another
      // shows up as wrong pixels. For 16 x 8 in 4:2:0 the line sizes are 19, 13 and 9.
      const int lines[3] = {w + 3, cw + 5, cw + 1};
      const int rows[3] = {h, ch, ch};
      for (int p = 0; p < 3; ++p)
      {
        planes[p].resize(static_cast<size_t>(lines[p] * rows[p]));
        // The plane points into the vector, so the vector is resized first and must not grow while
        // the source is in use.
        source.m_planes[p].set(planes[p].data(), lines[p], Torvik::PLANE_UNKNOWN);
        // The seed differs from plane to plane, 1680, 1681 and 1682 for 16 x 8, so swapped chroma
        // planes cannot pass unnoticed.
        fill(source, p, rows[p], static_cast<uint32_t>(w * 100 + h * 10 + p));
      }
      Image target(c.channels == 4 ? Torvik::FORMAT_RGBA : Torvik::FORMAT_RGB, w, h, 16);
      ASSERT_TRUE(c.function(&source, target.get()));
      EXPECT_EQ(target->m_width, w);
      EXPECT_EQ(target->m_height, h);
      // The target was allocated with rows aligned to 16, but the conversion writes tight rows and
      // sets the line size to match. A 5 pixel RGB row ends up with 15 bytes, not 16, and the
      // pixel index below relies on that.
      EXPECT_EQ(target->m_planes[0].m_lineSize, c.channels * w);
      // Mismatches are counted and checked once, so a broken conversion gives one failure per size
      // instead of up to 2112 for 64 x 33.
      int mismatches = 0;
      for (int y = 0; y < h; ++y)
      {
        for (int x = 0; x < w; ++x)
        {
          // The min gives a last odd column or row its nearest sample: at width 5 in 4:2:0, column
          // 4 yields 2 and is held at 1.
          const int cx = std::min(x >> c.xShift, cw - 1), cy = std::min(y >> c.yShift, ch - 1);
          const Rgb expected = referencePixel(source.m_planes[0].line(y)[x], source.m_planes[1].line(cy)[cx],
                                              source.m_planes[2].line(cy)[cx], c.centre);
          const uint8_t* px = target->m_planes[0].m_data + (y * w + x) * c.channels;
          if (Rgb{px[0], px[1], px[2]} != expected || (c.channels == 4 && px[3] != 255))
            ++mismatches;
        }
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

// Grey and packed conversions with their fixed values and odd widths.
TEST_F(ImageConversionTest, GreyAndPacked)
{
  {
    Image rgb(Torvik::FORMAT_RGB, 2, 1);
    const uint8_t px[6] = {255, 255, 254, 1, 2, 4};
    std::memcpy(rgb->m_planes[0].m_data, px, 6);
    Image grey(Torvik::FORMAT_GRAYSCALE, 2, 1);
    ASSERT_TRUE(ImageConversion::convert(rgb.get(), grey.get()));
    // The grey value is the mean of the three channels rounded down: 764 / 3 gives 254 and 7 / 3
    // gives 2.
    EXPECT_EQ(grey->m_planes[0].m_data[0], 254);
    EXPECT_EQ(grey->m_planes[0].m_data[1], 2);
  }
  {
    // Grey rows padded to 8 bytes convert row by row.
    Image grey(Torvik::FORMAT_GRAYSCALE, 3, 2, 8);
    ASSERT_EQ(grey->m_planes[0].m_lineSize, 8);
    const uint8_t rows[2][3] = {{1, 2, 3}, {4, 5, 6}};
    std::memcpy(grey->m_planes[0].line(0), rows[0], 3);
    std::memcpy(grey->m_planes[0].line(1), rows[1], 3);
    Image rgb(Torvik::FORMAT_RGB, 3, 2);
    rgb->m_format = Torvik::FORMAT_UNKNOWN; // the conversion sets it
    ASSERT_TRUE(ImageConversion::grayscaleToRGB(grey.get(), rgb.get()));
    EXPECT_EQ(rgb->m_format, Torvik::FORMAT_RGB);
    const std::vector<uint8_t> expected = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6};
    EXPECT_EQ(std::vector<uint8_t>(rgb->m_planes[0].m_data, rgb->m_planes[0].m_data + 18), expected);
  }
  {
    // Packed 4:1:1 (chroma, luma, luma, chroma, luma, luma) and 4:2:0 (four
    // luma, two chroma), with a width of 6: a full group and half of one.
    const std::vector<uint8_t> yuv411 = {200, 1, 2, 201, 3, 4, 202, 5, 6, 0};
    // Luma runs from 1 to 6 in both arrays and chroma is 200 or more, so a chroma byte taken for
    // luma stands out at once.
    const std::vector<uint8_t> yuv420 = {1, 2, 3, 4, 200, 201, 5, 6, 0};
    struct Row
    {
      const char* name;
      Torvik::ImageFormat format;
      const std::vector<uint8_t>& bytes;
    };
    for (const Row& row : {Row{"411", Torvik::FORMAT_YUV_411, yuv411}, Row{"420", Torvik::FORMAT_YUV_420, yuv420}})
    {
      SCOPED_TRACE(row.name);
      // The plane holds a writable pointer while the row's bytes are const, hence the copy.
      std::vector<uint8_t> bytes = row.bytes;
      VideoImage source(row.format, 6, 1);
      source.m_planes[0].set(bytes.data(), static_cast<int>(bytes.size()), Torvik::PLANE_UNKNOWN);
      Image grey(Torvik::FORMAT_GRAYSCALE, 6, 1);
      ASSERT_TRUE(ImageConversion::convert(&source, grey.get()));
      EXPECT_EQ(std::vector<uint8_t>(grey->m_planes[0].m_data, grey->m_planes[0].m_data + 6),
                (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    }
  }
  {
    Image yuv(Torvik::FORMAT_YUV_420P, 3, 2);
    // Only luma is filled, as the grey image must be an exact copy of it. The source is read
    // through line() because its rows may be padded; the target's rows are 3 bytes apart.
    fill(yuv.image, 0, 2, 7);
    Image grey(Torvik::FORMAT_GRAYSCALE, 3, 2);
    ASSERT_TRUE(ImageConversion::convert(yuv.get(), grey.get()));
    for (int y = 0; y < 2; ++y)
      EXPECT_EQ(0, std::memcmp(grey->m_planes[0].m_data + 3 * y, yuv->m_planes[0].line(y), 3));
  }
}

TEST_F(ImageConversionTest, Bayer)
{
  // 4 x 2: the cells (10, 20 / 30, 41) and (0, 255 / 255, 9).
  std::vector<uint8_t> mosaic = {10, 20, 0, 255, 30, 41, 255, 9};
  VideoImage source(Torvik::FORMAT_BAYER, 4, 2);
  source.m_planes[0].set(mosaic.data(), 4, Torvik::PLANE_UNKNOWN);

  // Each 2 x 2 cell becomes one pixel, so the target has half the width and height. Red is the top
  // left sample, blue the bottom right, and green the mean of the other two: (20 + 30) / 2 = 25.
  // In the second cell 255 + 255 must be summed in more than 8 bits to stay 255.
  Image rgb(Torvik::FORMAT_RGB, 2, 1);
  ASSERT_TRUE(ImageConversion::convert(&source, rgb.get()));
  EXPECT_EQ(rgb->m_width, 2);
  EXPECT_EQ(rgb->m_height, 1);
  EXPECT_EQ(rgb->m_planes[0].m_lineSize, 6);
  EXPECT_EQ(std::vector<uint8_t>(rgb->m_planes[0].m_data, rgb->m_planes[0].m_data + 6),
            (std::vector<uint8_t>{10, 25, 41, 0, 255, 9}));

  // Grey keeps the full size and gives all four pixels of a cell the mean of its samples: 101 / 4
  // = 25 and 519 / 4 = 129. Averaging the cell's red, green and blue instead would give 88 for the
  // second one.
  Image grey(Torvik::FORMAT_GRAYSCALE, 4, 2);
  ASSERT_TRUE(ImageConversion::convert(&source, grey.get()));
  EXPECT_EQ(std::vector<uint8_t>(grey->m_planes[0].m_data, grey->m_planes[0].m_data + 8),
            (std::vector<uint8_t>{25, 25, 129, 129, 25, 25, 129, 129}));

  // A 3 x 3 mosaic with padded rows: the last column and row keep their samples.
  std::vector<uint8_t> odd = {4, 8, 1, 0, 12, 16, 2, 0, 7, 9, 3, 0};
  VideoImage oddSource(Torvik::FORMAT_BAYER, 3, 3);
  oddSource.m_planes[0].set(odd.data(), 4, Torvik::PLANE_UNKNOWN);
  // The only full cell is (4, 8 / 12, 16) with mean 10. The samples 1, 2, 7, 9 and 3 have no
  // complete cell and are copied.
  Image oddGrey(Torvik::FORMAT_GRAYSCALE, 3, 3);
  ASSERT_TRUE(ImageConversion::bayerToGrayscale(&oddSource, oddGrey.get()));
  EXPECT_EQ(std::vector<uint8_t>(oddGrey->m_planes[0].m_data, oddGrey->m_planes[0].m_data + 9),
            (std::vector<uint8_t>{10, 10, 1, 10, 10, 2, 7, 9, 3}));
  // In colour the incomplete cells are dropped, so 3 x 3 shrinks to 1 x 1.
  Image oddRgb(Torvik::FORMAT_RGB, 1, 1);
  ASSERT_TRUE(ImageConversion::bayerToRGB(&oddSource, oddRgb.get()));
  EXPECT_EQ(std::vector<uint8_t>(oddRgb->m_planes[0].m_data, oddRgb->m_planes[0].m_data + 3),
            (std::vector<uint8_t>{4, 10, 16}));
}

TEST_F(ImageConversionTest, ConvertPairsAndCopies)
{
  TraceTestSupport::Capture capture;
  Image rgb(Torvik::FORMAT_RGB, 2, 2);
  Image rgba(Torvik::FORMAT_RGBA, 2, 2);
  EXPECT_FALSE(ImageConversion::convert(rgb.get(), rgba.get()));
  // Comparing the whole list also proves that nothing else was traced since the capture began.
  EXPECT_EQ(capture.texts(), QStringList{"ImageConversion::convert # RGB RGBA"});

  // Equal formats are copied, and the differing line sizes of 4 and 8 force a copy row by row.
  // Only the 3 pixel bytes are compared, not the padding.
  Image a(Torvik::FORMAT_GRAYSCALE, 3, 2, 4);
  Image b(Torvik::FORMAT_GRAYSCALE, 3, 2, 8);
  fill(a.image, 0, 2, 3);
  EXPECT_TRUE(ImageConversion::convert(a.get(), b.get()));
  for (int y = 0; y < 2; ++y)
    EXPECT_EQ(0, std::memcmp(a->m_planes[0].line(y), b->m_planes[0].line(y), 3));

  // One row more than the source is enough to refuse the copy, with the same trace text as a pair
  // that has no conversion.
  Image c(Torvik::FORMAT_GRAYSCALE, 3, 3);
  EXPECT_FALSE(ImageConversion::convert(a.get(), c.get()));
  EXPECT_EQ(capture.texts().last(), "ImageConversion::convert # GRAYSCALE GRAYSCALE");

  // The packed formats without a colour conversion are refused.
  VideoImage packed(Torvik::FORMAT_YUV_420, 4, 2);
  EXPECT_FALSE(ImageConversion::convert(&packed, rgba.get()));
  EXPECT_EQ(capture.texts().last(), "ImageConversion::convert # YUV_420 RGBA");
  EXPECT_FALSE(ImageConversion::YUV420ToRGBA(&packed, rgba.get()));
}

// Images that do not fit are refused before a byte is read or written.
TEST_F(ImageConversionTest, RefusesImagesThatDoNotFit)
{
  TraceTestSupport::Capture capture;
  Image yuv(Torvik::FORMAT_YUV_420P, 8, 4);
  Image small(Torvik::FORMAT_RGBA, 8, 3);
  // The marker bytes and the old height show that a refusal leaves both the pixels and the
  // target's description untouched. The target holds 8 * 3 * 4 = 96 bytes where 128 are needed.
  std::memset(small->m_planes[0].m_data, 0xAB, static_cast<size_t>(small->m_planes[0].m_lineSize * 3));
  EXPECT_FALSE(ImageConversion::YUV420PToRGBA(yuv.get(), small.get()));
  EXPECT_EQ(small->m_planes[0].m_data[0], 0xAB);
  EXPECT_EQ(small->m_height, 3);

  Image target(Torvik::FORMAT_RGBA, 8, 4);
  VideoImage shortLines = yuv.image;
  // A chroma row of this 8 pixel wide image needs 4 bytes, so 3 is the largest line size that must
  // be refused.
  shortLines.m_planes[1].m_lineSize = 3;
  EXPECT_FALSE(ImageConversion::YUV420PToRGBA(&shortLines, target.get()));
  VideoImage missing = yuv.image;
  missing.m_planes[2].m_data = nullptr;
  EXPECT_FALSE(ImageConversion::YUV420PToRGBA(&missing, target.get()));
  // Only the luma plane is set, yet the expected text is about the size: the chroma size, 1 >> 1 =
  // 0, is checked before the chroma planes.
  VideoImage tiny(Torvik::FORMAT_YUV_420P, 1, 1);
  tiny.m_planes[0] = yuv->m_planes[0];
  EXPECT_FALSE(ImageConversion::YUV420PToRGB(&tiny, target.get()));
  VideoImage noTarget;
  EXPECT_FALSE(ImageConversion::YUV420PToRGB(yuv.get(), &noTarget));
  EXPECT_FALSE(ImageConversion::convert(nullptr, target.get()));

  VideoImage bayer(Torvik::FORMAT_BAYER, 8, 4);
  bayer.m_planes[0] = yuv->m_planes[1]; // 4 bytes a row: shorter than the mosaic's 8
  EXPECT_FALSE(ImageConversion::bayerToGrayscale(&bayer, target.get()));

  const QStringList texts = capture.texts();
  // One trace for each refused call, in call order, so a new call above shifts the indexes below.
  // The last two, from the null source and the short mosaic, are only counted.
  ASSERT_EQ(texts.size(), 7);
  EXPECT_EQ(texts[0], "ImageConversion::YUV420PToRGBA # Target memory too small (YUV_420P 8x4)");
  EXPECT_EQ(texts[1], "ImageConversion::YUV420PToRGBA # Source line size shorter than a row (YUV_420P 8x4)");
  EXPECT_EQ(texts[2], "ImageConversion::YUV420PToRGBA # Source plane missing (YUV_420P 8x4)");
  EXPECT_EQ(texts[3], "ImageConversion::YUV420PToRGB # Image too small for its chroma planes (YUV_420P 1x1)");
  EXPECT_EQ(texts[4], "ImageConversion::YUV420PToRGB # Target plane missing (YUV_420P 8x4)");
}

TEST_F(ImageConversionTest, ColorBalance)
{
  Image rgb(Torvik::FORMAT_RGB, 2, 2, 8);
  const uint8_t row[6] = {200, 100, 51, 0, 255, 10};
  std::memcpy(rgb->m_planes[0].line(0), row, 6);
  std::memcpy(rgb->m_planes[0].line(1), row, 6);
  rgb->m_planes[0].line(0)[6] = 77; // padding stays as it is
  Torvik::ColorUtils::colorBalance(rgb.image, Geomi::Vector3T<float>(2.0f, 1.0f, 0.5f));
  // Products are clamped and then cut to whole numbers: 200 * 2 = 400 becomes 255 and 51 * 0.5 =
  // 25.5 becomes 25.
  const std::vector<uint8_t> expected = {255, 100, 25, 0, 255, 5};
  for (int y = 0; y < 2; ++y)
    EXPECT_EQ(std::vector<uint8_t>(rgb->m_planes[0].line(y), rgb->m_planes[0].line(y) + 6), expected);
  EXPECT_EQ(rgb->m_planes[0].line(0)[6], 77);

  Image rgba(Torvik::FORMAT_RGBA, 1, 1);
  const uint8_t px[4] = {10, 20, 30, 40};
  std::memcpy(rgba->m_planes[0].m_data, px, 4);
  // A negative factor ends at 0 and 20 * 100 at 255, so the clamp must come before the value is
  // narrowed to a byte. Alpha is not scaled and stays 40.
  Torvik::ColorUtils::colorBalance(rgba.image, Geomi::Vector3T<float>(-1.0f, 100.0f, 1.0f));
  EXPECT_EQ(std::vector<uint8_t>(rgba->m_planes[0].m_data, rgba->m_planes[0].m_data + 4),
            (std::vector<uint8_t>{0, 255, 30, 40}));

  // The capture starts after the supported images, so the list compared below holds the grey
  // image's trace alone.
  TraceTestSupport::Capture capture;
  Image grey(Torvik::FORMAT_GRAYSCALE, 2, 1);
  grey->m_planes[0].m_data[0] = 9;
  Torvik::ColorUtils::colorBalance(grey.image, Geomi::Vector3T<float>(2.0f, 2.0f, 2.0f));
  EXPECT_EQ(grey->m_planes[0].m_data[0], 9);
  EXPECT_EQ(capture.texts(), QStringList{"ColorUtils::colorBalance # Unsupported image (GRAYSCALE 2x1)"});
}
