// Tests of VideoImage: plane layouts, allocation, zeroing and copying.
#include <Torvik/media/VideoImage.hpp>

#include <Geomi/Vector2T.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

using Torvik::ImageFormat;
using Torvik::PlaneType;
using Torvik::VideoImage;

namespace
{
  // Checks how VideoImage describes, allocates, clears and copies pixels for packed and planar
  // formats. Tables list the expected sizes per format, and loops compare each plane with them.
  // Images that own buffers from allocateMemory sit in an ImageScope, which frees them at the end
  // of the scope. Others have their planes pointed at local arrays or vectors and stay outside it,
  // because that memory is not theirs to free. Line sizes are often larger than the pixels need,
  // so that the tests can tell pixel bytes from padding.
  struct ImageScope
  {
    VideoImage image;
    // Also runs when a failed ASSERT leaves the test early.
    ~ImageScope() { image.freeMemory(); }
  };
} // namespace

// Every format's name, packed size and plane sizes from one table.
TEST(VideoImageTest, FormatTable)
{
  struct Row
  {
    ImageFormat format;
    const char* name;
    uint32_t size8x2;               // size() of an 8 x 2 image
    Geomi::Vector2T<int> planes[4]; // planeSize of an 8 x 2 image
  };
  // Plane widths are bytes per row, not pixels: RGB is 8 * 3 = 24 and its size 24 * 2 = 48. Chroma
  // planes shrink by format: 4:1:1 has 8 / 4 = 2 bytes in both rows, 4:2:0 has 4 bytes in one row,
  // 4:2:2 has 4 bytes in both. The YUV and Bayer formats report size 0 even though their planes
  // have sizes. BGR and BGRA have sizes but no name.
  const Row rows[] = {
    {Torvik::FORMAT_UNKNOWN, "UNKNOWN", 0, {{8, 2}, {0, 0}, {0, 0}, {0, 0}}},
    {Torvik::FORMAT_GRAYSCALE, "GRAYSCALE", 16, {{8, 2}, {0, 0}, {0, 0}, {0, 0}}},
    {Torvik::FORMAT_YUV_411, "YUV_411", 0, {{8, 2}, {0, 0}, {0, 0}, {0, 0}}},
    {Torvik::FORMAT_YUV_411P, "YUV_411P", 0, {{8, 2}, {2, 2}, {2, 2}, {0, 0}}},
    {Torvik::FORMAT_YUV_420, "YUV_420", 0, {{8, 2}, {0, 0}, {0, 0}, {0, 0}}},
    {Torvik::FORMAT_YUV_420P, "YUV_420P", 0, {{8, 2}, {4, 1}, {4, 1}, {0, 0}}},
    {Torvik::FORMAT_YUV_422, "YUV_422", 0, {{8, 2}, {0, 0}, {0, 0}, {0, 0}}},
    {Torvik::FORMAT_YUV_422P, "YUV_422P", 0, {{8, 2}, {4, 2}, {4, 2}, {0, 0}}},
    {Torvik::FORMAT_RGB, "RGB", 48, {{24, 2}, {0, 0}, {0, 0}, {0, 0}}},
    {Torvik::FORMAT_RGBA, "RGBA", 64, {{32, 2}, {0, 0}, {0, 0}, {0, 0}}},
    {Torvik::FORMAT_BGR, "ILLEGAL IMAGE FORMAT", 48, {{24, 2}, {0, 0}, {0, 0}, {0, 0}}},
    {Torvik::FORMAT_BGRA, "ILLEGAL IMAGE FORMAT", 64, {{32, 2}, {0, 0}, {0, 0}, {0, 0}}},
    {Torvik::FORMAT_BAYER, "BAYER", 0, {{8, 2}, {0, 0}, {0, 0}, {0, 0}}},
  };
  for (const Row& row : rows)
  {
    // The number is added because BGR and BGRA share one text and could not be told apart by name.
    SCOPED_TRACE(row.name + std::string(" format ") + std::to_string(row.format));
    EXPECT_STREQ(VideoImage::formatName(row.format), row.name);
    EXPECT_EQ(VideoImage(row.format, 8, 2).size(), row.size8x2);
    for (int plane = 0; plane < 4; ++plane)
    {
      const Geomi::Vector2T<int> s = VideoImage::planeSize(row.format, 8, 2, plane);
      EXPECT_EQ(s.x, row.planes[plane].x) << "plane " << plane;
      EXPECT_EQ(s.y, row.planes[plane].y) << "plane " << plane;
    }
  }
  // 2 is the value of no named format.
  EXPECT_STREQ(VideoImage::formatName(static_cast<ImageFormat>(2)), "ILLEGAL IMAGE FORMAT");
  EXPECT_EQ(VideoImage(Torvik::FORMAT_RGBA, 2, 2).size(), 16u);
  // Counts pixels and not bytes, so the three channels of RGB play no part: 5 * 3 = 15.
  EXPECT_EQ(VideoImage(Torvik::FORMAT_RGB, 5, 3).pixels(), 15);
}

