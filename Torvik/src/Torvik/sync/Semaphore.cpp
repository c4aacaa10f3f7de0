// Torvik/sync/Semaphore.cpp - counting semaphore on top of QSemaphore.
#include <Torvik/sync/Semaphore.hpp>

#include <QtCore/QSemaphore>

namespace Torvik
{
  Semaphore::Semaphore(int available) : m_semaphore(new QSemaphore(available)) {}

  Semaphore::~Semaphore() { delete m_semaphore; }

  void Semaphore::acquire(int n) { m_semaphore->acquire(n); }

  void Semaphore::release(int n) { m_semaphore->release(n); }

  bool Semaphore::tryAcquire(int n) { return m_semaphore->tryAcquire(n); }

  bool Semaphore::tryAcquire(int n, int timeoutMs)
  {
    // QSemaphore already waits without limit for a negative time-out.
    return m_semaphore->tryAcquire(n, timeoutMs);
  }
}
