// Tandel/base/PasswordExecutor.cpp - the bounded executor on which passwords
// and tokens are hashed and checked.
#include <Tandel/base/PasswordExecutor.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/thread/Thread.hpp>

#include <QtCore/QString>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace Tandel
{
  namespace
  {
    thread_local bool t_passwordThread = false;
    struct State;
    // The state of the executor whose function runs on this thread now, if any.
    thread_local const State* t_runningState = nullptr;

    /// What the workers share with the executor. Each worker holds it, so a
    /// detached worker (see the destructor) still finds it after the
    /// executor is gone.
    struct State
    {
      std::mutex mutex;
      std::condition_variable wake;
      // Signalled when the last running function ends with nothing queued.
      std::condition_variable idle;
      // Guarded by `mutex`.
      std::deque<Async::Function<void()>> queue;
      size_t running = 0;
      uint64_t finished = 0;
      // Functions are numbered from 1 in the order added, and start in that
      // order: `started` is the number of the last one started, `added` of
      // the last one added. The numbers of the running ones.
      uint64_t added = 0;
      uint64_t started = 0;
      std::set<uint64_t> runningNumbers;
      // Functions waiting until every function up to a number has ended.
      std::vector<std::pair<uint64_t, Async::Function<void()>>> earlierWaiters;

      /// The lowest number that has not ended.
      [[nodiscard]] uint64_t firstUnfinished() const
      {
        return runningNumbers.empty() ? started + 1 : *runningNumbers.begin();
      }

      /// Takes the waiters whose functions have all ended.
      std::vector<Async::Function<void()>> takeSettledWaiters()
      {
        std::vector<Async::Function<void()>> ready;
        const uint64_t first = firstUnfinished();
        for (auto it = earlierWaiters.begin(); it != earlierWaiters.end();)
        {
          if (it->first < first)
          {
            ready.push_back(std::move(it->second));
            it = earlierWaiters.erase(it);
          }
          else
            ++it;
        }
        return ready;
      }
      // Workers waiting on `wake` for work.
      size_t waiting = 0;
      bool stopping = false;
    };

    void runGuarded(Async::Function<void()>& func)
    {
      try
      {
        func();
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::error("PasswordExecutor::work # A function threw: %s", e.what());
      }
      catch (...)
      {
        Torvik::Trace::error("PasswordExecutor::work # A function threw an unknown exception");
      }
    }

    /// Hashing threads run 10 nice steps below the thread that starts them:
    /// when the processors are contended, the main thread and the transport
    /// go first, and a hash simply takes longer.
    void lowerPriority()
    {
      const pid_t thread = pid_t(::syscall(SYS_gettid));
      errno = 0;
      const int current = ::getpriority(PRIO_PROCESS, id_t(thread));
      if (current == -1 && errno != 0)
        return;
      if (::setpriority(PRIO_PROCESS, id_t(thread), std::min(19, current + 10)) != 0)
        Torvik::Trace::warning("PasswordExecutor::work # Cannot lower the priority of a hashing thread: %s",
                               std::strerror(errno));
    }

    void work(const std::shared_ptr<State> state, int index)
    {
      Torvik::Thread::setCurrentThreadName(QStringLiteral("PasswordHash:%1").arg(index));
      lowerPriority();
      t_passwordThread = true;
      std::unique_lock lock(state->mutex);
      for (;;)
      {
        ++state->waiting;
        state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        --state->waiting;
        if (state->stopping)
          return;
        Async::Function<void()> func = std::move(state->queue.front());
        state->queue.pop_front();
        ++state->running;
        const uint64_t number = ++state->started;
        state->runningNumbers.insert(number);
        lock.unlock();
        t_runningState = state.get();
        runGuarded(func);
        t_runningState = nullptr;
        // What the function holds goes here, outside the lock: it may be the
        // last holder of the executor itself.
        func = nullptr;
        lock.lock();
        --state->running;
        ++state->finished;
        state->runningNumbers.erase(number);
        if (state->running == 0 && state->queue.empty())
          state->idle.notify_all();
        if (!state->earlierWaiters.empty())
        {
          std::vector<Async::Function<void()>> ready = state->takeSettledWaiters();
          if (!ready.empty())
          {
            lock.unlock();
            for (Async::Function<void()>& waiter : ready)
            {
              runGuarded(waiter);
              waiter = nullptr;
            }
            lock.lock();
          }
        }
      }
    }
  } // namespace

  class PasswordExecutor::D
  {
  public:
    explicit D(int bound) : threadCount(std::max(1, bound)) {}

    const int threadCount;
    const std::shared_ptr<State> state = std::make_shared<State>();
    // Guarded by `state->mutex`.
    std::vector<std::thread> threads;
  };

  PasswordExecutor::PasswordExecutor(int threadCount) : m_d(std::make_unique<D>(threadCount)) {}

  PasswordExecutor::~PasswordExecutor()
  {
    std::deque<Async::Function<void()>> dropped;
    std::vector<std::pair<uint64_t, Async::Function<void()>>> droppedWaiters;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(m_d->state->mutex);
      m_d->state->stopping = true;
      dropped.swap(m_d->state->queue);
      droppedWaiters.swap(m_d->state->earlierWaiters);
      threads.swap(m_d->threads);
    }
    m_d->state->wake.notify_all();
    m_d->state->idle.notify_all();
    // Their promises break here, outside the lock.
    dropped.clear();
    droppedWaiters.clear();
    const std::thread::id self = std::this_thread::get_id();
    for (std::thread& thread : threads)
    {
      if (thread.get_id() == self)
        thread.detach();
      else
        thread.join();
    }
  }

  void PasswordExecutor::add(Async::Function<void()> func)
  {
    if (!func)
      return;
    State& state = *m_d->state;
    std::lock_guard lock(state.mutex);
    if (state.stopping)
      return;
    state.queue.push_back(std::move(func));
    ++state.added;
    if (state.queue.size() > state.waiting && m_d->threads.size() < size_t(m_d->threadCount))
    {
      try
      {
        m_d->threads.emplace_back(work, m_d->state, int(m_d->threads.size()));
      }
      catch (const std::system_error& e)
      {
        Torvik::Trace::error("PasswordExecutor::add # Cannot start a hashing thread (%d running): %s",
                             int(m_d->threads.size()), e.what());
      }
    }
    state.wake.notify_one();
  }

  void PasswordExecutor::whenEarlierDone(Async::Function<void()> func)
  {
    if (!func)
      return;
    State& state = *m_d->state;
    {
      std::lock_guard lock(state.mutex);
      if (state.stopping)
        return;
      if (state.firstUnfinished() <= state.added)
      {
        state.earlierWaiters.emplace_back(state.added, std::move(func));
        return;
      }
    }
    runGuarded(func);
  }

  void PasswordExecutor::addWithPriority(Async::Function<void()> func, int8_t) { add(std::move(func)); }

  void PasswordExecutor::drain()
  {
    if (t_passwordThread)
      return;
    State& state = *m_d->state;
    std::unique_lock lock(state.mutex);
    state.idle.wait(lock, [&] { return state.stopping || (state.running == 0 && state.queue.empty()); });
  }

  int PasswordExecutor::threadCount() const { return m_d->threadCount; }

  size_t PasswordExecutor::runningCount() const
  {
    std::lock_guard lock(m_d->state->mutex);
    return m_d->state->running;
  }

  size_t PasswordExecutor::queuedCount() const
  {
    std::lock_guard lock(m_d->state->mutex);
    return m_d->state->queue.size();
  }

  uint64_t PasswordExecutor::finishedCount() const
  {
    std::lock_guard lock(m_d->state->mutex);
    return m_d->state->finished;
  }

  std::optional<uint64_t> PasswordExecutor::quietMark() const
  {
    const State& state = *m_d->state;
    std::lock_guard lock(m_d->state->mutex);
    const size_t own = t_runningState == &state ? 1 : 0;
    if (state.stopping || state.running != own || !state.queue.empty())
      return std::nullopt;
    return state.finished + own;
  }

  size_t PasswordExecutor::startedThreads() const
  {
    std::lock_guard lock(m_d->state->mutex);
    return m_d->threads.size();
  }

  bool PasswordExecutor::isPasswordThread() { return t_passwordThread; }

  // Under a CPU list (taskset, a container's cpuset) the process may run on
  // fewer processors than the machine has; hashing threads sized from the
  // machine would crowd out the main thread and the transport on the few it
  // has.
  int PasswordExecutor::defaultThreadCount() { return std::max(1, Torvik::Thread::usableProcessorCount() / 2); }
} // namespace Tandel
