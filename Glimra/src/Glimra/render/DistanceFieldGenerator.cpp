// Glimra/render/DistanceFieldGenerator.cpp - the lower-envelope squared distance
// transform and the resampling into the destination.
#include <Glimra/render/DistanceFieldGenerator.hpp>

#include <Glimra/image/Image.hpp>

#include <Torvik/log/Trace.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace Glimra
{
  namespace
  {
    // The largest finite float rather than a true infinity; it marks the open ends of the
    // envelope.
    constexpr float Infinity = std::numeric_limits<float>::max();

    /// The one-dimensional transform of n samples read through `at` into
    /// `out`, using the scratch arrays `v` (n entries) and `z` (n + 1).
    /// Cells holding 0 are seeds; every other cell holds the saturation
    /// value, which bounds each result.
    template <typename Read, typename Write>
    void transform1d(int n, Read at, Write out, std::vector<int>& v, std::vector<float>& z)
    {
      // Each sample is a parabola centred on its cell. k is the last one on the lower envelope,
      // v[k] its cell, and it is lowest between z[k] and z[k + 1].
      int k = 0;
      v[0] = 0;
      z[0] = -Infinity;
      z[1] = Infinity;
      for (int q = 1; q < n; ++q)
      {
        const float fq = at(q);
        const float qf = float(q);
        float s = 0.0f;
        for (;;)
        {
          const float vk = float(v[k]);
          // The position where the new parabola crosses the last one; the divisor is positive
          // since q is greater than v[k]. With 0 in cell 0 and 100 in cell 1 it is (1 + 100) / 2 =
          // 50.5, so cell 0 rules up to there. With the values exchanged it is -49.5, and cell 1
          // rules the whole row.
          s = ((qf * qf + fq) - (vk * vk + at(v[k]))) / (2.0f * qf - 2.0f * vk);
          if (z[k] < s || k == 0)
            break;
          // The new parabola is lower from before the point where the last one begins, so the last
          // one is nowhere lowest and is dropped.
          --k;
        }
        // z(0) is the most negative float, so z(0) >= s never holds for a
        // finite s; the k == 0 test only keeps k from running below 0.
        ++k;
        v[k] = q;
        z[k] = s;
        // This sentinel stops the search in the second loop and is why `z` needs one entry more
        // than `v`.
        z[k + 1] = Infinity;
      }
      // k only moves forward while q rises, which keeps the second pass linear.
      k = 0;
      for (int q = 0; q < n; ++q)
      {
        while (z[k + 1] < float(q))
          ++k;
        const float fq = at(q);
        if (fq == 0.0f)
        {
          out(q, 0.0f);
          continue;
        }
        const float d = float(q - v[k]);
        // A cell's own parabola is among the candidates, so the result never exceeds the cell's
        // value. With a saturation of 16, a seed 3 cells away gives 9, while one 5 cells away
        // would give 25 and loses to 16.
        out(q, d * d + at(v[k]));
      }
    }

    /// The largest value of an unsigned integer of `bytes` bytes, as the
    /// scale of the stored fraction.
    double maxValue(int bytes)
    {
      switch (bytes)
      {
      case 1:
        return 255.0;
      case 2:
        return 65535.0;
      default:
        return 4294967295.0;
      }
    }
  }

  std::vector<int32_t> DistanceFieldGenerator::squaredDistanceTransform(const std::vector<int32_t>& grid, int w, int h)
  {
    std::vector<int32_t> result(size_t(w) * size_t(h));
    // The row pass writes transposed, so that each column lies contiguous in memory for the second
    // pass.
    std::vector<float> transposed(size_t(w) * size_t(h));
    const int longest = std::max(w, h);
    std::vector<int> v(static_cast<size_t>(longest));
    std::vector<float> z(static_cast<size_t>(longest) + 1);
    for (int y = 0; y < h; ++y)
    {
      const int32_t* row = grid.data() + size_t(y) * size_t(w);
      transform1d(
        w, [row](int x) { return float(row[x]); },
        [&transposed, y, h](int x, float value) { transposed[size_t(y) + size_t(x) * size_t(h)] = value; }, v, z);
    }
    // The input is now the squared horizontal distances, to which the vertical part is added: 9
    // from the row pass and 4 rows away give 25. The results are whole numbers, exact in a float
    // up to 2^24, so the cast drops no fraction.
    for (int x = 0; x < w; ++x)
    {
      const float* column = transposed.data() + size_t(x) * size_t(h);
      transform1d(
        h, [column](int y) { return column[y]; },
        [&result, x, w](int y, float value) { result[size_t(y) * size_t(w) + size_t(x)] = int32_t(value); }, v, z);
    }
    return result;
  }

  void DistanceFieldGenerator::generate(const Image& source, Geomi::Vector2T<int> size, Image& destination, int radius)
  {
    const int bytes = int(destination.pixelFormat().bytesPerPixel());
    if (bytes != 1 && bytes != 2 && bytes != 4)
    {
      Torvik::Trace::error("DistanceFieldGenerator::generate # Unsupported pixel format");
      return;
    }
    const int w = size.x;
    const int h = size.y;
    // Computed as int, so the radius must not exceed 46340.
    const int32_t saturation = radius * radius;

    // Seeds: the inside grid measures from uncovered cells, the outside grid
    // from covered ones.
    std::vector<int32_t> seeds(size_t(w) * size_t(h));
    const unsigned char* pixels = source.data();
    const ptrdiff_t line = source.lineSize();
    for (int y = 0; y < h; ++y)
    {
      const unsigned char* row = pixels + ptrdiff_t(y) * line;
      // Any non-zero byte counts as fully covered; 1 and 255 are treated alike.
      for (int x = 0; x < w; ++x)
        seeds[size_t(y) * size_t(w) + size_t(x)] = row[x] ? saturation : 0;
    }
    const std::vector<int32_t> inside = squaredDistanceTransform(seeds, w, h);
    for (int32_t& seed : seeds)
      seed = seed ? 0 : saturation;
    const std::vector<int32_t> outside = squaredDistanceTransform(seeds, w, h);
    seeds = std::vector<int32_t>();

    const int dw = destination.width();
    const int dh = destination.height();
    // Source cells per destination pixel: 64 cells onto 16 pixels give a step of 4, and pixel 3
    // samples at 12.
    const float stepX = float(w) / float(dw);
    const float stepY = float(h) / float(dh);
    const double scale = maxValue(bytes);
    auto cell = [w](const std::vector<int32_t>& grid, int x, int y) {
      return float(grid[size_t(y) * size_t(w) + size_t(x)]);
    };
    for (int i = 0; i < dh; ++i)
    {
      const float Y = float(i) * stepY;
      const int y0 = int(Y);
      const float fy = Y - float(y0);
      // At the last row or column the second neighbour would lie outside the grid, so the edge
      // cell is used twice.
      const int ya = std::clamp(y0, 0, h - 1);
      const int yb = std::clamp(y0 + 1, 0, h - 1);
      unsigned char* out = destination.line(i);
      for (int j = 0; j < dw; ++j)
      {
        const float X = float(j) * stepX;
        const int x0 = int(X);
        const float fx = X - float(x0);
        const int xa = std::clamp(x0, 0, w - 1);
        const int xb = std::clamp(x0 + 1, 0, w - 1);
        const float w00 = (1.0f - fx) * (1.0f - fy);
        const float w10 = fx * (1.0f - fy);
        const float w01 = (1.0f - fx) * fy;
        const float w11 = fx * fy;
        const float in = w00 * cell(inside, xa, ya) + w10 * cell(inside, xb, ya) + w01 * cell(inside, xa, yb) +
                         w11 * cell(inside, xb, yb);
        const float ou = w00 * cell(outside, xa, ya) + w10 * cell(outside, xb, ya) + w01 * cell(outside, xa, yb) +
                         w11 * cell(outside, xb, yb);
        // Positive inside the shape and negative outside, as every cell is a seed in exactly one
        // of the two grids. The blend works on squared distances and the root is taken afterwards,
        // on the magnitude, with the sign put back.
        const float D = in - ou;
        const float sign = D < 0.0f ? -1.0f : 1.0f;
        const float d = sign * std::sqrt(sign * D);
        // With radius 4, a distance of 2 inside gives 2 / 8 + 0.5 = 0.75, stored in one byte as
        // 191; 4 or more outside gives 0.
        const float value = std::clamp(d / (2.0f * float(radius)) + 0.5f, 0.0f, 1.0f);
        // Double is needed for the 4-byte scale: 4294967295 as a float rounds up to 2^32, which
        // does not fit a uint32_t.
        const double stored = double(value) * scale;
        switch (bytes)
        {
        case 1:
        {
          const uint8_t b = uint8_t(stored);
          out[j] = b;
          break;
        }
        case 2:
        {
          const uint16_t s = uint16_t(stored);
          // Copied bytewise in host order, since `out` is a byte pointer.
          std::memcpy(out + 2 * j, &s, 2);
          break;
        }
        default:
        {
          const uint32_t u = uint32_t(stored);
          std::memcpy(out + 4 * j, &u, 4);
          break;
        }
        }
      }
    }
  }
}
