/*
 * Computes, for each area that has a seam, how strongly every pixel is dimmed so that overlapping
 * images add up evenly. generate walks the layout's windows and areas and hands each area's
 * settings to generateAreaMaps, which runs curve inward from each seamed edge, multiplies the edge
 * factors and applies the inverse gamma. Nothing is kept between calls: results travel only
 * through return values.
 */
#include <Glimra/display/SeamBlend.hpp>

#include <Torvik/log/Trace.hpp>

#include <algorithm>
#include <cmath>

namespace Glimra::SeamBlend
{
  // Two power arcs meet at 0.5, the second being the first turned half round, which is what makes
  // two facing fades sum to 1. With power 2, t = 0.25 gives 0.5 · 0.5² = 0.125 and t = 0.75 gives
  // 1 − 0.125 = 0.875.
  float curve(float t, float power)
  {
    if (!(t > 0.0f)) // also a NaN
      t = 0.0f;
    // Past 1 the base 2(1 − t) would turn negative, and pow of that with a fractional power is
    // NaN.
    t = std::min(t, 1.0f);
    if (t <= 0.5f)
      return 0.5f * std::pow(2.0f * t, power);
    return 1.0f - 0.5f * std::pow(2.0f * (1.0f - t), power);
  }

  AreaMaps generateAreaMaps(const MultiHead::Area& area, Params params)
  {
    // The negated tests also replace a NaN. A zero gamma would otherwise divide by zero further
    // down.
    if (!(params.power > 0.0f))
      params.power = 2.0f;
    for (float* g : {&params.gamma.x, &params.gamma.y, &params.gamma.z})
      if (!(*g > 0.0f))
        *g = 2.2f;
    AreaMaps maps;
    const Geomi::SizeT<int> size = area.size();
    if (size.width <= 0 || size.height <= 0)
      return maps; // nothing to blend; the announced size matches the empty maps
    if (size.width > maxMapSide || size.height > maxMapSide)
    {
      // The size comes from a layout file: a map is never allocated beyond
      // what a display can show.
      Torvik::Trace::error("SeamBlend::generateAreaMaps # area '%s' of %d x %d pixels exceeds %d pixels per side, "
                           "no maps",
                           area.name().constData(), size.width, size.height, maxMapSide);
      return maps;
    }
    maps.width = size.width;
    maps.height = size.height;
    const size_t count = size_t(size.width) * size_t(size.height);
    // Full intensity everywhere, so the pixel loop writes only where a fade applies.
    maps.intensity.assign(count, Geomi::Vector3T<float>(1, 1, 1));
    const bool withOffsets = params.blackLevel > 0.0f;
    if (withOffsets)
      maps.offsets.assign(count, 0.0f);

    const Geomi::RectT<float>& b = area.graphicsBounds();
    const Geomi::Vector4T<float> s = area.seams();
    // The seam vector runs low x, high x, high y, low y; the last two are not in the order of the
    // first two.
    const float sx0 = s.x, sx1 = s.y, sy1 = s.z, sy0 = s.w;
    const float px = (b.high.x - b.low.x) / float(size.width);
    const float py = (b.high.y - b.low.y) / float(size.height);
    const Geomi::Vector3T<float> inverseGamma(1.0f / params.gamma.x, 1.0f / params.gamma.y, 1.0f / params.gamma.z);

    // The column terms are the same in every row: computed once, and
    // combined per pixel in the same order as the per-pixel formula, so the
    // results are bit for bit those of evaluating it at each pixel.
    std::vector<float> column0(size_t(size.width), 1.0f), column1(size_t(size.width), 1.0f);
    std::vector<unsigned char> columnInBlend(size_t(size.width), 0);
    for (int c = 0; c < size.width; ++c)
    {
      // Sampled at the pixel centre. With a pixel size of 1, a low-x seam of 2 and power 2, the
      // first three columns get t = 0.25, 0.75 and 1.25, hence factors 0.125, 0.875 and 1.
      const float xc = b.low.x + (float(c) + 0.5f) * px;
      if (sx0 > 0.0f)
      {
        const float t = (xc - b.low.x) / sx0;
        column0[size_t(c)] = curve(t, params.power);
        columnInBlend[size_t(c)] = t < 1.0f;
      }
      if (sx1 > 0.0f)
      {
        const float t = (b.high.x - xc) / sx1;
        column1[size_t(c)] = curve(t, params.power);
        // Or-ed in, so a column already marked by the low-x seam stays marked.
        columnInBlend[size_t(c)] |= t < 1.0f;
      }
    }
    const bool sameGamma = inverseGamma.x == inverseGamma.y && inverseGamma.x == inverseGamma.z;

    for (int r = 0; r < size.height; ++r)
    {
      const float yc = b.low.y + (float(r) + 0.5f) * py;
      float rowFactor = 1.0f;
      bool rowInBlend = false;
      if (sy0 > 0.0f)
      {
        const float t = (yc - b.low.y) / sy0;
        rowFactor = curve(t, params.power);
        rowInBlend = t < 1.0f;
      }
      if (sy1 > 0.0f)
      {
        const float t = (b.high.y - yc) / sy1;
        rowInBlend = rowInBlend || t < 1.0f;
        rowFactor = rowFactor * curve(t, params.power);
      }
      Geomi::Vector3T<float>* row = maps.intensity.data() + size_t(r) * size_t(size.width);
      float* offsetRow = withOffsets ? maps.offsets.data() + size_t(r) * size_t(size.width) : nullptr;
      for (int c = 0; c < size.width; ++c)
      {
        float f = rowFactor;
        if (sx0 > 0.0f)
          f = column0[size_t(c)] * rowFactor;
        if (sx1 > 0.0f)
          f = f * column1[size_t(c)];
        // The factor is meant for emitted light, so it is encoded with the inverse gamma: 0.125 at
        // gamma 2.2 is stored as about 0.389, which the display turns back into 0.125.
        if (f < 1.0f)
        {
          if (sameGamma)
          {
            const float v = std::pow(f, inverseGamma.x);
            row[c] = Geomi::Vector3T<float>(v, v, v);
          }
          else
            row[c] = Geomi::Vector3T<float>(std::pow(f, inverseGamma.x), std::pow(f, inverseGamma.y),
                                            std::pow(f, inverseGamma.z));
        }
        // One seam, by row or by column, is enough to keep a pixel's offset at 0.
        if (offsetRow && !rowInBlend && !columnInBlend[size_t(c)])
          offsetRow[c] = params.blackLevel;
      }
    }
    return maps;
  }

  std::vector<OutputMaps> generate(const MultiHead& layout)
  {
    std::vector<OutputMaps> result;
    if (layout.seamBlendMode() == MultiHead::SEAM_BLEND_OFF)
      return result;
    for (size_t i = 0; i < layout.windowCount(); ++i)
    {
      const MultiHead::Window& w = layout.window(i);
      for (size_t j = 0; j < w.areaCount(); ++j)
      {
        const MultiHead::Area& a = w.area(j);
        if (!(a.maxSeam() > 0.0f))
          continue;
        Params params;
        params.power = a.seamBlendPower();
        params.gamma = a.seamBlendGammaRGB();
        params.blackLevel = a.seamBlackLevel();
        // The indices are stored because areas without a seam are skipped, so a position in the
        // result says nothing about the area. An area refused for its size still gets an entry,
        // with empty maps.
        result.push_back(OutputMaps{i, j, generateAreaMaps(a, params)});
      }
    }
    return result;
  }
} // namespace Glimra::SeamBlend
