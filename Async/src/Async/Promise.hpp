#pragma once

#include <Async/ExceptionWrapper.hpp>
#include <Async/FutureException.hpp>
#include <Async/Try.hpp>
#include <Async/Unit.hpp>
#include <Async/detail/Core.hpp>
#include <Async/detail/PromiseSetters.hpp>

#include <exception>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace Async
{
  template <typename T>
  class Future;

  /// The writing side of a future: fulfilled once, with a value or an exception.
  ///
  /// A promise destroyed unfulfilled sets BrokenPromise on its future. Fulfilling
  /// it runs the future's continuation at once on this thread when the future has
  /// no executor. `Promise<void>` is a `Promise<Unit>`.
  template <typename T>
  class Promise : public detail::PromiseSetters<Promise<T>, T>
  {
    static_assert(!std::is_reference_v<T>, "Promise cannot carry a reference");

  public:
    Promise() : core_(std::make_shared<detail::Core<T>>()) {}
    Promise(Promise&& other) noexcept
      : core_(std::move(other.core_)), retrieved_(std::exchange(other.retrieved_, false))
    {
    }
    Promise& operator=(Promise&& other) noexcept
    {
      if (this != &other)
      {
        breakIfUnfulfilled();
        core_ = std::move(other.core_);
        retrieved_ = std::exchange(other.retrieved_, false);
      }
      return *this;
    }
    Promise(const Promise&) = delete;
    Promise& operator=(const Promise&) = delete;
    ~Promise() { breakIfUnfulfilled(); }

    /// The future; only once (then FutureAlreadyRetrieved).
    Future<T> getFuture();

    /// False only for a moved-from promise.
    bool valid() const noexcept { return static_cast<bool>(core_); }
    /// True once a value or an exception was set (and for a moved-from promise).
    bool isFulfilled() const { return !core_ || core_->hasResult(); }

    /// Whether the outcome can still be seen: the future was not retrieved
    /// yet, or a future still refers to it, or a continuation waits for it.
    /// False once the future went without a continuation (nothing can ever
    /// learn the outcome) and for a moved-from promise. A future that another
    /// thread holds may take a continuation right after a true answer; a
    /// false one is final.
    bool isObserved() const { return core_ && (!retrieved_ || core_.use_count() > 1 || core_->hasCallback()); }

    /// Sets the outcome; an empty Try is refused with UsingUninitializedTry.
    void setTry(Try<T>&& result)
    {
      if (!core_)
      {
        throw PromiseInvalid();
      }
      if (!result.hasValue() && !result.hasException())
      {
        throw UsingUninitializedTry();
      }
      detail::Core<T>::setResult(core_, std::move(result));
    }

    /// `handler` is called with the interrupt that the future side raises
    /// (`Future::cancel`, `Future::raise`), on the raising thread; at once if an
    /// interrupt came before. It is not called after the promise is fulfilled.
    void setInterruptHandler(Function<void(const ExceptionWrapper&)> handler)
    {
      if (!core_)
      {
        throw PromiseInvalid();
      }
      core_->setInterruptHandler(std::move(handler));
    }

  private:
    void breakIfUnfulfilled() noexcept
    {
      if (core_ && !core_->hasResult())
      {
        try
        {
          detail::Core<T>::setResult(core_, Try<T>(ExceptionWrapper(BrokenPromise(typeid(T)))));
        }
        catch (const PromiseAlreadySatisfied&)
        {
          // An interrupt handler on another thread fulfilled it in the meantime.
        }
      }
      core_.reset();
    }

    std::shared_ptr<detail::Core<T>> core_;
    bool retrieved_ = false;
  };

  template <>
  class Promise<void> : public Promise<Unit>
  {
  public:
    using Promise<Unit>::Promise;
  };
}

#include <Async/Future.hpp>
