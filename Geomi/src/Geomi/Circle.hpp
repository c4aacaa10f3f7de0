#pragma once

#include <Geomi/RectT.hpp>
#include <Geomi/Vector2T.hpp>

namespace Geomi
{
  /// A circle; the squared radius is kept equal to radius * radius.
  class Circle
  {
  public:
    /// Centre (0, 0), radius 1.
    Circle() = default;
    Circle(const Vector2f& center, float radius) : m_center(center), m_radius(radius), m_radiusSqr(radius * radius) {}

    const Vector2f& center() const { return m_center; }
    float radius() const { return m_radius; }
    float radiusSqr() const { return m_radiusSqr; }

    void setCenter(const Vector2f& center) { m_center = center; }
    void setRadius(float radius)
    {
      m_radius = radius;
      m_radiusSqr = radius * radius;
    }

    Rectf boundingBox() const
    {
      return Rectf(m_center - Vector2f(m_radius, m_radius), m_center + Vector2f(m_radius, m_radius));
    }

    /// True when p lies inside or on the circle.
    bool contains(const Vector2f& p) const { return (p - m_center).lengthSqr() <= m_radiusSqr; }
    /// True when all four corners of r lie inside the circle.
    bool contains(const Rectf& r) const
    {
      return contains(r.low) && contains(r.high) && contains(Vector2f(r.low.x, r.high.y)) &&
             contains(Vector2f(r.high.x, r.low.y));
    }
    /// True when the point of r nearest to the centre lies inside the circle.
    bool intersects(const Rectf& r) const
    {
      const Vector2f nearest(m_center.x < r.low.x ? r.low.x : (m_center.x > r.high.x ? r.high.x : m_center.x),
                             m_center.y < r.low.y ? r.low.y : (m_center.y > r.high.y ? r.high.y : m_center.y));
      return contains(nearest);
    }

  private:
    Vector2f m_center{0.0f, 0.0f};
    float m_radius = 1.0f;
    float m_radiusSqr = 1.0f;
  };
}
