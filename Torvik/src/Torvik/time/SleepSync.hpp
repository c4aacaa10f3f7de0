// Torvik/time/SleepSync.hpp - pacing of a loop to a fixed period.
#pragma once

#include <cstdint>

namespace Torvik
{
  /// One object per pacing loop; not thread-safe. Calling `sleepSynchroUs(p)`
  /// once per iteration starts each iteration p µs after the previous call
  /// returned, whatever the loop's own work took (as long as it is shorter than
  /// p). Lateness of a wake-up is not made up later.
  class SleepSync
  {
  public:
    /// The reference time is now.
    SleepSync();

    void resetTiming();
    /// Sleeps (precisely) until the reference time plus `microseconds` when that
    /// lies in the future; then the reference time becomes the time after the sleep.
    void sleepSynchroUs(int32_t microseconds);

  private:
    /// Reference point on the monotonic clock, in nanoseconds.
    int64_t m_referenceNs;
  };
}
