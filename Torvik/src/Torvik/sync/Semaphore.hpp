// Torvik/sync/Semaphore.hpp - counting semaphore.
#pragma once

class QSemaphore;

namespace Torvik
{
  class Semaphore
  {
  public:
    /// `available` units are free from the start.
    explicit Semaphore(int available = 0);
    ~Semaphore();

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    /// Waits until `n` units are free and takes them.
    void acquire(int n = 1);
    /// Returns `n` units.
    void release(int n = 1);
    /// Takes `n` units only if they are free at once.
    [[nodiscard]] bool tryAcquire(int n = 1);
    /// Waits at most `timeoutMs` for `n` units (negative: without limit).
    [[nodiscard]] bool tryAcquire(int n, int timeoutMs);

  private:
    QSemaphore* m_semaphore;
  };
}
