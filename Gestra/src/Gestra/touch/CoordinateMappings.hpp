// Gestra/touch/CoordinateMappings.hpp - configured rectangles of touch positions moved elsewhere.
#pragma once

#include <Geomi/Matrix3T.hpp>
#include <Geomi/RectT.hpp>
#include <Geomi/Vector2T.hpp>

#include <array>
#include <vector>

namespace Torvik
{
  template <typename T>
  class ChunkT;
  class Variant;
}

namespace Gestra
{
  /// Quarter turns of a rotation in whole degrees: 0, 1, 2, 3 or 4 (4 acts
  /// as 0), rounding halves away from zero. The caller warns when the
  /// rotation is not a multiple of 90.
  int quarterTurns(int rotation);

  /// The corners of the output rectangle (offset, size) that the source
  /// corners top-left, bottom-left, bottom-right, top-right go to after `q`
  /// quarter turns: source corner i goes to output corner (i - q) mod 4, the
  /// output corners taken in the same order.
  std::array<Geomi::Vector2T<float>, 4> rotatedOutputCorners(Geomi::Vector2T<float> offset, Geomi::Vector2T<float> size,
                                                             int q);

  /// Mappings from input rectangles of desktop coordinates onto output
  /// rectangles, read from "map" sub-sections of the configuration.
  class CoordinateMappings
  {
  public:
    struct Mapping
    {
      Geomi::RectT<float> input;
      Geomi::Matrix3T<float> transform;
    };

    /// Appends the mappings of the section's "map" sub-sections, in order;
    /// a sub-section that fails is skipped with its error.
    void init(const Torvik::ChunkT<Torvik::Variant>& section);

    /// The point mapped by the first mapping whose input rectangle holds it
    /// (edges included), or the point itself.
    Geomi::Vector2T<float> map(Geomi::Vector2T<float> point) const;

    const std::vector<Mapping>& mappings() const { return m_mappings; }

  private:
    std::vector<Mapping> m_mappings;
  };
}
