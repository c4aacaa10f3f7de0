#pragma once

#include <Async/Future.hpp>
#include <Async/detail/PromiseSetters.hpp>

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
  class SharedPromise : public detail::PromiseSetters<SharedPromise<T>, T>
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
