// Signed distance fields: the separable transform against a brute-force
// search, saturated and empty regions per value width, a half-plane edge and
// the refused destination format.
#include <Glimra/image/Image.hpp>
#include <Glimra/image/PixelFormat.hpp>
#include <Glimra/render/DistanceFieldGenerator.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace
{
  /// The squared Euclidean distance of every cell to the nearest cell that
  /// holds 0, saturated at `saturation`; 0 for those cells themselves.
  std::vector<int32_t> bruteForce(const std::vector<int32_t>& grid, int w, int h, int32_t saturation)
  {
    std::vector<int32_t> result(grid.size());
    for (int y = 0; y < h; ++y)
    {
      for (int x = 0; x < w; ++x)
      {
        if (grid[size_t(y * w + x)] == 0)
          continue;
        int32_t best = saturation;
        for (int v = 0; v < h; ++v)
        {
          for (int u = 0; u < w; ++u)
          {
            if (grid[size_t(v * w + u)] == 0)
              best = std::min(best, (u - x) * (u - x) + (v - y) * (v - y));
          }
        }
        result[size_t(y * w + x)] = best;
      }
    }
    return result;
  }

  Glimra::Image coverage(int w, int h, const std::vector<unsigned char>& bytes)
  {
    Glimra::Image image;
    EXPECT_TRUE(image.allocate(w, h, Glimra::PixelFormat::redUByte(false)));
    for (int y = 0; y < h; ++y)
      std::memcpy(image.line(y), bytes.data() + size_t(y * w), size_t(w));
    return image;
  }

  // The separable transform equals the brute-force distance exactly on
  // random small grids (fixed seed), seeds being about a third of the cells.
  TEST(DistanceField, TransformEqualsBruteForce)
  {
    std::mt19937 random(119);
    for (int round = 0; round < 300; ++round)
    {
      const int w = 1 + int(random() % 12);
      const int h = 1 + int(random() % 12);
      const int radius = 1 + int(random() % 6);
      const int32_t saturation = radius * radius;
      std::vector<int32_t> grid(size_t(w * h));
      for (int32_t& cell : grid)
        cell = random() % 3 == 0 ? 0 : saturation;
      EXPECT_EQ(Glimra::DistanceFieldGenerator::squaredDistanceTransform(grid, w, h),
                bruteForce(grid, w, h, saturation))
        << "round " << round << ": " << w << "x" << h << " radius " << radius;
    }
  }

  // With a destination of the region's size every cell is sampled exactly:
  // the bytes follow from the brute-force grids through the stored formula.
  TEST(DistanceField, SameSizeDestinationMatchesReference)
  {
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round)
    {
      const int w = 2 + int(random() % 10);
      const int h = 2 + int(random() % 10);
      const int radius = 1 + int(random() % 5);
      std::vector<unsigned char> bytes(size_t(w * h));
      for (unsigned char& b : bytes)
        b = random() % 2 ? 200 : 0;
      const Glimra::Image source = coverage(w, h, bytes);
      Glimra::Image destination;
      ASSERT_TRUE(destination.allocate(w, h, Glimra::PixelFormat::redUByte(false)));
      Glimra::DistanceFieldGenerator::generate(source, Geomi::Vector2T<int>(w, h), destination, radius);

      const int32_t f = radius * radius;
      std::vector<int32_t> seeds(bytes.size());
      for (size_t i = 0; i < bytes.size(); ++i)
        seeds[i] = bytes[i] ? f : 0;
      const std::vector<int32_t> inside = bruteForce(seeds, w, h, f);
      for (int32_t& s : seeds)
        s = s ? 0 : f;
      const std::vector<int32_t> outside = bruteForce(seeds, w, h, f);
      for (int y = 0; y < h; ++y)
      {
        for (int x = 0; x < w; ++x)
        {
          const float d = float(inside[size_t(y * w + x)]) - float(outside[size_t(y * w + x)]);
          const float s = d < 0 ? -1.0f : 1.0f;
          const float v = s * std::sqrt(s * d) / (2.0f * float(radius)) + 0.5f;
          EXPECT_EQ(destination.line(y)[x], (unsigned char)(double(v) * 255.0)) << round << " at " << x << "," << y;
        }
      }
    }
  }

  // Empty and full regions give 0 and the largest value of 1, 2 and 4 bytes.
  TEST(DistanceField, EmptyAndFullRegions)
  {
    struct Row
    {
      Glimra::PixelFormat format;
      uint64_t full;
    };
    const Row rows[] = {
      {Glimra::PixelFormat::redUByte(false), 255},
      {Glimra::PixelFormat(Glimra::PixelFormat::LAYOUT_RED, Glimra::PixelFormat::TYPE_USHORT, false), 65535},
      {Glimra::PixelFormat(Glimra::PixelFormat::LAYOUT_RED, Glimra::PixelFormat::TYPE_UINT, false), 4294967295u},
    };
    for (const Row& row : rows)
    {
      const int bytes = int(row.format.bytesPerPixel());
      for (bool covered : {false, true})
      {
        const Glimra::Image source = coverage(16, 12, std::vector<unsigned char>(16 * 12, covered ? 1 : 0));
        Glimra::Image destination;
        ASSERT_TRUE(destination.allocate(5, 3, row.format));
        std::memset(destination.data(), 0x5A, size_t(destination.lineSize() * 3));
        Glimra::DistanceFieldGenerator::generate(source, Geomi::Vector2T<int>(16, 12), destination, 3);
        for (int y = 0; y < 3; ++y)
        {
          for (int x = 0; x < 5; ++x)
          {
            uint64_t value = 0;
            std::memcpy(&value, destination.line(y) + x * bytes, size_t(bytes));
            EXPECT_EQ(value, covered ? row.full : 0u) << bytes << " bytes, covered " << covered;
          }
        }
      }
    }
  }

  // A covered left half-plane: the edge lies near the middle of the range,
  // r or more pixels inside is the maximum, r or more outside is 0.
  TEST(DistanceField, HalfPlaneEdge)
  {
    const int w = 64;
    const int h = 8;
    const int radius = 8;
    std::vector<unsigned char> bytes(size_t(w * h));
    for (int y = 0; y < h; ++y)
      std::fill_n(bytes.begin() + y * w, w / 2, 255);
    const Glimra::Image source = coverage(w, h, bytes);
    Glimra::Image destination;
    ASSERT_TRUE(destination.allocate(w, h, Glimra::PixelFormat::redUByte(false)));
    Glimra::DistanceFieldGenerator::generate(source, Geomi::Vector2T<int>(w, h), destination, radius);
    for (int y = 0; y < h; ++y)
    {
      const unsigned char* row = destination.line(y);
      // One pixel inside the edge and one outside: 0.5 +- 1 / (2r).
      EXPECT_EQ(row[w / 2 - 1], (unsigned char)(0.5625 * 255.0));
      EXPECT_EQ(row[w / 2], (unsigned char)(0.4375 * 255.0));
      EXPECT_NEAR((row[w / 2 - 1] + row[w / 2]) / 2.0, 128.0, 1.0);
      for (int x = 0; x <= w / 2 - radius; ++x)
        EXPECT_EQ(row[x], 255) << x;
      for (int x = w / 2 + radius - 1; x < w; ++x)
        EXPECT_EQ(row[x], 0) << x;
    }
  }

  // A 3-byte destination logs the error and keeps its contents.
  TEST(DistanceField, UnsupportedDestinationIsUnchanged)
  {
    TestSupport::LogCapture log;
    const Glimra::Image source = coverage(4, 4, std::vector<unsigned char>(16, 1));
    Glimra::Image destination;
    ASSERT_TRUE(destination.allocate(2, 2, Glimra::PixelFormat::rgbUByte(false)));
    std::memset(destination.data(), 0x33, 12);
    Glimra::DistanceFieldGenerator::generate(source, Geomi::Vector2T<int>(4, 4), destination, 2);
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              QStringList{QStringLiteral("DistanceFieldGenerator::generate # Unsupported pixel format")});
    for (int i = 0; i < 12; ++i)
      EXPECT_EQ(destination.data()[i], 0x33) << i;
  }
}
