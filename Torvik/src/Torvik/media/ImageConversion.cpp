// Torvik/media/ImageConversion.cpp - the conversion loops and their checks.
//
// The YUV loops take the chroma terms from tables once per chroma sample and
// share them among the luma samples it serves; a clamp table turns
// Y + term into a byte without branches.
#include <Torvik/media/ImageConversion.hpp>

#include <Torvik/formats/ColorUtils.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/media/VideoImage.hpp>

#include <Geomi/Vector3T.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Torvik
{
  namespace
  {
    /// Y + dR, Y + dB and Y - dG lie in -260..515; the clamp table covers
    /// -384..639.
    constexpr int clampOffset = 384;

    // The lookup tables of the YUV loops, held twice: index 0 for chroma centred on 128, index 1
    // for 127. The products are scaled by 1024, hence the shifts by 10.
    struct Tables
    {
      uint8_t clamp[1024];
      // Indexed by the chroma byte; `c` is the centre.
      int16_t red[2][256];    // (1167 (V - c)) >> 10
      // The two green parts stay unshifted at full precision, so their sum is rounded once and not
      // twice. They need 32 bits: 595 * 127 is already 75565.
      int32_t greenU[2][256]; // 404 (U - c), shifted with greenV after adding
      int32_t greenV[2][256]; // 595 (V - c)
      int16_t blue[2][256];   // (2080 (U - c)) >> 10

      Tables()
      {
        // Entry i stands for the value i - 384: entries up to 384 give 0, entry 484 gives 100, and
        // entries from 639 on give 255.
        for (int i = 0; i < 1024; ++i)
          clamp[i] = static_cast<uint8_t>(std::clamp(i - clampOffset, 0, 255));
        for (int k = 0; k < 2; ++k)
        {
          // The order must match the values of Centre, which are used directly as the first index.
          const int c = k == 0 ? 128 : 127;
          for (int v = 0; v < 256; ++v)
          {
            // >> on negative int is an arithmetic shift with GCC (rounding
            // toward minus infinity), as the formula asks.
            red[k][v] = static_cast<int16_t>((1167 * (v - c)) >> 10);
            greenU[k][v] = 404 * (v - c);
            greenV[k][v] = 595 * (v - c);
            blue[k][v] = static_cast<int16_t>((2080 * (v - c)) >> 10);
          }
        }
      }
    };

    // Built at the first conversion that needs it. The initialisation of a local static is
    // thread-safe, so simultaneous first calls share one finished table.
    const Tables& tables()
    {
      static const Tables t;
      return t;
    }

    // Selects the half of Tables to use. The 4:1:1 planar conversions pass Centre127, the 4:2:0
    // and 4:2:2 ones Centre128.
    enum Centre
    {
      Centre128 = 0,
      Centre127 = 1,
    };

    // The colour terms of one chroma sample with clampOffset already added, so that adding a luma
    // byte gives an index into the clamp table.
    struct Chroma
    {
      int r, g, b;
    };

    // Green is subtracted, the other two are added. With Centre128, U = 128 and V = 228 the terms
    // before the offset are 113, -58 and 0; a luma of 200 then becomes 255 (from 313), 142 and
    // 200.
    inline Chroma chroma(const Tables& t, Centre centre, uint8_t u, uint8_t v)
    {
      return {t.red[centre][v] + clampOffset, -((t.greenU[centre][u] + t.greenV[centre][v]) >> 10) + clampOffset,
              t.blue[centre][u] + clampOffset};
    }

    // Needs terms made by chroma: without their offset a dark pixel would index before the start
    // of the clamp table.
    template <int Channels>
    inline void putPixel(const Tables& t, uint8_t* out, int y, const Chroma& c)
    {
      out[0] = t.clamp[y + c.r];
      out[1] = t.clamp[y + c.g];
      out[2] = t.clamp[y + c.b];
      // The fourth byte is written for RGBA only. In an RGB row it would hit the next pixel, and
      // after the last pixel the memory behind the image.
      if constexpr (Channels == 4)
        out[3] = 255;
    }

    const char* name(const VideoImage* image) { return VideoImage::formatName(image->m_format); }

    /// Logs why `function` refuses the images.
    bool refuse(const char* function, const char* reason, const VideoImage* source)
    {
      Trace::error("ImageConversion::%s # %s (%s %dx%d)", function, reason, name(source), source->m_width,
                   source->m_height);
      return false;
    }

    // Checks the pointers first, since refuse reads the source. A size of zero passes: the
    // conversions then give an empty target and succeed. The target's own size is left to
    // targetFits.
    bool validImages(const char* function, const VideoImage* source, const VideoImage* target)
    {
      if (!source || !target)
      {
        Trace::error("ImageConversion::%s # Missing image", function);
        return false;
      }
      if (source->m_width < 0 || source->m_height < 0)
        return refuse(function, "Negative image size", source);
      return true;
    }

    /// Plane `index` of the source holds `rows` rows of at least `rowBytes`.
    bool sourcePlaneFits(const char* function, const VideoImage* source, int index, int64_t rowBytes, int rows)
    {
      // Nothing will be read from an empty plane, so it may lack data and a line size.
      if (rows <= 0 || rowBytes <= 0)
        return true;
      const VideoImage::Plane& plane = source->m_planes[index];
      if (!plane.m_data)
        return refuse(function, "Source plane missing", source);
      // A longer line is fine, because rows are reached through line() and padding at their end is
      // not read.
      if (plane.m_lineSize < rowBytes)
        return refuse(function, "Source line size shorter than a row", source);
      return true;
    }

    /// The target's plane 0 (line size x height bytes) holds `rows` packed
    /// rows of `lineBytes`.
    bool targetFits(const char* function, const VideoImage* source, const VideoImage* target, int64_t lineBytes,
                    int rows)
    {
      // The product is taken in 64 bits, so large sizes do not wrap around and pass the check.
      const int64_t needed = lineBytes * rows;
      if (needed == 0)
        return true;
      const VideoImage::Plane& plane = target->m_planes[0];
      if (!plane.m_data)
        return refuse(function, "Target plane missing", source);
      // The room is worked out from the target's present line size and height, so this must run
      // before setTarget overwrites them. Only the total counts, not the shape: 10 lines of 1000
      // bytes can take 20 rows of 500. A 640 x 480 target with 640-byte lines has 307200 bytes,
      // too few for the 921600 of an RGB image of that size.
      if (plane.m_lineSize <= 0 || target->m_height <= 0 ||
          static_cast<int64_t>(plane.m_lineSize) * target->m_height < needed)
        return refuse(function, "Target memory too small", source);
      return true;
    }

    /// Sets the target's size and line size and, where asked, its format and
    /// plane type.
    void setTarget(VideoImage* target, int width, int height, int lineSize, ImageFormat format, PlaneType type)
    {
      // The memory itself is neither allocated nor moved; the fields just describe the packed rows
      // about to be written. A later targetFits on this target measures its room by these new
      // values.
      target->m_width = width;
      target->m_height = height;
      target->m_planes[0].m_lineSize = lineSize;
      // FORMAT_UNKNOWN and PLANE_UNKNOWN mean "leave as it is", so a caller that passes them keeps
      // what the target had before.
      if (format != FORMAT_UNKNOWN)
        target->m_format = format;
      if (type != PLANE_UNKNOWN)
        target->m_planes[0].m_type = type;
    }

    /// Planar YUV with `xShift` (1 or 2) columns and `yShift` (0 or 1)
    /// rows per chroma sample, to RGB or RGBA.
    template <int Channels, int XShift, int YShift>
    bool planarToRgb(const char* function, const VideoImage* source, VideoImage* target, Centre centre)
    {
      if (!validImages(function, source, target))
        return false;
      const int w = source->m_width, h = source->m_height;
      // Both are rounded down, so an odd last column or row has no chroma sample of its own.
      const int cw = w >> XShift, ch = h >> YShift;
      // The loops below fall back on the last chroma sample of a row or plane, so there must be at
      // least one. A width of 3 with XShift 2 gives cw = 0 and is refused; otherwise u[cw - 1]
      // would read before the row.
      if (w > 0 && h > 0 && (cw == 0 || ch == 0))
        return refuse(function, "Image too small for its chroma planes", source);
      if (!sourcePlaneFits(function, source, 0, w, h) || !sourcePlaneFits(function, source, 1, cw, ch) ||
          !sourcePlaneFits(function, source, 2, cw, ch) ||
          !targetFits(function, source, target, int64_t(Channels) * w, h))
        return false;
      // Output rows are packed without padding, whatever line size the target had before.
      const int outLine = Channels * w;
      setTarget(target, w, h, outLine, Channels == 4 ? FORMAT_RGBA : FORMAT_RGB,
                Channels == 4 ? PLANE_RGBA : PLANE_RGB);
      // Comes after setTarget, so that an empty source still leaves the target with the right size
      // and format.
      if (w == 0 || h == 0)
        return true;

      const Tables& t = tables();
      const VideoImage::Plane* p = source->m_planes;
      // Luma columns that share one chroma sample: 2 or 4.
      constexpr int group = 1 << XShift;
      // Columns served by a full chroma sample; the rest (an odd width) take
      // the last chroma sample of the row.
      const int fullGroups = std::min(cw, w >> XShift);
      for (int y = 0; y < h; ++y)
      {
        // The last row of an odd height reuses the last chroma row: with h = 5 and YShift 1 there
        // are 2 chroma rows, and y = 4 gives 2, held to 1.
        const int cy = std::min(y >> YShift, ch - 1);
        const uint8_t* luma = p[0].line(y);
        const uint8_t* u = p[1].line(cy);
        const uint8_t* v = p[2].line(cy);
        uint8_t* out = target->m_planes[0].m_data + static_cast<int64_t>(y) * outLine;
        for (int g = 0; g < fullGroups; ++g)
        {
          const Chroma c = chroma(t, centre, u[g], v[g]);
          for (int k = 0; k < group; ++k, ++luma, out += Channels)
            putPixel<Channels>(t, out, *luma, c);
        }
        // With w = 7 and XShift 2 there is one full group for columns 0 to 3; columns 4 to 6 take
        // their colour from sample 0, the last one.
        if (int x = fullGroups * group; x < w)
        {
          const Chroma c = chroma(t, centre, u[cw - 1], v[cw - 1]);
          for (; x < w; ++x, ++luma, out += Channels)
            putPixel<Channels>(t, out, *luma, c);
        }
      }
      return true;
    }

    /// 4:2:0 planar rows in pairs, so that each chroma sample is looked up
    /// once for its 2 x 2 luma samples.
    template <int Channels>
    bool yuv420PToRgb(const char* function, const VideoImage* source, VideoImage* target)
    {
      if (!validImages(function, source, target))
        return false;
      const int w = source->m_width, h = source->m_height;
      // The paired loop below reads row y + 1 and column x + 1 without a check, so odd sizes must
      // not reach it. The general loop covers them, and empty images too, with the same tables and
      // centre.
      if (w % 2 || h % 2 || w == 0 || h == 0)
        return planarToRgb<Channels, 1, 1>(function, source, target, Centre128);
      const int cw = w / 2, ch = h / 2;
      if (!sourcePlaneFits(function, source, 0, w, h) || !sourcePlaneFits(function, source, 1, cw, ch) ||
          !sourcePlaneFits(function, source, 2, cw, ch) ||
          !targetFits(function, source, target, int64_t(Channels) * w, h))
        return false;
      const int outLine = Channels * w;
      setTarget(target, w, h, outLine, Channels == 4 ? FORMAT_RGBA : FORMAT_RGB,
                Channels == 4 ? PLANE_RGBA : PLANE_RGB);

      const Tables& t = tables();
      const VideoImage::Plane* p = source->m_planes;
      // Two luma rows and two output rows advance together, while one chroma row serves both. As h
      // is even, y + 1 is still inside the image.
      for (int y = 0; y < h; y += 2)
      {
        const uint8_t* l0 = p[0].line(y);
        const uint8_t* l1 = p[0].line(y + 1);
        const uint8_t* u = p[1].line(y / 2);
        const uint8_t* v = p[2].line(y / 2);
        uint8_t* o0 = target->m_planes[0].m_data + static_cast<int64_t>(y) * outLine;
        // Relies on the packed line size that setTarget has just stored: the second output row
        // starts right behind the first.
        uint8_t* o1 = o0 + outLine;
        for (int x = 0; x < cw; ++x)
        {
          const Chroma c = chroma(t, Centre128, u[x], v[x]);
          putPixel<Channels>(t, o0, l0[0], c);
          putPixel<Channels>(t, o0 + Channels, l0[1], c);
          putPixel<Channels>(t, o1, l1[0], c);
          putPixel<Channels>(t, o1 + Channels, l1[1], c);
          l0 += 2;
          l1 += 2;
          o0 += 2 * Channels;
          o1 += 2 * Channels;
        }
      }
      return true;
    }

    /// Copies `w` luma bytes per row of plane 0 into a grayscale target.
    bool lumaToGrayscale(const char* function, const VideoImage* source, VideoImage* target, PlaneType type)
    {
      // The chroma planes are neither checked nor read, so a source with just its luma plane
      // converts as well.
      if (!validImages(function, source, target))
        return false;
      const int w = source->m_width, h = source->m_height;
      if (!sourcePlaneFits(function, source, 0, w, h) || !targetFits(function, source, target, w, h))
        return false;
      setTarget(target, w, h, w, FORMAT_GRAYSCALE, type);
      // Copied row by row because the source may have padded lines while the target has none.
      for (int y = 0; y < h; ++y)
        std::memcpy(target->m_planes[0].m_data + static_cast<int64_t>(y) * w, source->m_planes[0].line(y),
                    static_cast<size_t>(w));
      return true;
    }

    /// Packed rows of six-byte groups of four pixels, whose luma bytes sit at
    /// `offsets`, into grayscale. A last partial group needs only the bytes
    /// up to its last luma byte.
    bool packedToGrayscale(const char* function, const VideoImage* source, VideoImage* target, const int (&offsets)[4],
                           PlaneType type)
    {
      if (!validImages(function, source, target))
        return false;
      const int w = source->m_width, h = source->m_height;
      const int groups = w / 4, rest = w % 4;
      // With w = 6 there is one full group and a rest of 2. Offsets {1, 2, 4, 5} then need 6 + 2 +
      // 1 = 9 bytes, offsets {0, 1, 2, 3} need 8. Asking for a full last group would refuse rows
      // that hold enough.
      const int64_t rowBytes = int64_t(groups) * 6 + (rest ? offsets[rest - 1] + 1 : 0);
      if (!sourcePlaneFits(function, source, 0, rowBytes, h) || !targetFits(function, source, target, w, h))
        return false;
      setTarget(target, w, h, w, FORMAT_GRAYSCALE, type);
      for (int y = 0; y < h; ++y)
      {
        const uint8_t* in = source->m_planes[0].line(y);
        uint8_t* out = target->m_planes[0].m_data + static_cast<int64_t>(y) * w;
        // x / 4 picks the group and x % 4 the luma byte in it. For x = 5 and offsets {1, 2, 4, 5}
        // that is 6 + 2 = 8, the last byte counted in rowBytes above.
        for (int x = 0; x < w; ++x)
          out[x] = in[(x / 4) * 6 + offsets[x % 4]];
      }
      return true;
    }

    // Returns false in every case; the null check just picks the message, because refuse needs a
    // source to describe.
    bool noConversion(const char* function, const VideoImage* source)
    {
      if (source)
        return refuse(function, "No conversion for this format", source);
      Trace::error("ImageConversion::%s # Missing image", function);
      return false;
    }
  }

  // The target's format is an input here: the caller sets it to the wanted format before the call,
  // and the pair of formats picks the conversion. The target must also bring its memory, since the
  // conversions allocate none.
  bool ImageConversion::convert(const VideoImage* source, VideoImage* target)
  {
    if (!source || !target)
    {
      Trace::error("ImageConversion::convert # Missing image");
      return false;
    }
    const ImageFormat from = source->m_format, to = target->m_format;
    // Equal formats need no conversion, so copyData takes over, and the size and memory checks of
    // this file are not applied.
    if (from == to)
    {
      if (target->copyData(*source))
        return true;
      Trace::error("ImageConversion::convert # %s %s", name(source), name(target));
      return false;
    }
    // Packs both formats into one number, source in the upper 16 bits, so that a single switch can
    // test them. A lambda without captures can be evaluated at compile time, which lets the calls
    // below serve as case labels. Order matters: pair(a, b) and pair(b, a) differ.
    auto pair = [](ImageFormat a, ImageFormat b) {
      return (static_cast<uint32_t>(a) << 16) | static_cast<uint32_t>(b);
    };
    switch (pair(from, to))
    {
    case pair(FORMAT_GRAYSCALE, FORMAT_RGB):
      return grayscaleToRGB(source, target);
    case pair(FORMAT_YUV_411, FORMAT_GRAYSCALE):
      return YUV411ToGrayscale(source, target);
    case pair(FORMAT_YUV_411P, FORMAT_RGB):
      return YUV411PToRGB(source, target);
    case pair(FORMAT_YUV_411P, FORMAT_RGBA):
      return YUV411PToRGBA(source, target);
    case pair(FORMAT_YUV_420, FORMAT_GRAYSCALE):
      return YUV420ToGrayscale(source, target);
    case pair(FORMAT_YUV_420P, FORMAT_GRAYSCALE):
      return YUV420PToGrayscale(source, target);
    case pair(FORMAT_YUV_420P, FORMAT_RGB):
      return YUV420PToRGB(source, target);
    case pair(FORMAT_YUV_420P, FORMAT_RGBA):
      return YUV420PToRGBA(source, target);
    case pair(FORMAT_YUV_422P, FORMAT_GRAYSCALE):
      return YUV422PToGrayscale(source, target);
    case pair(FORMAT_YUV_422P, FORMAT_RGBA):
      return YUV422PToRGBA(source, target);
    case pair(FORMAT_RGB, FORMAT_GRAYSCALE):
      return RGBToGrayscale(source, target);
    case pair(FORMAT_BAYER, FORMAT_RGB):
      return bayerToRGB(source, target);
    case pair(FORMAT_BAYER, FORMAT_GRAYSCALE):
      return bayerToGrayscale(source, target);
    // Pairs without a conversion end here, for example FORMAT_YUV_422P to FORMAT_RGB, and are
    // logged with both format names.
    default:
      break;
    }
    Trace::error("ImageConversion::convert # %s %s", name(source), name(target));
    return false;
  }

  bool ImageConversion::RGBToGrayscale(const VideoImage* source, VideoImage* target)
  {
    if (!validImages("RGBToGrayscale", source, target))
      return false;
    const int w = source->m_width, h = source->m_height;
    if (!sourcePlaneFits("RGBToGrayscale", source, 0, int64_t(3) * w, h) ||
        !targetFits("RGBToGrayscale", source, target, w, h))
      return false;
    // Format and plane type stay as the target had them. Through convert the format is
    // FORMAT_GRAYSCALE already; a direct caller gets back the one it passed in.
    setTarget(target, w, h, w, FORMAT_UNKNOWN, PLANE_UNKNOWN);
    for (int y = 0; y < h; ++y)
    {
      const uint8_t* in = source->m_planes[0].line(y);
      uint8_t* out = target->m_planes[0].m_data + static_cast<int64_t>(y) * w;
      // A plain average, with the three channels weighted alike and the fraction cut off: 10, 20
      // and 40 give 70 / 3 = 23. The sum is formed as int, so it cannot overflow a byte.
      for (int x = 0; x < w; ++x, in += 3)
        out[x] = static_cast<uint8_t>((in[0] + in[1] + in[2]) / 3);
    }
    return true;
  }

  bool ImageConversion::grayscaleToRGB(const VideoImage* source, VideoImage* target)
  {
    if (!validImages("grayscaleToRGB", source, target))
      return false;
    const int w = source->m_width, h = source->m_height;
    if (!sourcePlaneFits("grayscaleToRGB", source, 0, w, h) ||
        !targetFits("grayscaleToRGB", source, target, int64_t(3) * w, h))
      return false;
    // Sets the format but keeps the plane type that the target had.
    setTarget(target, w, h, 3 * w, FORMAT_RGB, PLANE_UNKNOWN);
    // Rows are read at the source's line size, so padded rows convert too.
    for (int y = 0; y < h; ++y)
    {
      const uint8_t* in = source->m_planes[0].line(y);
      uint8_t* out = target->m_planes[0].m_data + static_cast<int64_t>(y) * 3 * w;
      for (int x = 0; x < w; ++x, out += 3)
        out[0] = out[1] = out[2] = in[x];
    }
    return true;
  }

  bool ImageConversion::YUV411ToGrayscale(const VideoImage* source, VideoImage* target)
  {
    // Bytes 0 and 3 of each six-byte group are skipped; the other four are the luma of four
    // neighbouring pixels.
    static constexpr int offsets[4] = {1, 2, 4, 5};
    return packedToGrayscale("YUV411ToGrayscale", source, target, offsets, PLANE_GRAYSCALE);
  }

  // Refuses every image with a log entry; the target is not even looked at.
  bool ImageConversion::YUV411ToRGB(const VideoImage* source, VideoImage*)
  {
    return noConversion("YUV411ToRGB", source);
  }

  bool ImageConversion::YUV411PToRGB(const VideoImage* source, VideoImage* target)
  {
    // XShift 2 and YShift 0: four columns share a chroma sample, and each row has its own chroma
    // row.
    return planarToRgb<3, 2, 0>("YUV411PToRGB", source, target, Centre127);
  }

  bool ImageConversion::YUV411PToRGBA(const VideoImage* source, VideoImage* target)
  {
    return planarToRgb<4, 2, 0>("YUV411PToRGBA", source, target, Centre127);
  }

  bool ImageConversion::YUV420ToGrayscale(const VideoImage* source, VideoImage* target)
  {
    // The first four bytes of each six-byte group are taken as luma, the last two are skipped.
    static constexpr int offsets[4] = {0, 1, 2, 3};
    return packedToGrayscale("YUV420ToGrayscale", source, target, offsets, PLANE_UNKNOWN);
  }

  bool ImageConversion::YUV420ToRGBA(const VideoImage* source, VideoImage*)
  {
    return noConversion("YUV420ToRGBA", source);
  }

  bool ImageConversion::YUV420PToGrayscale(const VideoImage* source, VideoImage* target)
  {
    return lumaToGrayscale("YUV420PToGrayscale", source, target, PLANE_UNKNOWN);
  }

  bool ImageConversion::YUV420PToRGB(const VideoImage* source, VideoImage* target)
  {
    return yuv420PToRgb<3>("YUV420PToRGB", source, target);
  }

  bool ImageConversion::YUV420PToRGBA(const VideoImage* source, VideoImage* target)
  {
    return yuv420PToRgb<4>("YUV420PToRGBA", source, target);
  }

  bool ImageConversion::YUV422PToGrayscale(const VideoImage* source, VideoImage* target)
  {
    return lumaToGrayscale("YUV422PToGrayscale", source, target, PLANE_GRAYSCALE);
  }

  bool ImageConversion::YUV422PToRGBA(const VideoImage* source, VideoImage* target)
  {
    // XShift 1 and YShift 0: two columns share a chroma sample, and each row has its own chroma
    // row.
    return planarToRgb<4, 1, 0>("YUV422PToRGBA", source, target, Centre128);
  }

  // Averages each 2 x 2 block of raw samples and writes the result to all four of its pixels. The
  // target keeps the full size of the source, unlike with bayerToRGB.
  bool ImageConversion::bayerToGrayscale(const VideoImage* source, VideoImage* target)
  {
    const char* function = "bayerToGrayscale";
    if (!validImages(function, source, target))
      return false;
    const int w = source->m_width, h = source->m_height;
    if (!sourcePlaneFits(function, source, 0, w, h) || !targetFits(function, source, target, w, h))
      return false;
    setTarget(target, w, h, w, FORMAT_GRAYSCALE, PLANE_UNKNOWN);
    const VideoImage::Plane& in = source->m_planes[0];
    uint8_t* out = target->m_planes[0].m_data;
    // Stops before an odd last row, which has no partner and is copied after the loop.
    for (int y = 0; y + 1 < h; y += 2)
    {
      const uint8_t* r0 = in.line(y);
      const uint8_t* r1 = in.line(y + 1);
      uint8_t* o0 = out + static_cast<int64_t>(y) * w;
      uint8_t* o1 = o0 + w;
      int x = 0;
      for (; x + 1 < w; x += 2)
      {
        // The fraction is cut off: 10, 20, 30 and 41 sum to 101 and give 25.
        const uint8_t g = static_cast<uint8_t>((r0[x] + r0[x + 1] + r1[x] + r1[x + 1]) >> 2);
        o0[x] = o0[x + 1] = o1[x] = o1[x + 1] = g;
      }
      // An odd last column has no full block, so its two samples are copied as they are.
      if (x < w)
      {
        o0[x] = r0[x];
        o1[x] = r1[x];
      }
    }
    if (h % 2)
      std::memcpy(out + static_cast<int64_t>(h - 1) * w, in.line(h - 1), static_cast<size_t>(w));
    return true;
  }

  // Turns each 2 x 2 cell into one pixel, so the target has half the width and half the height. An
  // odd last column or row is dropped: 641 x 481 becomes 320 x 240.
  bool ImageConversion::bayerToRGB(const VideoImage* source, VideoImage* target)
  {
    const char* function = "bayerToRGB";
    if (!validImages(function, source, target))
      return false;
    const int w = source->m_width, h = source->m_height;
    const int tw = w / 2, th = h / 2;
    // Asks just for the samples that complete cells use, so a row may lack the odd last one.
    if (!sourcePlaneFits(function, source, 0, int64_t(2) * tw, 2 * th) ||
        !targetFits(function, source, target, int64_t(3) * tw, th))
      return false;
    setTarget(target, tw, th, 3 * tw, FORMAT_RGB, PLANE_UNKNOWN);
    const VideoImage::Plane& in = source->m_planes[0];
    for (int y = 0; y < th; ++y)
    {
      const uint8_t* r0 = in.line(2 * y);
      const uint8_t* r1 = in.line(2 * y + 1);
      uint8_t* out = target->m_planes[0].m_data + static_cast<int64_t>(y) * 3 * tw;
      for (int x = 0; x < tw; ++x, out += 3)
      {
        // The cell is read as red at the top left, blue at the bottom right and green at the other
        // two corners, which are averaged. Rows 200, 100 and 60, 30 give the pixel 200, 80, 30.
        out[0] = r0[2 * x];
        out[1] = static_cast<uint8_t>((r0[2 * x + 1] + r1[2 * x]) >> 1);
        out[2] = r1[2 * x + 1];
      }
    }
    return true;
  }

  // Scales the first three bytes of every pixel in place. The gains go by byte position: x belongs
  // to the first byte in memory, which is blue in a BGR or BGRA image. A fourth byte is left
  // unchanged.
  void ColorUtils::colorBalance(VideoImage& image, Geomi::Vector3T<float> gains)
  {
    int bytesPerPixel = 0;
    switch (image.m_format)
    {
    case FORMAT_RGB:
    case FORMAT_BGR:
      bytesPerPixel = 3;
      break;
    case FORMAT_RGBA:
    case FORMAT_BGRA:
      bytesPerPixel = 4;
      break;
    default:
      break;
    }
    const int w = image.m_width, h = image.m_height;
    const VideoImage::Plane& plane = image.m_planes[0];
    // bytesPerPixel is still 0 for a format not listed above. An empty image passes without data,
    // as the loops then touch nothing.
    if (bytesPerPixel == 0 || w < 0 || h < 0 ||
        (w > 0 && h > 0 && (!plane.m_data || plane.m_lineSize < bytesPerPixel * w)))
    {
      Trace::error("ColorUtils::colorBalance # Unsupported image (%s %dx%d)", VideoImage::formatName(image.m_format), w,
                   h);
      return;
    }
    const float gain[3] = {gains.x, gains.y, gains.z};
    // One table per channel: 256 multiplications instead of one per byte.
    uint8_t table[3][256];
    for (int c = 0; c < 3; ++c)
    {
      for (int v = 0; v < 256; ++v)
      {
        const float scaled = static_cast<float>(v) * gain[c];
        // The limits are tested before the cast, because converting an out-of-range float to a
        // byte is undefined. The negated comparison also sends NaN to 0. A gain of 1.5 turns 101
        // into 151 (from 151.5) and 200 into 255 (from 300).
        table[c][v] = !(scaled > 0.0f) ? 0 : scaled >= 255.0f ? 255 : static_cast<uint8_t>(scaled);
      }
    }
    for (int y = 0; y < h; ++y)
    {
      uint8_t* p = image.m_planes[0].line(y);
      for (int x = 0; x < w; ++x, p += bytesPerPixel)
      {
        p[0] = table[0][p[0]];
        p[1] = table[1][p[1]];
        p[2] = table[2][p[2]];
      }
    }
  }
}
