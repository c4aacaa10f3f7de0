// Torvik/sync/MutexPrivate.hpp - private to the library: the native mutex behind
// Torvik::Mutex, shared by the mutex and the condition variable. Not a
// public interface.
#pragma once

#include <Torvik/sync/Mutex.hpp>

#include <pthread.h>

namespace Torvik
{
  struct Mutex::Native
  {
    pthread_mutex_t mutex;
    bool recursive;
  };
}
