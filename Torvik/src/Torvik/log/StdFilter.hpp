// Torvik/log/StdFilter.hpp - prints messages to the console or a trace file.
#pragma once

#include <Torvik/log/TraceFilter.hpp>

#include <memory>

class QByteArray;
class QString;

namespace Torvik::Trace
{
  /// Priority 2000; never consumes. Writes one line per message:
  ///   [yyyy-MM-dd hh:mm:ss.zzz] <thread number> {<thread name>} <app>: <module>> [SEVERITY] text
  /// where the thread parts, the application name and the module appear only
  /// when set, and INFO has no severity tag. Lines go to the trace file when
  /// one is open; otherwise DEBUG, INFO and WARNING go to standard output and
  /// ERROR and FATAL to standard error.
  ///
  /// The settings may be changed while other threads log through the filter.
  /// A copy shares the source's open trace file; the file is closed when the
  /// last filter that uses it lets go of it.
  class StdFilter : public Filter
  {
  public:
    StdFilter();
    StdFilter(const StdFilter& other);
    ~StdFilter() override;

    bool trace(Message& message) override;

    /// ANSI colour sequences in every line.
    bool forceColors() const;
    void setForceColors(bool force);

    /// The calling thread's number, "%3d ", in front of each line.
    bool printThreadId() const;
    void setPrintThreadId(bool print);

    /// "{name} " of the calling thread in front of each line.
    bool printThreadName() const;
    void setPrintThreadName(bool print);

    /// A name put in front of each line's module.
    QByteArray applicationName() const;
    void setApplicationName(const QByteArray& name);

    /// The path asked for; empty in console mode.
    QString traceFile() const;
    /// Appends the lines to `path` (resolved with FileUtils::resolvePath, its
    /// folder created), or to the console again when `path` is empty. A file
    /// that cannot be opened is logged and leaves the filter in console mode.
    void setTraceFile(const QString& path);

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
