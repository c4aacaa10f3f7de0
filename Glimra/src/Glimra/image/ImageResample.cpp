// The resampling operations of Image: bilinear copyResample, box-filter
// minify and exact quarterSize. Straight alpha weights every colour with its
// alpha so that transparent pixels do not bleed their colour.

#include <Glimra/image/Image.hpp>

#include <Torvik/log/Trace.hpp>

#include <algorithm>

namespace Glimra
{
  namespace
  {
    constexpr float ALPHA_EPSILON = 1.1920929e-7f;
    constexpr float ROUND_TERM = 1.0f / 512.0f;

    // Truncates towards zero and caps only the top, so callers add 0.5 first when they want
    // rounding: 127.6 + 0.5 gives 128. Negative input is not handled. The sums passed in here
    // cannot be negative because their weights lie between 0 and 1.
    unsigned char toByte(float v) { return (unsigned char)std::min(255, int(v)); }
  }

  // Each target pixel is a blend of the four source pixels around its mapped position. The
  // function returns false for unsupported formats and for a failed allocation, and the generation
  // counter has moved on by then in both cases.
  bool Image::copyResample(const Image& source, int width, int height)
  {
    const PixelFormat& f = source.pixelFormat();
    if (f.isPremultipliedAlpha())
      Torvik::Trace::error("Image::copyResample # Not implemented with pre-multiplied alpha");
    ++m_generation;
    // The comparison includes the alpha mode and the compression, so a pre-multiplied image
    // matches neither format and returns false after the trace. BGRA is refused here too, although
    // quarterSize takes it.
    const bool rgb = f == PixelFormat::rgbUByte(false);
    const bool rgba = f == PixelFormat::rgbaUByte(false);
    if (!rgb && !rgba)
      return false;
    if (!allocate(width, height, f))
      return false;
    // Success without any sampling. This must stay ahead of the scale factors, which divide by
    // width and height.
    if (width == 0 || height == 0 || source.isEmpty())
      return true;

    const float fx = float(source.width()) / float(width);
    const float fy = float(source.height()) / float(height);
    const int bpp = rgba ? 4 : 3;
    for (int i = 0; i < height; ++i)
    {
      // Positions are measured from the pixel's corner, not its centre. Going from 4 rows to 2, fy
      // is 2 and the rows sampled are exactly 0 and 2; going from 2 to 4, they are 0, 0.5, 1 and
      // 1.5.
      const float sy = float(i) * fy;
      const int y0 = std::min(int(sy), source.height() - 1);
      const float ty = sy - float(y0);
      // The last source row has no successor and is blended with itself, so r1 never points past
      // the image. Columns are treated the same way below.
      const int y1 = y0 + 1 < source.height() ? y0 + 1 : y0;
      const unsigned char* r0 = source.line(y0);
      const unsigned char* r1 = source.line(y1);
      unsigned char* out = line(i);
      for (int j = 0; j < width; ++j, out += bpp)
      {
        const float sx = float(j) * fx;
        const int x0 = std::min(int(sx), source.width() - 1);
        const float tx = sx - float(x0);
        const int x1 = x0 + 1 < source.width() ? x0 + 1 : x0;
        // The weights add up to 1, and their order must match that of p: upper left, upper right,
        // lower left, lower right.
        const float w[4] = {(1 - tx) * (1 - ty), tx * (1 - ty), (1 - tx) * ty, tx * ty};
        const unsigned char* p[4] = {r0 + x0 * bpp, r0 + x1 * bpp, r1 + x0 * bpp, r1 + x1 * bpp};
        if (rgb)
        {
          for (int c = 0; c < 3; ++c)
          {
            float sum = 0;
            for (int k = 0; k < 4; ++k)
              sum += w[k] * float(p[k][c]);
            out[c] = toByte(sum + 0.5f);
          }
          continue;
        }
        // This blended alpha is also the divisor for the colours. Halfway between an opaque red
        // pixel and a fully transparent green one, a is 127.5, and red comes out as 0.5 * 255 *
        // 255 / 127.5 = 255 with no green mixed in.
        float a = 0;
        for (int k = 0; k < 4; ++k)
          a += w[k] * float(p[k][3]);
        for (int c = 0; c < 3; ++c)
        {
          float sum = 0;
          for (int k = 0; k < 4; ++k)
            sum += w[k] * float(p[k][3]) * float(p[k][c]);
          // With hardly any alpha the quotient would be meaningless or 0/0, so the colour becomes
          // black.
          out[c] = a <= 0.00001f ? 0 : toByte(sum / a + 0.5f);
        }
        out[3] = toByte(a);
      }
    }
    updateTexture();
    return true;
  }

