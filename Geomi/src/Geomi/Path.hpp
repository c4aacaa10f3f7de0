#pragma once

#include <Geomi/Forward.hpp>
#include <Geomi/Vector2T.hpp>

#include <cstddef>
#include <vector>

namespace Geomi
{
  /// A polyline of 2-D points with simplification, centre, transform and a
  /// segment-intersection test.
  class Path
  {
  public:
    void addPoint(const Vector2f& p) { m_points.push_back(p); }
    /// The point at index; an index at or beyond size() gives (0, 0) instead
    /// of reading outside the list.
    Vector2f point(std::size_t index) const;
    std::vector<Vector2f> points() const { return m_points; }
    std::size_t size() const { return m_points.size(); }
    void clear() { m_points.clear(); }

    /// Mean of the points; an empty path gives NaN components.
    Vector2f center() const;
    /// Maps every point affinely (first two rows of m).
    void transform(const Matrix3f& m);
    /// True only for exactly two points closer than sqrt(1000).
    bool isDegenerate() const;

    /// Drops points closer than minDistance to the last kept one, then
    /// removes points within tolerance of the line through their neighbours
    /// (Ramer-Douglas-Peucker).
    void simplify(float minDistance, float tolerance);
    /// Removes inner points while the accumulated turn stays below degrees.
    void simplifyAngular(float degrees);

    /// True when a segment of a (mapped affinely by ma) crosses a segment of
    /// b (mapped by mb); parallel segments never count.
    static bool intersect(const Path& a, const Matrix3f& ma, const Path& b, const Matrix3f& mb);

  private:
    std::vector<Vector2f> m_points;
  };
}
