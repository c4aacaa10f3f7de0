#pragma once

#include <Async/ExceptionWrapper.hpp>
#include <Async/Try.hpp>
#include <Async/Unit.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace Async::detail
{
  /// The ways of fulfilling a promise, all expressed through the promise's own
  /// `setTry`; shared by Promise and SharedPromise.
  template <typename Derived, typename T>
  class PromiseSetters
  {
  public:
    template <typename M>
      requires std::is_constructible_v<T, M&&>
    void setValue(M&& value)
    {
      self().setTry(Try<T>(std::in_place, std::forward<M>(value)));
    }
    void setValue()
      requires std::is_same_v<T, Unit>
    {
      self().setTry(Try<T>(unit));
    }

    void setException(ExceptionWrapper exception) { self().setTry(Try<T>(std::move(exception))); }
    void setException(std::exception_ptr exception) { setException(ExceptionWrapper(std::move(exception))); }
    /// Sets a copy of an exception object (of any type).
    template <typename E, typename D = std::decay_t<E>>
      requires(!std::is_same_v<D, ExceptionWrapper> && !std::is_same_v<D, std::exception_ptr>)
    void setException(E&& exception)
    {
      setException(ExceptionWrapper(std::make_exception_ptr<D>(std::forward<E>(exception))));
    }

    /// Sets what `fn()` returns, or the exception it throws.
    template <typename F>
    void setWith(F&& fn)
    {
      self().setTry(makeTryWith(std::forward<F>(fn)));
    }

  private:
    Derived& self() { return static_cast<Derived&>(*this); }
  };
}
