// Torvik/thread/WatchDog.hpp - ends a process that has locked up.
#pragma once

#include <Torvik/thread/Thread.hpp>

#include <functional>
#include <memory>

class QByteArray;

namespace Torvik
{
  /// Components with a regular cycle register as hosts and report once per
  /// cycle with `hostIsAlive`; the watchdog's thread "Watchdog" checks that
  /// every host has reported within the interval (60 s by default). When one
  /// has not, it logs the unresponsive hosts, calls the last-chance listeners
  /// and aborts the process. The check period is the interval while no host is
  /// near its limit and shrinks to the smallest remaining time (at least 1 s)
  /// as hosts approach it.
  ///
  /// A weakly held singleton; creating it starts its thread.
  class WatchDog : public Thread
  {
  public:
    /// Interval 60 s, not paused; starts the thread at once.
    WatchDog();
    /// `stop`.
    ~WatchDog() override;

    /// The shared watchdog, created (and so started) on first use and
    /// destroyed (and stopped) when the last holder releases it.
    static std::shared_ptr<WatchDog> instance();
    /// The weak reference; never creates.
    static std::weak_ptr<WatchDog> weakInstance();

    /// The library-wide switch, on by default. While off, checks find no
    /// unresponsive host; callers consult it before registering.
    static bool isEnabled();
    static void setEnabled(bool enabled);

    /// Records that `host` (an identity, never dereferenced) is alive now. A
    /// new host is entered with `name` (UTF-8); a known one keeps its first name.
    void hostIsAlive(void* host, const QByteArray& name);
    /// Removes the host; a host that stops its cycle calls it first.
    void forgetHost(void* host);

    /// Stores a function to call, on the watchdog thread, just before the abort;
    /// returns its id (0 for the first, then 1, 2, ...). Listeners run in id
    /// order, without the watchdog's lock, so they may call these functions.
    long addListener(std::function<void()> listener);
    void removeListener(long id);

    /// Seconds after which a silent host is unresponsive; from the next check on.
    void setInterval(float seconds);
    /// While paused, checks have no consequence.
    void pause();
    void unpause();
    [[nodiscard]] bool paused() const;

    /// Ends the thread (within about 100 ms) and waits for it. Not from a
    /// listener. A stopped watchdog cannot be restarted.
    void stop();

  protected:
    void childLoop() override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
