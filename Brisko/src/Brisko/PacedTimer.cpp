#include <Brisko/PacedTimer.hpp>

#include <QtCore/QTimer>

#include <algorithm>
#include <chrono>
#include <set>

namespace Brisko
{
  namespace
  {
    int64_t nowMicroseconds()
    {
      return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
    }

    /// Short periods share a 5 ms grid; idle rounds (50 ms and more) a
    /// coarser one of 25 ms, so that a thread's idle connections wake together.
    constexpr int64_t SHORT_GRID_US = 5000;
    constexpr int64_t IDLE_GRID_US = 25000;
    constexpr int IDLE_INTERVAL_MS = 50;

    int64_t gridFor(int intervalMs) { return intervalMs >= IDLE_INTERVAL_MS ? IDLE_GRID_US : SHORT_GRID_US; }

    int64_t roundUp(int64_t value, int64_t grid) { return (value + grid - 1) / grid * grid; }

    /// When a timer started now with a period of `intervalMs` falls due:
    /// one period from now, rounded up to the period's grid.
    int64_t dueOfStartNow(int intervalMs)
    {
      return roundUp(nowMicroseconds() + int64_t(intervalMs) * 1000, gridFor(intervalMs));
    }
  }

  class PacedTimerHub : public std::enable_shared_from_this<PacedTimerHub>
  {
  public:
    struct Entry
    {
      int64_t due;
      uint64_t order;
      PacedTimer* timer;
      bool operator<(const Entry& other) const { return due != other.due ? due < other.due : order < other.order; }
    };

    PacedTimerHub()
    {
      m_timer.setSingleShot(true);
      m_timer.setTimerType(Qt::PreciseTimer);
      QObject::connect(&m_timer, &QTimer::timeout, [this]() { fire(); });
    }

    static std::shared_ptr<PacedTimerHub> forThisThread()
    {
      // The thread keeps its hub until it ends, so that the hub (and its Qt
      // timer) always goes on its own thread, even when the last timer that
      // used it moved to another.
      thread_local std::shared_ptr<PacedTimerHub> current = std::make_shared<PacedTimerHub>();
      return current;
    }

    void schedule(PacedTimer& timer, int64_t due)
    {
      timer.m_due = due;
      timer.m_order = ++m_counter;
      m_entries.insert(Entry{due, timer.m_order, &timer});
      if (!m_firing && (!m_timer.isActive() || due < m_armedDue))
        arm();
    }

    void remove(const PacedTimer& timer)
    {
      // A wake-up that finds nothing due only re-arms, so the Qt timer is not
      // touched here.
      m_entries.erase(Entry{timer.m_due, timer.m_order, nullptr});
    }

  private:
    void fire()
    {
      auto keepAlive = shared_from_this();
      m_firing = true;
      const int64_t now = nowMicroseconds();
      while (!m_entries.empty() && m_entries.begin()->due <= now)
      {
        PacedTimer* timer = m_entries.begin()->timer;
        m_entries.erase(m_entries.begin());
        // Periodic like a QTimer: the next round is one period after the
        // one that was due, unless this thread fell behind by more.
        int64_t next = timer->m_due + int64_t(timer->m_interval) * 1000;
        if (next <= now)
          next = roundUp(now + 1, gridFor(timer->m_interval));
        timer->m_due = next;
        timer->m_order = ++m_counter;
        m_entries.insert(Entry{next, timer->m_order, timer});
        // The callback may stop or destroy this timer; it runs from a copy.
        std::function<void()> callback = timer->m_callback;
        callback();
      }
      m_firing = false;
      arm();
    }

    void arm()
    {
      if (m_entries.empty())
      {
        m_timer.stop();
        return;
      }
      m_armedDue = m_entries.begin()->due;
      const int64_t wait = std::max<int64_t>(0, m_armedDue - nowMicroseconds());
      m_timer.start(int((wait + 999) / 1000));
    }

    QTimer m_timer;
    std::set<Entry> m_entries;
    uint64_t m_counter = 0;
    int64_t m_armedDue = 0;
    bool m_firing = false;
  };

  PacedTimer::PacedTimer(std::function<void()> callback)
    : m_callback(std::move(callback)), m_hub(PacedTimerHub::forThisThread())
  {
  }

  PacedTimer::~PacedTimer() { stop(); }

  void PacedTimer::start(int milliseconds)
  {
    stop();
    m_interval = std::max(1, milliseconds);
    m_active = true;
    m_hub->schedule(*this, dueOfStartNow(m_interval));
  }

  void PacedTimer::moveToCurrentThread()
  {
    stop();
    m_hub = PacedTimerHub::forThisThread();
  }

  bool PacedTimer::dueNoLaterThanStart(int milliseconds) const
  {
    const int interval = std::max(1, milliseconds);
    return m_active && gridFor(interval) == gridFor(m_interval) && m_due <= dueOfStartNow(interval);
  }

  void PacedTimer::stop()
  {
    if (!m_active)
      return;
    m_active = false;
    m_hub->remove(*this);
  }
}
