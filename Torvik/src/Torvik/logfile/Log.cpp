// Torvik/logfile/Log.cpp - the process-wide log writer and its entry points.
#include <Torvik/logfile/Log.hpp>

#include <Torvik/logfile/LogThread.hpp>
#include <Torvik/time/DateTime.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>

#include <cstdarg>
#include <cstdio>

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
    // "e": close-on-exec, so child processes never inherit the log file.
    FILE* file = path ? std::fopen(path, "we") : nullptr;
    if (!file)
      return false;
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
