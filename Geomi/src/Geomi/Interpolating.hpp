#pragma once

#include <Geomi/Vector2T.hpp>

#include <cstddef>
#include <vector>

namespace Geomi
{
  /// Cubic Hermite spline through its control points, with tangents built as
  /// points are appended: the first tangent is zero, every inner point gets
  /// half the difference of its neighbours, the last a tenth of the last step.
  class Interpolating
  {
  public:
    void add(const Vector2f& p);
    /// Removes a control point and its tangent; the other tangents stay. An
    /// index at or beyond size() is ignored.
    void remove(std::size_t index);
    void clear();
    std::size_t size() const { return m_points.size(); }

    /// The control point at index; (0, 0) for an index at or beyond size().
    Vector2f getControlPoint(std::size_t index) const;
    /// The tangent at index; (0, 0) for an index at or beyond size().
    Vector2f tangent(std::size_t index) const;
    /// The curve point at x, from 0 at the first control point to size() - 1
    /// at the last; outside that range the end points, (0, 0) when empty.
    Vector2f get(float x) const;
    /// Derivative of the segment from point index to index + 1 at t in
    /// [0, 1]; (0, 0) when that segment does not exist.
    Vector2f getDerivative(std::size_t index, float t) const;
    /// The point of the segment from index to index + 1 at t; (0, 0) when
    /// that segment does not exist.
    Vector2f getPoint(std::size_t index, float t) const;

  private:
    std::vector<Vector2f> m_points;
    std::vector<Vector2f> m_tangents;
  };
}
