#pragma once

#include <Async/ExceptionWrapper.hpp>
#include <Async/Executor.hpp>
#include <Async/FutureException.hpp>
#include <Async/Promise.hpp>
#include <Async/Tag.hpp>
#include <Async/Try.hpp>
#include <Async/Unit.hpp>
#include <Async/detail/Core.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace Async
{
  template <typename T>
  class Future;

  template <typename T>
  struct IsFuture : std::false_type
  {};
  template <typename T>
  struct IsFuture<Future<T>> : std::true_type
  {};
  template <typename T>
  inline constexpr bool isFuture = IsFuture<std::remove_cvref_t<T>>::value;

  namespace detail
  {
    struct FutureAccess;

    // thenValue accepts `fn(T&&)`, and for Future<Unit> also `fn()`.
    template <typename F, typename T>
    decltype(auto) invokeWithValue(F& fn, T&& value)
    {
      if constexpr (std::is_invocable_v<F&, T&&>)
      {
        return fn(std::forward<T>(value));
      }
      else
      {
        static_assert(std::is_same_v<std::remove_cvref_t<T>, Unit> && std::is_invocable_v<F&>,
                      "thenValue: the continuation must take the future's value");
        return fn();
      }
    }

    template <typename F, typename T>
    using ValueResult = decltype(invokeWithValue(std::declval<F&>(), std::declval<T&&>()));
  }

  /// The reading side of an asynchronous result.
  ///
  /// A future is continued with `thenValue`, `thenTry`, `thenError` and `ensure`,
  /// each of which consumes it and returns the future of the continuation's
  /// result; a continuation that returns a `Future<U>` gives a `Future<U>`.
  ///
  /// Where continuations run: on the executor set with `via` (later futures of the
  /// chain keep it); without one, inline on the thread that completes the pair,
  /// that is, the thread that fulfils the promise or, when the result is already
  /// there, the thread that attaches the continuation.
  ///
  /// A future is used from one thread at a time; promise and future may be on
  /// different threads.
  template <typename T>
  class Future
  {
    static_assert(!std::is_void_v<T>, "Use Future<Unit> for a future without a value");
    static_assert(!std::is_reference_v<T>, "Future cannot carry a reference");

  public:
    using value_type = T;

    /// An invalid future (valid() is false), to be assigned later.
    Future() noexcept = default;
    Future(Future&&) noexcept = default;
    Future& operator=(Future&&) noexcept = default;
    Future(const Future&) = delete;
    Future& operator=(const Future&) = delete;
    ~Future() = default;

    /// False for a default-constructed or consumed future.
    bool valid() const noexcept { return static_cast<bool>(core_); }

    bool isReady() const { return core().hasResult(); }
    bool hasValue() const { return isReady() && core_->result().hasValue(); }
    bool hasException() const { return isReady() && core_->result().hasException(); }

    /// The outcome of a ready future; FutureNotReady while pending.
    Try<T>& result() & { return readyCore().result(); }
    const Try<T>& result() const& { return readyCore().result(); }
    Try<T>&& result() && { return std::move(readyCore().result()); }

    /// The value of a ready future; rethrows its exception, FutureNotReady while pending.
    T& value() & { return result().value(); }
    const T& value() const& { return result().value(); }
    T&& value() && { return std::move(result()).value(); }

    /// Blocks until the future is ready.
    Future& wait() &
    {
      core().wait();
      return *this;
    }
    Future&& wait() &&
    {
      core().wait();
      return std::move(*this);
    }
    /// Blocks until the future is ready or `timeout` ran out; check isReady().
    template <typename Rep, typename Period>
    Future& wait(std::chrono::duration<Rep, Period> timeout) &
    {
      core().wait(toSteady(timeout));
      return *this;
    }
    template <typename Rep, typename Period>
    Future&& wait(std::chrono::duration<Rep, Period> timeout) &&
    {
      core().wait(toSteady(timeout));
      return std::move(*this);
    }

    /// Blocks until ready, consumes the future and returns the value, or throws its
    /// exception with the original type. Does not drive any executor: a future
    /// continued on a ManualExecutor needs that executor run by someone else.
    T get() &&
    {
      Future self = std::move(*this);
      self.core().wait();
      return std::move(self.core_->result()).value();
    }
    /// As get(), but throws FutureTimeout when not ready within `timeout`.
    template <typename Rep, typename Period>
    T get(std::chrono::duration<Rep, Period> timeout) &&
    {
      Future self = std::move(*this);
      if (!self.core().wait(toSteady(timeout)))
      {
        throw FutureTimeout();
      }
      return std::move(self.core_->result()).value();
    }

    /// Continuations attached from now on run on `executor` (null: inline).
    Future via(Executor::KeepAlive executor) &&
    {
      core().setExecutor(std::move(executor));
      return std::move(*this);
    }
    Future via(Executor* executor) && { return std::move(*this).via(getKeepAliveToken(executor)); }

    /// Continues with `fn(T&&)` (for Future<Unit> also `fn()`) when the future holds
    /// a value; an exception skips `fn` and passes on.
    template <typename F>
    auto thenValue(F&& fn) &&;

    /// Continues with `fn(Try<T>&&)`, for a value or an exception.
    template <typename F>
    auto thenTry(F&& fn) &&;

    /// Continues with `fn(E&)` when the future holds an exception of type `E` (or
    /// derived from it); `fn` returns a T or a Future<T>. Values and other
    /// exceptions pass on unchanged.
    template <typename E, typename F>
    Future<T> thenError(tag_t<E>, F&& fn) &&;

    /// Continues with `fn(ExceptionWrapper)` for any exception; `fn` returns a T or
    /// a Future<T>. Values pass on unchanged.
    template <typename F>
    Future<T> thenError(F&& fn) &&;

    /// Calls `fn()` whatever the outcome and passes the outcome on (an exception
    /// thrown by `fn` replaces it).
    template <typename F>
    Future<T> ensure(F&& fn) &&;

    /// Raises FutureCancellation towards the promise's interrupt handler.
    void cancel() { raise(ExceptionWrapper(FutureCancellation())); }
    /// Raises `interrupt` towards the promise's interrupt handler (through the
    /// whole chain of continuations back to the first promise). Whether the work
    /// stops is up to the handler; without one nothing happens.
    void raise(ExceptionWrapper interrupt) { core().raise(std::move(interrupt)); }

  private:
    template <typename>
    friend class Future;
    template <typename>
    friend class Promise;
    friend struct detail::FutureAccess;

    using Core = detail::Core<T>;

    explicit Future(std::shared_ptr<Core> core) noexcept : core_(std::move(core)) {}

    template <typename Rep, typename Period>
    static std::chrono::steady_clock::duration toSteady(std::chrono::duration<Rep, Period> timeout)
    {
      using Steady = std::chrono::steady_clock::duration;
      if (timeout <= timeout.zero())
      {
        return Steady::zero();
      }
      // Clamp instead of overflowing; the core treats huge timeouts as forever.
      if (std::chrono::duration<double>(timeout) >= std::chrono::duration<double>(Steady::max()))
      {
        return Steady::max();
      }
      return std::chrono::ceil<Steady>(timeout);
    }

    Core& core() const
    {
      if (!core_)
      {
        throw FutureInvalid();
      }
      return *core_;
    }
    Core& readyCore() const
    {
      Core& c = core();
      if (!c.hasResult())
      {
        throw FutureNotReady();
      }
      return c;
    }
    std::shared_ptr<Core> takeCore()
    {
      core();
      return std::move(core_);
    }

    // Continues with `step(Try<T>&&) -> Try<U>`, which must not throw.
    template <typename U, typename Step>
    Future<U> thenStep(Step&& step) &&;
    // Continues with `step(Try<T>&&) -> Try<Future<U>>`, which must not throw; the
    // inner future's outcome completes the returned future.
    template <typename U, typename Step>
    Future<U> thenStepFlatten(Step&& step) &&;

    // Prepares the promise and future of the next link: the future inherits the
    // executor, interrupts on it travel back to `upstream`.
    template <typename U>
    static Future<U> nextLink(Promise<U>& promise, const std::shared_ptr<Core>& upstream);

    std::shared_ptr<Core> core_;
  };

  namespace detail
  {
    // What the library's own functions need beyond the public interface.
    struct FutureAccess
    {
      template <typename T>
      static Future<T> makeReady(Try<T>&& result)
      {
        return Future<T>(std::make_shared<Core<T>>(std::move(result)));
      }
      // Attaches `callback` to a future (consuming it) without a new link.
      template <typename T>
      static void setCallback(Future<T>&& future, Function<void(Try<T>&&)> callback)
      {
        Core<T>::setCallback(future.takeCore(), std::move(callback));
      }
      template <typename T>
      static std::shared_ptr<Core<T>> core(const Future<T>& future)
      {
        return future.core_;
      }
    };
  }

  /// A ready future with `value`.
  template <typename T>
  Future<std::decay_t<T>> makeFuture(T&& value)
  {
    using V = std::decay_t<T>;
    return detail::FutureAccess::makeReady(Try<V>(std::forward<T>(value)));
  }
  /// A ready Future<Unit>.
  inline Future<Unit> makeFuture() { return detail::FutureAccess::makeReady(Try<Unit>(unit)); }
  /// A ready future with the outcome `result`; an empty Try is refused with
  /// UsingUninitializedTry.
  template <typename T>
  Future<T> makeFuture(Try<T> result)
  {
    if (!result.hasValue() && !result.hasException())
    {
      throw UsingUninitializedTry();
    }
    return detail::FutureAccess::makeReady(std::move(result));
  }
  /// A failed future of type T.
  template <typename T>
  Future<T> makeFuture(ExceptionWrapper exception)
  {
    return detail::FutureAccess::makeReady(Try<T>(std::move(exception)));
  }
  template <typename T>
  Future<T> makeFuture(std::exception_ptr exception)
  {
    return makeFuture<T>(ExceptionWrapper(std::move(exception)));
  }
  /// A failed future of type T holding a copy of `exception`.
  template <typename T, typename E, typename D = std::decay_t<E>>
    requires std::is_base_of_v<std::exception, D>
  Future<T> makeFuture(E&& exception)
  {
    return makeFuture<T>(ExceptionWrapper(std::make_exception_ptr<D>(std::forward<E>(exception))));
  }

  /// The future of `fn()`: its value (Unit for void), the exception it threw, or,
  /// when it returns a future, that future.
  template <typename F>
  auto makeFutureWith(F&& fn)
  {
    using R = std::invoke_result_t<F>;
    if constexpr (isFuture<R>)
    {
      using U = typename std::remove_cvref_t<R>::value_type;
      try
      {
        R inner = std::forward<F>(fn)();
        if (!inner.valid())
        {
          return makeFuture<U>(ExceptionWrapper(FutureInvalid()));
        }
        return inner;
      }
      catch (...)
      {
        return makeFuture<U>(ExceptionWrapper(std::current_exception()));
      }
    }
    else
    {
      return makeFuture(makeTryWith(std::forward<F>(fn)));
    }
  }

  /// The future of `fn()` run on `executor`: its value (Unit for void) or the
  /// exception it threw; BrokenPromise when the executor drops the work.
  template <typename F>
  auto via(Executor* executor, F&& fn)
  {
    return makeFuture().via(executor).thenValue(std::forward<F>(fn));
  }

  // ---- Promise members that need the complete Future ----

  template <typename T>
  Future<T> Promise<T>::getFuture()
  {
    if (!core_)
    {
      throw PromiseInvalid();
    }
    if (retrieved_)
    {
      throw FutureAlreadyRetrieved();
    }
    retrieved_ = true;
    return Future<T>(core_);
  }

  // ---- Future continuations ----

  template <typename T>
  template <typename U>
  Future<U> Future<T>::nextLink(Promise<U>& promise, const std::shared_ptr<Core>& upstream)
  {
    Future<U> next = promise.getFuture();
    next.core_->setExecutor(upstream->executor());
    promise.setInterruptHandler([weak = std::weak_ptr<Core>(upstream)](const ExceptionWrapper& interrupt) {
      if (auto core = weak.lock())
      {
        core->raise(interrupt);
      }
    });
    return next;
  }

  template <typename T>
  template <typename U, typename Step>
  Future<U> Future<T>::thenStep(Step&& step) &&
  {
    std::shared_ptr<Core> upstream = takeCore();
    Promise<U> promise;
    Future<U> next = nextLink(promise, upstream);
    Core::setCallback(upstream, [promise = std::move(promise), step = std::forward<Step>(step)](
                                  Try<T>&& result) mutable { promise.setTry(step(std::move(result))); });
    return next;
  }

  template <typename T>
  template <typename U, typename Step>
  Future<U> Future<T>::thenStepFlatten(Step&& step) &&
  {
    std::shared_ptr<Core> upstream = takeCore();
    Promise<U> promise;
    Future<U> next = nextLink(promise, upstream);
    Core::setCallback(
      upstream, [promise = std::move(promise), step = std::forward<Step>(step)](Try<T>&& result) mutable {
        Try<Future<U>> inner = step(std::move(result));
        if (inner.hasException())
        {
          promise.setException(std::move(inner).exception());
          return;
        }
        Future<U> innerFuture = std::move(inner).value();
        if (!innerFuture.valid())
        {
          promise.setException(ExceptionWrapper(FutureInvalid()));
          return;
        }
        std::shared_ptr<detail::Core<U>> innerCore = innerFuture.takeCore();
        // Interrupts on the outer future now reach the inner one.
        promise.setInterruptHandler(
          [weak = std::weak_ptr<detail::Core<U>>(innerCore)](const ExceptionWrapper& interrupt) {
            if (auto core = weak.lock())
            {
              core->raise(interrupt);
            }
          });
        detail::Core<U>::setCallback(
          innerCore, [promise = std::move(promise)](Try<U>&& outcome) mutable { promise.setTry(std::move(outcome)); });
      });
    return next;
  }

  template <typename T>
  template <typename F>
  auto Future<T>::thenValue(F&& fn) &&
  {
    using R = detail::ValueResult<std::decay_t<F>, T>;
    if constexpr (isFuture<R>)
    {
      using U = typename std::remove_cvref_t<R>::value_type;
      return std::move(*this).template thenStepFlatten<U>(
        [fn = std::forward<F>(fn)](Try<T>&& result) mutable -> Try<Future<U>> {
          if (result.hasException())
          {
            return Try<Future<U>>(std::move(result).exception());
          }
          return makeTryWith([&]() -> Future<U> { return detail::invokeWithValue(fn, std::move(result).value()); });
        });
    }
    else
    {
      using U = LiftUnit<std::decay_t<R>>;
      return std::move(*this).template thenStep<U>([fn = std::forward<F>(fn)](Try<T>&& result) mutable -> Try<U> {
        if (result.hasException())
        {
          return Try<U>(std::move(result).exception());
        }
        return makeTryWith([&]() -> decltype(auto) { return detail::invokeWithValue(fn, std::move(result).value()); });
      });
    }
  }

  template <typename T>
  template <typename F>
  auto Future<T>::thenTry(F&& fn) &&
  {
    using R = std::invoke_result_t<std::decay_t<F>&, Try<T>&&>;
    if constexpr (isFuture<R>)
    {
      using U = typename std::remove_cvref_t<R>::value_type;
      return std::move(*this).template thenStepFlatten<U>(
        [fn = std::forward<F>(fn)](Try<T>&& result) mutable -> Try<Future<U>> {
          return makeTryWith([&]() -> Future<U> { return fn(std::move(result)); });
        });
    }
    else
    {
      using U = LiftUnit<std::decay_t<R>>;
      return std::move(*this).template thenStep<U>([fn = std::forward<F>(fn)](Try<T>&& result) mutable -> Try<U> {
        return makeTryWith([&]() -> decltype(auto) { return fn(std::move(result)); });
      });
    }
  }

  namespace detail
  {
    // Calls an error handler and converts what it returns to the future's type.
    template <typename T, typename F, typename... Args>
    Try<T> recover(F& fn, Args&&... args)
    {
      using R = std::invoke_result_t<F&, Args&&...>;
      return makeTryWith([&]() -> T {
        if constexpr (std::is_void_v<R>)
        {
          static_assert(std::is_same_v<T, Unit>, "thenError: the handler must return the future's value type");
          fn(std::forward<Args>(args)...);
          return unit;
        }
        else
        {
          static_assert(std::is_convertible_v<R, T>, "thenError: the handler must return the future's value type");
          return fn(std::forward<Args>(args)...);
        }
      });
    }
  }

  template <typename T>
  template <typename E, typename F>
  Future<T> Future<T>::thenError(tag_t<E>, F&& fn) &&
  {
    using Fn = std::decay_t<F>;
    using R = std::invoke_result_t<Fn&, E&>;
    if constexpr (isFuture<R>)
    {
      static_assert(std::is_same_v<std::remove_cvref_t<R>, Future<T>>,
                    "thenError: the handler must return the future's type");
      return std::move(*this).template thenStepFlatten<T>(
        [fn = std::forward<F>(fn)](Try<T>&& result) mutable -> Try<Future<T>> {
          if (result.hasException())
          {
            // The exception object lives in result, which outlives the call.
            if (E* e = result.exception().template get_exception<E>())
            {
              return makeTryWith([&]() -> Future<T> { return fn(*e); });
            }
          }
          return Try<Future<T>>(detail::FutureAccess::makeReady(std::move(result)));
        });
    }
    else
    {
      return std::move(*this).template thenStep<T>([fn = std::forward<F>(fn)](Try<T>&& result) mutable -> Try<T> {
        if (result.hasException())
        {
          if (E* e = result.exception().template get_exception<E>())
          {
            return detail::recover<T>(fn, *e);
          }
        }
        return std::move(result);
      });
    }
  }

  template <typename T>
  template <typename F>
  Future<T> Future<T>::thenError(F&& fn) &&
  {
    using Fn = std::decay_t<F>;
    using R = std::invoke_result_t<Fn&, ExceptionWrapper&&>;
    if constexpr (isFuture<R>)
    {
      static_assert(std::is_same_v<std::remove_cvref_t<R>, Future<T>>,
                    "thenError: the handler must return the future's type");
      return std::move(*this).template thenStepFlatten<T>(
        [fn = std::forward<F>(fn)](Try<T>&& result) mutable -> Try<Future<T>> {
          if (result.hasException())
          {
            return makeTryWith([&]() -> Future<T> { return fn(std::move(result).exception()); });
          }
          return Try<Future<T>>(detail::FutureAccess::makeReady(std::move(result)));
        });
    }
    else
    {
      return std::move(*this).template thenStep<T>([fn = std::forward<F>(fn)](Try<T>&& result) mutable -> Try<T> {
        if (result.hasException())
        {
          return detail::recover<T>(fn, std::move(result).exception());
        }
        return std::move(result);
      });
    }
  }

  template <typename T>
  template <typename F>
  Future<T> Future<T>::ensure(F&& fn) &&
  {
    return std::move(*this).template thenStep<T>([fn = std::forward<F>(fn)](Try<T>&& result) mutable -> Try<T> {
      try
      {
        fn();
      }
      catch (...)
      {
        return Try<T>(ExceptionWrapper(std::current_exception()));
      }
      return std::move(result);
    });
  }
}

#include <Async/Collect.hpp>
