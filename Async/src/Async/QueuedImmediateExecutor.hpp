#pragma once

#include <Async/Executor.hpp>

namespace Async
{
  /// Runs each function at once, inside `add`, on the calling thread, like
  /// `InlineExecutor`; but a function added while another one runs on the
  /// same thread is queued behind it instead of running nested, so a chain of
  /// continuations never grows the stack and runs in the order added.
  ///
  /// The queue is per thread; the executor has no state of its own. An
  /// exception thrown by a function does not stop the queued ones: the
  /// outermost `add` runs them all and then rethrows the first exception.
  class QueuedImmediateExecutor : public Executor
  {
  public:
    /// The process-wide instance; it lives until the process ends.
    static QueuedImmediateExecutor& instance() noexcept;

    void add(Function<void()> func) override;
  };
}
