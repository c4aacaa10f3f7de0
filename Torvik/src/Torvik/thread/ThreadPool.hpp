// Torvik/thread/ThreadPool.hpp - a named set of worker threads that run one body.
#pragma once

#include <Torvik/base/NotCopyable.hpp>
#include <Torvik/sync/Condition.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <memory>

class QString;
class QThread;

namespace Torvik
{
  /// Workers that all run the subclass's `childLoop`; the owner sets their
  /// number at any time with `run`. Surplus workers are stopped cooperatively:
  /// each worker asks `running` and leaves its loop when told to stop. Workers
  /// are named after the pool, a colon and an index that is never reused
  /// ("IOThrd:0", "IOThrd:1", ...).
  ///
  /// The pool also provides the scheduling mutex and the wake condition of its
  /// subclass; it never takes or signals them itself except in `wakeAll`.
  class ThreadPool : public Patterns::NotCopyable
  {
  public:
    explicit ThreadPool(const QString& name);
    /// Deletes the worker objects; they must have ended (`stop`) before.
    virtual ~ThreadPool();

    /// Makes the number of active workers equal to `count`: creates missing
    /// ones, asks surplus ones to stop (the first ones by address) and then
    /// calls `wakeAll` so that blocked workers notice. Never waits for a
    /// worker, so a worker may call it too; it must not run while another
    /// thread is inside `waitEnd` or `stop` of this pool.
    virtual void run(int count);
    /// `run(0)`, then `waitEnd`.
    bool stop();
    /// Waits without limit until every worker has ended. A worker of this pool
    /// does not wait for itself, and then the result is false.
    bool waitEnd();
    /// Active workers (created or running, not asked to stop).
    [[nodiscard]] int threads() const;
    /// True while any worker thread runs.
    [[nodiscard]] bool isRunning() const;
    /// True if `thread` is one of the pool's workers (ended ones not yet reaped included).
    [[nodiscard]] bool contains(QThread* thread) const;

  protected:
    /// The body of every worker. It returns when `running` turns false.
    virtual void childLoop() = 0;
    /// True when the calling thread is a worker of this pool that has not been
    /// asked to stop. Lock-free: worker bodies ask it in their loops.
    [[nodiscard]] bool running() const;
    /// Wakes all threads waiting on the wake condition. Subclasses extend it to
    /// wake whatever else their workers block on.
    virtual void wakeAll();

    /// Signalled by `wakeAll`; subclasses wait on it with `m_mutex`.
    Condition m_wakeCond;
    /// The scheduling mutex: non-recursive, for the subclass's own state.
    mutable Mutex m_mutex;

  private:
    class Private;
    std::unique_ptr<Private> m_p;
  };
}
