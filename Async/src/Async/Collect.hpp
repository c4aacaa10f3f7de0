#pragma once

// Joining several futures. Included by Future.hpp.

#include <Async/Future.hpp>

#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Async
{
  namespace detail
  {
    // Feeds the outcome of `future` to `deliver`; an invalid future counts as
    // failed with FutureInvalid.
    template <typename T, typename Deliver>
    void deliverOutcome(Future<T>&& future, Deliver&& deliver)
    {
      if (!future.valid())
      {
        deliver(Try<T>(ExceptionWrapper(FutureInvalid())));
        return;
      }
      FutureAccess::setCallback(std::move(future), Function<void(Try<T>&&)>(std::forward<Deliver>(deliver)));
    }

    // A slot whose input was dropped without an outcome (its executor discarded the
    // continuation) reports BrokenPromise.
    template <typename T>
    void fillBroken(Try<T>& slot)
    {
      if (!slot.hasValue() && !slot.hasException())
      {
        slot = Try<T>(ExceptionWrapper(BrokenPromise(typeid(T))));
      }
    }

    // The last holder of a context (the last input's continuation) fulfils the
    // promise from the destructor, on that input's thread.
    template <typename T>
    struct CollectAllVector
    {
      explicit CollectAllVector(std::size_t count) : results(count) {}
      ~CollectAllVector()
      {
        for (Try<T>& slot : results)
        {
          fillBroken(slot);
        }
        promise.setValue(std::move(results));
      }
      Promise<std::vector<Try<T>>> promise;
      // Each slot is written by one input only.
      std::vector<Try<T>> results;
    };

    template <typename... Ts>
    struct CollectAllTuple
    {
      ~CollectAllTuple()
      {
        std::apply([](auto&... slot) { (fillBroken(slot), ...); }, results);
        promise.setValue(std::move(results));
      }
      Promise<std::tuple<Try<Ts>...>> promise;
      std::tuple<Try<Ts>...> results;
    };

    // collect: fails at the first exception, else gives all values at the end.
    template <typename Result>
    struct CollectBase
    {
      void fail(ExceptionWrapper exception)
      {
        if (!failed.exchange(true, std::memory_order_acq_rel))
        {
          promise.setException(std::move(exception));
        }
      }
      // Claims the right to fulfil the promise with the values.
      bool claim() { return !failed.exchange(true, std::memory_order_acq_rel); }

      Promise<Result> promise;
      std::atomic<bool> failed{false};
    };

    template <typename T>
    struct CollectVector : CollectBase<std::vector<T>>
    {
      explicit CollectVector(std::size_t count) : results(count) {}
      ~CollectVector()
      {
        for (Try<T>& slot : results)
        {
          fillBroken(slot);
          if (slot.hasException())
          {
            this->fail(slot.exception());
            return;
          }
        }
        if (!this->claim())
        {
          return;
        }
        std::vector<T> values;
        values.reserve(results.size());
        for (Try<T>& slot : results)
        {
          values.push_back(std::move(slot).value());
        }
        this->promise.setValue(std::move(values));
      }
      std::vector<Try<T>> results;
    };

    template <typename... Ts>
    struct CollectTuple : CollectBase<std::tuple<Ts...>>
    {
      ~CollectTuple()
      {
        std::apply([](auto&... slot) { (fillBroken(slot), ...); }, results);
        bool anyFailed = false;
        std::apply(
          [&](auto&... slot) {
            (
              [&] {
                if (!anyFailed && slot.hasException())
                {
                  this->fail(slot.exception());
                  anyFailed = true;
                }
              }(),
              ...);
          },
          results);
        if (anyFailed || !this->claim())
        {
          return;
        }
        this->promise.setValue(
          std::apply([](auto&... slot) { return std::tuple<Ts...>(std::move(slot).value()...); }, results));
      }
      std::tuple<Try<Ts>...> results;
    };
  }

  /// A future of every input's outcome, in input order, ready when all inputs are.
  /// It has no executor: its continuations run where the last input completes
  /// unless `via` says otherwise. The inputs are consumed (moved from).
  template <typename... Fs>
    requires(isFuture<Fs> && ...)
  Future<std::tuple<Try<typename std::remove_cvref_t<Fs>::value_type>...>> collectAll(Fs&&... futures)
  {
    using Context = detail::CollectAllTuple<typename std::remove_cvref_t<Fs>::value_type...>;
    auto context = std::make_shared<Context>();
    auto result = context->promise.getFuture();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (detail::deliverOutcome(std::move(futures),
                              [context](auto&& outcome) { std::get<I>(context->results) = std::move(outcome); }),
       ...);
    }(std::index_sequence_for<Fs...>{});
    return result;
  }

  template <std::input_iterator It>
  auto collectAll(It first, It last)
  {
    using T = typename std::iterator_traits<It>::value_type::value_type;
    std::vector<Future<T>> futures;
    for (; first != last; ++first)
    {
      futures.push_back(std::move(*first));
    }
    auto context = std::make_shared<detail::CollectAllVector<T>>(futures.size());
    auto result = context->promise.getFuture();
    for (std::size_t i = 0; i < futures.size(); ++i)
    {
      detail::deliverOutcome(std::move(futures[i]),
                             [context, i](Try<T>&& outcome) { context->results[i] = std::move(outcome); });
    }
    return result;
  }

  /// Vector form: `Future<std::vector<Try<T>>>`.
  template <typename T>
  Future<std::vector<Try<T>>> collectAll(std::vector<Future<T>>& futures)
  {
    return collectAll(futures.begin(), futures.end());
  }
  template <typename T>
  Future<std::vector<Try<T>>> collectAll(std::vector<Future<T>>&& futures)
  {
    return collectAll(futures.begin(), futures.end());
  }

  /// A future of every input's value, in input order; fails with the first
  /// exception as soon as it arrives, without waiting for the other inputs. The
  /// inputs are consumed (moved from).
  template <typename... Fs>
    requires(isFuture<Fs> && ...)
  Future<std::tuple<typename std::remove_cvref_t<Fs>::value_type...>> collect(Fs&&... futures)
  {
    using Context = detail::CollectTuple<typename std::remove_cvref_t<Fs>::value_type...>;
    auto context = std::make_shared<Context>();
    auto result = context->promise.getFuture();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (detail::deliverOutcome(std::move(futures),
                              [context](auto&& outcome) {
                                if (outcome.hasException())
                                {
                                  context->fail(outcome.exception());
                                }
                                std::get<I>(context->results) = std::move(outcome);
                              }),
       ...);
    }(std::index_sequence_for<Fs...>{});
    return result;
  }

  template <std::input_iterator It>
  auto collect(It first, It last)
  {
    using T = typename std::iterator_traits<It>::value_type::value_type;
    std::vector<Future<T>> futures;
    for (; first != last; ++first)
    {
      futures.push_back(std::move(*first));
    }
    auto context = std::make_shared<detail::CollectVector<T>>(futures.size());
    auto result = context->promise.getFuture();
    for (std::size_t i = 0; i < futures.size(); ++i)
    {
      detail::deliverOutcome(std::move(futures[i]), [context, i](Try<T>&& outcome) {
        if (outcome.hasException())
        {
          context->fail(outcome.exception());
        }
        context->results[i] = std::move(outcome);
      });
    }
    return result;
  }

  /// Vector form: `Future<std::vector<T>>`.
  template <typename T>
  Future<std::vector<T>> collect(std::vector<Future<T>>& futures)
  {
    return collect(futures.begin(), futures.end());
  }
  template <typename T>
  Future<std::vector<T>> collect(std::vector<Future<T>>&& futures)
  {
    return collect(futures.begin(), futures.end());
  }
}
