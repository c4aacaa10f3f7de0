// Torvik/sync/Mutex.hpp - the mutex every library locks through.
//
// A thin owner of one heap-allocated POSIX mutex, so the object is one pointer
// wide and this header stays free of system headers. (The POSIX mutex is used
// directly rather than through QMutex: on this hottest path of the system its
// uncontended lock and unlock cost a fraction of QMutex's.) Also declares the
// two library-wide recursive mutexes that exist from library load to unload.
#pragma once

namespace Torvik
{
  class Condition;

  class Mutex
  {
  public:
    /// `recursive` true lets the holding thread lock again (and it must then
    /// unlock as often); false makes a second lock from the same thread a
    /// caller error (it deadlocks).
    explicit Mutex(bool recursive = false);
    ~Mutex();

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    /// Blocks until the calling thread holds the mutex.
    void lock();
    /// Takes the mutex only if it is free at once; never waits.
    [[nodiscard]] bool tryLock();
    /// Releases one level of holding.
    void unlock();

    [[nodiscard]] bool isRecursive() const;

  private:
    // Condition waits on the native mutex itself.
    friend class Condition;

    struct Native;

    Native* m_native;
  };

  /// Taken by every weakly held singleton of the system while it checks for
  /// and creates its instance. Recursive.
  extern Mutex s_singletonMutex;
  /// Serialises the run-once initialisation blocks of all libraries; recursive
  /// so that one once-block may start another.
  extern Mutex s_onceMutex;
}
