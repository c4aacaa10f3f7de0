/*
 * Provides arithmetic, tolerant comparison and dot and cross products on three components. The
 * compound assignments change the object and return it, which lets the binary forms work on a
 * by-value copy of the left operand. normalize measures with length and rescales through the
 * scalar operator*=, and normalized does the same on a copy. Integer vectors get their length in
 * double but have no normalize.
 */
#pragma once

#include <Geomi/Forward.hpp>
#include <Geomi/Tolerance.hpp>

#include <cmath>
#include <cstddef>
#include <type_traits>

namespace Geomi
{
  /// Three-component vector (x, y, z), stored in that order without padding.
  /// Float and double vectors compare with componentEqual's tolerance,
  /// integer vectors exactly.
  template <typename T>
  class Vector3T
  {
  public:
    using value_type = T;

    T x{};
    T y{};
    T z{};

    constexpr Vector3T() = default;
    constexpr Vector3T(T xv, T yv, T zv) : x(xv), y(yv), z(zv) {}
    /// Converts each component with static_cast.
    template <typename U>
    constexpr explicit Vector3T(const Vector3T<U>& o)
      : x(static_cast<T>(o.x)), y(static_cast<T>(o.y)), z(static_cast<T>(o.z))
    {
    }

    constexpr Vector3T& operator+=(const Vector3T& o)
    {
      x += o.x;
      y += o.y;
      z += o.z;
      return *this;
    }
    constexpr Vector3T& operator-=(const Vector3T& o)
    {
      x -= o.x;
      y -= o.y;
      z -= o.z;
      return *this;
    }
    /// Component-wise product and quotient.
    constexpr Vector3T& operator*=(const Vector3T& o)
    {
      x *= o.x;
      y *= o.y;
      z *= o.z;
      return *this;
    }
    // For integer T each component of o must be nonzero, as integer division by zero is undefined.
    constexpr Vector3T& operator/=(const Vector3T& o)
    {
      x /= o.x;
      y /= o.y;
      z /= o.z;
      return *this;
    }
    constexpr Vector3T& operator*=(T s)
    {
      x *= s;
      y *= s;
      z *= s;
      return *this;
    }
    // Divides each component directly; multiplying by 1 / s instead would give 0 for an integer s
    // such as 2.
    constexpr Vector3T& operator/=(T s)
    {
      x /= s;
      y /= s;
      z /= s;
      return *this;
    }

    friend constexpr Vector3T operator+(Vector3T a, const Vector3T& b) { return a += b; }
    friend constexpr Vector3T operator-(Vector3T a, const Vector3T& b) { return a -= b; }
    friend constexpr Vector3T operator*(Vector3T a, const Vector3T& b) { return a *= b; }
    friend constexpr Vector3T operator/(Vector3T a, const Vector3T& b) { return a /= b; }
    friend constexpr Vector3T operator*(Vector3T a, T s) { return a *= s; }
    friend constexpr Vector3T operator*(T s, Vector3T a) { return a *= s; }
    friend constexpr Vector3T operator/(Vector3T a, T s) { return a /= s; }
    constexpr Vector3T operator-() const { return Vector3T(-x, -y, -z); }

    // The absolute tolerance is lost in rounding between float components of magnitude 4 and more,
    // so those must match exactly. Tolerant equality is also not transitive: 0 equals 2^-23 and
    // 2^-23 equals 2^-22, but 0 does not equal 2^-22.
    friend constexpr bool operator==(const Vector3T& a, const Vector3T& b)
    {
      return componentEqual(a.x, b.x) && componentEqual(a.y, b.y) && componentEqual(a.z, b.z);
    }

    constexpr T dot(const Vector3T& o) const { return x * o.x + y * o.y + z * o.z; }
    constexpr Vector3T cross(const Vector3T& o) const
    {
      // The result is perpendicular to both operands and changes sign when they are swapped: (1,
      // 0, 0) with (0, 1, 0) gives (0, 0, 1). Parallel operands give zero.
      return Vector3T(y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x);
    }
    constexpr T lengthSqr() const { return x * x + y * y + z * z; }
    LengthType<T> length() const
    {
      using L = LengthType<T>;
      return std::sqrt(L(x) * L(x) + L(y) * L(y) + L(z) * L(z));
    }

    /// Scales the vector to the length len; a zero vector stays unchanged.
    Vector3T& normalize(T len = T(1))
      requires std::is_floating_point_v<T>
    {
      const T l = length();
      if (l != T(0))
        *this *= len / l;
      return *this;
    }
    Vector3T normalized(T len = T(1)) const
      requires std::is_floating_point_v<T>
    {
      Vector3T v(*this);
      return v.normalize(len);
    }
  };

  template <typename T>
  constexpr T dot(const Vector3T<T>& a, const Vector3T<T>& b)
  {
    return a.dot(b);
  }
  template <typename T>
  constexpr Vector3T<T> cross(const Vector3T<T>& a, const Vector3T<T>& b)
  {
    return a.cross(b);
  }

  static_assert(sizeof(Vector3f) == 3 * sizeof(float) && offsetof(Vector3f, y) == sizeof(float) &&
                offsetof(Vector3f, z) == 2 * sizeof(float));
  static_assert(sizeof(Vector3i) == 3 * sizeof(int) && offsetof(Vector3i, z) == 2 * sizeof(int));
  // A virtual function or an extra data member would change the size and stop the build here.
  static_assert(sizeof(Vector3d) == 3 * sizeof(double) && offsetof(Vector3d, z) == 2 * sizeof(double));
  static_assert(std::is_standard_layout_v<Vector3f> && std::is_trivially_copyable_v<Vector3f>);
  static_assert(std::is_trivially_copyable_v<Vector3i> && std::is_trivially_copyable_v<Vector3d>);
}
