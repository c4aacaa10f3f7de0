#include <Temvo/LimitedTimeExecutor.hpp>

#include <Temvo/LimitedTimeExecutorPrivate.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

namespace Temvo
{
  namespace
  {
    // Where a queued entry stands: by priority from high to low, then by arrival.
    // The arrival number is a full 64-bit count, so even a queue that never runs
    // empty on a server that runs for years cannot wrap it into a wrong order.
    struct Key
    {
      int priority;
      uint64_t arrival;
    };

    struct RunOrder
    {
      bool operator()(const Key& a, const Key& b) const
      {
        if (a.priority != b.priority)
        {
          return a.priority > b.priority;
        }
        return a.arrival < b.arrival;
      }
    };

    // Equal keys (possible only after the tests set the arrival counter) keep insertion order,
    // since multimap inserts behind its equal range.
    using Queue = std::multimap<Key, Async::Function<void()>, RunOrder>;

    // Destroys the entries without running them, first entry first.
    void destroyUnrun(Queue& queue)
    {
      while (!queue.empty())
      {
        queue.erase(queue.begin());
      }
    }
  }

  struct LimitedTimeExecutor::D
  {
    // Guards queue and nextArrival; never held while a function runs or dies.
    mutable std::mutex mutex;
    Queue queue;
    // Arrival number of the next addition; reset when run() empties the queue.
    uint64_t nextArrival = 0;
    // Tested before the mutex is taken: when set, additions are dropped.
    std::atomic<bool> stopped = false;
  };

  LimitedTimeExecutor::LimitedTimeExecutor() : d(std::make_unique<D>()) {}

  LimitedTimeExecutor::~LimitedTimeExecutor()
  {
    d->stopped = true;
    Queue remaining;
    {
      std::lock_guard lock(d->mutex);
      remaining.swap(d->queue);
    }
    destroyUnrun(remaining);
  }

  void LimitedTimeExecutor::add(Async::Function<void()> func) { addWithPriority(std::move(func), 0); }

  void LimitedTimeExecutor::addWithPriority(Async::Function<void()> func, int8_t priority)
  {
    // Calling an empty function would be undefined; it is dropped like work
    // that arrives after shutdown.
    if (d->stopped || !func)
    {
      return;
    }
    std::lock_guard lock(d->mutex);
    d->queue.emplace(Key{priority, d->nextArrival++}, std::move(func));
  }

  bool LimitedTimeExecutor::run(double highBudget, double lowBudget)
  {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const auto elapsed = [start] {
      return double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) / 1e9;
    };

    uint64_t ran = 0;
    std::unique_lock lock(d->mutex);
    while (!d->queue.empty())
    {
      const auto first = d->queue.begin();
      const bool high = first->first.priority >= 0;
      // Low-priority work is not started once its budget is spent; high-priority
      // work is only checked after it ran.
      if (!high && ran > 0 && elapsed() >= lowBudget)
      {
        return false;
      }
      Async::Function<void()> func = std::move(first->second);
      d->queue.erase(first);
      lock.unlock();

      func();

      if (elapsed() >= (high ? highBudget : lowBudget))
      {
        return false;
      }
      // Destroyed before the lock is taken again: its destructor may add work.
      func = nullptr;
      ++ran;
      lock.lock();
    }
    d->nextArrival = 0;
    return true;
  }

  uint64_t LimitedTimeExecutor::queueSize() const
  {
    std::lock_guard lock(d->mutex);
    return d->queue.size();
  }

  void LimitedTimeExecutor::clear()
  {
    const bool wasStopped = d->stopped.exchange(true);
    Queue dropped;
    {
      std::lock_guard lock(d->mutex);
      dropped.swap(d->queue);
    }
    destroyUnrun(dropped);
    d->stopped = wasStopped;
  }

  void LimitedTimeExecutor::shutdown()
  {
    d->stopped = true;
    clear();
  }

  void LimitedTimeExecutorPrivate::setNextArrivalForTest(LimitedTimeExecutor& executor, uint64_t arrival)
  {
    std::lock_guard lock(executor.d->mutex);
    executor.d->nextArrival = arrival;
  }
}
