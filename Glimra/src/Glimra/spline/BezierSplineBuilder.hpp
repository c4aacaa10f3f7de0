// Glimra/spline/BezierSplineBuilder.hpp - grows a stroke path while it is
// drawn: each sample is filtered (spacing, width slope) and only the path's
// unfinished tail is fitted again, so a sample costs the same at any length.
#pragma once

#include <Glimra/BezierNode.hpp>

#include <Geomi/RectT.hpp>
#include <Geomi/Vector3T.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace Glimra
{
  class BezierSplineBuilder
  {
  public:
    /// Builds into `output`, which the caller owns and only reads between
    /// calls; it is not cleared here. `maxWidthSlope` is the largest change
    /// of w per unit of planar distance between consecutive samples.
    BezierSplineBuilder(std::vector<BezierNode>& output, float maxWidthSlope);
    ~BezierSplineBuilder();
    BezierSplineBuilder(const BezierSplineBuilder&) = delete;
    BezierSplineBuilder& operator=(const BezierSplineBuilder&) = delete;

    /// Adds one sample (x, y, half-width) and refits the tail. A sample
    /// nearer than minDistance to the one before the last moves the last
    /// sample instead; the tolerance (squared distance) is loosened by
    /// (step / referenceStep)^2 for fast movement when referenceStep > 0.
    /// Returns how many leading nodes of the output will not change again.
    uint64_t addPoint(Geomi::Vector3f point, float minDistance, float tolerance, float referenceStep);
    /// Bounds of the outline of the path so far; they only grow.
    const Geomi::Rectf& bounds() const;

  private:
    struct D;
    std::unique_ptr<D> d;
  };
} // namespace Glimra
