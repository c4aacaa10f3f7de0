// Torvik/thread/WatchDog.cpp - the host table and the checking loop.
#include <Torvik/thread/WatchDog.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/sync/WeakSingleton.hpp>
#include <Torvik/time/Sleep.hpp>
#include <Torvik/time/WaitTime.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>

namespace
{
  using Torvik::monotonicNs;

  // Kept outside the instance, so the switch can be read or set without creating a watchdog;
  // atomic because childLoop reads it on its own thread.
  std::atomic<bool> s_enabled{true};
  constinit Torvik::WeakSingleton<Torvik::WatchDog> s_watchDog;
}

namespace Torvik
{
  class WatchDog::D
  {
  public:
    struct Host
    {
      // Nanoseconds on the monotonic clock.
      int64_t lastReport = 0;
      QByteArray name;
    };

    // Guards the hosts and the listeners.
    Mutex mutex{false};
    std::map<void*, Host> hosts;
    std::map<long, std::function<void()>> listeners;
    // Not lowered by removeListener, so an id is not handed out twice.
    long nextListenerId = 0;
    // Single words read by the loop without the mutex.
    std::atomic<bool> running{true};
    std::atomic<float> interval{60.0f};
    std::atomic<bool> paused{false};
  };

  // The state must exist before run starts the thread, because childLoop reads it at once.
  WatchDog::WatchDog() : Thread(QStringLiteral("Watchdog")), m_d(std::make_unique<D>()) { run(); }

  // The thread must be over before m_d is destroyed, since the loop works on it.
  WatchDog::~WatchDog() { stop(); }

  std::shared_ptr<WatchDog> WatchDog::instance() { return s_watchDog.instance(); }

  std::weak_ptr<WatchDog> WatchDog::weakInstance() { return s_watchDog.weakInstance(); }

  bool WatchDog::isEnabled() { return s_enabled.load(); }

  void WatchDog::setEnabled(bool enabled) { s_enabled.store(enabled); }

  void WatchDog::hostIsAlive(void* host, const QByteArray& name)
  {
    const int64_t now = monotonicNs();
    Guard guard(m_d->mutex);
    // try_emplace leaves a known host's entry in place, so a repeated report only refreshes its
    // time. After forgetHost the next report enters the host again, with the name given then.
    auto [it, inserted] = m_d->hosts.try_emplace(host);
    it->second.lastReport = now;
    if (inserted)
      it->second.name = name;
  }

  void WatchDog::forgetHost(void* host)
  {
    Guard guard(m_d->mutex);
    m_d->hosts.erase(host);
  }

  long WatchDog::addListener(std::function<void()> listener)
  {
    Guard guard(m_d->mutex);
    const long id = m_d->nextListenerId++;
    m_d->listeners.emplace(id, std::move(listener));
    return id;
  }

  void WatchDog::removeListener(long id)
  {
    Guard guard(m_d->mutex);
    m_d->listeners.erase(id);
  }

  void WatchDog::setInterval(float seconds) { m_d->interval.store(seconds); }

  void WatchDog::pause() { m_d->paused.store(true); }

  // Pausing leaves lastReport alone, so time spent paused still counts as silence at the next
  // check.
  void WatchDog::unpause() { m_d->paused.store(false); }

  bool WatchDog::paused() const { return m_d->paused.load(); }

  void WatchDog::stop()
  {
    if (!m_d->running.exchange(false))
      return;
    while (isRunning())
      waitEnd(100);
  }

  void WatchDog::childLoop()
  {
    float nextWait = m_d->interval.load();
    while (m_d->running.load())
    {
      // Seconds become 100 ms naps, rounded up: 2.34 s gives 24 naps. The floor of 1 s, or 10
      // naps, also covers a zero or negative remainder left by a check that a pause discarded.
      const float product = std::max(nextWait, 1.0f) * 10.0f;
      const int naps = (int)std::ceil(product);

      if (m_d->paused.load())
      {
        Sleep::sleepSome(1);
        continue;
      }
      // Short naps let a stop or pause be noticed without sitting out the whole wait.
      for (int nap = 0; nap < naps && m_d->running.load() && !m_d->paused.load(); ++nap)
        Sleep::sleepMs(100);

      const float interval = m_d->interval.load();
      nextWait = interval;
      QStringList unresponsive;
      if (isEnabled())
      {
        const int64_t now = monotonicNs();
        Guard guard(m_d->mutex);
        for (const auto& [host, record] : m_d->hosts)
        {
          // With an interval of 60 s and a report 45 s ago, 15 s remain, so the next check follows
          // after 150 naps. Exactly 0 already counts as unresponsive.
          const float remaining = interval - (float)((double)(now - record.lastReport) / 1e9);
          if (remaining <= 0.0f)
            unresponsive << QString::fromUtf8(record.name);
          // A host that reports after now was taken can have more than the interval left; the
          // minimum keeps the wait at the interval.
          nextWait = std::min(nextWait, remaining);
        }
      }

      // A pause set during the naps or the scan discards the result, even if silent hosts were
      // found.
      if (m_d->paused.load())
        continue;

      if (unresponsive.isEmpty() || !m_d->running.load())
      {
        Trace::trace("Torvik", Trace::DEBUG, "WATCHDOG CHECK");
        continue;
      }

      Trace::error("WATCHDOG: THE APPLICATION HAS BEEN UNRESPONSIVE FOR %.0f\nSECONDS. IT HAS PROBABLY LOCKED, "
                   "SHUTTING DOWN NOW.",
                   (double)interval);
      Trace::error("WATCHDOG: Unresponsive items: %s", unresponsive.join(", ").toUtf8().constData());
      std::map<long, std::function<void()>> listeners;
      {
        Guard guard(m_d->mutex);
        // The copy lets listeners run unlocked; one that is removed by an earlier listener still
        // runs.
        listeners = m_d->listeners;
      }
      // Every listener gets its last chance: one that throws (or an empty one)
      // is logged and the next one still runs.
      for (auto& [id, listener] : listeners)
      {
        try
        {
          // An empty function throws std::bad_function_call, which the first handler catches.
          listener();
        }
        catch (const std::exception& e)
        {
          Trace::error("WatchDog::childLoop # Listener %ld threw: %s", id, e.what());
        }
        catch (...)
        {
          Trace::error("WatchDog::childLoop # Listener %ld threw an unknown exception", id);
        }
      }
      std::abort();
    }
  }
}
