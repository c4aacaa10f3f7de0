#pragma once

#include <Geomi/Forward.hpp>
#include <Geomi/MatrixOps.hpp>
#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>

#include <array>
#include <cmath>
#include <type_traits>

namespace Geomi
{
  /// 3-by-3 matrix stored row by row (m00 m01 m02 m10 ... m22) without
  /// padding, applied to column vectors: the first row gives the first output
  /// coordinate. A default-constructed matrix is the identity.
  template <typename T>
  class Matrix3T
  {
  public:
    using value_type = T;

    T m[9]{T(1), T(0), T(0), T(0), T(1), T(0), T(0), T(0), T(1)};

    constexpr Matrix3T() = default;
    constexpr Matrix3T(T m00, T m01, T m02, T m10, T m11, T m12, T m20, T m21, T m22)
      : m{m00, m01, m02, m10, m11, m12, m20, m21, m22}
    {
    }

    static constexpr Matrix3T identity() { return Matrix3T(); }

    constexpr T& operator()(int r, int c) { return m[r * 3 + c]; }
    constexpr T operator()(int r, int c) const { return m[r * 3 + c]; }
    constexpr T* data() { return m; }
    constexpr const T* data() const { return m; }

    constexpr Matrix3T& transpose()
    {
      MatrixOps::transpose<T, 3>(m);
      return *this;
    }
    constexpr Matrix3T transposed() const
    {
      Matrix3T t(*this);
      return t.transpose();
    }

    constexpr Matrix3T& operator+=(const Matrix3T& o)
    {
      MatrixOps::add(m, o.m, T(1));
      return *this;
    }
    constexpr Matrix3T& operator-=(const Matrix3T& o)
    {
      MatrixOps::add(m, o.m, T(-1));
      return *this;
    }
    constexpr Matrix3T& operator*=(T s)
    {
      MatrixOps::scale(m, s);
      return *this;
    }
    constexpr Matrix3T& operator*=(const Matrix3T& o) { return *this = *this * o; }

    friend constexpr Matrix3T operator+(Matrix3T a, const Matrix3T& b) { return a += b; }
    friend constexpr Matrix3T operator-(Matrix3T a, const Matrix3T& b) { return a -= b; }
    friend constexpr Matrix3T operator*(Matrix3T a, T s) { return a *= s; }
    friend constexpr Matrix3T operator*(T s, Matrix3T a) { return a *= s; }
    /// The matrix product: a point mapped by a * b is mapped by b first.
    friend constexpr Matrix3T operator*(const Matrix3T& a, const Matrix3T& b)
    {
      Matrix3T r;
      MatrixOps::multiply<T, 3>(a.m, b.m, r.m);
      return r;
    }
    friend constexpr Vector3T<T> operator*(const Matrix3T& a, const Vector3T<T>& v)
    {
      return Vector3T<T>(a.m[0] * v.x + a.m[1] * v.y + a.m[2] * v.z, a.m[3] * v.x + a.m[4] * v.y + a.m[5] * v.z,
                         a.m[6] * v.x + a.m[7] * v.y + a.m[8] * v.z);
    }

    friend constexpr bool operator==(const Matrix3T& a, const Matrix3T& b) { return MatrixOps::equal(a.m, b.m); }

    /// Maps the point p projectively: w = m20 x + m21 y + m22, and the
    /// result is ((m00 x + m01 y + m02) / w, (m10 x + m11 y + m12) / w).
    constexpr Vector2T<T> mapProjective(const Vector2T<T>& p) const
    {
      const T w = m[6] * p.x + m[7] * p.y + m[8];
      return Vector2T<T>((m[0] * p.x + m[1] * p.y + m[2]) / w, (m[3] * p.x + m[4] * p.y + m[5]) / w);
    }
    /// Maps the point p affinely with the first two rows, without division.
    constexpr Vector2T<T> mapAffine(const Vector2T<T>& p) const
    {
      return Vector2T<T>(m[0] * p.x + m[1] * p.y + m[2], m[3] * p.x + m[4] * p.y + m[5]);
    }

