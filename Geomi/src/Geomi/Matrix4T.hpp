#pragma once

#include <Geomi/Forward.hpp>
#include <Geomi/MatrixOps.hpp>
#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include <cmath>
#include <type_traits>

namespace Geomi
{
  /// 4-by-4 matrix stored row by row (m00 m01 m02 m03 m10 ... m33) without
  /// padding, applied to column vectors: the first row gives the first output
  /// coordinate. A default-constructed matrix is the identity.
  template <typename T>
  class Matrix4T
  {
  public:
    using value_type = T;

    T m[16]{T(1), T(0), T(0), T(0), T(0), T(1), T(0), T(0), T(0), T(0), T(1), T(0), T(0), T(0), T(0), T(1)};

    constexpr Matrix4T() = default;
    constexpr Matrix4T(T m00, T m01, T m02, T m03, T m10, T m11, T m12, T m13, T m20, T m21, T m22, T m23, T m30, T m31,
                       T m32, T m33)
      : m{m00, m01, m02, m03, m10, m11, m12, m13, m20, m21, m22, m23, m30, m31, m32, m33}
    {
    }

    static constexpr Matrix4T identity() { return Matrix4T(); }

    constexpr T& operator()(int r, int c) { return m[r * 4 + c]; }
    constexpr T operator()(int r, int c) const { return m[r * 4 + c]; }
    constexpr T* data() { return m; }
    constexpr const T* data() const { return m; }

    constexpr Matrix4T& transpose()
    {
      MatrixOps::transpose<T, 4>(m);
      return *this;
    }
    constexpr Matrix4T transposed() const
    {
      Matrix4T t(*this);
      return t.transpose();
    }

    constexpr Matrix4T& operator+=(const Matrix4T& o)
    {
      MatrixOps::add(m, o.m, T(1));
      return *this;
    }
    constexpr Matrix4T& operator-=(const Matrix4T& o)
    {
      MatrixOps::add(m, o.m, T(-1));
      return *this;
    }
    constexpr Matrix4T& operator*=(T s)
    {
      MatrixOps::scale(m, s);
      return *this;
    }
    constexpr Matrix4T& operator*=(const Matrix4T& o) { return *this = *this * o; }

    friend constexpr Matrix4T operator+(Matrix4T a, const Matrix4T& b) { return a += b; }
    friend constexpr Matrix4T operator-(Matrix4T a, const Matrix4T& b) { return a -= b; }
    friend constexpr Matrix4T operator*(Matrix4T a, T s) { return a *= s; }
    friend constexpr Matrix4T operator*(T s, Matrix4T a) { return a *= s; }
    /// The matrix product: a point mapped by a * b is mapped by b first.
    friend constexpr Matrix4T operator*(const Matrix4T& a, const Matrix4T& b)
    {
      Matrix4T r;
      MatrixOps::multiply<T, 4>(a.m, b.m, r.m);
      return r;
    }
    friend constexpr Vector4T<T> operator*(const Matrix4T& a, const Vector4T<T>& v)
    {
      const T* r = a.m;
      return Vector4T<T>(
        r[0] * v.x + r[1] * v.y + r[2] * v.z + r[3] * v.w, r[4] * v.x + r[5] * v.y + r[6] * v.z + r[7] * v.w,
        r[8] * v.x + r[9] * v.y + r[10] * v.z + r[11] * v.w, r[12] * v.x + r[13] * v.y + r[14] * v.z + r[15] * v.w);
    }

    friend constexpr bool operator==(const Matrix4T& a, const Matrix4T& b) { return MatrixOps::equal(a.m, b.m); }

    /// Maps the point p projectively: (x, y, z, 1) is multiplied and the
    /// first three results are divided by the fourth.
    constexpr Vector3T<T> mapProjective(const Vector3T<T>& p) const
    {
      const Vector4T<T> v = *this * Vector4T<T>(p.x, p.y, p.z, T(1));
      return Vector3T<T>(v.x / v.w, v.y / v.w, v.z / v.w);
    }
    /// Maps the point p affinely with the first three rows, without division.
    constexpr Vector3T<T> mapAffine(const Vector3T<T>& p) const
    {
      const Vector4T<T> v = *this * Vector4T<T>(p.x, p.y, p.z, T(1));
      return Vector3T<T>(v.x, v.y, v.z);
    }

    /// The cofactor of element (r, c): the signed determinant of the 3-by-3
    /// minor without row r and column c.
    constexpr T cofactor(int r, int c) const
    {
      T s[9]{};
      int i = 0;
      for (int rr = 0; rr < 4; ++rr)
      {
        if (rr == r)
          continue;
        for (int cc = 0; cc < 4; ++cc)
        {
          if (cc != c)
            s[i++] = m[rr * 4 + cc];
        }
      }
      const T det3 =
        s[0] * (s[4] * s[8] - s[5] * s[7]) - s[1] * (s[3] * s[8] - s[5] * s[6]) + s[2] * (s[3] * s[7] - s[4] * s[6]);
      return ((r + c) % 2 == 0) ? det3 : -det3;
    }

    /// m00 C00 + m01 C01 + m02 C02 + m03 C03, with Crc the cofactors.
    constexpr T determinant() const
    {
      return m[0] * cofactor(0, 0) + m[1] * cofactor(0, 1) + m[2] * cofactor(0, 2) + m[3] * cofactor(0, 3);
    }
    /// The transposed matrix of cofactors.
    constexpr Matrix4T adjugate() const
    {
      Matrix4T adj;
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
          adj.m[c * 4 + r] = cofactor(r, c);
      return adj;
    }

    /// The inverse built from the cofactors. When |determinant| <= tolerance
    /// *ok is set to false and the adjugate is returned unscaled; otherwise
    /// *ok is set to true and the result is adjugate / determinant.
    Matrix4T inverse(bool* ok = nullptr, T tolerance = T(1e-8)) const
      requires std::is_floating_point_v<T>
    {
      Matrix4T adj = adjugate();
      // The determinant along the first row: column 0 of the adjugate holds
      // the first row's cofactors.
      const T det = m[0] * adj.m[0] + m[1] * adj.m[4] + m[2] * adj.m[8] + m[3] * adj.m[12];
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

  static_assert(sizeof(Matrix4f) == 16 * sizeof(float) && std::is_standard_layout_v<Matrix4f>);
  static_assert(sizeof(Matrix4d) == 16 * sizeof(double) && std::is_trivially_copyable_v<Matrix4d>);
  static_assert(std::is_trivially_copyable_v<Matrix4f>);
}
