/*
 * Solves the plane equation along the ray for t, treating a near-zero denominator as a parallel
 * ray.
 */
#include <Geomi/Plane.hpp>

#include <cmath>

namespace Geomi
{
  bool Plane::intersect(const Vector3f& origin, const Vector3f& direction, float& t) const
  {
    constexpr float epsilon = 1.1920929e-7f;
    const float den = m_normal.dot(direction);
    const float num = m_normal.dot(origin) - m_distance;
    if (std::abs(den) > epsilon)
    {
      // A negative t, behind the origin, counts too.
      t = -num / den;
      return true;
    }
    if (std::abs(num) <= epsilon)
    {
      t = 0.0f;
      return true;
    }
    return false;
  }
}
