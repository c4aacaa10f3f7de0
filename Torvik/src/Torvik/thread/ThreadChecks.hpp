// Torvik/thread/ThreadChecks.hpp - reports calls made on the wrong thread.
#pragma once

#include <Torvik/log/Trace.hpp>

namespace Torvik::ThreadChecks
{
  /// The severity of the wrong-thread message; FATAL (the default) ends the process.
  Trace::Severity logLevel();
  void setLogLevel(Trace::Severity severity);

  /// Logs "<file>:<line> # Currently on thread '<current>', expected thread
  /// '<expected>'" at `logLevel()`, without a module.
  void handleThreadError(const char* file, int line, void* expectedThread);
}