// Line sizes, rows and plane types that allocateMemory lays out.
TEST(VideoImageTest, AllocationLayouts)
{
  struct Row
  {
    ImageFormat format;
    int width, height;
    // Line sizes are rounded up to a multiple of this, and plane addresses must be divisible by
    // it.
    size_t alignment;
    int lineSizes[3];
    PlaneType types[3];
  };
  // RGB of width 5 needs 15 bytes, which alignment 8 raises to 16 and alignment 1 leaves as it is.
  // RGBA of width 3 needs 12 and alignment 64 makes that 64. In the 7 x 5 case luma goes from 7 to
  // 8, and chroma comes out at 4.
  const Row rows[] = {
    {Torvik::FORMAT_RGB, 5, 2, 8, {16, 0, 0}, {Torvik::PLANE_RGB, Torvik::PLANE_UNKNOWN, Torvik::PLANE_UNKNOWN}},
    {Torvik::FORMAT_BGR, 5, 2, 1, {15, 0, 0}, {Torvik::PLANE_BGR, Torvik::PLANE_UNKNOWN, Torvik::PLANE_UNKNOWN}},
    {Torvik::FORMAT_RGBA, 3, 1, 64, {64, 0, 0}, {Torvik::PLANE_RGBA, Torvik::PLANE_UNKNOWN, Torvik::PLANE_UNKNOWN}},
    {Torvik::FORMAT_BGRA, 3, 1, 4, {12, 0, 0}, {Torvik::PLANE_BGRA, Torvik::PLANE_UNKNOWN, Torvik::PLANE_UNKNOWN}},
    {Torvik::FORMAT_GRAYSCALE,
     7,
     3,
     4,
     {8, 0, 0},
     {Torvik::PLANE_GRAYSCALE, Torvik::PLANE_UNKNOWN, Torvik::PLANE_UNKNOWN}},
    {Torvik::FORMAT_YUV_420P, 6, 4, 1, {6, 3, 3}, {Torvik::PLANE_Y, Torvik::PLANE_U, Torvik::PLANE_V}},
    {Torvik::FORMAT_YUV_420P, 7, 5, 4, {8, 4, 4}, {Torvik::PLANE_Y, Torvik::PLANE_U, Torvik::PLANE_V}},
    {Torvik::FORMAT_YUV_422P, 6, 4, 1, {6, 3, 3}, {Torvik::PLANE_Y, Torvik::PLANE_U, Torvik::PLANE_V}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(std::string(VideoImage::formatName(row.format)) + " " + std::to_string(row.width) + "x" +
                 std::to_string(row.height) + " align " + std::to_string(row.alignment));
    // A new image for each row, so no buffer is carried over from the row before.
    ImageScope scope;
    VideoImage& image = scope.image;
    ASSERT_TRUE(image.allocateMemory(row.format, row.width, row.height, row.alignment));
    EXPECT_EQ(image.m_format, row.format);
    EXPECT_EQ(image.width(), row.width);
    EXPECT_EQ(image.height(), row.height);
    for (int plane = 0; plane < 3; ++plane)
    {
      const VideoImage::Plane& p = image.m_planes[plane];
      EXPECT_EQ(p.m_lineSize, row.lineSizes[plane]) << "plane " << plane;
      EXPECT_EQ(p.m_type, row.types[plane]) << "plane " << plane;
      // A plane has memory exactly when its line size is not zero.
      EXPECT_EQ(p.m_data != nullptr, row.lineSizes[plane] != 0) << "plane " << plane;
      // A null pointer also passes, so unused planes need no special case.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p.m_data) % row.alignment, 0u) << "plane " << plane;
    }
    EXPECT_EQ(image.m_planes[3].m_data, nullptr);

    // Writing every byte of every row stays inside the buffers (checked
    // under the address sanitizer).
    const int chromaRows = row.format == Torvik::FORMAT_YUV_420P ? row.height / 2 : row.height;
    // For the 7 x 5 image the chroma planes get 5 / 2 = 2 rows here. Unused planes are skipped
    // because their null data ends the inner loop at once.
    for (int plane = 0; plane < 3; ++plane)
    {
      const VideoImage::Plane& p = image.m_planes[plane];
      for (int r = 0; p.m_data && r < (plane == 0 ? row.height : chromaRows); ++r)
        std::memset(image.m_planes[plane].line(r), 0xab, static_cast<size_t>(p.m_lineSize));
    }

    // The same format and size again keeps the buffers.
    uint8_t* before = image.m_planes[0].m_data;
    EXPECT_TRUE(image.allocateMemory(row.format, row.width, row.height, row.alignment));
    EXPECT_EQ(image.m_planes[0].m_data, before);
  }
}

// Formats without a layout are refused after the old buffers are released.
TEST(VideoImageTest, AllocationRefusals)
{
  ImageScope scope;
  VideoImage& image = scope.image;
  // Gives the first refusal below real buffers to release.
  ASSERT_TRUE(image.allocateMemory(Torvik::FORMAT_RGB, 4, 4, 16));
  for (ImageFormat format :
       {Torvik::FORMAT_BAYER, Torvik::FORMAT_YUV_422, Torvik::FORMAT_YUV_411P, Torvik::FORMAT_UNKNOWN})
  {
    SCOPED_TRACE(VideoImage::formatName(format));
    // The height changes from 4 to 5 to show that a refused call still records the size it was
    // asked for, while the format becomes unknown and the planes are emptied.
    EXPECT_FALSE(image.allocateMemory(format, 4, 5, 16));
    EXPECT_EQ(image.m_format, Torvik::FORMAT_UNKNOWN);
    EXPECT_EQ(image.width(), 4);
    EXPECT_EQ(image.height(), 5);
    for (const VideoImage::Plane& p : image.m_planes)
    {
      EXPECT_EQ(p.m_data, nullptr);
      EXPECT_EQ(p.m_lineSize, 0);
    }
    // Buffers again, so that the next format is also refused with something to release.
    ASSERT_TRUE(image.allocateMemory(Torvik::FORMAT_RGB, 4, 4, 16));
  }
  // A negative size would otherwise become a huge buffer.
  EXPECT_FALSE(image.allocateMemory(Torvik::FORMAT_RGB, -4, 4, 16));
  // The buffers from the last pass of the loop are released here too.
  EXPECT_EQ(image.m_planes[0].m_data, nullptr);
}

TEST(VideoImageTest, SetFormatLeavesBuffersAlone)
{
  uint8_t bytes[16] = {};
  VideoImage image(Torvik::FORMAT_UNKNOWN, 2, 2);
  // Two rows of 8 bytes fill the array. The memory is borrowed, so the setters must not free or
  // replace it.
  image.m_planes[0].set(bytes, 8, Torvik::PLANE_UNKNOWN);
  // A leftover type in a plane that RGB does not use; it shows which setters clear the other
  // planes.
  image.m_planes[2].m_type = Torvik::PLANE_V;

  image.setFormatRGB();
  EXPECT_EQ(image.m_format, Torvik::FORMAT_RGB);
  EXPECT_EQ(image.m_planes[0].m_type, Torvik::PLANE_RGB);
  // setFormatRGB leaves the third plane's type as it was, while setFormatRGB24 below resets it.
  EXPECT_EQ(image.m_planes[2].m_type, Torvik::PLANE_V);
  image.setFormatRGB24();
  EXPECT_EQ(image.m_planes[2].m_type, Torvik::PLANE_UNKNOWN);
  image.setFormatYUV422P();
  EXPECT_EQ(image.m_format, Torvik::FORMAT_YUV_422P);
  EXPECT_EQ(image.m_planes[1].m_type, Torvik::PLANE_U);
  EXPECT_EQ(image.m_planes[3].m_type, Torvik::PLANE_UNKNOWN);
  image.setFormatBGRA();
  EXPECT_EQ(image.m_planes[0].m_type, Torvik::PLANE_BGRA);
  image.setFormatYUV420();
  // The packed 4:2:0 format has a plane type of its own, unlike the planar one with its separate
  // Y, U and V.
  EXPECT_EQ(image.m_planes[0].m_type, Torvik::PLANE_YUV420);
  // After five changes of format the first plane still has the same pointer and line size: the
  // setters relabel memory and do not lay it out.
  EXPECT_EQ(image.m_planes[0].m_data, bytes);
  EXPECT_EQ(image.m_planes[0].m_lineSize, 8);
  EXPECT_EQ(image.width(), 2);

  // reset forgets the planes without releasing them.
  image.reset();
  EXPECT_EQ(image.m_planes[0].m_data, nullptr);
  EXPECT_EQ(image.m_format, Torvik::FORMAT_UNKNOWN);
  EXPECT_EQ(image.geometry().x, 0);
}

// zero touches the rows of each plane and nothing beyond them.
TEST(VideoImageTest, ZeroTouchesOnlyPixelRows)
{
  // A 4 x 4 4:2:0 image in one block: luma rows of 6, chroma rows of 4,
  // followed by guard bytes that must stay.
  std::vector<uint8_t> memory(6 * 4 + 2 * (4 * 2) + 8, 0xff);
  // The size comes from the constructor and the planes are filled in by hand, because the test
  // needs all of them in one block with known offsets.
  VideoImage image(Torvik::FORMAT_YUV_420P, 4, 4);
  image.setFormatYUV420P();
  image.m_planes[0].m_data = memory.data();
  image.m_planes[0].m_lineSize = 6;
  // Luma takes 6 * 4 = 24 bytes, so U starts at 24. Each chroma plane takes 4 * 2 = 8, which puts
  // V at 32 and the guard bytes at 40.
  image.m_planes[1].m_data = memory.data() + 24;
  image.m_planes[1].m_lineSize = 4;
  image.m_planes[2].m_data = memory.data() + 32;
  image.m_planes[2].m_lineSize = 4;
  image.zero();
  // Bytes 0 to 39 must be zero, including the padding at the end of each row, such as the 2 bytes
  // after the 4 luma pixels. Bytes 40 to 47 keep 0xff.
  for (size_t i = 0; i < memory.size(); ++i)
    EXPECT_EQ(memory[i], i < 40 ? 0 : 0xff) << "byte " << i;

  // Formats it does not handle are left alone.
  std::fill(memory.begin(), memory.end(), 0xff);
  VideoImage packed(Torvik::FORMAT_YUV_422, 4, 4);
  packed.m_planes[0].set(memory.data(), 8, Torvik::PLANE_UNKNOWN);
  packed.zero();
  EXPECT_EQ(memory[0], 0xff);
}

TEST(VideoImageTest, CopyDataRowByRow)
{
  // Source and target 4:2:0 images of 6 x 4 with different line sizes.
  ImageScope source, target;
  // Alignment 16 makes every source row 16 bytes long, while the target rows are 6 and 3. Copying
  // a plane as one block would put padding where the second target row belongs.
  ASSERT_TRUE(source.image.allocateMemory(Torvik::FORMAT_YUV_420P, 6, 4, 16));
  ASSERT_TRUE(target.image.allocateMemory(Torvik::FORMAT_YUV_420P, 6, 4, 1));
  for (int plane = 0; plane < 3; ++plane)
  {
    const int rows = plane == 0 ? 4 : 2;
    for (int r = 0; r < rows; ++r)
    {
      // Fills the whole row first, so that padding copied by mistake shows up as 0xee.
      std::memset(source.image.m_planes[plane].line(r), 0xee, 16);
      // Each pixel byte encodes its plane, row and column. The largest is 2 * 100 + 1 * 10 + 2 =
      // 212, which still fits in a byte.
      for (int x = 0; x < (plane == 0 ? 6 : 3); ++x)
        source.image.m_planes[plane].line(r)[x] = static_cast<uint8_t>(plane * 100 + r * 10 + x);
    }
  }
  // Clears the new buffers, so that old memory contents cannot pass for copied pixels.
  target.image.zero();
  ASSERT_TRUE(target.image.copyData(source.image));
  for (int plane = 0; plane < 3; ++plane)
  {
    const int rows = plane == 0 ? 4 : 2;
    const int bytes = plane == 0 ? 6 : 3;
    for (int r = 0; r < rows; ++r)
      for (int x = 0; x < bytes; ++x)
        EXPECT_EQ(target.image.m_planes[plane].line(r)[x], plane * 100 + r * 10 + x)
          << "plane " << plane << " row " << r << " byte " << x;
  }

  // A different height copies nothing.
  ImageScope taller;
  ASSERT_TRUE(taller.image.allocateMemory(Torvik::FORMAT_YUV_420P, 6, 6, 1));
  taller.image.zero();
  EXPECT_FALSE(taller.image.copyData(source.image));
  EXPECT_EQ(taller.image.m_planes[0].line(0)[0], 0);

  // A target whose rows are too short for the pixels is refused instead of
  // being written past its rows.
  uint8_t small[4 * 4] = {};
  // The rows hold 4 bytes but the width needs 6. Written anyway, the last row would start at byte
  // 12 and end at 18, beyond the 16 of the array.
  VideoImage narrow(Torvik::FORMAT_YUV_420P, 6, 4);
  narrow.setFormatYUV420P();
  narrow.m_planes[0].set(small, 4, Torvik::PLANE_Y);
  EXPECT_FALSE(narrow.copyData(source.image));
  EXPECT_EQ(small[0], 0);
}

TEST(VideoImageTest, CopyDataPackedAndTableless)
{
  struct Row
  {
    ImageFormat format;
    int bytesPerRow; // for width 4
  };
  // The packed 4:1:1 and 4:2:0 formats use 12 bits per pixel, so 4 pixels take 6 bytes. 4:2:2 uses
  // 16 bits and takes 8.
  const Row rows[] = {
    {Torvik::FORMAT_GRAYSCALE, 4}, {Torvik::FORMAT_YUV_411, 6}, {Torvik::FORMAT_YUV_420, 6},
    {Torvik::FORMAT_YUV_422, 8},   {Torvik::FORMAT_RGB, 12},    {Torvik::FORMAT_BGRA, 16},
    {Torvik::FORMAT_BAYER, 4},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(VideoImage::formatName(row.format));
    // Rows of 20 bytes are longer than the widest case, BGRA with 16, so each format leaves a tail
    // that must stay untouched.
    std::vector<uint8_t> from(20 * 2), to(20 * 2, 0);
    // Values run from 1 to 40 and are never zero, so a zero in the target means that the byte was
    // not copied.
    for (size_t i = 0; i < from.size(); ++i)
      from[i] = static_cast<uint8_t>(i + 1);
    VideoImage a(row.format, 4, 2), b(row.format, 4, 2);
    // The planes are set by hand because allocateMemory refuses some of these formats, such as
    // YUV_422 and BAYER.
    a.m_planes[0].set(from.data(), 20, Torvik::PLANE_UNKNOWN);
    b.m_planes[0].set(to.data(), 20, Torvik::PLANE_UNKNOWN);
    ASSERT_TRUE(b.copyData(a));
    // For RGB, bytes 0 to 11 of each row must match the source and bytes 12 to 19 must still be
    // zero.
    for (int r = 0; r < 2; ++r)
      for (int x = 0; x < 20; ++x)
        EXPECT_EQ(to[r * 20 + x], x < row.bytesPerRow ? from[r * 20 + x] : 0) << "row " << r << " byte " << x;
  }
}
