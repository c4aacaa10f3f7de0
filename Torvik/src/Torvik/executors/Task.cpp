// Torvik/executors/Task.cpp - tasks, synchronous runs, function tasks and object pools.
#include <Torvik/executors/Task.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/CallStack.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/time/WaitTime.hpp>

#include <map>
#include <vector>

namespace
{
  using Torvik::monotonicNs;

  // Zero turns slow-task debugging off. Task constructors read it too, so changing it later
  // neither adds nor removes the creation stack of an existing task.
  std::atomic<float> s_slowTaskThreshold{0.0f};

  // Run locks of `runNow`, by task address. Only weak references: a lock exists
  // while some `runNow` of its task is in progress.
  struct RunLocks
  {
    // Held only while the map is looked up or trimmed, not during a task's run, so runs of
    // different tasks don't wait for each other here.
    Torvik::Mutex mutex;
    // The address serves only as a key and is not dereferenced. If a new task reuses the address
    // of a dead one, it finds an expired entry and gets a fresh lock.
    std::map<const Torvik::Task*, std::weak_ptr<Torvik::Mutex>> locks;
  };

  RunLocks& runLocks()
  {
    // Never destroyed: tasks may run during process exit.
    static RunLocks* locks = new RunLocks;
    return *locks;
  }

  // Callers asking for the same task at the same time share one mutex. The caller must keep the
  // returned pointer for as long as it holds the lock, because the map doesn't keep the mutex
  // alive.
  std::shared_ptr<Torvik::Mutex> runLock(const Torvik::Task* task)
  {
    RunLocks& registry = runLocks();
    Torvik::Guard guard(registry.mutex);
    // A missing key is inserted as an empty weak pointer, so a first request and an expired entry
    // both take the creation path below.
    std::weak_ptr<Torvik::Mutex>& entry = registry.locks[task];
    std::shared_ptr<Torvik::Mutex> lock = entry.lock();
    if (!lock)
    {
      lock = std::make_shared<Torvik::Mutex>(false);
      entry = lock;
    }
    // Bounds the dead entries without a full scan: one look at the first ten.
    if (registry.locks.size() > 20)
    {
      // The entry just requested survives this pass because `lock` still owns its mutex. With 21
      // entries and four expired among the first ten, 17 remain.
      auto it = registry.locks.begin();
      for (int examined = 0; examined < 10 && it != registry.locks.end(); ++examined)
      {
        if (it->second.expired())
          it = registry.locks.erase(it);
        else
          ++it;
      }
    }
    return lock;
  }

  struct PoolRegistry
  {
    Torvik::Mutex mutex;
    // In creation order.
    std::vector<Torvik::ObjectPool*> pools;
  };

  PoolRegistry& pools()
  {
    static PoolRegistry* registry = new PoolRegistry;
    return *registry;
  }
}

namespace Torvik
{
  Task::Task(float priority) : m_priority(priority), m_dueTime(monotonicNs())
  {
    if (slowTaskDebuggingThreshold() > 0.0f)
      m_creationStack = std::make_unique<CallStack>();
  }

  Task::~Task() = default;

  void Task::initialize() {}

  void Task::canceled() {}

  void Task::finished() {}

  void Task::scheduleFromNowSecs(double seconds)
  {
    // The product is truncated to whole nanoseconds: 0.1 s adds 100,000,000, and -1.0 puts the due
    // time one second in the past.
    m_dueTime.store(monotonicNs() + (int64_t)(seconds * 1e9), std::memory_order_relaxed);
  }

  double Task::secondsUntilScheduled() const
  {
    return (double)(m_dueTime.load(std::memory_order_relaxed) - monotonicNs()) / 1e9;
  }

