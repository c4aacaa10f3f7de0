// Torvik/executors/BGThread.hpp - the prioritised background task scheduler.
#pragma once

#include <Torvik/thread/ThreadPool.hpp>

#include <cstdint>
#include <cstdio>
#include <memory>

class QString;

namespace Torvik
{
  class Task;

  /// Workers (Torvik/thread/ThreadPool.hpp) that run tasks (Torvik/executors/Task.hpp) in order
  /// of priority, each once its due time has come; equal priorities run in the
  /// order they were added. After each run a task goes back into the queue
  /// unless it has finished or been canceled. A task never runs on two workers
  /// at once: one that a hook adds again during its run waits in the queue
  /// until that run has ended. Workers with nothing due sleep on
  /// conditions until the earliest future task is due or new work arrives: an
  /// idle scheduler costs no processor time.
  ///
  /// A task that throws from `doTask` or a hook is caught by the worker, logged
  /// as an error with the task's class and canceled, so one faulty task never
  /// ends the process.
  class BGThread : public ThreadPool
  {
  public:
    /// A scheduler of that name without workers; `run` gives it workers.
    explicit BGThread(const QString& name);
    /// `shutdown`. Must not run on one of the scheduler's own workers.
    ~BGThread() override;

    /// The shared scheduler "BGThread", held weakly: it lives while somebody
    /// holds it and a later call after its end creates a fresh one.
    ///
    /// It is created WITHOUT worker threads: its tasks wait in the queue until
    /// the owner of the process gives it workers with `run`, usually once at
    /// start-up, e.g. `Torvik::BGThread::instance()->run(4)` in `main` or in the
    /// server core's start, holding the pointer for the whole run and calling
    /// `shutdown` at the end. Callers that must not wait for such a task check
    /// `threads()` before adding it.
    static std::shared_ptr<BGThread> instance();
    /// The weak reference to the shared scheduler; never creates one.
    static std::weak_ptr<BGThread> weakInstance();
    /// The I/O scheduler "IOThrd", held weakly, started with 8 workers when
    /// (re)created.
    static std::shared_ptr<BGThread> ioThreadPool();
    /// `shutdown` of the I/O scheduler when it exists: its running tasks end
    /// first. For the end of a program, after its servers stopped: a task
    /// still running there could otherwise be the last holder of an object
    /// and destroy it while the process's statics are being destroyed.
    static void shutdownIoThreadPool();

    /// Clears the stopping state and sets the number of workers.
    void run(int threadCount) override;

    /// Queues `task` after the queued tasks of equal priority. Ignored for null
    /// and for a task already held by this scheduler; cancels (without queuing)
    /// while the scheduler is stopping. A task held by another scheduler must
    /// be taken out there first.
    virtual void addTask(const std::shared_ptr<Task>& task);
    /// Takes a queued task out (canceling it when `cancel`) and returns true.
    /// A running task is taken out only with `wait`: the call then blocks until
    /// the run ends, and the task is not queued again. Otherwise returns false
    /// and changes nothing. A task that one of its hooks queued again while the
    /// run goes on is both: it leaves the queue, and with `wait` the run is
    /// waited for as well. Never call it with `wait` from a worker for the task
    /// that worker runs.
    virtual bool removeTask(const std::shared_ptr<Task>& task, bool cancel = true, bool wait = false);
    /// Wakes the workers after the caller has changed the task's due time.
    virtual void reschedule(const std::shared_ptr<Task>& task);
    /// Gives a queued task a new priority, re-sorts it and wakes the workers.
    void reschedule(const std::shared_ptr<Task>& task, float priority);
    /// Gives a task a new priority and re-sorts it when it is queued.
    virtual void setPriority(const std::shared_ptr<Task>& task, float priority);

    /// Cancels every queued and running task, releases the queued ones (their
    /// hooks are not called) and stops and joins all workers; running tasks end
    /// their run and then have their `canceled` hook called. Until the next
    /// `run`, added tasks are canceled at once.
    void shutdown();
    /// From now on workers that find nothing to run or wait for end instead of
    /// waiting for new work. Cannot be undone.
    void stopWhenDone();

    /// Running plus queued tasks.
    [[nodiscard]] uint32_t taskCount() const;
    /// Tasks running now (read without the lock).
    [[nodiscard]] uint32_t runningTasks() const;
    /// Queued tasks that are due.
    [[nodiscard]] uint32_t overdueTasks() const;
    /// Writes each queued task, its priority and seconds until due to `stream`
    /// (null: standard output), indented by `indentation` times ". ".
    void dumpInfo(FILE* stream, int indentation) const;

  private:
    void wakeAll() override;
    void childLoop() override;

    class D;
    std::unique_ptr<D> m_d;
  };
}
