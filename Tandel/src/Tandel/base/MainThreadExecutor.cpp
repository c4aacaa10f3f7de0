// Tandel/base/MainThreadExecutor.cpp - batches of queued tasks run on the main thread.
#include <Tandel/base/MainThreadExecutor.hpp>

#include <Torvik/log/Trace.hpp>

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace Tandel
{
  namespace
  {
    /// The calling thread's count of tasks it added (countAddsOfThisThread).
    thread_local std::atomic<uint64_t>* t_addCounter = nullptr;

    using TaskList = std::vector<Async::Function<void()>>;

    /// Runs one task and keeps whatever it throws inside this call.
    void runContained(Async::Function<void()>& task);

    /// Runs the tasks of `batch` in order; how many there were.
    uint64_t runBatch(TaskList& batch)
    {
      for (Async::Function<void()>& task : batch)
      {
        runContained(task);
        // Destroy what the task captured now, in order, not at the end of the batch.
        task = nullptr;
      }
      return batch.size();
    }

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
    /// A driver runs quiet tasks within its bound; under `mutex`.
    bool takesQuiet = false;
    /// Quiet tasks in arrival order, run apart from `queue` (runQuiet).
    TaskList quietQueue;
    /// `quietQueue` is not empty; written under `mutex`, read by the driver
    /// without it.
    std::atomic<bool> quietQueued{false};
    /// Quiet slots out and not yet used or given back.
    std::atomic<int64_t> slotsOut{0};

    /// Under `mutex`: asks for a run unless one is asked for already.
    void askForRun()
    {
      if (wake && !wakePending)
      {
        wakePending = true;
        wake();
      }
    }
  };

  MainThreadExecutor::MainThreadExecutor() : m_d(std::make_unique<D>()) {}

  MainThreadExecutor::~MainThreadExecutor() { drain(); }

  void MainThreadExecutor::add(Async::Function<void()> task)
  {
    if (!task)
      return;
    {
      std::lock_guard lock(m_d->mutex);
      m_d->queue.push_back(std::move(task));
      // One wake-up per batch: the run it brings takes every task queued by then.
      m_d->askForRun();
    }
    // Counted once it is out: a count read elsewhere that includes it was
    // read after the task was queued.
    if (t_addCounter)
      t_addCounter->fetch_add(1, std::memory_order_release);
  }

  void MainThreadExecutor::countAddsOfThisThread(std::atomic<uint64_t>* counter) { t_addCounter = counter; }

  MainThreadExecutor::QuietSlot MainThreadExecutor::takeQuietSlot()
  {
    m_d->slotsOut.fetch_add(1, std::memory_order_acq_rel);
    return QuietSlot(*this);
  }

  bool MainThreadExecutor::hasQuietTasks() const { return m_d->quietQueued.load(std::memory_order_acquire); }

  bool MainThreadExecutor::expectsQuietTasks() const
  {
    return hasQuietTasks() || m_d->slotsOut.load(std::memory_order_acquire) > 0;
  }

  void MainThreadExecutor::setTakesQuietTasks(bool takes)
  {
    std::lock_guard lock(m_d->mutex);
    m_d->takesQuiet = takes;
    // Nobody runs them within a bound any more: they join the others and ask
    // for a run like them.
    if (takes || m_d->quietQueue.empty())
      return;
    for (Async::Function<void()>& task : m_d->quietQueue)
      m_d->queue.push_back(std::move(task));
    m_d->quietQueue.clear();
    m_d->quietQueued.store(false, std::memory_order_release);
    m_d->askForRun();
  }

  MainThreadExecutor::QuietSlot::QuietSlot(QuietSlot&& other) noexcept
    : m_executor(std::exchange(other.m_executor, nullptr))
  {
  }

  MainThreadExecutor::QuietSlot& MainThreadExecutor::QuietSlot::operator=(QuietSlot&& other) noexcept
  {
    if (this != &other)
    {
      giveBack();
      m_executor = std::exchange(other.m_executor, nullptr);
    }
    return *this;
  }

  MainThreadExecutor::QuietSlot::~QuietSlot() { giveBack(); }

  void MainThreadExecutor::QuietSlot::giveBack()
  {
    if (m_executor)
      m_executor->m_d->slotsOut.fetch_sub(1, std::memory_order_acq_rel);
    m_executor = nullptr;
  }

  void MainThreadExecutor::QuietSlot::add(Async::Function<void()> task) &&
  {
    MainThreadExecutor* executor = std::exchange(m_executor, nullptr);
    if (!executor)
      return;
    D& d = *executor->m_d;
    if (task)
    {
      std::lock_guard lock(d.mutex);
      if (d.takesQuiet)
      {
        d.quietQueue.push_back(std::move(task));
        d.quietQueued.store(true, std::memory_order_release);
      }
      else
      {
        d.queue.push_back(std::move(task));
        d.askForRun();
      }
    }
    // Given back after the task is queued: the driver, seeing neither a
    // slot nor a quiet task, may stop its tick only once the task would be
    // seen.
    d.slotsOut.fetch_sub(1, std::memory_order_acq_rel);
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
    return runBatch(batch);
  }

  uint64_t MainThreadExecutor::runQuiet()
  {
    TaskList batch;
    {
      std::lock_guard lock(m_d->mutex);
      batch.swap(m_d->quietQueue);
      m_d->quietQueued.store(false, std::memory_order_release);
    }
    return runBatch(batch);
  }

  bool MainThreadExecutor::hasQueuedTasks() const
  {
    std::lock_guard lock(m_d->mutex);
    return !m_d->queue.empty();
  }

  uint64_t MainThreadExecutor::drain()
  {
    uint64_t total = 0;
    while (const uint64_t count = run() + runQuiet())
      total += count;
    return total;
  }
} // namespace Tandel
