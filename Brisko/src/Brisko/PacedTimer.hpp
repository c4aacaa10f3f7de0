// Brisko/PacedTimer.hpp - a repeating timer that shares one Qt timer per thread.
//
// Every connection runs a write round every few milliseconds, or a slower
// round while it is idle. With one QTimer per connection, a thread with a
// thousand connections wakes thousands of times per second, and every
// wake-up polls every socket of the thread. PacedTimer keeps the same
// start/stop/interval contract, but all timers of one thread hang off one
// hub with one Qt timer, and their due times sit on a common grid (5 ms, or
// 25 ms for intervals of 50 ms and more), so that rounds that fall due
// together run in one wake-up.
//
// A PacedTimer is used on the thread that created it (like a QTimer). The
// callback may start, stop or destroy any PacedTimer of the thread,
// including its own.
#pragma once

#include <functional>
#include <memory>

namespace Brisko
{
  class PacedTimerHub;

  class PacedTimer
  {
  public:
    explicit PacedTimer(std::function<void()> callback);
    ~PacedTimer();

    PacedTimer(const PacedTimer&) = delete;
    PacedTimer& operator=(const PacedTimer&) = delete;

    /// (Re)starts the timer with a period of `milliseconds` (at least 1).
    /// The first round runs one period from now, rounded up to the grid.
    void start(int milliseconds);
    void stop();
    /// Stops the timer and joins the hub of the calling thread: for a timer
    /// whose owner moved to another thread.
    void moveToCurrentThread();
    [[nodiscard]] bool isActive() const { return m_active; }
    [[nodiscard]] int interval() const { return m_interval; }
    /// Whether the timer is active on the grid that start(milliseconds)
    /// would use and its next round falls due no later than that start
    /// would make it now (one period from now, rounded up to the grid):
    /// then a restart would not bring it earlier. A restart onto the other
    /// grid is never judged needless.
    [[nodiscard]] bool dueNoLaterThanStart(int milliseconds) const;

  private:
    friend class PacedTimerHub;

    std::function<void()> m_callback;
    std::shared_ptr<PacedTimerHub> m_hub;
    int m_interval = 0;
    bool m_active = false;
    /// Position in the hub's schedule while active.
    int64_t m_due = 0;
    uint64_t m_order = 0;
  };
}