  // Averages the box of source pixels that falls on each target pixel. There are three paths:
  // integer sums for 3 and 4 channel byte formats without straight alpha, float sums for other
  // formats without it, and alpha-weighted sums for straight alpha. Nothing is returned, so a
  // failed allocation is not reported to the caller.
  void Image::minify(const Image& source, int width, int height)
  {
    ++m_generation;
    const PixelFormat f = source.pixelFormat();
    if (!allocate(width, height, f) || width == 0 || height == 0 || source.isEmpty())
      return;

    const float fx = float(source.width()) / float(width);
    const float fy = float(source.height()) / float(height);
    const int channels = f.numChannels();
    const bool byteFormat = PixelFormat::bytesOfType(f.type()) == 1 && (channels == 3 || channels == 4);
    const bool straightAlpha = f.hasAlpha() && !f.isPremultipliedAlpha();

    for (int i = 0; i < height; ++i)
    {
      // A target larger than the source would give boxes without a pixel;
      // every box keeps at least its first row and column.
      const int ya = std::min(int(float(i) * fy), source.height() - 1);
      // Boxes are half-open and meet without overlap when shrinking: 5 rows to 2 gives fy = 2.5
      // and the rows 0 to 1 and 2 to 4. The cap on ya keeps ya + 1 within the height, as
      // std::clamp needs its lower bound not to exceed the upper one.
      const int yb = std::clamp(int(float(i) * fy + fy), ya + 1, source.height());
      for (int j = 0; j < width; ++j)
      {
        const int xa = std::min(int(float(j) * fx), source.width() - 1);
        const int xb = std::clamp(int(float(j) * fx + fx), xa + 1, source.width());
        const int n = (yb - ya) * (xb - xa);

        if (!straightAlpha && byteFormat)
        {
          unsigned sum[4] = {0, 0, 0, 0};
          for (int y = ya; y < yb; ++y)
          {
            const unsigned char* p = source.line(y) + xa * channels;
            for (int x = xa; x < xb; ++x, p += channels)
              for (int c = 0; c < channels; ++c)
                sum[c] += p[c];
          }
          unsigned char* out = line(i) + j * channels;
          // Adding half of n rounds to nearest: a sum of 7 over 4 pixels gives (7 + 2) / 4 = 2,
          // where plain division would give 1.
          for (int c = 0; c < channels; ++c)
            out[c] = (unsigned char)((sum[c] + unsigned(n) / 2) / unsigned(n));
          continue;
        }

        Geomi::Vector4T<float> sum(0, 0, 0, 0);
        if (!straightAlpha)
        {
          for (int y = ya; y < yb; ++y)
            for (int x = xa; x < xb; ++x)
            {
              const Geomi::Vector4T<float> v = source.pixel(x, y);
              sum.x += v.x;
              sum.y += v.y;
              sum.z += v.z;
              sum.w += v.w;
            }
          const float inv = 1.0f / float(n);
          setPixel(j, i,
                   {(sum.x + ROUND_TERM) * inv, (sum.y + ROUND_TERM) * inv, (sum.z + ROUND_TERM) * inv,
                    (sum.w + ROUND_TERM) * inv});
          continue;
        }

        for (int y = ya; y < yb; ++y)
          for (int x = xa; x < xb; ++x)
          {
            const Geomi::Vector4T<float> v = source.pixel(x, y);
            // A skipped pixel adds neither colour nor alpha, but it still counts in n and so
            // lowers the resulting alpha.
            if (v.w <= ALPHA_EPSILON)
              continue;
            sum.x += v.x * v.w;
            sum.y += v.y * v.w;
            sum.z += v.z * v.w;
            sum.w += v.w;
          }
        // Every pixel of the box was skipped, and dividing by the alpha sum would be 0/0.
        if (sum.w <= 0.0f)
        {
          setPixel(j, i, {0, 0, 0, 0});
          continue;
        }
        // Colours are divided by the alpha sum, alpha by the pixel count. One opaque red pixel
        // among three transparent ones gives red 1 / 1, before the rounding term, and alpha 1 / 4.
        setPixel(
          j, i, {sum.x / sum.w + ROUND_TERM, sum.y / sum.w + ROUND_TERM, sum.z / sum.w + ROUND_TERM, sum.w / float(n)});
      }
    }
    updateTexture();
  }

