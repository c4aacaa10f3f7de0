// Torvik/executors/Task.hpp - units of background work, and the registry of object pools.
//
// A Task runs on a background task scheduler (Torvik/executors/BGThread.hpp) in order of
// priority once its due time has come, and runs again after each run until it
// finishes or is canceled. FunctionTask and SingleShotTask wrap a function for
// callers that want no class of their own. ObjectPool is the base of pools of
// reusable objects whose refill runs as a task.
#pragma once

#include <Torvik/base/NotCopyable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace Torvik
{
  class BGThread;
  class CallStack;

  /// Always owned through std::shared_ptr. The state, the canceled flag, the
  /// priority, the due time and the host are single atomic words: they are
  /// written by the task, by other threads and by the scheduler without a
  /// common lock, so a change may take effect one run later.
  class Task : public Patterns::NotCopyable, public std::enable_shared_from_this<Task>
  {
  public:
    enum State : int32_t
    {
      /// Never run.
      STATE_NEW = 0,
      /// Initialised; runs again when due.
      STATE_RUNNING = 1,
      /// Finished; never runs again.
      STATE_DONE = 2,
    };

    /// Higher priorities run first. A new task is due at once. Captures the
    /// creation call stack while slow-task debugging is on.
    explicit Task(float priority = 500.0f);
    virtual ~Task();

    /// The work of one run.
    virtual void doTask() = 0;

    [[nodiscard]] State state() const { return m_state.load(std::memory_order_acquire); }
    [[nodiscard]] float priority() const { return m_priority.load(std::memory_order_relaxed); }
    [[nodiscard]] bool isCanceled() const { return m_canceled.load(std::memory_order_acquire); }

    void setFinished() { setState(STATE_DONE); }
    /// Does not interrupt a run in progress; the task is not run again.
    void setCanceled(bool canceled = true) { m_canceled.store(canceled, std::memory_order_release); }
    /// Stores the priority only: a queued task keeps its place until its
    /// scheduler re-sorts it (`BGThread::setPriority`, `BGThread::reschedule`).
    void setPriority(float priority) { m_priority.store(priority, std::memory_order_relaxed); }

    /// Due time = now + `seconds` (negative makes the task overdue). Does not
    /// wake the scheduler: for a queued task call `BGThread::reschedule` after.
    void scheduleFromNowSecs(double seconds);
    /// Seconds until the due time; 0 or less means due.
    [[nodiscard]] double secondsUntilScheduled() const;

    /// The scheduler whose queue or workers hold the task, or null.
    [[nodiscard]] BGThread* host() const { return m_host.load(std::memory_order_acquire); }

    /// Runs the task at once on the calling thread: once, or with `finish`
    /// until it is done or canceled. Takes it off its scheduler first (waiting
    /// for a run in progress there); does not queue it again. Runs of one task
    /// through `runNow` follow each other, never overlap.
    void runNow(bool finish);

    /// Seconds above which a run is reported as slow; 0 (the default) is off.
    static void setSlowTaskDebuggingThreshold(float seconds);
    [[nodiscard]] static float slowTaskDebuggingThreshold();

  protected:
    /// Called once, before the first run.
    virtual void initialize();
    /// Called after the run during which the task was canceled, or when the
    /// scheduler meets a canceled task and skips its run.
    virtual void canceled();
    /// Called after the run that finished the task.
    virtual void finished();

    void setState(State state) { m_state.store(state, std::memory_order_release); }

  private:
    // The scheduler keeps the host and drives the hooks.
    friend class BGThread;

    std::atomic<State> m_state{STATE_NEW};
    std::atomic<bool> m_canceled{false};
    std::atomic<float> m_priority;
    // Nanoseconds on the monotonic clock.
    std::atomic<int64_t> m_dueTime;
    std::atomic<BGThread*> m_host{nullptr};
    // Only while slow-task debugging was on at construction.
    std::unique_ptr<CallStack> m_creationStack;
  };

  /// Calls its function with the task itself on each run. The function decides
  /// the task's fate: `setFinished` when done, `scheduleFromNowSecs` to run
  /// again later; otherwise the task is due again at once.
  class FunctionTask : public Task
  {
  public:
    using Function = std::function<void(Task&)>;

    explicit FunctionTask(Function function);
    ~FunctionTask() override;

    /// Throws std::bad_function_call when the function is empty.
    void doTask() override;

    /// Adds a new FunctionTask of `function` to the shared scheduler
    /// (`BGThread::instance`); it runs once that scheduler has workers.
    static void executeInBGThread(Function function);

  private:
    Function m_function;
  };

  /// Calls its function once and is then done.
  class SingleShotTask : public Task
  {
  public:
    using Function = std::function<void()>;

    explicit SingleShotTask(Function function);
    ~SingleShotTask() override;

    /// Throws std::bad_function_call when the function is empty.
    void doTask() override;

    /// Adds a new SingleShotTask of `function` to the shared scheduler, due at
    /// once; it runs once that scheduler has workers.
    static void run(Function function);
    /// The same, due `delaySeconds` from now (exactly 0 means at once).
    static void run(double delaySeconds, Function function);

  private:
    Function m_function;
  };

  /// Base of pools of reusable objects. Every live pool is entered in a
  /// library-wide registry, in creation order, so that all pools can be filled,
  /// resized and cleared together.
  class ObjectPool
  {
  public:
    explicit ObjectPool(uint64_t poolSize);
    virtual ~ObjectPool();

    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    /// Creates objects until the pool holds its size; returns how many it created.
    virtual uint64_t fill() = 0;
    /// Drops the pool's ready objects.
    virtual void clear() = 0;

    [[nodiscard]] uint64_t poolSize() const { return m_poolSize.load(std::memory_order_relaxed); }
    void setPoolSize(uint64_t size) { m_poolSize.store(size, std::memory_order_relaxed); }

    /// `clear` on every registered pool.
    static void clearAll();
    /// Sets every registered pool's size.
    static void setAllPoolSizes(uint64_t size);
    /// Fills every registered pool in order; returns (objects created, sum of the pool sizes).
    static std::pair<uint64_t, uint64_t> fillAll();
    /// A task that fills every registered pool, then runs again 0.1 s later when
    /// it created anything and 2 s later when not. It never finishes: the
    /// caller adds it to a scheduler and removes or cancels it to stop it.
    static std::shared_ptr<Task> createFillTask();

  private:
    std::atomic<uint64_t> m_poolSize;
  };
}
