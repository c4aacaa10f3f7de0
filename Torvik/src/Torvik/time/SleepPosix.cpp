// Torvik/time/SleepPosix.cpp - the operating-system steps of the precise sleep.
//
// Linux layer: the high-resolution one-shot timer is clock_nanosleep on the
// monotonic clock with an absolute deadline, so interruptions by signals
// resume towards the same end. It needs no per-thread event object and has no
// capability query, so the timer limits keep their defaults (1 ms to
// 1000000 ms), and with them the coarse-then-precise structure of the sleep.
#include <Torvik/time/SleepPrivate.hpp>

#include <sched.h>
#include <time.h>

#include <cerrno>

namespace
{
  constexpr int64_t s_nsPerSecond = 1000000000;
  // One step sleeps at most this long (about 31 years), so that the deadline
  // in nanoseconds cannot overflow; the precise sleep simply takes more steps.
  constexpr uint64_t s_maxStepMs = 1000000000000;

  timespec toTimespec(int64_t ns) { return timespec{(time_t)(ns / s_nsPerSecond), (long)(ns % s_nsPerSecond)}; }

  /// Sleeps until the monotonic deadline, resuming after signals. False when
  /// the clock refuses the request.
  bool sleepUntilNs(int64_t deadlineNs)
  {
    const timespec deadline = toTimespec(deadlineNs);
    for (;;)
    {
      const int result = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
      if (result == 0)
        return true;
      if (result != EINTR)
        return false;
    }
  }
}

namespace Torvik::SleepPrimitives
{
  const TimerCaps& timerCaps()
  {
    static const TimerCaps s_caps;
    return s_caps;
  }

  int64_t monotonicNs()
  {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * s_nsPerSecond + now.tv_nsec;
  }

  void yield() { ::sched_yield(); }

  void osSleepMs(uint64_t milliseconds)
  {
    if (milliseconds == 0)
    {
      yield();
      return;
    }
    const uint64_t step = milliseconds < s_maxStepMs ? milliseconds : s_maxStepMs;
    sleepUntilNs(monotonicNs() + (int64_t)step * 1000000);
  }

  bool timerWaitMs(uint32_t milliseconds) { return sleepUntilNs(monotonicNs() + (int64_t)milliseconds * 1000000); }
}
