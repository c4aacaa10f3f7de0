// Torvik/logfile/Log.cpp - the process-wide log writer and its entry points.
#include <Torvik/logfile/Log.hpp>

#include <Torvik/logfile/LogThread.hpp>
#include <Torvik/time/DateTime.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>

#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace
{
  // Created and started by the first caller; the initialisation of a local
  // static is thread-safe, so simultaneous first calls still make one thread.
  // Never stopped or destroyed.
  Torvik::LogThread& logThread()
  {
    static Torvik::LogThread* const thread = [] {
      auto* created = new Torvik::LogThread();
      created->run();
      return created;
    }();
    return *thread;
  }
}

namespace Torvik
{
  void Log::log(const char* format, ...)
  {
    // vsnprintf cuts a longer text to 4095 bytes and its NUL.
    char buffer[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    logThread().add(buffer);
  }

  bool Log::setLogFile(const char* path)
  {
    LogThread& thread = logThread();
    if (!path)
      return false;
    // Close-on-exec, so child processes never inherit the log file; a new
    // file is its owner's only.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE* file = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (!file)
    {
      if (fd >= 0)
        ::close(fd);
      return false;
    }
    thread.setFile(file);
    return true;
  }

  bool Log::setTimedLogFile(const char* prefix)
  {
    char date[20];
    DateTime(TimeStamp::currentTime()).print(date, false);
    QByteArray path(prefix ? prefix : "");
    path.append('-').append(date).append("-log.txt");
    return setLogFile(path.constData());
  }
}
