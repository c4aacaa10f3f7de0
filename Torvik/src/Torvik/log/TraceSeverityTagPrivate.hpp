// TraceSeverityTagPrivate.hpp - the severity tag that log lines start with.
//
// Not part of the library's interface: the log filters that write text lines
// (the standard filter and the crash-report log ring) include it, so that both
// tag a line the same way.
#pragma once

#include <Torvik/log/Trace.hpp>

namespace Torvik::Trace
{
  /// "[DEBUG] ", "[WARNING] ", "[ERROR] ", "[FATAL] ", and nothing for INFO.
  inline const char* severityTag(Severity severity)
  {
    switch (severity)
    {
    case DEBUG:
      return "[DEBUG] ";
    case INFO:
      return "";
    case WARNING:
      return "[WARNING] ";
    case ERROR:
      return "[ERROR] ";
    case FATAL:
      return "[FATAL] ";
    }
    return "";
  }
}
