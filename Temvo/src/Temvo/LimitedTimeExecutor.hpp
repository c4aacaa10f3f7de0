// Temvo/LimitedTimeExecutor.hpp - the main thread's prioritised work queue.
//
// Other threads post functions here; the main thread works through them in
// slices whose length is limited by a time budget per call of `run`.
#pragma once

#include <Async/Executor.hpp>

#include <cstdint>
#include <memory>

namespace Temvo
{
  /// A priority queue of functions that its owner drains in time-limited slices.
  ///
  /// Functions run by priority from high (127) to low (-128) and, within one
  /// priority, in the order they were added. `add` and `addWithPriority` may be
  /// called from any thread, also from a function that is running; the queue's
  /// lock is never held while a queued function runs or is destroyed.
  /// Keep-alive tokens are not counted: the executor lives for the whole process.
  class LimitedTimeExecutor : public Async::Executor
  {
  public:
    LimitedTimeExecutor();
    /// Stops accepting work and destroys what is still queued without running it.
    ~LimitedTimeExecutor() override;
    LimitedTimeExecutor(const LimitedTimeExecutor&) = delete;
    LimitedTimeExecutor& operator=(const LimitedTimeExecutor&) = delete;

    /// Queues `func` with priority 0.
    void add(Async::Function<void()> func) override;
    /// Queues `func` with `priority`; every signed 8-bit value is accepted. After
    /// `shutdown` (and for an empty function) the function is destroyed unrun.
    void addWithPriority(Async::Function<void()> func, int8_t priority) override;

    /// Runs queued functions on the calling thread. `highBudget` is the time in
    /// seconds for entries of priority >= 0, `lowBudget` for negative ones.
    /// The first entry of a call always runs; an entry is never interrupted, so
    /// the budgets are soft. Returns true when it left the queue empty and false
    /// when a budget stopped it (the queue may then be empty already).
    /// An exception from a function passes out; that entry is gone, the rest stays.
    bool run(double highBudget, double lowBudget);

    /// Number of queued entries.
    uint64_t queueSize() const;
    /// Destroys every queued entry without running it. Additions made meanwhile
    /// (also by the destructors of the dropped functions) are dropped too.
    void clear();
    /// Stops accepting work for good and clears the queue.
    void shutdown();

  private:
    // Reaches the arrival counter (Temvo/LimitedTimeExecutorPrivate.hpp).
    friend struct LimitedTimeExecutorPrivate;

    struct D;
    const std::unique_ptr<D> d;
  };
}
