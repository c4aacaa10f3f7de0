// Torvik/thread/ThreadPosix.cpp - thread ids and names on Linux.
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

#include <pthread.h>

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
