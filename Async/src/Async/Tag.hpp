#pragma once

namespace Async
{
  /// Names an exception type as a value, for `Future::thenError(tag<E>, fn)`.
  template <typename T>
  struct tag_t
  {
    constexpr tag_t() = default;
  };

  template <typename T>
  inline constexpr tag_t<T> tag{};
}
