// Glimra/display/SeamBlend.hpp - per-pixel intensity and black-level maps
// that fade overlapping projector images across their seams, computed from
// the display layout's areas. Pure computation on the caller's thread.
#pragma once

#include <Glimra/display/MultiHead.hpp>

#include <Geomi/Vector3T.hpp>

#include <cstddef>
#include <vector>

namespace Glimra::SeamBlend
{
  /// The largest map side in pixels; a larger area gets empty maps.
  inline constexpr int maxMapSide = 16384;

  struct Params
  {
    /// Steepness of the blend curve; not above 0 means 2.
    float power = 2.0f;
    /// Display gamma per channel; a component not above 0 means 2.2.
    Geomi::Vector3T<float> gamma{2.2f, 2.2f, 2.2f};
    /// Offset for pixels outside every blend zone; 0 or less: no offset map.
    float blackLevel = 0.0f;
  };

  struct AreaMaps
  {
    int width = 0;
    int height = 0;
    /// width · height factors, row 0 (the low-y edge) first.
    std::vector<Geomi::Vector3T<float>> intensity;
    /// Empty, or width · height offsets in the same order.
    std::vector<float> offsets;
  };

  struct OutputMaps
  {
    size_t window = 0;
    size_t area = 0;
    AreaMaps maps;
  };

  /// 0 at t = 0 rising to 1 at t = 1 with curve(t) + curve(1 − t) = 1.
  float curve(float t, float power);
  AreaMaps generateAreaMaps(const MultiHead::Area& area, Params params);
  /// The maps of every area with a seam, by window and area; none when the
  /// layout's seam blending is "off".
  std::vector<OutputMaps> generate(const MultiHead& layout);
} // namespace Glimra::SeamBlend
