#pragma once

#include <Async/Future.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace Async
{
  /// A promise with any number of futures: `getFuture` may be called many times,
  /// before or after the one fulfilment, and every future gets a copy of the
  /// outcome (so T must be copyable). Futures still pending when the shared
  /// promise is destroyed unfulfilled get BrokenPromise. Thread-safe.
  /// `SharedPromise<void>` is a `SharedPromise<Unit>`.
  template <typename T>
  class SharedPromise
  {
  public:
    SharedPromise() : state_(std::make_unique<State>()) {}
    SharedPromise(SharedPromise&&) noexcept = default;
    SharedPromise& operator=(SharedPromise&&) noexcept = default;
    ~SharedPromise() = default;

    /// A new future; ready at once when the promise is fulfilled already.
    Future<T> getFuture()
    {
      std::lock_guard lock(state().mutex);
      if (state_->result)
      {
        return makeFuture(Try<T>(*state_->result));
      }
      Promise<T>& promise = state_->pending.emplace_back();
      return promise.getFuture();
    }

    bool isFulfilled() const
    {
      std::lock_guard lock(state().mutex);
      return state_->result.has_value();
    }

    template <typename M>
      requires std::is_constructible_v<T, M&&>
    void setValue(M&& value)
    {
      setTry(Try<T>(std::in_place, std::forward<M>(value)));
    }
    void setValue()
      requires std::is_same_v<T, Unit>
    {
      setTry(Try<T>(unit));
    }
    void setException(ExceptionWrapper exception) { setTry(Try<T>(std::move(exception))); }
    void setException(std::exception_ptr exception) { setException(ExceptionWrapper(std::move(exception))); }
    template <typename E, typename D = std::decay_t<E>>
      requires(!std::is_same_v<D, ExceptionWrapper> && !std::is_same_v<D, std::exception_ptr>)
    void setException(E&& exception)
    {
      setException(ExceptionWrapper(std::make_exception_ptr<D>(std::forward<E>(exception))));
    }
    template <typename F>
    void setWith(F&& fn)
    {
      setTry(makeTryWith(std::forward<F>(fn)));
    }

    /// Fulfils every pending future (continuations without executor run on this
    /// thread); throws PromiseAlreadySatisfied the second time.
    void setTry(Try<T>&& result)
    {
      if (!result.hasValue() && !result.hasException())
      {
        throw UsingUninitializedTry();
      }
      // A local copy, since a continuation run below may destroy this object.
      const Try<T> outcome(result);
      std::vector<Promise<T>> pending;
      {
        std::lock_guard lock(state().mutex);
        if (state_->result)
        {
          throw PromiseAlreadySatisfied();
        }
        state_->result.emplace(std::move(result));
        pending.swap(state_->pending);
      }
      for (Promise<T>& promise : pending)
      {
        promise.setTry(Try<T>(outcome));
      }
    }

  private:
    struct State
    {
      mutable std::mutex mutex;
      std::optional<Try<T>> result;
      std::vector<Promise<T>> pending;
    };

    State& state() const
    {
      if (!state_)
      {
        throw PromiseInvalid();
      }
      return *state_;
    }

    std::unique_ptr<State> state_;
  };

  template <>
  class SharedPromise<void> : public SharedPromise<Unit>
  {
  public:
    using SharedPromise<Unit>::SharedPromise;
  };
}
