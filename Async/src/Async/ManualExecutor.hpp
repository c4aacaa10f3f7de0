#pragma once

#include <Async/SequencedExecutor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace Async
{
  /// A queue of functions that runs only when its owner drives it.
  ///
  /// `add` may be called from any thread, also from a function being run; an
  /// empty function is dropped. The
  /// functions run on the thread that calls `run`, `drain` or `makeProgress`, one
  /// at a time in the order added, as long as a single thread drives the queue.
  /// An exception thrown by a function propagates out of the driving call; the
  /// functions after it stay queued.
  ///
  /// Keep-alive tokens are not counted: the executor must outlive the futures
  /// continued on it. The destructor runs what is still queued (as `drain`), and
  /// there an exception from a function is dropped so that the rest still runs.
  class ManualExecutor : public SequencedExecutor
  {
  public:
    ManualExecutor();
    ~ManualExecutor() override;
    ManualExecutor(const ManualExecutor&) = delete;
    ManualExecutor& operator=(const ManualExecutor&) = delete;

    void add(Function<void()> func) override;

    /// Runs the functions queued at the time of the call (not those they add)
    /// and returns how many ran.
    std::size_t run();
    /// Runs functions until the queue is empty, including those added while it
    /// runs; returns how many ran.
    std::size_t drain();
    /// Destroys the queued functions without running them; returns how many
    /// there were. The functions are destroyed outside the queue's lock.
    std::size_t clear();
    /// Waits until something is queued, then runs as `run` does; returns how many
    /// ran (at least one).
    std::size_t makeProgress();
    /// Blocks until at least one function is queued.
    void wait();
    /// As `wait`, for at most `timeout`; returns whether something is queued.
    bool wait(std::chrono::steady_clock::duration timeout);

  private:
    struct D;
    const std::unique_ptr<D> d;
  };
}
