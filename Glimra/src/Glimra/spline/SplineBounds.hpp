// Glimra/spline/SplineBounds.hpp - measuring and cutting stroke paths: the
// exact outline bounds, a cheaper bound from the control points, and the
// extraction of a part of a path between two (segment, parameter) positions.
#pragma once

#include <Glimra/BezierNode.hpp>

#include <Geomi/RectT.hpp>

#include <cstdint>
#include <vector>

namespace Glimra
{
  /// A part of a path: from parameter beginT of segment beginSegment (nodes
  /// beginSegment and beginSegment + 1) to parameter endT of segment endSegment.
  struct SplineRange
  {
    uint64_t beginSegment = 0;
    float beginT = 0.0f;
    uint64_t endSegment = 0;
    float endT = 0.0f;
  };

  /// Bounds of the stroke's outline: each segment's centre-line extremes
  /// widened by the half-width there; the empty rectangle for an empty path.
  Geomi::Rectf splineBounds2D(const std::vector<BezierNode>& path);
  /// The same for the nodes [first, last) and the segments between them.
  Geomi::Rectf splineBounds2D(const BezierNode* first, const BezierNode* last);
  /// A bound from the control points alone; never smaller than splineBounds2D.
  Geomi::Rectf splineBoundsApproximation2D(const std::vector<BezierNode>& path);
  /// A new path covering `range`, the cut segments split exactly. Empty for
  /// an empty or reversed range and for a range that reaches beyond the path.
  /// When both ends lie in one segment, endT counts in the uncut segment.
  std::vector<BezierNode> splineExtractRange(const std::vector<BezierNode>& path, SplineRange range);
} // namespace Glimra