    /// m00 C00 + m01 C01 + m02 C02, with Crc the cofactors.
    constexpr T determinant() const
    {
      return m[0] * (m[4] * m[8] - m[5] * m[7]) + m[1] * (m[5] * m[6] - m[3] * m[8]) +
             m[2] * (m[3] * m[7] - m[4] * m[6]);
    }
    /// The transposed matrix of cofactors.
    constexpr Matrix3T adjugate() const
    {
      const T c00 = m[4] * m[8] - m[5] * m[7];
      const T c01 = m[5] * m[6] - m[3] * m[8];
      const T c02 = m[3] * m[7] - m[4] * m[6];
      const T c10 = m[2] * m[7] - m[1] * m[8];
      const T c11 = m[0] * m[8] - m[2] * m[6];
      const T c12 = m[1] * m[6] - m[0] * m[7];
      const T c20 = m[1] * m[5] - m[2] * m[4];
      const T c21 = m[2] * m[3] - m[0] * m[5];
      const T c22 = m[0] * m[4] - m[1] * m[3];
      return Matrix3T(c00, c10, c20, c01, c11, c21, c02, c12, c22);
    }

    /// The inverse built from the cofactors. When |determinant| <= tolerance
    /// *ok is set to false and the adjugate is returned unscaled; otherwise
    /// *ok is set to true and the result is adjugate / determinant.
    Matrix3T inverse(bool* ok = nullptr, T tolerance = T(1e-8)) const
      requires std::is_floating_point_v<T>
    {
      Matrix3T adj = adjugate();
      // The determinant along the first row, from the same cofactors.
      const T det = m[0] * adj.m[0] + m[1] * adj.m[3] + m[2] * adj.m[6];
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

    /// The projective map taking the unit square's corners (0, 0), (1, 0),
    /// (1, 1), (0, 1) onto p[0], p[1], p[2], p[3]. The denominator is not
    /// checked: corners spanning no area give non-finite entries.
    static Matrix3T makeProjectionMatrix(const std::array<Vector2T<T>, 4>& p)
      requires std::is_floating_point_v<T>
    {
      const T dx1 = p[1].x - p[2].x;
      const T dx2 = p[3].x - p[2].x;
      const T dx3 = p[0].x - p[1].x + p[2].x - p[3].x;
      const T dy1 = p[1].y - p[2].y;
      const T dy2 = p[3].y - p[2].y;
      const T dy3 = p[0].y - p[1].y + p[2].y - p[3].y;
      const T d = dx1 * dy2 - dx2 * dy1;
      const T g = (dx3 * dy2 - dy3 * dx2) / d;
      const T h = (dx1 * dy3 - dy1 * dx3) / d;
      return Matrix3T(p[1].x - p[0].x + g * p[1].x, p[3].x - p[0].x + h * p[3].x, p[0].x, p[1].y - p[0].y + g * p[1].y,
                      p[3].y - p[0].y + h * p[3].y, p[0].y, g, h, T(1));
    }

    /// The projective map taking from[i] onto to[i] for each i. When ok is
    /// given it is set to false, and the result is not to be used, when the
    /// source points span no area (the determinant of their projection
    /// matrix is at most 1e-8 in magnitude or not a number).
    static Matrix3T mapCorrespondingPoints(const std::array<Vector2T<T>, 4>& from, const std::array<Vector2T<T>, 4>& to,
                                           bool* ok = nullptr)
      requires std::is_floating_point_v<T>
    {
      bool invertible = false;
      const Matrix3T fromInverse = makeProjectionMatrix(from).inverse(&invertible, T(1e-8));
      if (ok)
        *ok = invertible;
      return makeProjectionMatrix(to) * fromInverse;
    }
  };

  static_assert(sizeof(Matrix3f) == 9 * sizeof(float) && std::is_standard_layout_v<Matrix3f>);
  static_assert(sizeof(Matrix3d) == 9 * sizeof(double) && std::is_trivially_copyable_v<Matrix3d>);
  static_assert(std::is_trivially_copyable_v<Matrix3f>);
}
