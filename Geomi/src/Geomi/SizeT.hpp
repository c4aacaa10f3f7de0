/*
 * Holds a width and height pair with component-wise arithmetic. The compound operators do the work
 * on the object itself, and the binary ones call them on a copy, so a change to a compound
 * operator reaches its binary form as well. The checks at the end pin the memory layout of the
 * float, int and double forms.
 */
#pragma once

#include <Geomi/Forward.hpp>
#include <Geomi/Tolerance.hpp>

#include <cstddef>
#include <type_traits>

namespace Geomi
{
  /// A width and a height, stored in that order without padding. Float and
  /// double sizes compare with componentEqual's tolerance, integer sizes
  /// exactly.
  template <typename T>
  class SizeT
  {
  public:
    using value_type = T;

    T width{};
    T height{};

    constexpr SizeT() = default;
    constexpr SizeT(T w, T h) : width(w), height(h) {}
    /// Converts each component with static_cast.
    template <typename U>
    constexpr explicit SizeT(const SizeT<U>& o) : width(static_cast<T>(o.width)), height(static_cast<T>(o.height))
    {
    }

    constexpr SizeT& operator+=(const SizeT& o)
    {
      width += o.width;
      height += o.height;
      return *this;
    }
    constexpr SizeT& operator-=(const SizeT& o)
    {
      width -= o.width;
      height -= o.height;
      return *this;
    }
    constexpr SizeT& operator*=(T s)
    {
      width *= s;
      height *= s;
      return *this;
    }
    // Integer sizes truncate toward zero, so (5, 3) / 2 gives (2, 1), and an integer s must not be
    // zero.
    constexpr SizeT& operator/=(T s)
    {
      width /= s;
      height /= s;
      return *this;
    }

    // The left operand arrives by value, so the caller's size stays unchanged.
    friend constexpr SizeT operator+(SizeT a, const SizeT& b) { return a += b; }
    friend constexpr SizeT operator-(SizeT a, const SizeT& b) { return a -= b; }
    friend constexpr SizeT operator*(SizeT a, T s) { return a *= s; }
    friend constexpr SizeT operator*(T s, SizeT a) { return a *= s; }
    friend constexpr SizeT operator/(SizeT a, T s) { return a /= s; }

    friend constexpr bool operator==(const SizeT& a, const SizeT& b)
    {
      return componentEqual(a.width, b.width) && componentEqual(a.height, b.height);
    }
  };

  // An added member, a virtual function or swapped components would stop the build here.
  static_assert(sizeof(SizeF) == 2 * sizeof(float) && offsetof(SizeF, height) == sizeof(float));
  static_assert(sizeof(SizeI) == 2 * sizeof(int) && offsetof(SizeI, height) == sizeof(int));
  static_assert(sizeof(SizeD) == 2 * sizeof(double) && offsetof(SizeD, height) == sizeof(double));
  static_assert(std::is_standard_layout_v<SizeF> && std::is_trivially_copyable_v<SizeF>);
  static_assert(std::is_trivially_copyable_v<SizeI> && std::is_trivially_copyable_v<SizeD>);
}
