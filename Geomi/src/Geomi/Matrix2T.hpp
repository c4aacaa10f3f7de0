#pragma once

#include <Geomi/Forward.hpp>
#include <Geomi/MatrixOps.hpp>
#include <Geomi/Vector2T.hpp>

#include <cmath>
#include <type_traits>

namespace Geomi
{
  /// 2-by-2 matrix stored row by row (m00 m01 m10 m11) without padding,
  /// applied to column vectors: the first row gives the first output
  /// coordinate. A default-constructed matrix is the identity.
  template <typename T>
  class Matrix2T
  {
  public:
    using value_type = T;

    T m[4]{T(1), T(0), T(0), T(1)};

    constexpr Matrix2T() = default;
    constexpr Matrix2T(T m00, T m01, T m10, T m11) : m{m00, m01, m10, m11} {}

    static constexpr Matrix2T identity() { return Matrix2T(); }

    constexpr T& operator()(int r, int c) { return m[r * 2 + c]; }
    constexpr T operator()(int r, int c) const { return m[r * 2 + c]; }
    constexpr T* data() { return m; }
    constexpr const T* data() const { return m; }

    constexpr Matrix2T& transpose()
    {
      MatrixOps::transpose<T, 2>(m);
      return *this;
    }
    constexpr Matrix2T transposed() const
    {
      Matrix2T t(*this);
      return t.transpose();
    }

    constexpr Matrix2T& operator+=(const Matrix2T& o)
    {
      MatrixOps::add(m, o.m, T(1));
      return *this;
    }
    constexpr Matrix2T& operator-=(const Matrix2T& o)
    {
      MatrixOps::add(m, o.m, T(-1));
      return *this;
    }
    constexpr Matrix2T& operator*=(T s)
    {
      MatrixOps::scale(m, s);
      return *this;
    }
    constexpr Matrix2T& operator*=(const Matrix2T& o) { return *this = *this * o; }

    friend constexpr Matrix2T operator+(Matrix2T a, const Matrix2T& b) { return a += b; }
    friend constexpr Matrix2T operator-(Matrix2T a, const Matrix2T& b) { return a -= b; }
    friend constexpr Matrix2T operator*(Matrix2T a, T s) { return a *= s; }
    friend constexpr Matrix2T operator*(T s, Matrix2T a) { return a *= s; }
    /// The matrix product: a vector mapped by a * b is mapped by b first.
    friend constexpr Matrix2T operator*(const Matrix2T& a, const Matrix2T& b)
    {
      Matrix2T r;
      MatrixOps::multiply<T, 2>(a.m, b.m, r.m);
      return r;
    }
    friend constexpr Vector2T<T> operator*(const Matrix2T& a, const Vector2T<T>& v)
    {
      return Vector2T<T>(a.m[0] * v.x + a.m[1] * v.y, a.m[2] * v.x + a.m[3] * v.y);
    }

    friend constexpr bool operator==(const Matrix2T& a, const Matrix2T& b) { return MatrixOps::equal(a.m, b.m); }

    constexpr T determinant() const { return m[0] * m[3] - m[1] * m[2]; }
    /// The transposed matrix of cofactors.
    constexpr Matrix2T adjugate() const { return Matrix2T(m[3], -m[1], -m[2], m[0]); }

    /// The inverse built from the cofactors. When |determinant| <= tolerance
    /// *ok is set to false and the adjugate is returned unscaled; otherwise
    /// *ok is set to true and the result is adjugate / determinant.
    Matrix2T inverse(bool* ok = nullptr, T tolerance = T(1e-8)) const
      requires std::is_floating_point_v<T>
    {
      const T det = determinant();
      Matrix2T adj = adjugate();
      // A NaN determinant fails as well.
      const bool invertible = std::abs(det) > tolerance;
      if (ok)
        *ok = invertible;
      if (invertible)
      {
        for (T& v : adj.m)
          v /= det;
      }
      return adj;
    }
  };

  static_assert(sizeof(Matrix2f) == 4 * sizeof(float) && std::is_standard_layout_v<Matrix2f>);
  static_assert(sizeof(Matrix2d) == 4 * sizeof(double) && std::is_trivially_copyable_v<Matrix2d>);
  static_assert(std::is_trivially_copyable_v<Matrix2f>);
}
