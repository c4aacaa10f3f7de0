// Torvik/thread/ThreadPosix.cpp - thread ids, names and the usable processors
// on Linux.
//
// Linux layer: the full names live in the registry of Torvik/sync/ThreadNames.hpp,
// which is what the name functions read; the kernel name is set too (cut at a
// UTF-8 boundary, the kernel keeps only 15 bytes) for debuggers and crash
// reports.
#include <Torvik/thread/Thread.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QThread>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace
{
  // The kernel's limit on a thread name, without the terminating NUL.
  constexpr uint64_t s_systemNameBytes = 15;
}

namespace Torvik
{
  void* Thread::currentThreadId() { return ThreadNames::currentId(); }

  int Thread::usableProcessorCount()
  {
    // The set is sized for the machine's processors, which may be more than
    // a fixed cpu_set_t holds; the kernel refuses a set smaller than its own
    // (EINVAL), so the size doubles until it fits.
    const int configured = std::max(1, int(::sysconf(_SC_NPROCESSORS_CONF)));
    for (int size = std::max(configured, CPU_SETSIZE); size <= (1 << 20); size *= 2)
    {
      cpu_set_t* set = CPU_ALLOC(size_t(size));
      if (!set)
        break;
      const size_t bytes = CPU_ALLOC_SIZE(size_t(size));
      CPU_ZERO_S(bytes, set);
      const int result = ::sched_getaffinity(0, bytes, set);
      const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
      const int error = errno;
      CPU_FREE(set);
      if (result == 0 && count > 0)
        return count;
      if (result != 0 && error != EINVAL)
        break;
    }
    return std::max(1, QThread::idealThreadCount());
  }

  void Thread::setCurrentThreadName(const QString& name)
  {
    const QByteArray utf8 = name.toUtf8();
    ThreadNames::setCurrent(utf8);

    const QByteArray systemName =
      utf8.left((int)StringUtils::utf8Substr(utf8.constData(), (uint64_t)utf8.size(), s_systemNameBytes));
    const int result = ::pthread_setname_np(::pthread_self(), systemName.constData());
    if (result != 0)
    {
      errno = result;
      Trace::error("SetThreadDescription: %s", StringUtils::getLastErrorMessage().toUtf8().constData());
    }
  }

  QByteArray Thread::currentThreadName() { return ThreadNames::current(); }

  QByteArray Thread::threadName(void* threadId) { return ThreadNames::name(threadId); }
}
