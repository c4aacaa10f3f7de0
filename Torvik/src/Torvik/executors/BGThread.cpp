// Torvik/executors/BGThread.cpp - the queue, the worker loop and the shared schedulers.
#include <Torvik/executors/BGThread.hpp>

#include <Torvik/executors/Task.hpp>
#include <Torvik/log/CallStack.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/WeakSingleton.hpp>
#include <Torvik/text/StringUtils.hpp>
#include <Torvik/time/WaitTime.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <typeinfo>
#include <vector>

namespace
{
  using Torvik::monotonicNs;
  using Torvik::WAIT_WITHOUT_LIMIT;

  // Descending priorities. Not-a-number sorts after every number (and equal to
  // itself), so a task given a NaN priority cannot break the queue's order.
  struct HigherPriorityFirst
  {
    bool operator()(float a, float b) const
    {
      if (std::isnan(a))
        return false;
      if (std::isnan(b))
        return true;
      return a > b;
    }
  };

  QByteArray className(const Torvik::Task& task) { return Torvik::StringUtils::demangle(typeid(task).name()); }

  // Logs an exception that escaped a task's `doTask` or hook. Called inside a
  // catch block.
  void logEscapedException(const Torvik::Task& task, const char* where)
  {
    QByteArray what = "unknown exception";
    try
    {
      throw;
    }
    catch (const std::exception& e)
    {
      what = e.what();
    }
    catch (...)
    {
    }
    Torvik::Trace::error("BGThread::childLoop # %s::%s threw: %s; the task is canceled", className(task).constData(),
                         where, what.constData());
  }
}

namespace Torvik
{
  class BGThread::D
  {
  public:
    // Repeatable keys; `insert` puts a key after the equal ones already there,
    // so equal priorities keep their order of entry.
    using Queue = std::multimap<float, std::shared_ptr<Task>, HigherPriorityFirst>;

    explicit D(BGThread& scheduler) : q(scheduler) {}

    // All below under the scheduling mutex, except where said.
    BGThread& q;
    Queue queue;
    // Tasks whose due time a worker is waiting for. They stay in the queue;
    // this only keeps a second worker from waiting for the same task. At most
    // one entry per worker.
    std::vector<std::shared_ptr<Task>> reserved;
    // Tasks taken from the queue and running now; their workers hold them.
    std::vector<Task*> running;
    // Written under the lock, read without it by `runningTasks`.
    std::atomic<uint32_t> runningCount{0};
    // Running tasks whose current run a `removeTask` caller waits for.
    std::vector<Task*> removalWait;
    /// The idle wait of one worker. Each idle worker waits on a condition of
    /// its own, so that waking one wakes exactly that one and waiters do not
    /// contend for one condition's internals.
    struct IdleSlot
    {
      Condition condition;
      // Set, under the lock, by whoever wakes the worker; spurious wake-ups
      // leave it clear and the worker waits on.
      bool woken = false;
    };
    // The workers waiting for any new work, the latest last: the latest is
    // woken first, as its caches are the warmest.
    std::vector<IdleSlot*> idle;
    Condition removalCond;
    // Set by `shutdown` before it takes the lock, cleared by `run`, read by
    // `addTask` before it takes the lock.
    std::atomic<bool> stopping{false};
    bool stopWhenDone = false;

    bool isReserved(const Task* task) const
    {
      return std::any_of(reserved.begin(), reserved.end(), [task](const auto& r) { return r.get() == task; });
    }

    static bool containsTask(const std::vector<Task*>& tasks, const Task* task)
    {
      return std::find(tasks.begin(), tasks.end(), task) != tasks.end();
    }

    static void eraseTask(std::vector<Task*>& tasks, const Task* task)
    {
      tasks.erase(std::remove(tasks.begin(), tasks.end(), task), tasks.end());
    }

