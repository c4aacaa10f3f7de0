// Glimra/render/DistanceFieldGenerator.hpp - signed distance fields from coverage
// images.
//
// For every destination pixel the generator stores how far the matching
// point of the source lies inside or outside the covered shape, scaled so
// that the shape's edge sits at half the value range and distances of the
// radius or more saturate. A pure function: calls may run at once on any
// threads as long as they do not share a destination.
#pragma once

#include <Geomi/Vector2T.hpp>

#include <cstdint>
#include <vector>

namespace Glimra
{
  class Image;

  class DistanceFieldGenerator
  {
  public:
    DistanceFieldGenerator() = delete;

    /// Reads the top-left region `size` (w, h) of `source` as one byte per
    /// pixel (not 0: covered) and writes `destination`, whose size and
    /// pixel format the caller set, as unsigned integers of 1, 2 or 4 bytes.
    /// Any other destination width logs an error and writes nothing. The
    /// caller guarantees a region of at least 1 x 1 inside the source, a
    /// positive radius and a destination of at least 1 x 1.
    static void generate(const Image& source, Geomi::Vector2T<int> size, Image& destination, int radius);

    /// The squared distance of every cell to the nearest cell holding 0,
    /// saturated at the value of the other cells (row-major, w x h). This is
    /// the separable transform `generate` runs on its grids.
    static std::vector<int32_t> squaredDistanceTransform(const std::vector<int32_t>& grid, int w, int h);
  };
}
