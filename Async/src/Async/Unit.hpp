#pragma once

#include <compare>
#include <type_traits>

namespace Async
{
  /// The value type of futures and promises that carry no value: a `Future<Unit>`
  /// only says "done" or "failed". All Units are equal.
  struct Unit
  {
    constexpr bool operator==(const Unit&) const noexcept = default;
    constexpr auto operator<=>(const Unit&) const noexcept = default;
  };

  inline constexpr Unit unit{};

  /// `void` becomes `Unit`, every other type stays as it is.
  template <typename T>
  using LiftUnit = std::conditional_t<std::is_void_v<T>, Unit, T>;
}
