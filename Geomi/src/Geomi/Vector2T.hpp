/*
 * A two-component value type whose arithmetic lives in the compound assignments: the binary
 * arithmetic operators take their left operand by value, apply the matching compound form and
 * return the result. Lengths are computed in LengthType, so integer vectors give a double, while
 * dot, cross and lengthSqr stay in T and must fit it. normalize builds on length and exists just
 * for floating-point components. The static assertions at the end hold the memory layout.
 */
#pragma once

#include <Geomi/Forward.hpp>
#include <Geomi/Tolerance.hpp>

#include <cmath>
#include <cstddef>
#include <type_traits>

namespace Geomi
{
  /// Two-component vector (x, y), stored in that order without padding.
  /// Float and double vectors compare with componentEqual's tolerance,
  /// integer vectors exactly.
  template <typename T>
  class Vector2T
  {
  public:
    using value_type = T;

    T x{};
    T y{};

    constexpr Vector2T() = default;
    // Left implicit so that a braced pair such as {100, 0} initializes a vector.
    constexpr Vector2T(T xv, T yv) : x(xv), y(yv) {}
    /// Converts each component with static_cast.
    template <typename U>
    constexpr explicit Vector2T(const Vector2T<U>& o) : x(static_cast<T>(o.x)), y(static_cast<T>(o.y))
    {
    }

    constexpr Vector2T& operator+=(const Vector2T& o)
    {
      x += o.x;
      y += o.y;
      return *this;
    }
    constexpr Vector2T& operator-=(const Vector2T& o)
    {
      x -= o.x;
      y -= o.y;
      return *this;
    }
    /// Component-wise product and quotient.
    constexpr Vector2T& operator*=(const Vector2T& o)
    {
      x *= o.x;
      y *= o.y;
      return *this;
    }
    constexpr Vector2T& operator/=(const Vector2T& o)
    {
      x /= o.x;
      y /= o.y;
      return *this;
    }
    // s is a copy, so v *= v.x scales both components by the old x.
    constexpr Vector2T& operator*=(T s)
    {
      x *= s;
      y *= s;
      return *this;
    }
    constexpr Vector2T& operator/=(T s)
    {
      x /= s;
      y /= s;
      return *this;
    }

    friend constexpr Vector2T operator+(Vector2T a, const Vector2T& b) { return a += b; }
    friend constexpr Vector2T operator-(Vector2T a, const Vector2T& b) { return a -= b; }
    friend constexpr Vector2T operator*(Vector2T a, const Vector2T& b) { return a *= b; }
    friend constexpr Vector2T operator/(Vector2T a, const Vector2T& b) { return a /= b; }
    // Since this friend is not itself a template, s converts to T: a Vector2f can be multiplied by
    // the int 2.
    friend constexpr Vector2T operator*(Vector2T a, T s) { return a *= s; }
    friend constexpr Vector2T operator*(T s, Vector2T a) { return a *= s; }
    friend constexpr Vector2T operator/(Vector2T a, T s) { return a /= s; }
    constexpr Vector2T operator-() const { return Vector2T(-x, -y); }

    friend constexpr bool operator==(const Vector2T& a, const Vector2T& b)
    {
      return componentEqual(a.x, b.x) && componentEqual(a.y, b.y);
    }

    constexpr T dot(const Vector2T& o) const { return x * o.x + y * o.y; }
    /// The 2-D cross product x * o.y - y * o.x.
    constexpr T cross(const Vector2T& o) const { return x * o.y - y * o.x; }
    constexpr T lengthSqr() const { return x * x + y * y; }
    LengthType<T> length() const
    {
      using L = LengthType<T>;
      // Widening before the products keeps large integers from overflowing: (50000, 0) squares to
      // 2.5e9, beyond a 32-bit int.
      return std::sqrt(L(x) * L(x) + L(y) * L(y));
    }

    /// Scales the vector to the length len; a zero vector stays unchanged.
    Vector2T& normalize(T len = T(1))
      requires std::is_floating_point_v<T>
    {
      const T l = length();
      if (l != T(0))
      {
        // For (3, 4) and len 10, l is 5 and f is 2, giving (6, 8); a negative len reverses the
        // direction.
        const T f = len / l;
        x *= f;
        y *= f;
      }
      return *this;
    }
    Vector2T normalized(T len = T(1)) const
      requires std::is_floating_point_v<T>
    {
      Vector2T v(*this);
      return v.normalize(len);
    }
  };

  // T is deduced from both arguments, so they must have the same component type.
  template <typename T>
  constexpr T dot(const Vector2T<T>& a, const Vector2T<T>& b)
  {
    return a.dot(b);
  }
  template <typename T>
  constexpr T cross(const Vector2T<T>& a, const Vector2T<T>& b)
  {
    return a.cross(b);
  }

  // The memory image of a vector is its components in order; bundles and
  // tagged binary data rely on it.
  static_assert(sizeof(Vector2f) == 2 * sizeof(float) && offsetof(Vector2f, y) == sizeof(float));
  static_assert(sizeof(Vector2i) == 2 * sizeof(int) && offsetof(Vector2i, y) == sizeof(int));
  static_assert(sizeof(Vector2d) == 2 * sizeof(double) && offsetof(Vector2d, y) == sizeof(double));
  // Trivial copying is what permits filling vectors with memcpy; a user-written copy constructor
  // or destructor would break it.
  static_assert(std::is_standard_layout_v<Vector2f> && std::is_trivially_copyable_v<Vector2f>);
  static_assert(std::is_trivially_copyable_v<Vector2i> && std::is_trivially_copyable_v<Vector2d>);
}
