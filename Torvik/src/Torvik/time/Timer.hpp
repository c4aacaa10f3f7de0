// Torvik/time/Timer.hpp - a restartable stopwatch on the steady clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace Torvik
{
  /// Holds one steady-clock time in nanoseconds. `start` restarts the timer
  /// and tells the seconds since the previous start; a frame pacer moves the
  /// start forward by its own error so that frames keep their average rate.
  /// The clock may be replaced (tests drive a timer by a clock of their own).
  class Timer
  {
  public:
    using Clock = int64_t (*)();

    /// Nanoseconds on the steady clock.
    static int64_t steadyNs()
    {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
    }

    /// Starts the timer at the current time of the clock.
    explicit Timer(Clock clock = &steadyNs) : m_clock(clock), m_ns(clock()) {}

    /// Restarts the timer at the current time, moved forward by
    /// `offsetSeconds` when that is not 0, and returns the seconds elapsed
    /// from the previous start to now.
    double start(double offsetSeconds = 0.0)
    {
      const int64_t now = m_clock();
      const double elapsed = double(now - m_ns) * 1e-9;
      m_ns = now;
      if (offsetSeconds != 0.0)
        m_ns += int64_t(offsetSeconds * 1e9);
      return elapsed;
    }

    /// The seconds from the last start to now, without restarting.
    double time() const { return double(m_clock() - m_ns) * 1e-9; }

    /// The start time in nanoseconds of the clock.
    int64_t startNs() const { return m_ns; }

  private:
    Clock m_clock;
    int64_t m_ns;
  };
}
