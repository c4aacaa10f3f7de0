// Torvik/sync/Condition.cpp - condition variable on the native mutex.
//
// Time-outs are measured on the monotonic clock, so changes of the wall clock
// neither lengthen nor shorten a wait.
#include <Torvik/sync/Condition.hpp>

#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/MutexPrivate.hpp>
#include <Torvik/time/WaitTime.hpp>

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>

namespace
{
  using Torvik::WAIT_WITHOUT_LIMIT;

  // Converts a relative wait into the absolute time that pthread_cond_timedwait expects. With 2750
  // ms and a clock at 10 s and 600000000 ns, the sums are 12 s and 1350000000 ns, which carry to
  // 13 s and 350000000 ns. One carry is enough, as both nanosecond parts are below one second.
  timespec deadlineAfterMs(uint32_t milliseconds)
  {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += (time_t)(milliseconds / 1000);
    deadline.tv_nsec += (long)(milliseconds % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000)
    {
      deadline.tv_nsec -= 1000000000;
      ++deadline.tv_sec;
    }
    return deadline;
  }
}

namespace Torvik
{
  struct Condition::Native
  {
    pthread_cond_t condition;
  };

  Condition::Condition() : m_native(new Native{})
  {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Must name the same clock as deadlineAfterMs, or the deadline would be compared with an
    // unrelated time.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&m_native->condition, &attributes);
    pthread_condattr_destroy(&attributes);
  }

  Condition::~Condition()
  {
    pthread_cond_destroy(&m_native->condition);
    delete m_native;
  }

  bool Condition::wait(Mutex& mutex, uint32_t milliseconds)
  {
    // Waiting releases one level of holding only; with a recursive mutex the
    // wait could leave it held and never be woken.
    if (mutex.m_native->recursive)
      return false;
    if (milliseconds == WAIT_WITHOUT_LIMIT)
      return pthread_cond_wait(&m_native->condition, &mutex.m_native->mutex) == 0;
    const timespec deadline = deadlineAfterMs(milliseconds);
    // Every result but a time-out counts as woken, and POSIX allows spurious wake-ups, so callers
    // must test their predicate again after true.
    return pthread_cond_timedwait(&m_native->condition, &mutex.m_native->mutex, &deadline) != ETIMEDOUT;
  }

  bool Condition::wait2(Mutex& mutex, uint32_t& milliseconds)
  {
    // Passed through early so that the special value is never reduced into an ordinary budget.
    if (milliseconds == WAIT_WITHOUT_LIMIT)
      return wait(mutex, milliseconds);

    const auto start = std::chrono::steady_clock::now();
    const bool woken = wait(mutex, milliseconds);
    // A refused recursive mutex also lands here, so the budget drops to 0 although no time was
    // spent.
    if (!woken)
    {
      milliseconds = 0;
      return false;
    }
    const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // With a budget of 100 and 37.9 ms elapsed, 37 is taken off and 63 remains. The comparison
    // keeps the unsigned subtraction from wrapping when the wake-up came late; the result is then
    // true with a budget of 0.
    milliseconds = elapsed >= (int64_t)milliseconds ? 0u : milliseconds - (uint32_t)elapsed;
    return true;
  }

  void Condition::wakeOne() { pthread_cond_signal(&m_native->condition); }

  void Condition::wakeAll() { pthread_cond_broadcast(&m_native->condition); }

  void Condition::wakeOne(Mutex& mutex)
  {
    Guard guard(mutex);
    pthread_cond_signal(&m_native->condition);
  }

  void Condition::wakeAll(Mutex& mutex)
  {
    Guard guard(mutex);
    pthread_cond_broadcast(&m_native->condition);
  }
}
