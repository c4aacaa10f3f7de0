// Torvik/time/SleepPrivate.hpp - private to the library: the operating-system
// steps that the precise sleep is built from. Not a public interface.
#pragma once

#include <cstdint>

namespace Torvik::SleepPrimitives
{
  /// Limits of the high-resolution one-shot timer in milliseconds, read once
  /// when the library loads.
  struct TimerCaps
  {
    uint32_t minPeriodMs = 1;
    uint32_t maxPeriodMs = 1000000;
  };
  const TimerCaps& timerCaps();

  /// Nanoseconds on the monotonic clock, from an arbitrary origin.
  int64_t monotonicNs();
  /// Gives up the rest of the time slice (an operating-system sleep of 0 ms).
  void yield();
  /// Plain operating-system sleep, whole milliseconds.
  void osSleepMs(uint64_t milliseconds);
  /// One wait on the high-resolution timer; false when no timer could be used.
  bool timerWaitMs(uint32_t milliseconds);
}
