// Glimra/spline/BezierSplineTessellator.hpp - turns one stroke path into the
// vertices of a single triangle strip covering its outline: the centre line
// flattened adaptively, one vertex on each side per sample at its
// half-width, fans at sharp turns and optional round caps.
#pragma once

#include <Glimra/BezierNode.hpp>
#include <Glimra/spline/SplineStyle.hpp>

#include <Torvik/formats/ColorPMA.hpp>

#include <Geomi/Vector2T.hpp>

#include <memory>
#include <type_traits>
#include <vector>

namespace Glimra
{
  class BezierSplineTessellator
  {
  public:
    struct Vertex
    {
      Geomi::Vector2f position;
      Torvik::ColorPMA color;
    };

    /// Flattening halves a segment at most this often along one branch, so
    /// that coordinates whose flatness overflows the float range (possible
    /// only in a damaged stroke) still end; real strokes stop far earlier at
    /// the tolerance floor.
    static constexpr int maxFlattenDepth = 20;
    /// A round cap has at most this many vertices, however large the
    /// half-width is against the outline tolerance.
    static constexpr int maxCapCount = 4096;

    /// Writes into `output`, which the caller owns. `tolerance` bounds the
    /// distance of the flattened centre line from the curve (at least 1e-4),
    /// `outlineTolerance` that of the straight steps of turns and caps.
    BezierSplineTessellator(std::vector<Vertex>& output, float tolerance, float outlineTolerance);
    ~BezierSplineTessellator();
    BezierSplineTessellator(const BezierSplineTessellator&) = delete;
    BezierSplineTessellator& operator=(const BezierSplineTessellator&) = delete;

    /// Replaces the output with the strip of `path`; empty for fewer than two nodes.
    void tessellate(const std::vector<BezierNode>& path, const Torvik::ColorPMA& color, SplineStyle style);

  private:
    struct D;
    std::unique_ptr<D> d;
  };

  static_assert(sizeof(BezierSplineTessellator::Vertex) == 24 &&
                  std::is_trivially_copyable_v<BezierSplineTessellator::Vertex>,
                "a vertex is two position floats and four colour floats, uploaded as they are");
} // namespace Glimra
