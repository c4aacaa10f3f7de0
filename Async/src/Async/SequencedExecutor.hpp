#pragma once

#include <Async/Executor.hpp>

namespace Async
{
  /// Marker base of executors that run their functions one at a time, in the
  /// order they were added.
  class SequencedExecutor : public Executor
  {
  public:
    ~SequencedExecutor() override;
  };
}
