#pragma once

#include <Geomi/Vector3T.hpp>

namespace Geomi
{
  /// The points p with dot(normal, p) = distance. The normal is used as
  /// given, so distances are scaled by its length.
  class Plane
  {
  public:
    /// The plane through point with the given normal.
    Plane(const Vector3f& normal, const Vector3f& point) : m_normal(normal), m_distance(normal.dot(point)) {}
    Plane(const Vector3f& normal, float distance) : m_normal(normal), m_distance(distance) {}

    const Vector3f& normal() const { return m_normal; }
    float distance() const { return m_distance; }

    /// dot(normal, p) - distance, signed.
    float distanceTo(const Vector3f& p) const { return m_normal.dot(p) - m_distance; }

    /// Intersects the ray origin + t direction with the plane. Returns true
    /// and sets t where they meet; a ray lying in the plane gives t = 0. A ray
    /// parallel to the plane and off it gives false and leaves t unchanged.
    bool intersect(const Vector3f& origin, const Vector3f& direction, float& t) const;

  private:
    Vector3f m_normal;
    float m_distance;
  };
}
