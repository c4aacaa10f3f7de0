// Tandel/base/MainThreadExecutor.cpp - batches of queued tasks run on the main thread.
#include <Tandel/base/MainThreadExecutor.hpp>

#include <Torvik/log/Trace.hpp>

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace Tandel
{
  namespace
  {
    using TaskList = std::vector<Async::Function<void()>>;

    /// Runs one task and keeps whatever it throws inside this call.
    void runContained(Async::Function<void()>& task)
    {
      try
      {
        task();
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::error("MainThreadExecutor::run # Task failed: %s", e.what());
      }
      catch (...)
      {
        Torvik::Trace::error("MainThreadExecutor::run # Task failed with an exception of unknown type");
      }
    }
  } // namespace

  struct MainThreadExecutor::D
  {
    /// Guards `queue`; held only to append or to take the whole queue out,
    /// never while a task runs.
    mutable std::mutex mutex;
    /// Tasks in arrival order.
    TaskList queue;
    /// Asks the running thread for a `run`; under `mutex`.
    Async::Function<void()> wake;
    /// A wake-up was asked for since the last `run` took the queue.
    bool wakePending = false;
  };

  MainThreadExecutor::MainThreadExecutor() : m_d(std::make_unique<D>()) {}

  MainThreadExecutor::~MainThreadExecutor() { drain(); }

  void MainThreadExecutor::add(Async::Function<void()> task)
  {
    if (!task)
      return;
    std::lock_guard lock(m_d->mutex);
    m_d->queue.push_back(std::move(task));
    // One wake-up per batch: the run it brings takes every task queued by then.
    if (m_d->wake && !m_d->wakePending)
    {
      m_d->wakePending = true;
      m_d->wake();
    }
  }

  void MainThreadExecutor::setWakeUp(Async::Function<void()> wake)
  {
    Async::Function<void()> previous;
    {
      std::lock_guard lock(m_d->mutex);
      previous = std::exchange(m_d->wake, std::move(wake));
      // Tasks already queued get their wake-up from the new function.
      m_d->wakePending = false;
      if (m_d->wake && !m_d->queue.empty())
      {
        m_d->wakePending = true;
        m_d->wake();
      }
    }
    // Destroyed outside the lock: what it captured may be anything.
  }

  uint64_t MainThreadExecutor::run()
  {
    TaskList batch;
    {
      std::lock_guard lock(m_d->mutex);
      batch.swap(m_d->queue);
      // Tasks added from now on ask for the next run.
      m_d->wakePending = false;
    }
    for (Async::Function<void()>& task : batch)
    {
      runContained(task);
      // Destroy what the task captured now, in order, not at the end of the batch.
      task = nullptr;
    }
    return batch.size();
  }

  bool MainThreadExecutor::hasQueuedTasks() const
  {
    std::lock_guard lock(m_d->mutex);
    return !m_d->queue.empty();
  }

  uint64_t MainThreadExecutor::drain()
  {
    uint64_t total = 0;
    while (const uint64_t count = run())
      total += count;
    return total;
  }
} // namespace Tandel
