// Torvik/time/Sleep.hpp - sleeping the calling thread.
#pragma once

#include <cstdint>

namespace Torvik
{
  /// The precise sleeps never return early: they sleep coarsely until about
  /// 15 ms before the deadline and finish with short high-resolution waits,
  /// so they may return late only by the granularity of the last step.
  class Sleep
  {
  public:
    Sleep() = delete;

    /// Precise sleep; 0 yields the rest of the time slice.
    static void sleepUs(uint64_t microseconds);
    /// Precise sleep of `milliseconds` × 1000 µs (formed in 64 bits).
    static void sleepMs(uint32_t milliseconds);
    /// Precise sleep of `seconds` × 1000000 µs (formed in 64 bits).
    static void sleepS(uint32_t seconds);
    /// Plain operating-system sleep of `seconds` × 1000 ms, truncated to whole
    /// milliseconds; it does not take the precise path.
    static void sleepSome(double seconds);
  };
}
