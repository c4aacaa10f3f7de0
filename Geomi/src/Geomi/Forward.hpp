#pragma once

// Forward declarations of the geometry value types and their short names, for
// headers that only pass the types around.

namespace Geomi
{
  template <typename T>
  class Vector2T;
  template <typename T>
  class Vector3T;
  template <typename T>
  class Vector4T;
  template <typename T>
  class SizeT;
  template <typename T>
  class RectT;
  template <typename T>
  class Matrix2T;
  template <typename T>
  class Matrix3T;
  template <typename T>
  class Matrix4T;

  class RandomUniform;
  class RandomGaussian;

  using Vector2i = Vector2T<int>;
  using Vector2f = Vector2T<float>;
  using Vector2d = Vector2T<double>;
  using Vector3i = Vector3T<int>;
  using Vector3f = Vector3T<float>;
  using Vector3d = Vector3T<double>;
  using Vector4i = Vector4T<int>;
  using Vector4f = Vector4T<float>;
  using Vector4d = Vector4T<double>;
  using SizeI = SizeT<int>;
  using SizeF = SizeT<float>;
  using SizeD = SizeT<double>;
  using Recti = RectT<int>;
  using Rectf = RectT<float>;
  using Rectd = RectT<double>;
  using Matrix2f = Matrix2T<float>;
  using Matrix2d = Matrix2T<double>;
  using Matrix3f = Matrix3T<float>;
  using Matrix3d = Matrix3T<double>;
  using Matrix4f = Matrix4T<float>;
  using Matrix4d = Matrix4T<double>;
}
