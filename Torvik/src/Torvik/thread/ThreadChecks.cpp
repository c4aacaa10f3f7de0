// Torvik/thread/ThreadChecks.cpp - reports calls made on the wrong thread.
#include <Torvik/thread/ThreadChecks.hpp>

#include <Torvik/thread/Thread.hpp>

#include <QtCore/QByteArray>

#include <atomic>

namespace Torvik::ThreadChecks
{
  namespace
  {
    // Atomic, since a wrong-thread report may read it while another thread sets it.
    std::atomic<int> s_logLevel{Trace::FATAL};
  }

  Trace::Severity logLevel() { return static_cast<Trace::Severity>(s_logLevel.load()); }

  void setLogLevel(Trace::Severity severity) { s_logLevel.store(severity); }

  void handleThreadError(const char* file, int line, void* expectedThread)
  {
    // The level is read anew for each report. Both name arrays are temporaries that live until the
    // call returns, so their constData pointers stay valid.
    Trace::trace(logLevel(), "%s:%d # Currently on thread '%s', expected thread '%s'", file ? file : "", line,
                 Thread::currentThreadName().constData(), Thread::threadName(expectedThread).constData());
  }
}
