// Torvik/time/TimeStampPosix.cpp - the wall clock behind TimeStamp::currentTime.
//
// Linux layer: the precise clock is CLOCK_REALTIME. When the library loads it
// checks that the clock answers; if it does not, the time of day sampled at
// load plus the monotonic time elapsed since then stands in (an extrapolation
// that does not follow later changes of the system clock).
#include <Torvik/time/TimeStamp.hpp>

#include <sys/time.h>
#include <time.h>

namespace
{
  constexpr int64_t s_microsecondsPerSecond = 1000000;

  struct ClockState
  {
    ClockState()
    {
      timespec now;
      precise = ::clock_gettime(CLOCK_REALTIME, &now) == 0;
      if (precise)
        return;
      timeval wall;
      ::gettimeofday(&wall, nullptr);
      wallAtLoadUs = (uint64_t)wall.tv_sec * s_microsecondsPerSecond + (uint64_t)wall.tv_usec;
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      monotonicAtLoadNs = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
    }

    bool precise = true;
    uint64_t wallAtLoadUs = 0;
    int64_t monotonicAtLoadNs = 0;
  };

  // Sampled at library load, before any program code runs; read-only after.
  __attribute__((init_priority(101))) const ClockState s_clock;

  /// Microseconds since 1970-01-01 00:00:00 UTC.
  uint64_t wallClockUs() noexcept
  {
    timespec now;
    if (s_clock.precise)
    {
      ::clock_gettime(CLOCK_REALTIME, &now);
      return (uint64_t)now.tv_sec * s_microsecondsPerSecond + (uint64_t)now.tv_nsec / 1000;
    }
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t elapsedNs = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec - s_clock.monotonicAtLoadNs;
    return s_clock.wallAtLoadUs + (uint64_t)(elapsedNs / 1000);
  }
}

namespace Torvik
{
  TimeStamp TimeStamp::currentTime() noexcept
  {
    const uint64_t us = wallClockUs();
    const uint64_t wholeSeconds = us / s_microsecondsPerSecond;
    const uint64_t microseconds = us % s_microsecondsPerSecond;
    // The fraction stays below 2^24, so the or is a sum.
    return TimeStamp((int64_t)((wholeSeconds << 24) | (uint64_t)((double)microseconds * 16.777216)));
  }
}