    /// Takes one worker's entry of `task` off the running list.
    void eraseRunning(const Task* task)
    {
      auto it = std::find(running.begin(), running.end(), task);
      if (it != running.end())
        running.erase(it);
      runningCount.store((uint32_t)running.size());
    }

    void unreserve(const Task* task)
    {
      auto it = std::find_if(reserved.begin(), reserved.end(), [task](const auto& r) { return r.get() == task; });
      if (it != reserved.end())
        reserved.erase(it);
    }

    void wakeIdle()
    {
      for (IdleSlot* slot : idle)
      {
        slot->woken = true;
        slot->condition.wakeOne();
      }
      idle.clear();
    }

    /// The wake policy, under the lock: one idle worker, otherwise every
    /// worker waiting for a due time, so that it looks at the queue again.
    void wakeThread()
    {
      if (!idle.empty())
      {
        IdleSlot* slot = idle.back();
        idle.pop_back();
        slot->woken = true;
        slot->condition.wakeOne();
      }
      else if (!reserved.empty())
      {
        q.m_wakeCond.wakeAll();
      }
    }


    /// The queue entry of this very task, looked for first under its current
    /// priority, then among the higher and then the lower priorities (the key
    /// may lag behind the priority field).
    Queue::iterator findTask(const Task* task)
    {
      const auto [first, last] = queue.equal_range(task->priority());
      auto holds = [task](const Queue::value_type& entry) { return entry.second.get() == task; };
      auto it = std::find_if(first, last, holds);
      if (it != last)
        return it;
      it = std::find_if(queue.begin(), first, holds);
      if (it != first)
        return it;
      it = std::find_if(last, queue.end(), holds);
      return it;
    }

    void enqueue(const std::shared_ptr<Task>& task) { queue.emplace(task->priority(), task); }

    /// On a worker, called and returning with the scheduling mutex held: the
    /// next task to run, taken out of the queue as its node, or an empty node
    /// when the worker must end. `finished` holds the worker's previous task
    /// when it is not queued again; it is released (outside the lock) before
    /// the worker waits, so that no task outlives its last run by a wait.
    Queue::node_type pickNextTask(Queue::node_type& finished, IdleSlot& slot);
    /// On a worker, outside the lock: one run with its hooks. True when the
    /// task is done or canceled and so must not be queued again.
    bool runTask(Task& task);
  };

  BGThread::D::Queue::node_type BGThread::D::pickNextTask(Queue::node_type& finished, IdleSlot& slot)
  {
    while (q.running())
    {
      const int64_t now = monotonicNs();
      Queue::iterator candidate = queue.end();
      int64_t candidateRemaining = 0;
      for (auto it = queue.begin(); it != queue.end(); ++it)
      {
        Task* task = it->second.get();
        // A task that a hook queued again while its run is still going on
        // waits for that run to end: a task never runs on two workers at once,
        // and the worker that ends the run looks at the queue next anyway.
        if (containsTask(running, task))
          continue;
        const int64_t remaining = task->m_dueTime.load(std::memory_order_relaxed) - now;
        if (remaining <= 0)
        {
          running.push_back(task);
          runningCount.store((uint32_t)running.size());
          return queue.extract(it);
        }
        if ((candidate == queue.end() || remaining < candidateRemaining) && !isReserved(task))
        {
          candidate = it;
          candidateRemaining = remaining;
        }
      }

      if (finished)
      {
        // Nothing due: let go of the previous task before waiting, then look again.
        q.m_mutex.unlock();
        finished = Queue::node_type();
        q.m_mutex.lock();
        continue;
      }

      if (candidate != queue.end())
      {
        // Wait for the earliest task that no other worker waits for, in whole
        // milliseconds rounded up; a new or re-sorted task wakes us earlier.
        std::shared_ptr<Task> task = candidate->second;
        reserved.push_back(task);
        const double ms = std::ceil((double)candidateRemaining / 1e6);
        const uint32_t wait = ms >= (double)WAIT_WITHOUT_LIMIT ? WAIT_WITHOUT_LIMIT - 1 : (uint32_t)ms;
        if (wait > 0)
          q.m_wakeCond.wait(q.m_mutex, wait);
        unreserve(task.get());
        if (task.use_count() == 1)
        {
          // The task was removed while we waited and ours is the last
          // reference: its destructor may take other locks or reschedule, so
          // it runs without the queue's lock.
          q.m_mutex.unlock();
          task.reset();
          q.m_mutex.lock();
        }
        continue;
      }

      // Nothing queued, or every future task already has a worker waiting for it.
      if (stopWhenDone)
        return {};
      slot.woken = false;
      idle.push_back(&slot);
      while (!slot.woken)
        slot.condition.wait(q.m_mutex, WAIT_WITHOUT_LIMIT);
    }
    return {};
  }

