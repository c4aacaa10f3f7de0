// Attrix/AttributeNumericT.hpp - the conversions shared by typed attributes of
// numbers (int, unsigned int, int64, uint64, float, double).
#pragma once

#include <Attrix/AttributeBaseT.hpp>

#include <QtCore/QString>

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace Attrix
{
  /// Truncates towards zero, clamped to the range of I (so that an out-of-range
  /// value never becomes undefined behaviour); NaN gives 0.
  template <typename I>
  I clampToInteger(double value)
  {
    if (std::isnan(value))
      return I(0);
    if (value <= double(std::numeric_limits<I>::min()))
      return std::numeric_limits<I>::min();
    if (value >= double(std::numeric_limits<I>::max()))
      return std::numeric_limits<I>::max();
    return static_cast<I>(value);
  }

  /// Rounds half away from zero (add 0.5 for a positive value, subtract 0.5
  /// otherwise, truncate), clamped to the range of I.
  template <typename I>
  I roundHalfAway(float value)
  {
    if (std::isnan(value))
      return I(0);
    const double v = value > 0.0f ? double(value) + 0.5 : double(value) - 0.5;
    return clampToInteger<I>(v);
  }

  template <typename T>
  class AttributeNumericT : public AttributeBaseT<T>
  {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "AttributeNumericT holds numbers");

  public:
    using Layer = Attribute::Layer;
    using AttributeBaseT<T>::AttributeBaseT;
    using AttributeBaseT<T>::operator=;

    float asFloat(bool* ok = nullptr, Layer layer = Attribute::CURRENT_VALUE) const override
    {
      if (ok)
        *ok = true;
      return static_cast<float>(this->value(layer));
    }

    /// Towards zero for floating types, the low 32 bits for 64-bit integers.
    int asInt(bool* ok = nullptr, Layer layer = Attribute::CURRENT_VALUE) const override
    {
      if (ok)
        *ok = true;
      const T v = this->value(layer);
      if constexpr (std::is_floating_point_v<T>)
        return clampToInteger<int>(double(v));
      else
        return static_cast<int>(static_cast<uint32_t>(v));
    }

    QString asString(bool* ok = nullptr, Layer layer = Attribute::CURRENT_VALUE) const override
    {
      if (ok)
        *ok = true;
      return AttributeTraits<T>::toText(this->value(layer));
    }

    /// from * (1 - t) + to * t in single precision; integers rounded half
    /// away from zero.
    static T interpolate(T from, T to, float t)
    {
      const float v = float(from) * (1.0f - t) + float(to) * t;
      if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(v);
      else
        return roundHalfAway<T>(v);
    }
  };
}
