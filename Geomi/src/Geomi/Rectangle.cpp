/*
 * Builds oriented rectangles, tests them against points and each other, and refits them after a
 * mapping or a merge. The constructors set centre, axes and extents, which computeCorners turns
 * into four corners in ring order. The edge loops rely on neighbours in that list being joined by
 * an edge. Transform and merge project corners onto chosen axes and take the new centre and
 * extents from the lowest and highest projections.
 */
#include <Geomi/Rectangle.hpp>

#include <Geomi/Matrix3T.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Geomi
{
  namespace
  {
    /// True when the segments p + u (q - p) and r + v (s - r) cross for u and
    /// v in [0, 1]; nearly parallel segments never cross.
    bool segmentsCross(const Vector2f& p, const Vector2f& q, const Vector2f& r, const Vector2f& s)
    {
      const Vector2f e = q - p;
      const Vector2f f = s - r;
      // Setting p + u e = r + v f and crossing both sides with f, then with e, removes one unknown
      // each time, so both parameters share this denominator.
      const float den = e.cross(f);
      if (std::abs(den) < 1e-5f)
        return false;
      const Vector2f d = r - p;
      const float u = d.cross(f) / den;
      const float v = d.cross(e) / den;
      return u >= 0.0f && u <= 1.0f && v >= 0.0f && v <= 1.0f;
    }
  }

  Rectangle::Rectangle(const Rectf& r)
    : m_center(r.center()),
      m_axis0(1.0f, 0.0f),
      m_axis1(0.0f, 1.0f),
      m_extent0(r.width() * 0.5f),
      m_extent1(r.height() * 0.5f)
  {
  }

  Rectangle::Rectangle(const Vector2f& center, const Vector2f& axis0, float extent0, const Vector2f& axis1,
                       float extent1)
    : m_center(center), m_axis0(axis0), m_axis1(axis1), m_extent0(extent0), m_extent1(extent1)
  {
  }

  Rectangle::Rectangle(const SizeF& size, const Matrix3f& m)
  {
    m_center = m.mapProjective(Vector2f(0.0f, 0.0f));
    // The half-width vector is mapped before its length is taken as the extent: a 4 by 2 size
    // under the identity gives (2, 0), hence extent 2 and axis (1, 0).
    m_axis0 = m.mapProjective(Vector2f(size.width * 0.5f, 0.0f)) - m_center;
    m_extent0 = m_axis0.length();
    if (m_extent0 != 0.0f)
      m_axis0 /= m_extent0;
    m_axis1 = m.mapProjective(Vector2f(0.0f, size.height * 0.5f)) - m_center;
    m_extent1 = m_axis1.length();
    m_axis1.normalize();
  }

  std::array<Vector2f, 4> Rectangle::computeCorners() const
  {
    const Vector2f a = m_axis0 * m_extent0;
    const Vector2f b = m_axis1 * m_extent1;
    return {m_center - a - b, m_center + a - b, m_center + a + b, m_center - a + b};
  }

  void Rectangle::computeCorners(Vector2f (&corners)[4]) const
  {
    const auto c = computeCorners();
    std::copy(c.begin(), c.end(), corners);
  }

  Rectf Rectangle::boundingBox() const
  {
    const auto c = computeCorners();
    Rectf box(c[0], c[0]);
    for (const Vector2f& p : c)
      box.expand(p);
    return box;
  }

  bool Rectangle::contains(const Vector2f& p) const
  {
    const Vector2f d = p - m_center;
    // Solves d = s axis0 + t axis1 by Cramer's rule, so axes that are not perpendicular work too.
    // The negated test also rejects a NaN determinant.
    const float det = m_axis0.cross(m_axis1);
    if (!(std::abs(det) > 1e-8f))
      return false;
    const float s = (m_axis1.y * d.x - m_axis1.x * d.y) / det;
    const float t = (m_axis0.x * d.y - m_axis0.y * d.x) / det;
    return std::abs(s) <= m_extent0 && std::abs(t) <= m_extent1;
  }

  bool Rectangle::contains(const Rectangle& r) const
  {
    const auto c = r.computeCorners();
    return std::all_of(c.begin(), c.end(), [this](const Vector2f& p) { return contains(p); });
  }

  bool Rectangle::intersects(const Rectangle& r) const
  {
    if (r.contains(m_center) || contains(r.m_center))
      return true;
    // With unit axes no corner lies farther from its centre than the sum of its two extents, so
    // centres farther apart than all four extents rule out contact before the 16 edge tests.
    const float reach = m_extent0 + m_extent1 + r.m_extent0 + r.m_extent1;
    if ((r.m_center - m_center).lengthSqr() > reach * reach)
      return false;
    const auto mine = computeCorners();
    const auto theirs = r.computeCorners();
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        if (segmentsCross(mine[i], mine[(i + 1) % 4], theirs[j], theirs[(j + 1) % 4]))
          return true;
    return false;
  }

  void Rectangle::transform(const Matrix3f& m)
  {
    auto c = computeCorners();
    for (Vector2f& p : c)
      p = m.mapProjective(p);

    float bestArea = std::numeric_limits<float>::infinity();
    for (int k = 0; k < 4; ++k)
    {
      const Vector2f origin = c[k];
      const Vector2f a = (c[(k + 1) % 4] - origin).normalized();
      const Vector2f b(-a.y, a.x);
      // The origin corner projects to 0 on both axes, so 0 is a valid start for every bound.
      float minA = 0.0f, maxA = 0.0f, minB = 0.0f, maxB = 0.0f;
      for (const Vector2f& p : c)
      {
        const Vector2f d = p - origin;
        const float pa = d.dot(a);
        const float pb = d.dot(b);
        minA = std::min(minA, pa);
        maxA = std::max(maxA, pa);
        minB = std::min(minB, pb);
        maxB = std::max(maxB, pb);
      }
      const float area = (maxA - minA) * (maxB - minB);
      // A tie keeps the earlier edge, and a NaN area is skipped.
      if (!(area < bestArea))
        continue;
      bestArea = area;
      m_axis0 = a;
      m_axis1 = b;
      m_extent0 = (maxA - minA) * 0.5f;
      m_extent1 = (maxB - minB) * 0.5f;
      m_center = origin + a * ((minA + maxA) * 0.5f) + b * ((minB + maxB) * 0.5f);
    }
  }

  Rectangle Rectangle::merge(const Rectangle& p, const Rectangle& q)
  {
    Vector2f center = (p.m_center + q.m_center) * 0.5f;
    // Flipping one axis when they point apart keeps the sum from cancelling: (1, 0) and (-1, 0)
    // give (1, 0), not zero.
    Vector2f axis0 = p.m_axis0.dot(q.m_axis0) >= 0.0f ? (p.m_axis0 + q.m_axis0) * 0.5f : (p.m_axis0 - q.m_axis0) * 0.5f;
    axis0.normalize();
    Vector2f axis1 = Vector2f(axis0.y, -axis0.x).normalized();

    float min0 = std::numeric_limits<float>::infinity();
    float max0 = -min0;
    float min1 = min0;
    float max1 = -min0;
    for (const Rectangle* r : {&p, &q})
    {
      for (const Vector2f& c : r->computeCorners())
      {
        const Vector2f d = c - center;
        min0 = std::min(min0, d.dot(axis0));
        max0 = std::max(max0, d.dot(axis0));
        min1 = std::min(min1, d.dot(axis1));
        max1 = std::max(max1, d.dot(axis1));
      }
    }
    // The bounds are relative to the provisional centre, so their midpoint is the shift: -3 and 5
    // move it by 1 and give extent 4.
    center += axis0 * ((min0 + max0) * 0.5f) + axis1 * ((min1 + max1) * 0.5f);
    return Rectangle(center, axis0, (max0 - min0) * 0.5f, axis1, (max1 - min1) * 0.5f);
  }
}
