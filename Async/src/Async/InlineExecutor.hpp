#pragma once

#include <Async/Executor.hpp>

namespace Async
{
  /// Runs each function at once, inside `add`, on the calling thread. Exceptions
  /// thrown by the function propagate out of `add`.
  class InlineExecutor : public Executor
  {
  public:
    /// The process-wide instance; it lives until the process ends.
    static InlineExecutor& instance() noexcept;

    void add(Function<void()> func) override;
  };
}
