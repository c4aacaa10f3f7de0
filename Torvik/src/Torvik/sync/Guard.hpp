// Torvik/sync/Guard.hpp - the scoped lock of a Torvik::Mutex.
#pragma once

#include <Torvik/sync/Mutex.hpp>

namespace Torvik
{
  /// Holds one mutex (or none once moved from) and unlocks it when destroyed.
  /// A guard belongs to one thread and one scope; moving it hands the held
  /// lock to another guard of the same thread.
  class Guard
  {
  public:
    /// Selects the constructor that adopts a mutex the caller already holds.
    struct AdoptLock
    {};

    explicit Guard(Mutex& mutex) : m_mutex(&mutex) { m_mutex->lock(); }
    Guard(Mutex& mutex, AdoptLock) noexcept : m_mutex(&mutex) {}

    Guard(Guard&& other) noexcept : m_mutex(other.m_mutex) { other.m_mutex = nullptr; }
    /// Unlocks the mutex held so far (if any) before taking over the other's.
    Guard& operator=(Guard&& other) noexcept
    {
      if (this != &other)
      {
        if (m_mutex)
          m_mutex->unlock();
        m_mutex = other.m_mutex;
        other.m_mutex = nullptr;
      }
      return *this;
    }

    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard()
    {
      if (m_mutex)
        m_mutex->unlock();
    }

  private:
    Mutex* m_mutex;
  };
}
