#include <Geomi/Path.hpp>

#include <Geomi/Matrix3T.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace Geomi
{
  namespace
  {
    /// Squared distance from p to the segment a-b, or to the nearer end point
    /// where the perpendicular foot falls outside it.
    float segmentDistanceSqr(const Vector2f& p, const Vector2f& a, const Vector2f& b)
    {
      const Vector2f ab = b - a;
      const float len2 = ab.lengthSqr();
      if (len2 == 0.0f)
        return (p - a).lengthSqr();
      const float t = (p - a).dot(ab) / len2;
      if (t <= 0.0f)
        return (p - a).lengthSqr();
      if (t >= 1.0f)
        return (p - b).lengthSqr();
      return (p - (a + ab * t)).lengthSqr();
    }

    /// Marks the points to keep in (first, last), iteratively so that long
    /// paths cannot exhaust the stack.
    void douglasPeucker(const std::vector<Vector2f>& pts, std::vector<bool>& keep, float toleranceSqr)
    {
      std::vector<std::pair<std::size_t, std::size_t>> ranges{{0, pts.size() - 1}};
      while (!ranges.empty())
      {
        const auto [first, last] = ranges.back();
        ranges.pop_back();
        if (last <= first + 1)
          continue;
        std::size_t best = first;
        float bestDistance = -1.0f;
        for (std::size_t i = first + 1; i < last; ++i)
        {
          const float d = segmentDistanceSqr(pts[i], pts[first], pts[last]);
          if (d > bestDistance)
          {
            bestDistance = d;
            best = i;
          }
        }
        if (bestDistance > toleranceSqr)
        {
          keep[best] = true;
          // The range before the point is handled first.
          ranges.emplace_back(best, last);
          ranges.emplace_back(first, best);
        }
      }
    }

    struct Segment
    {
      Vector2f start;
      Vector2f direction;
      float length;
    };

    std::vector<Segment> segments(const Path& path, const Matrix3f& m)
    {
      std::vector<Segment> out;
      if (path.size() < 2)
        return out;
      out.reserve(path.size() - 1);
      Vector2f prev = m.mapAffine(path.point(0));
      for (std::size_t i = 1; i < path.size(); ++i)
      {
        const Vector2f next = m.mapAffine(path.point(i));
        Vector2f d = next - prev;
        const float len = d.length();
        if (len != 0.0f)
          d /= len;
        out.push_back(Segment{prev, d, len});
        prev = next;
      }
      return out;
    }
  }

  Vector2f Path::point(std::size_t index) const
  {
    if (index >= m_points.size())
      return Vector2f(0.0f, 0.0f);
    return m_points[index];
  }

  Vector2f Path::center() const
  {
    Vector2f sum(0.0f, 0.0f);
    for (const Vector2f& p : m_points)
      sum += p;
    if (m_points.empty())
      return Vector2f(std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN());
    return sum / float(m_points.size());
  }

  void Path::transform(const Matrix3f& m)
  {
    for (Vector2f& p : m_points)
      p = m.mapAffine(p);
  }

  bool Path::isDegenerate() const { return m_points.size() == 2 && (m_points[1] - m_points[0]).lengthSqr() < 1000.0f; }

  void Path::simplify(float minDistance, float tolerance)
  {
    if (m_points.empty())
      return;

    std::vector<Vector2f> thinned{m_points.front()};
    const float minSqr = minDistance * minDistance;
    bool lastKept = true;
    for (std::size_t i = 1; i < m_points.size(); ++i)
    {
      lastKept = (m_points[i] - thinned.back()).lengthSqr() >= minSqr;
      if (lastKept)
        thinned.push_back(m_points[i]);
    }
    if (!lastKept)
      thinned.push_back(m_points.back());

    std::vector<bool> keep(thinned.size(), false);
    keep.front() = true;
    keep.back() = true;
    douglasPeucker(thinned, keep, tolerance * tolerance);

    m_points.clear();
    for (std::size_t i = 0; i < thinned.size(); ++i)
      if (keep[i])
        m_points.push_back(thinned[i]);
  }

  void Path::simplifyAngular(float degrees)
  {
    if (m_points.size() < 3)
      return;
    float turn = 0.0f;
    std::size_t i = 0;
    while (i + 2 < m_points.size())
    {
      const Vector2f d1 = (m_points[i + 1] - m_points[i]).normalized();
      const Vector2f d2 = (m_points[i + 2] - m_points[i + 1]).normalized();
      // Rounding can push the dot product just outside [-1, 1].
      const double cosine = std::clamp(double(d1.dot(d2)), -1.0, 1.0);
      turn += float(std::acos(cosine) * 180.0 / std::numbers::pi);
      if (degrees > turn)
      {
        m_points.erase(m_points.begin() + std::ptrdiff_t(i + 1));
        continue;
      }
      turn = std::fmod(turn, degrees);
      ++i;
    }
  }

  bool Path::intersect(const Path& a, const Matrix3f& ma, const Path& b, const Matrix3f& mb)
  {
    const auto sa = segments(a, ma);
    const auto sb = segments(b, mb);
    for (const Segment& p : sa)
    {
      for (const Segment& q : sb)
      {
        const float den = p.direction.cross(q.direction);
        if (std::abs(den) < 1e-5f)
          continue;
        const Vector2f d = q.start - p.start;
        const float s = d.cross(q.direction) / den;
        const float r = d.cross(p.direction) / den;
        if (s >= 0.0f && s <= p.length && r >= 0.0f && r <= q.length)
          return true;
      }
    }
    return false;
  }
}
