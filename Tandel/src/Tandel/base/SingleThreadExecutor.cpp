// Tandel/base/SingleThreadExecutor.cpp - an executor with one named worker thread.
#include <Tandel/base/SingleThreadExecutor.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Condition.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QString>

#include <atomic>
#include <exception>
#include <vector>

namespace Tandel
{
  class SingleThreadExecutor::D
  {
  public:
    Torvik::Condition condition;
    // Guards the queue and `stopRequested`.
    mutable Torvik::Mutex mutex;
    std::vector<Async::Function<void()>> queue;
    bool stopRequested = false;
    // Read between tasks without the mutex.
    std::atomic<bool> stopImmediately{false};
    std::atomic<uint64_t> finished{0};
    // Functions accepted by `add` and `prepend`; guarded by `mutex`.
    uint64_t added = 0;
  };

  namespace
  {
    // The executor whose worker runs on this thread, if any.
    thread_local const SingleThreadExecutor* t_currentExecutor = nullptr;
  } // namespace

  SingleThreadExecutor::SingleThreadExecutor(const QString& name) : Torvik::Thread(name), m_d(std::make_unique<D>()) {}

  SingleThreadExecutor::~SingleThreadExecutor()
  {
    {
      Torvik::Guard guard(m_d->mutex);
      m_d->stopRequested = true;
      m_d->condition.wakeAll();
    }
    waitEnd(0);
  }

  // The worker is woken after the lock is let go: woken while the adding
  // thread still held it, it would wait for the lock at once and sleep a
  // second time. The worker tests the queue under the lock before it waits,
  // so a wake that comes after the unlock is never lost.

  void SingleThreadExecutor::add(Async::Function<void()> func)
  {
    {
      Torvik::Guard guard(m_d->mutex);
      if (m_d->stopImmediately)
        return;
      m_d->queue.push_back(std::move(func));
      ++m_d->added;
    }
    m_d->condition.wakeAll();
  }

  bool SingleThreadExecutor::addDeferred(Async::Function<void()> func)
  {
    {
      Torvik::Guard guard(m_d->mutex);
      if (m_d->stopImmediately)
        return true;
      m_d->queue.push_back(std::move(func));
      ++m_d->added;
      if (m_d->queue.size() < DeferredBacklog)
        return false;
    }
    m_d->condition.wakeAll();
    return true;
  }

  void SingleThreadExecutor::prepend(Async::Function<void()> func)
  {
    {
      Torvik::Guard guard(m_d->mutex);
      if (m_d->stopImmediately)
        return;
      m_d->queue.insert(m_d->queue.begin(), std::move(func));
      ++m_d->added;
    }
    m_d->condition.wakeAll();
  }

  bool SingleThreadExecutor::start()
  {
    Torvik::Guard guard(m_d->mutex);
    if (!isRunning())
    {
      m_d->stopImmediately = false;
      m_d->stopRequested = false;
      run();
    }
    return true;
  }

  bool SingleThreadExecutor::stop()
  {
    stopAsync();
    return waitEnd(0);
  }

  void SingleThreadExecutor::stopAsync()
  {
    Torvik::Guard guard(m_d->mutex);
    m_d->stopRequested = true;
    m_d->condition.wakeAll();
  }

  void SingleThreadExecutor::stopNow()
  {
    Torvik::Guard guard(m_d->mutex);
    m_d->stopRequested = true;
    m_d->stopImmediately = true;
    m_d->condition.wakeAll();
  }

  bool SingleThreadExecutor::isStopRequested() const
  {
    Torvik::Guard guard(m_d->mutex);
    return m_d->stopRequested;
  }

  uint64_t SingleThreadExecutor::finishedCount() const { return m_d->finished.load(std::memory_order_acquire); }

  std::optional<uint64_t> SingleThreadExecutor::quietMark() const
  {
    Torvik::Guard guard(m_d->mutex);
    if (m_d->stopImmediately)
      return std::nullopt;
    // The worker counts a function as finished after it has run, so the
    // function that asks is still among the unfinished ones.
    const uint64_t own = t_currentExecutor == this ? 1 : 0;
    const uint64_t finished = m_d->finished.load(std::memory_order_acquire);
    if (m_d->added != finished + own)
      return std::nullopt;
    return m_d->added;
  }

  bool SingleThreadExecutor::isEmptyQueue() const
  {
    Torvik::Guard guard(m_d->mutex);
    return m_d->queue.empty();
  }

  void SingleThreadExecutor::onIdle() {}

  void SingleThreadExecutor::childLoop()
  {
    t_currentExecutor = this;
    for (;;)
    {
      std::vector<Async::Function<void()>> batch;
      {
        m_d->mutex.lock();
        while (m_d->queue.empty())
        {
          if (m_d->stopRequested)
          {
            m_d->stopImmediately = true;
            m_d->mutex.unlock();
            return;
          }
          m_d->mutex.unlock();
          onIdle();
          m_d->mutex.lock();
          if (m_d->queue.empty() && !m_d->stopRequested)
            m_d->condition.wait(m_d->mutex, 1000);
        }
        batch.swap(m_d->queue);
        m_d->mutex.unlock();
      }
      for (auto& task : batch)
      {
        if (m_d->stopImmediately)
          break;
        try
        {
          task();
        }
        catch (const std::exception& e)
        {
          Torvik::Trace::error("SingleThreadExecutor::childLoop # Exception [%s]", e.what());
        }
        catch (...)
        {
          Torvik::Trace::error("SingleThreadExecutor::childLoop # Exception");
        }
        m_d->finished.fetch_add(1, std::memory_order_release);
      }
    }
  }
} // namespace Tandel
