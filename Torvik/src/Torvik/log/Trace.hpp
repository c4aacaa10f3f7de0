// Torvik/log/Trace.hpp - the logging front end of every library and program.
//
// Free functions that format a printf-style message, tag it with a severity
// and an optional module name, and hand it to the ordered chain of filters
// (Torvik/log/TraceFilter.hpp). Messages logged before `initialize` are queued and
// replayed; a FATAL message through `trace` or `fatal` aborts the process.
// This header is included almost everywhere, so it declares only what the
// logging calls need; the record and the filters have headers of their own.
#pragma once

#include <Torvik/base/FlagsT.hpp>

class QByteArray;
class QString;

namespace Torvik::Trace
{
  /// Lower numbers are less severe; filters compare the numbers.
  enum Severity
  {
    DEBUG = 0,
    INFO = 1,
    WARNING = 2,
    ERROR = 3,
    FATAL = 4,
  };

  /// Options of `initialize`; the programs of the system pass all three.
  enum InitFlags
  {
    /// Deliver the messages queued before `initialize`; without it they are discarded.
    ReplayQueuedMessages = 1,
    /// Install a SeverityFilter and a StdFilter with their defaults, unless
    /// filters of those classes are installed already.
    DefaultFilters = 2,
    /// Route Qt's messages into the filters, under the module "Qt".
    QtMessageHandler = 4,
  };

  /// Starts logging: from now on messages go straight to the filters. It may
  /// be called again; the queue is then empty and the default filters present.
  void initialize(FlagsT<InitFlags> flags);

  /// Formats and dispatches a message under `module` (null means none).
  /// At FATAL it does not return: the process is aborted.
  void trace(const char* module, Severity severity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  /// The same without a module.
  void trace(Severity severity, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  void debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  void info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  void warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  void error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  /// Dispatches at FATAL, writes what is still queued and aborts.
  [[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  /// Dispatches a ready-made text without formatting. Never aborts, not even at FATAL.
  void traceMsg(const QByteArray& module, Severity severity, const QString& text);
  void traceMsg(Severity severity, const QString& text);

  /// "DEBUG", "INFO", "WARNING", "ERROR", "FATAL", or "UNKNOWN" for any other value.
  QByteArray severityText(Severity severity);
}