  bool BGThread::D::runTask(Task& task)
  {
    const Task::State state = task.state();
    const char* where = "initialize";
    try
    {
      if (state == Task::STATE_NEW)
      {
        task.initialize();
        task.setState(Task::STATE_RUNNING);
      }
      if ((state == Task::STATE_NEW || state == Task::STATE_RUNNING) && !task.isCanceled())
      {
        where = "doTask";
        const float threshold = Task::slowTaskDebuggingThreshold();
        if (threshold > 0.0f)
        {
          const int64_t start = monotonicNs();
          task.doTask();
          const double seconds = (double)(monotonicNs() - start) / 1e9;
          if (seconds >= threshold)
          {
            if (task.m_creationStack)
            {
              const QString lines = task.m_creationStack->toStringList().join("\n");
              Trace::warning("Slow task: %s [%.3f s]:\n%s", className(task).constData(), seconds,
                             lines.toUtf8().constData());
            }
            else
            {
              Trace::warning("Slow task: %s [%.3f s] - no callstack available", className(task).constData(), seconds);
            }
          }
        }
        else
        {
          task.doTask();
        }
      }
    }
    catch (...)
    {
      logEscapedException(task, where);
      task.setCanceled(true);
    }

    const bool canceled = task.isCanceled();
    if (!canceled && task.state() != Task::STATE_DONE)
      return false;

    task.m_host.store(nullptr);
    try
    {
      if (canceled)
        task.canceled();
      else
        task.finished();
    }
    catch (...)
    {
      logEscapedException(task, canceled ? "canceled" : "finished");
      task.setCanceled(true);
    }
    return true;
  }

  BGThread::BGThread(const QString& name) : ThreadPool(name), m_d(std::make_unique<D>(*this)) {}

  BGThread::~BGThread() { shutdown(); }

  namespace
  {
    // The shared scheduler; read without a lock, so atomic.
    constinit WeakSingleton<BGThread> s_instance;

    struct IoScheduler
    {
      Mutex mutex{false};
      std::weak_ptr<BGThread> instance;
    };

    // Made on first use, so that it exists whatever the order of load-time
    // initialisers; never destroyed.
    IoScheduler& ioScheduler()
    {
      static IoScheduler* io = new IoScheduler;
      return *io;
    }
  }

  std::shared_ptr<BGThread> BGThread::instance()
  {
    return s_instance.instance([] { return std::make_shared<BGThread>(QStringLiteral("BGThread")); });
  }

  std::weak_ptr<BGThread> BGThread::weakInstance() { return s_instance.weakInstance(); }

  std::shared_ptr<BGThread> BGThread::ioThreadPool()
  {
    IoScheduler& io = ioScheduler();
    Guard guard(io.mutex);
    if (auto scheduler = io.instance.lock())
      return scheduler;
    auto scheduler = std::make_shared<BGThread>(QStringLiteral("IOThrd"));
    scheduler->run(8);
    io.instance = scheduler;
    return scheduler;
  }

