// Torvik/sync/Condition.hpp - condition variable waited on with a Torvik::Mutex.
#pragma once

#include <cstdint>

namespace Torvik
{
  class Mutex;

  /// Always wait with the same non-recursive mutex, held by the waiting thread.
  class Condition
  {
  public:
    Condition();
    ~Condition();

    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    /// Releases `mutex` (held by the caller), waits until woken or until
    /// `milliseconds` have passed, and locks `mutex` again. WAIT_WITHOUT_LIMIT
    /// (4294967295, Torvik/time/WaitTime.hpp) waits without limit. True when woken,
    /// false on time-out. A recursive mutex is refused: the call returns false
    /// at once.
    bool wait(Mutex& mutex, uint32_t milliseconds);

    /// `wait` with a budget updated in place: when woken, the elapsed whole
    /// milliseconds (truncated) are taken off the budget, down to 0; on
    /// time-out the budget becomes 0. The unlimited value 4294967295 stays
    /// unlimited. Returns what the wait returned.
    bool wait2(Mutex& mutex, uint32_t& milliseconds);

    /// Wake one or all waiters without touching any mutex.
    void wakeOne();
    void wakeAll();
    /// Lock `mutex`, wake one or all waiters, unlock. The caller must not hold
    /// a non-recursive `mutex` here. Locking closes the gap in which a waiter
    /// has tested its predicate but not yet started to wait.
    void wakeOne(Mutex& mutex);
    void wakeAll(Mutex& mutex);

  private:
    struct Native;
    Native* m_native;
  };
}
