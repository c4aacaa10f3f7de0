// Tandel/base/SingleThreadExecutor.hpp - an executor with one named worker thread.
#pragma once

#include <Async/Executor.hpp>
#include <Torvik/thread/Thread.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace Tandel
{
  /// Runs the functions given to it one after the other, in the order given,
  /// on a worker thread of its own. While the queue is empty the worker calls
  /// `onIdle` at least once a second.
  class SingleThreadExecutor : public Torvik::Thread, public Async::Executor
  {
  public:
    explicit SingleThreadExecutor(const QString& name);
    /// Requests the stop and waits for the worker; functions still queued in
    /// a never-started executor are destroyed unrun.
    ~SingleThreadExecutor() override;

    /// Appends `func`; dropped unrun once `stopNow` was called.
    void add(Async::Function<void()> func) override;
    /// Puts `func` before everything queued; ignored once `stopNow` was called.
    void prepend(Async::Function<void()> func);
    /// Appends `func` as `add` does, but leaves a waiting worker asleep: it
    /// runs in its place in the order once something else wakes the worker
    /// (an `add`, a stop), when the worker's idle wait (at most a second)
    /// ends, or at once when `DeferredBacklog` functions wait. For work that
    /// nothing waits for until a later `add`, so that a stream of such work
    /// does not wake the worker once per function, while a long run of it is
    /// worked through beside the thread that adds it, a few dozen at a time,
    /// rather than all behind the `add` that ends the run. A short run (the
    /// changes of one client message) stays below the backlog: woken in the
    /// middle of it, the worker would take the lock against the adding
    /// thread and sleep again once per few functions.
    /// True when it woke the worker (or the executor refuses work).
    bool addDeferred(Async::Function<void()> func);
    static constexpr size_t DeferredBacklog = 64;

    /// Starts the worker unless it runs, clearing earlier stop requests. Always true.
    virtual bool start();
    /// Lets the worker run what is queued, then waits for it to end.
    virtual bool stop();
    /// As `stop`, without waiting.
    void stopAsync();
    /// The running function finishes; the rest is dropped and later work refused.
    void stopNow();

    /// True once a stop of any kind was requested (and no new start since).
    [[nodiscard]] bool isStopRequested() const;
    /// Functions the worker has run so far (one that threw included); the
    /// ones dropped unrun are not counted.
    [[nodiscard]] uint64_t finishedCount() const;
    /// When nothing is queued or running, the number of functions run so
    /// far; nothing while the executor has work. Called from a function of
    /// this executor, that function itself does not count as work (the mark
    /// is then what the count will be once it has ended). Two equal marks
    /// mean that the executor ran nothing in between, so everything it
    /// completed had completed at the first mark.
    [[nodiscard]] std::optional<uint64_t> quietMark() const;

  protected:
    void childLoop() override;
    /// Called on the worker, without the lock, each time the queue is empty.
    virtual void onIdle();
    [[nodiscard]] bool isEmptyQueue() const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