  void BGThread::shutdownIoThreadPool()
  {
    std::shared_ptr<BGThread> scheduler;
    {
      IoScheduler& io = ioScheduler();
      Guard guard(io.mutex);
      scheduler = io.instance.lock();
    }
    if (scheduler)
      scheduler->shutdown();
  }

  void BGThread::run(int threadCount)
  {
    m_d->stopping.store(false);
    ThreadPool::run(threadCount);
  }

  void BGThread::addTask(const std::shared_ptr<Task>& task)
  {
    if (!task)
      return;
    if (m_d->stopping.load())
    {
      task->setCanceled(true);
      return;
    }
    // The exchange makes two concurrent adds of one task queue it once.
    if (task->m_host.exchange(this) == this)
      return;

    Guard guard(m_mutex);
    // `shutdown` may have begun between the first test and the lock.
    if (m_d->stopping.load())
    {
      task->setCanceled(true);
      task->m_host.store(nullptr);
      return;
    }
    m_d->enqueue(task);
    m_d->wakeThread();
  }

  bool BGThread::removeTask(const std::shared_ptr<Task>& task, bool cancel, bool wait)
  {
    if (!task || task->host() != this)
      return false;

    Guard guard(m_mutex);
    if (m_d->isReserved(task.get()))
      m_wakeCond.wakeAll();

    auto it = m_d->findTask(task.get());
    const bool dequeued = it != m_d->queue.end();
    if (dequeued)
    {
      task->m_host.store(nullptr);
      m_d->queue.erase(it);
      if (cancel)
        task->setCanceled(true);
    }
    // A task that queued itself again from a hook of its current run is
    // queued and running at once: with `wait`, that run is waited for too.
    if (!wait || !D::containsTask(m_d->running, task.get()))
      return dequeued;

    if (!D::containsTask(m_d->removalWait, task.get()))
      m_d->removalWait.push_back(task.get());
    while (!m_d->stopping.load() && D::containsTask(m_d->removalWait, task.get()))
      m_d->removalCond.wait(m_mutex, WAIT_WITHOUT_LIMIT);

    if (D::containsTask(m_d->removalWait, task.get()))
    {
      // Stopping: shutdown does not wait for us, so we do not wait either.
      D::eraseTask(m_d->removalWait, task.get());
      return dequeued;
    }
    if (m_d->stopping.load())
      return dequeued;
    if (cancel)
      task->setCanceled(true);
    return true;
  }

  void BGThread::reschedule(const std::shared_ptr<Task>& task)
  {
    if (!task)
      return;
    Guard guard(m_mutex);
    if (m_d->isReserved(task.get()))
      m_wakeCond.wakeAll();
    else
      m_d->wakeThread();
  }

  void BGThread::reschedule(const std::shared_ptr<Task>& task, float priority)
  {
    if (!task)
      return;
    Guard guard(m_mutex);
    if (m_d->isReserved(task.get()))
    {
      // The waiting worker holds on to the entry; it keeps its old key.
      task->setPriority(priority);
      m_wakeCond.wakeAll();
      return;
    }
    const float old = task->priority();
    if (old != priority || std::isnan(old) || std::isnan(priority))
    {
      auto it = m_d->findTask(task.get());
      task->setPriority(priority);
      if (it != m_d->queue.end())
      {
        auto node = m_d->queue.extract(it);
        node.key() = priority;
        m_d->queue.insert(std::move(node));
      }
    }
    m_d->wakeThread();
  }

  void BGThread::setPriority(const std::shared_ptr<Task>& task, float priority)
  {
    if (!task)
      return;
    Guard guard(m_mutex);
    auto it = m_d->findTask(task.get());
    task->setPriority(priority);
    if (it == m_d->queue.end())
      return;
    auto node = m_d->queue.extract(it);
    node.key() = priority;
    m_d->queue.insert(std::move(node));
    if (m_d->isReserved(task.get()))
      m_wakeCond.wakeAll();
    else
      m_d->wakeThread();
  }