  // Halves both sides by averaging blocks of 2 by 2 pixels in integers. An odd last row or column
  // is dropped: 5 by 3 becomes 2 by 1.
  bool Image::quarterSize(const Image& source)
  {
    const PixelFormat f = source.pixelFormat();
    if (f.isPremultipliedAlpha())
      Torvik::Trace::error("Image::quarterSize # Not implemented with pre-multiplied alpha");
    ++m_generation;
    const bool single = f == PixelFormat::alphaUByte(false) || f == PixelFormat::redUByte(false);
    const bool rgb = f == PixelFormat::rgbUByte(false);
    const bool four = f == PixelFormat::rgbaUByte(false) || f == PixelFormat::bgraUByte(false);
    if (!single && !rgb && !four)
    {
      Torvik::Trace::error("Image::quarterSize # unsupported pixel format");
      return false;
    }
    const int w = source.width() / 2;
    const int h = source.height() / 2;
    if (!allocate(w, h, f))
      return false;
    const int bpp = f.bytesPerPixel();
    for (int i = 0; i < h; ++i)
    {
      const unsigned char* r0 = source.line(2 * i);
      const unsigned char* r1 = source.line(2 * i + 1);
      unsigned char* out = line(i);
      for (int j = 0; j < w; ++j, out += bpp)
      {
        const unsigned char* p[4] = {r0 + 2 * j * bpp, r0 + (2 * j + 1) * bpp, r1 + 2 * j * bpp,
                                     r1 + (2 * j + 1) * bpp};
        if (!four)
        {
          // The sum is at most 4 * 255 = 1020, so the shifted value fits a byte. The mean is
          // rounded down: 1, 1, 1 and 0 give 0.
          for (int c = 0; c < bpp; ++c)
            out[c] = (unsigned char)((p[0][c] + p[1][c] + p[2][c] + p[3][c]) >> 2);
          continue;
        }
        unsigned a = unsigned(p[0][3]) + p[1][3] + p[2][3] + p[3][3];
        // When all four alphas are 0 the weighted sums are 0 as well, so a divisor of 1 yields
        // black without a division by zero.
        const unsigned divisor = a ? a : 1;
        // Alpha is the fourth byte in both RGBA and BGRA, so one loop serves both and keeps the
        // channel order. A colour of 200 at alpha 255 beside three transparent pixels stays 200,
        // with alpha 255 >> 2 = 63.
        for (int c = 0; c < 3; ++c)
        {
          unsigned sum = 0;
          for (int k = 0; k < 4; ++k)
            sum += unsigned(p[k][c]) * p[k][3];
          out[c] = (unsigned char)(sum / divisor);
        }
        out[3] = (unsigned char)(a >> 2);
      }
    }
    updateTexture();
    return true;
  }
}
