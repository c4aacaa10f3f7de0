#include <Async/ManualExecutor.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace Async
{
  struct ManualExecutor::D
  {
    // Pop the oldest function, or return an empty one when the queue is empty.
    Function<void()> take()
    {
      std::lock_guard lock(mutex);
      if (queue.empty())
      {
        return {};
      }
      Function<void()> func = std::move(queue.front());
      queue.pop_front();
      return func;
    }

    mutable std::mutex mutex;
    // Signalled on each add, for wait().
    std::condition_variable queued;
    std::deque<Function<void()>> queue;
  };

  ManualExecutor::ManualExecutor() : d(std::make_unique<D>()) {}

  ManualExecutor::~ManualExecutor()
  {
    // Queued continuations own the promises of later futures: running them here
    // keeps those futures from breaking. A throwing function must not end the
    // process from a destructor, so the rest is still run.
    for (;;)
    {
      try
      {
        drain();
        return;
      }
      catch (...)
      {
      }
    }
  }

  void ManualExecutor::add(Function<void()> func)
  {
    if (!func)
    {
      return;
    }
    {
      std::lock_guard lock(d->mutex);
      d->queue.push_back(std::move(func));
    }
    d->queued.notify_all();
  }

  std::size_t ManualExecutor::clear()
  {
    std::deque<Function<void()>> dropped;
    {
      std::lock_guard lock(d->mutex);
      dropped.swap(d->queue);
    }
    return dropped.size();
  }

  std::size_t ManualExecutor::run()
  {
    std::size_t count;
    {
      std::lock_guard lock(d->mutex);
      count = d->queue.size();
    }
    std::size_t ran = 0;
    // The mutex is not held while a function runs, so it may add more work.
    for (; ran < count; ++ran)
    {
      Function<void()> func = d->take();
      if (!func)
      {
        // Another thread drove the queue at the same time and took the rest.
        break;
      }
      func();
    }
    return ran;
  }

  std::size_t ManualExecutor::drain()
  {
    std::size_t total = 0;
    while (std::size_t ran = run())
    {
      total += ran;
    }
    return total;
  }

  std::size_t ManualExecutor::makeProgress()
  {
    for (;;)
    {
      wait();
      if (std::size_t ran = run())
      {
        return ran;
      }
    }
  }

  void ManualExecutor::wait()
  {
    std::unique_lock lock(d->mutex);
    d->queued.wait(lock, [this] { return !d->queue.empty(); });
  }

  bool ManualExecutor::wait(std::chrono::steady_clock::duration timeout)
  {
    // now() + timeout would overflow for "forever"-sized timeouts and then give
    // up at once; a century is as good as forever.
    if (timeout >= std::chrono::hours(24 * 365 * 100))
    {
      wait();
      return true;
    }
    std::unique_lock lock(d->mutex);
    return d->queued.wait_for(lock, timeout, [this] { return !d->queue.empty(); });
  }

}
