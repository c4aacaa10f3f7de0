#pragma once

#include <type_traits>

namespace Geomi
{
  /// Absolute tolerance used when comparing components of geometry values:
  /// 2^-23 for float, 2^-52 for double and 0 (exact) for integers.
  template <typename T>
  inline constexpr T componentEpsilon = T(0);
  template <>
  inline constexpr float componentEpsilon<float> = 0x1p-23f;
  template <>
  inline constexpr double componentEpsilon<double> = 0x1p-52;

  /// True when b lies within componentEpsilon of a. Integers compare exactly;
  /// a NaN component never compares equal.
  template <typename T>
  constexpr bool componentEqual(T a, T b)
  {
    if constexpr (std::is_floating_point_v<T>)
    {
      constexpr T e = componentEpsilon<T>;
      return b >= a - e && b <= a + e;
    }
    else
    {
      return a == b;
    }
  }

  /// Result type of lengths and other square roots: the component type for
  /// floating-point components, double for integer components.
  template <typename T>
  using LengthType = std::conditional_t<std::is_floating_point_v<T>, T, double>;
}
