// Torvik/sync/Mutex.cpp - the mutex and the two library-wide recursive mutexes.
#include <Torvik/sync/Mutex.hpp>

#include <Torvik/sync/MutexPrivate.hpp>

namespace Torvik
{
  // Constructed before every other load-time initialiser of the library (the
  // lowest init priority that user code may use), because those may already
  // take them.
  __attribute__((init_priority(101))) Mutex s_singletonMutex(true);
  __attribute__((init_priority(101))) Mutex s_onceMutex(true);

  Mutex::Mutex(bool recursive) : m_native(new Native{})
  {
    m_native->recursive = recursive;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
    pthread_mutex_init(&m_native->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }

  Mutex::~Mutex()
  {
    pthread_mutex_destroy(&m_native->mutex);
    delete m_native;
  }

  void Mutex::lock() { pthread_mutex_lock(&m_native->mutex); }

  bool Mutex::tryLock() { return pthread_mutex_trylock(&m_native->mutex) == 0; }

  void Mutex::unlock() { pthread_mutex_unlock(&m_native->mutex); }

  bool Mutex::isRecursive() const { return m_native->recursive; }
}
