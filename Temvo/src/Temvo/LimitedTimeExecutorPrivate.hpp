// Temvo/LimitedTimeExecutorPrivate.hpp - test access to the limited-time executor.
//
// Not API: only the executor itself and its tests include this header.
#pragma once

#include <cstdint>

namespace Temvo
{
  class LimitedTimeExecutor;

  struct LimitedTimeExecutorPrivate
  {
    /// Sets the arrival number that the next addition receives, so that tests
    /// can check the order where a narrow counter would have wrapped.
    static void setNextArrivalForTest(LimitedTimeExecutor& executor, uint64_t arrival);
  };
}
