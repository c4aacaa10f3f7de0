#pragma once

#include <Geomi/Forward.hpp>
#include <Geomi/RectT.hpp>
#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>

#include <array>

namespace Geomi
{
  /// Oriented rectangle: a centre, two axis directions (normally of unit
  /// length) and a half-length along each axis. The corners are always listed
  /// in the order c - e0 a0 - e1 a1, c + e0 a0 - e1 a1, c + e0 a0 + e1 a1,
  /// c - e0 a0 + e1 a1.
  class Rectangle
  {
  public:
    /// Leaves the values zero; callers always assign before use.
    Rectangle() = default;
    /// The axis-aligned rectangle r: centre in its middle, axes (1, 0) and
    /// (0, 1), extents half its width and height.
    explicit Rectangle(const Rectf& r);
    /// Stores the values as given, without normalising the axes.
    Rectangle(const Vector2f& center, const Vector2f& axis0, float extent0, const Vector2f& axis1, float extent1);
    /// The image under m (projective) of a rectangle of the given size centred
    /// on the origin.
    Rectangle(const SizeF& size, const Matrix3f& m);

    const Vector2f& center() const { return m_center; }
    const Vector2f& axis0() const { return m_axis0; }
    const Vector2f& axis1() const { return m_axis1; }
    float extent0() const { return m_extent0; }
    float extent1() const { return m_extent1; }
    /// (2 extent0, 2 extent1).
    SizeF size() const { return SizeF(2.0f * m_extent0, 2.0f * m_extent1); }

    std::array<Vector2f, 4> computeCorners() const;
    void computeCorners(Vector2f (&corners)[4]) const;
    /// The smallest axis-aligned rectangle holding the four corners.
    Rectf boundingBox() const;

    /// True when p lies inside or on an edge. A rectangle whose axes are
    /// parallel (or zero) contains no point.
    bool contains(const Vector2f& p) const;
    /// True when all four corners of r pass the point test.
    bool contains(const Rectangle& r) const;
    /// True when the two rectangles overlap (one holds the other's centre, or
    /// two of their edges cross).
    bool intersects(const Rectangle& r) const;

    /// Replaces the rectangle by the smallest edge-aligned rectangle around
    /// its corners mapped projectively by m.
    void transform(const Matrix3f& m);

    /// A rectangle covering both a and b, with an axis between their axes.
    static Rectangle merge(const Rectangle& a, const Rectangle& b);

  private:
    Vector2f m_center;
    Vector2f m_axis0;
    Vector2f m_axis1;
    float m_extent0 = 0.0f;
    float m_extent1 = 0.0f;
  };
}
