#pragma once

#include <Geomi/Forward.hpp>
#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>

#include <algorithm>
#include <cstddef>
#include <type_traits>

namespace Geomi
{
  /// Axis-aligned rectangle given by its low corner and its high corner,
  /// stored as low.x, low.y, high.x, high.y without padding. Both corners
  /// belong to the rectangle, so low == high is a one-point rectangle; the
  /// rectangle is empty when low.x > high.x or low.y > high.y. A
  /// default-constructed rectangle (low (0, 0), high (-1, -1)) is empty.
  ///
  /// width() and height() are high - low for every component type.
  template <typename T>
  class RectT
  {
  public:
    using value_type = T;

    Vector2T<T> low{T(0), T(0)};
    Vector2T<T> high{T(-1), T(-1)};

    constexpr RectT() = default;
    constexpr RectT(const Vector2T<T>& lowCorner, const Vector2T<T>& highCorner) : low(lowCorner), high(highCorner) {}
    constexpr RectT(T lowX, T lowY, T highX, T highY) : low(lowX, lowY), high(highX, highY) {}
    /// Converts each component with static_cast.
    template <typename U>
    constexpr explicit RectT(const RectT<U>& o) : low(Vector2T<T>(o.low)), high(Vector2T<T>(o.high))
    {
    }

    constexpr bool isEmpty() const { return low.x > high.x || low.y > high.y; }

    constexpr T width() const { return high.x - low.x; }
    constexpr T height() const { return high.y - low.y; }
    constexpr SizeT<T> size() const { return SizeT<T>(width(), height()); }
    constexpr Vector2T<T> center() const { return Vector2T<T>((low.x + high.x) / T(2), (low.y + high.y) / T(2)); }

    /// True when p lies inside or on the border.
    constexpr bool contains(const Vector2T<T>& p) const
    {
      return p.x >= low.x && p.x <= high.x && p.y >= low.y && p.y <= high.y;
    }
    /// True when r is not empty and lies completely inside this rectangle.
    constexpr bool contains(const RectT& r) const
    {
      return !isEmpty() && !r.isEmpty() && contains(r.low) && contains(r.high);
    }
    /// True when both rectangles are non-empty and share at least one point.
    constexpr bool intersects(const RectT& r) const { return !isEmpty() && !r.isEmpty() && !intersection(r).isEmpty(); }

    /// The common part of both rectangles; empty when they do not overlap.
    constexpr RectT intersection(const RectT& r) const
    {
      return RectT(std::max(low.x, r.low.x), std::max(low.y, r.low.y), std::min(high.x, r.high.x),
                   std::min(high.y, r.high.y));
    }
    /// The smallest rectangle holding both; an empty operand is ignored.
    constexpr RectT united(const RectT& r) const
    {
      if (r.isEmpty())
        return *this;
      if (isEmpty())
        return r;
      return RectT(std::min(low.x, r.low.x), std::min(low.y, r.low.y), std::max(high.x, r.high.x),
                   std::max(high.y, r.high.y));
    }
    /// Grows the rectangle so that it holds p; an empty rectangle becomes the
    /// one-point rectangle at p.
    constexpr RectT& expand(const Vector2T<T>& p)
    {
      if (isEmpty())
      {
        low = high = p;
      }
      else
      {
        low.x = std::min(low.x, p.x);
        low.y = std::min(low.y, p.y);
        high.x = std::max(high.x, p.x);
        high.y = std::max(high.y, p.y);
      }
      return *this;
    }
    /// Moves both corners by d.
    constexpr RectT translated(const Vector2T<T>& d) const { return RectT(low + d, high + d); }

    friend constexpr bool operator==(const RectT& a, const RectT& b) { return a.low == b.low && a.high == b.high; }
  };

  static_assert(sizeof(Rectf) == 4 * sizeof(float) && offsetof(Rectf, high) == 2 * sizeof(float));
  static_assert(sizeof(Recti) == 4 * sizeof(int) && offsetof(Recti, high) == 2 * sizeof(int));
  static_assert(sizeof(Rectd) == 4 * sizeof(double) && offsetof(Rectd, high) == 2 * sizeof(double));
  static_assert(std::is_standard_layout_v<Rectf> && std::is_trivially_copyable_v<Rectf>);
  static_assert(std::is_trivially_copyable_v<Recti> && std::is_trivially_copyable_v<Rectd>);
}
