// Glimra/spline/BezierSplineFitter.hpp - least-squares fit of a piecewise
// cubic Bezier path to sampled points (x, y and half-width w fitted alike),
// refined by Newton-Raphson reparameterisation and split at the worst sample
// until every sample lies within the tolerance.
#pragma once

#include <Glimra/BezierNode.hpp>

#include <Geomi/Vector3T.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace Glimra
{
  class BezierSplineFitter
  {
  public:
    /// A view of `count` samples from `points`; they are not copied and must
    /// outlive the fitter.
    BezierSplineFitter(const Geomi::Vector3f* points, uint64_t count);
    ~BezierSplineFitter();
    BezierSplineFitter(const BezierSplineFitter&) = delete;
    BezierSplineFitter& operator=(const BezierSplineFitter&) = delete;

    /// Appends the fitted path to `output` (not cleared; its last node's
    /// control-out is overwritten when output already holds nodes). The
    /// tolerance is the largest accepted squared distance of a sample from
    /// the path. A tangent of (0, 0, 0) is derived from the samples; any
    /// other value gives the direction at that end (endTangent points back
    /// into the curve).
    void fit(std::vector<BezierNode>& output, float tolerance, Geomi::Vector3f startTangent,
             Geomi::Vector3f endTangent) const;
    [[nodiscard]] std::vector<BezierNode> fit(float tolerance, Geomi::Vector3f startTangent,
                                              Geomi::Vector3f endTangent) const;

  private:
    struct D;
    std::unique_ptr<D> d;
  };
} // namespace Glimra
