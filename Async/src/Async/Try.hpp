#pragma once

#include <Async/ExceptionWrapper.hpp>
#include <Async/FutureException.hpp>
#include <Async/Unit.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace Async
{
  /// The outcome of an operation: a value, an exception, or (default-constructed)
  /// nothing yet. `Try<void>` is a `Try<Unit>`.
  template <typename T>
  class Try
  {
    static_assert(!std::is_reference_v<T>, "Try cannot hold a reference");

  public:
    using element_type = T;

    Try() noexcept = default;
    explicit Try(const T& value) : value_(value) {}
    explicit Try(T&& value) : value_(std::move(value)) {}
    template <typename... Args>
    explicit Try(std::in_place_t, Args&&... args) : value_(std::in_place, std::forward<Args>(args)...)
    {
    }
    explicit Try(ExceptionWrapper exception) : exception_(std::move(exception)) {}

    Try(const Try&) = default;
    Try& operator=(const Try&) = default;
    Try(Try&&) noexcept(std::is_nothrow_move_constructible_v<T>) = default;
    Try& operator=(Try&&) noexcept(std::is_nothrow_move_assignable_v<T>) = default;
    ~Try() = default;

    bool hasValue() const noexcept { return value_.has_value(); }
    bool hasException() const noexcept { return static_cast<bool>(exception_); }
    /// True when the Try holds an exception of type `E` (or derived from it).
    template <typename E>
    bool hasException() const noexcept
    {
      return exception_.template is<E>();
    }

    /// The value; rethrows the held exception with its original type, or throws
    /// UsingUninitializedTry when the Try holds nothing.
    T& value() &
    {
      throwUnlessValue();
      return *value_;
    }
    const T& value() const&
    {
      throwUnlessValue();
      return *value_;
    }
    T&& value() &&
    {
      throwUnlessValue();
      return std::move(*value_);
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    /// The held exception; throws UsingUninitializedTry when there is none.
    ExceptionWrapper& exception() &
    {
      throwUnlessException();
      return exception_;
    }
    const ExceptionWrapper& exception() const&
    {
      throwUnlessException();
      return exception_;
    }
    ExceptionWrapper&& exception() &&
    {
      throwUnlessException();
      return std::move(exception_);
    }

    /// Rethrows the held exception; does nothing for a value.
    void throwUnlessValue() const
    {
      if (exception_)
      {
        exception_.throw_exception();
      }
      if (!value_)
      {
        throw UsingUninitializedTry();
      }
    }

  private:
    void throwUnlessException() const
    {
      if (!exception_)
      {
        throw UsingUninitializedTry();
      }
    }

    // At most one of the two is set. Two members instead of a variant: GCC 12
    // reports false "may be used uninitialized" warnings on variant moves.
    std::optional<T> value_;
    ExceptionWrapper exception_;
  };

  /// `Try<void>` is a `Try<Unit>`; it converts from one so that continuations may
  /// spell their parameter either way.
  template <>
  class Try<void> : public Try<Unit>
  {
  public:
    using Try<Unit>::Try;
    Try() noexcept = default;
    Try(const Try<Unit>& other) : Try<Unit>(other) {}
    Try(Try<Unit>&& other) noexcept : Try<Unit>(std::move(other)) {}
  };

  template <typename T>
  struct IsTry : std::false_type
  {};
  template <typename T>
  struct IsTry<Try<T>> : std::true_type
  {};

  /// Calls `fn()` and returns its result as a Try: the value (Unit for void), or the
  /// exception it threw.
  template <typename F>
  auto makeTryWith(F&& fn) noexcept -> Try<LiftUnit<std::decay_t<std::invoke_result_t<F>>>>
  {
    using R = std::invoke_result_t<F>;
    using Result = Try<LiftUnit<std::decay_t<R>>>;
    try
    {
      if constexpr (std::is_void_v<R>)
      {
        std::forward<F>(fn)();
        return Result(unit);
      }
      else
      {
        return Result(std::forward<F>(fn)());
      }
    }
    catch (...)
    {
      return Result(ExceptionWrapper(std::current_exception()));
    }
  }
}