  void Task::runNow(bool finish)
  {
    if (state() == STATE_DONE)
      return;

    // Declared before the guard, so the mutex is unlocked before this reference to it is dropped.
    std::shared_ptr<Mutex> lock = runLock(this);
    Guard guard(*lock);
    // Checked again because another `runNow` may have finished the task while this one waited for
    // the lock.
    if (state() == STATE_DONE)
      return;

    // Off the scheduler first, so that it does not run this task at the same
    // time; a run in progress there is waited for.
    if (BGThread* host = this->host())
      host->removeTask(shared_from_this(), false, true);

    if (state() == STATE_NEW)
    {
      if (isCanceled())
        return;
      initialize();
      // Stored only after `initialize` returns; if that throws, the task stays new and a later run
      // initialises it again.
      setState(STATE_RUNNING);
    }
    if (state() != STATE_RUNNING)
      return;
    // Repeated runs follow each other directly, without regard to the due time. A run that both
    // finishes and cancels the task gets `canceled`, not `finished`.
    while (!isCanceled())
    {
      doTask();
      if (isCanceled())
        canceled();
      else if (state() == STATE_DONE)
        finished();
      if (!finish || state() == STATE_DONE)
        break;
    }
  }

  void Task::setSlowTaskDebuggingThreshold(float seconds)
  {
    s_slowTaskThreshold.store(seconds);
    if (seconds > 0.0f)
      Trace::info("Enabling slow task debugging (threshold %.3f seconds)", (double)seconds);
    else
      Trace::info("Disabling slow task debugging");
  }

  float Task::slowTaskDebuggingThreshold() { return s_slowTaskThreshold.load(std::memory_order_relaxed); }

  FunctionTask::FunctionTask(Function function) : Task(500.0f), m_function(std::move(function)) {}

  FunctionTask::~FunctionTask() = default;

  void FunctionTask::doTask() { m_function(*this); }

  void FunctionTask::executeInBGThread(Function function)
  {
    BGThread::instance()->addTask(std::make_shared<FunctionTask>(std::move(function)));
  }

  SingleShotTask::SingleShotTask(Function function) : Task(500.0f), m_function(std::move(function)) {}

  SingleShotTask::~SingleShotTask() = default;

  void SingleShotTask::doTask()
  {
    m_function();
    // Reached only when the function returns normally; an exception leaves the state unchanged.
    setState(STATE_DONE);
  }

  void SingleShotTask::run(Function function) { run(0.0, std::move(function)); }

  void SingleShotTask::run(double delaySeconds, Function function)
  {
    auto task = std::make_shared<SingleShotTask>(std::move(function));
    if (delaySeconds != 0.0)
      task->scheduleFromNowSecs(delaySeconds);
    BGThread::instance()->addTask(task);
  }

  ObjectPool::ObjectPool(uint64_t poolSize) : m_poolSize(poolSize)
  {
    PoolRegistry& registry = pools();
    Guard guard(registry.mutex);
    registry.pools.push_back(this);
  }

  ObjectPool::~ObjectPool()
  {
    PoolRegistry& registry = pools();
    Guard guard(registry.mutex);
    std::erase(registry.pools, this);
  }

  void ObjectPool::clearAll()
  {
    PoolRegistry& registry = pools();
    // Held through the whole loop, so no pool can enter or leave the list while it is being
    // walked.
    Guard guard(registry.mutex);
    for (ObjectPool* pool : registry.pools)
      pool->clear();
  }

  void ObjectPool::setAllPoolSizes(uint64_t size)
  {
    PoolRegistry& registry = pools();
    Guard guard(registry.mutex);
    // Only the target changes here; objects are created by a later `fill`.
    for (ObjectPool* pool : registry.pools)
      pool->setPoolSize(size);
  }

  std::pair<uint64_t, uint64_t> ObjectPool::fillAll()
  {
    PoolRegistry& registry = pools();
    Guard guard(registry.mutex);
    uint64_t created = 0;
    uint64_t sizes = 0;
    for (ObjectPool* pool : registry.pools)
    {
      // Sums target sizes, not objects held: pools of size 10 and 5 that lack two and zero objects
      // give {2, 15}.
      sizes += pool->poolSize();
      created += pool->fill();
    }
    return {created, sizes};
  }

  std::shared_ptr<Task> ObjectPool::createFillTask()
  {
    // The function captures nothing and reads the registry on each run, so pools created after the
    // task are filled too.
    return std::make_shared<FunctionTask>([](Task& task) {
      uint64_t created = 0;
      {
        PoolRegistry& registry = pools();
        Guard guard(registry.mutex);
        for (ObjectPool* pool : registry.pools)
          created += pool->fill();
      }
      // The delay counts from the end of the fill, after the registry lock is released.
      task.scheduleFromNowSecs(created > 0 ? 0.1 : 2.0);
    });
  }
}