  void BGThread::shutdown()
  {
    m_d->stopping.store(true);

    D::Queue queued;
    std::vector<std::shared_ptr<Task>> reserved;
    {
      Guard guard(m_mutex);
      for (auto& entry : m_d->queue)
      {
        entry.second->setCanceled(true);
        entry.second->m_host.store(nullptr);
      }
      for (auto& task : m_d->reserved)
      {
        task->setCanceled(true);
        task->m_host.store(nullptr);
      }
      // Their workers clear the host after the run.
      for (Task* task : m_d->running)
        task->setCanceled(true);
      queued.swap(m_d->queue);
      reserved.swap(m_d->reserved);
      // `removeTask` callers give up while stopping.
      m_d->removalCond.wakeAll();
    }
    // Tasks that nobody else holds end here, outside the lock, without hooks.
    queued.clear();
    reserved.clear();

    // Not the virtual `run`, which would clear the stopping state.
    ThreadPool::run(0);
    wakeAll();
    waitEnd();
  }

  void BGThread::stopWhenDone()
  {
    Guard guard(m_mutex);
    m_d->stopWhenDone = true;
    m_d->wakeIdle();
  }

  uint32_t BGThread::taskCount() const
  {
    Guard guard(m_mutex);
    return m_d->runningCount.load() + (uint32_t)m_d->queue.size();
  }

  uint32_t BGThread::runningTasks() const { return m_d->runningCount.load(); }

  uint32_t BGThread::overdueTasks() const
  {
    Guard guard(m_mutex);
    uint32_t count = 0;
    for (const auto& entry : m_d->queue)
      count += entry.second->secondsUntilScheduled() <= 0.0 ? 1 : 0;
    return count;
  }

  void BGThread::dumpInfo(FILE* stream, int indentation) const
  {
    if (!stream)
      stream = stdout;
    auto indent = [stream](int levels) {
      for (int i = 0; i < levels; ++i)
        std::fputs(". ", stream);
    };
    Guard guard(m_mutex);
    for (const auto& entry : m_d->queue)
    {
      const Task& task = *entry.second;
      indent(indentation);
      std::fprintf(stream, "TASK %s %p\n", className(task).constData(), static_cast<const void*>(&task));
      indent(indentation + 1);
      std::fprintf(stream, "PRIORITY = %d UNTIL = %.3f\n", (int)task.priority(),
                   (double)(float)task.secondsUntilScheduled());
    }
  }

  void BGThread::wakeAll()
  {
    Guard guard(m_mutex);
    m_wakeCond.wakeAll();
    m_d->wakeIdle();
  }

  void BGThread::childLoop()
  {
    if (!running())
      return;
    // The lock is held from one task's hand-back to the next task's pick, so a
    // busy worker takes it once per task; the previous task is released after.
    D::Queue::node_type finished;
    D::IdleSlot slot;
    m_mutex.lock();
    D::Queue::node_type node = m_d->pickNextTask(finished, slot);
    m_mutex.unlock();
    while (node)
    {
      Task& task = *node.mapped();
      const bool done = m_d->runTask(task);

      m_mutex.lock();
      m_d->eraseRunning(&task);
      if (m_d->stopping.load())
        task.m_host.store(nullptr);
      if (D::containsTask(m_d->removalWait, &task))
      {
        D::eraseTask(m_d->removalWait, &task);
        task.m_host.store(nullptr);
        m_d->removalCond.wakeAll();
        finished = std::move(node);
      }
      else if (done)
      {
        finished = std::move(node);
      }
      else
      {
        // The same node goes back, so a repeating task costs no allocation.
        node.key() = task.priority();
        m_d->queue.insert(std::move(node));
      }
      node = m_d->pickNextTask(finished, slot);
      m_mutex.unlock();
      finished = D::Queue::node_type();
    }
  }
}
