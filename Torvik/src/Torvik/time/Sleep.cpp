// Torvik/time/Sleep.cpp - the sleep functions and their precise sleep.
#include <Torvik/time/Sleep.hpp>

#include <Torvik/time/SleepPrivate.hpp>

namespace
{
  // Left for the precise part before the deadline; coarse sleeps stop here.
  constexpr uint64_t s_coarseMarginMs = 15;

  /// Whole microseconds since `startNs` (through floating point, truncated).
  uint64_t elapsedUs(int64_t startNs)
  {
    using namespace Torvik;
    return (uint64_t)((double)(SleepPrimitives::monotonicNs() - startNs) / 1000.0);
  }

  /// Sleeps at least `microseconds`: coarsely until about 15 ms before the end,
  /// then one-shot timer waits, yielding only for what lies below the timer's
  /// minimum period. Never returns early.
  void nativeSleep(uint64_t microseconds)
  {
    using namespace Torvik;
    if (microseconds == 0)
    {
      SleepPrimitives::yield();
      return;
    }

    const SleepPrimitives::TimerCaps& caps = SleepPrimitives::timerCaps();
    const int64_t startNs = SleepPrimitives::monotonicNs();
    for (uint64_t elapsed = 0; elapsed < microseconds; elapsed = elapsedUs(startNs))
    {
      const uint64_t remaining = microseconds - elapsed;
      const uint64_t ms = remaining / 1000;
      if (ms > s_coarseMarginMs)
      {
        SleepPrimitives::osSleepMs(ms - s_coarseMarginMs);
        continue;
      }
      const uint64_t maxWait = (uint64_t)caps.maxPeriodMs * 1000;
      const uint64_t wait = remaining < maxWait ? remaining : maxWait;
      if (wait < (uint64_t)caps.minPeriodMs * 1000)
      {
        SleepPrimitives::yield();
        continue;
      }
      if (!SleepPrimitives::timerWaitMs((uint32_t)(wait / 1000)))
        SleepPrimitives::osSleepMs(1);
    }
  }
}

namespace Torvik
{
  void Sleep::sleepUs(uint64_t microseconds) { nativeSleep(microseconds); }

  void Sleep::sleepMs(uint32_t milliseconds) { nativeSleep((uint64_t)milliseconds * 1000); }

  void Sleep::sleepS(uint32_t seconds) { nativeSleep((uint64_t)seconds * 1000000); }

  void Sleep::sleepSome(double seconds)
  {
    // Negative and NaN requests only yield; absurdly long ones are bounded
    // before the conversion, which would otherwise be undefined.
    const double ms = seconds * 1000.0;
    if (!(ms > 0.0))
      SleepPrimitives::osSleepMs(0);
    else
      SleepPrimitives::osSleepMs(ms < 1.0e15 ? (uint64_t)ms : (uint64_t)1.0e15);
  }
}
