// Geomi/RangeT.hpp - a closed range of values given by its minimum and maximum.
#pragma once

namespace Geomi
{
  /// A (minimum, maximum) pair, passed by value. The bounds are kept as given,
  /// not reordered.
  template <typename T>
  class RangeT
  {
  public:
    constexpr RangeT() = default;
    constexpr RangeT(T minimum, T maximum) : m_minimum(minimum), m_maximum(maximum) {}

    constexpr T minimum() const { return m_minimum; }
    constexpr T maximum() const { return m_maximum; }
    constexpr void setMinimum(T v) { m_minimum = v; }
    constexpr void setMaximum(T v) { m_maximum = v; }

    constexpr bool operator==(const RangeT&) const = default;

  private:
    T m_minimum{};
    T m_maximum{};
  };

  using Rangef = RangeT<float>;
  using Ranged = RangeT<double>;
} // namespace Geomi
