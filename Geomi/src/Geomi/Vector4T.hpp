/*
 * Treats x, y, z and w as four equal components: w enters products, lengths, normalization and
 * comparison like the others, and nothing here divides by it. Arithmetic runs through the compound
 * assignments, which the value-returning operators apply to a copy of their left operand. length
 * converts to LengthType before squaring; normalize, limited to floating-point components, divides
 * the wanted length by it and scales in place.
 */
#pragma once

#include <Geomi/Forward.hpp>
#include <Geomi/Tolerance.hpp>

#include <cmath>
#include <cstddef>
#include <type_traits>

namespace Geomi
{
  /// Four-component vector (x, y, z, w), stored in that order without
  /// padding. Float and double vectors compare with componentEqual's
  /// tolerance, integer vectors exactly.
  template <typename T>
  class Vector4T
  {
  public:
    using value_type = T;

    T x{};
    T y{};
    T z{};
    T w{};

    constexpr Vector4T() = default;
    constexpr Vector4T(T xv, T yv, T zv, T wv) : x(xv), y(yv), z(zv), w(wv) {}
    /// Converts each component with static_cast.
    template <typename U>
    constexpr explicit Vector4T(const Vector4T<U>& o)
      : x(static_cast<T>(o.x)), y(static_cast<T>(o.y)), z(static_cast<T>(o.z)), w(static_cast<T>(o.w))
    {
    }

    constexpr Vector4T& operator+=(const Vector4T& o)
    {
      x += o.x;
      y += o.y;
      z += o.z;
      w += o.w;
      return *this;
    }
    constexpr Vector4T& operator-=(const Vector4T& o)
    {
      x -= o.x;
      y -= o.y;
      z -= o.z;
      w -= o.w;
      return *this;
    }
    /// Component-wise product and quotient.
    constexpr Vector4T& operator*=(const Vector4T& o)
    {
      // Each step touches one component of both operands, so v *= v squares the components even
      // though o is then the object itself.
      x *= o.x;
      y *= o.y;
      z *= o.z;
      w *= o.w;
      return *this;
    }
    constexpr Vector4T& operator/=(const Vector4T& o)
    {
      x /= o.x;
      y /= o.y;
      z /= o.z;
      w /= o.w;
      return *this;
    }
    constexpr Vector4T& operator*=(T s)
    {
      x *= s;
      y *= s;
      z *= s;
      w *= s;
      return *this;
    }
    // For integer T the quotient is truncated towards zero, so dividing by 2 turns 7 into 3 and -7
    // into -3.
    constexpr Vector4T& operator/=(T s)
    {
      x /= s;
      y /= s;
      z /= s;
      w /= s;
      return *this;
    }

    friend constexpr Vector4T operator+(Vector4T a, const Vector4T& b) { return a += b; }
    friend constexpr Vector4T operator-(Vector4T a, const Vector4T& b) { return a -= b; }
    friend constexpr Vector4T operator*(Vector4T a, const Vector4T& b) { return a *= b; }
    friend constexpr Vector4T operator/(Vector4T a, const Vector4T& b) { return a /= b; }
    friend constexpr Vector4T operator*(Vector4T a, T s) { return a *= s; }
    friend constexpr Vector4T operator*(T s, Vector4T a) { return a *= s; }
    friend constexpr Vector4T operator/(Vector4T a, T s) { return a /= s; }
    constexpr Vector4T operator-() const { return Vector4T(-x, -y, -z, -w); }

    // The first component pair outside the tolerance ends the test. Operator != follows from this
    // one by the C++20 rewriting rules.
    friend constexpr bool operator==(const Vector4T& a, const Vector4T& b)
    {
      return componentEqual(a.x, b.x) && componentEqual(a.y, b.y) && componentEqual(a.z, b.z) &&
             componentEqual(a.w, b.w);
    }

    constexpr T dot(const Vector4T& o) const { return x * o.x + y * o.y + z * o.z + w * o.w; }
    constexpr T lengthSqr() const { return x * x + y * y + z * z + w * w; }
    LengthType<T> length() const
    {
      using L = LengthType<T>;
      // (1, 1, 1, 1) has length 2. The squares are summed without prior scaling, so float
      // components around 1e20 already give infinity.
      return std::sqrt(L(x) * L(x) + L(y) * L(y) + L(z) * L(z) + L(w) * L(w));
    }

    /// Scales the vector to the length len; a zero vector stays unchanged.
    Vector4T& normalize(T len = T(1))
      requires std::is_floating_point_v<T>
    {
      const T l = length();
      if (l != T(0))
        *this *= len / l;
      return *this;
    }
    // Leaves the object itself unchanged. A zero vector comes back as zero, so callers cannot
    // count on the result having length len.
    Vector4T normalized(T len = T(1)) const
      requires std::is_floating_point_v<T>
    {
      Vector4T v(*this);
      return v.normalize(len);
    }
  };

  template <typename T>
  constexpr T dot(const Vector4T<T>& a, const Vector4T<T>& b)
  {
    return a.dot(b);
  }

  // With these offsets, copying the floats {1, 2, 3, 4} over a Vector4f sets x to 1 and w to 4.
  static_assert(sizeof(Vector4f) == 4 * sizeof(float) && offsetof(Vector4f, y) == sizeof(float) &&
                offsetof(Vector4f, z) == 2 * sizeof(float) && offsetof(Vector4f, w) == 3 * sizeof(float));
  static_assert(sizeof(Vector4i) == 4 * sizeof(int) && offsetof(Vector4i, w) == 3 * sizeof(int));
  static_assert(sizeof(Vector4d) == 4 * sizeof(double) && offsetof(Vector4d, w) == 3 * sizeof(double));
  static_assert(std::is_standard_layout_v<Vector4f> && std::is_trivially_copyable_v<Vector4f>);
  static_assert(std::is_trivially_copyable_v<Vector4i> && std::is_trivially_copyable_v<Vector4d>);
}
