// Torvik/platform/ProcessRunner.hpp - the interface of a runner of child processes,
// and the adapter that feeds such a runner's output to a per-line callback.
#pragma once

#include <functional>

class QByteArray;
class QString;
class QStringList;

namespace Torvik
{
  /// Called with all output so far and the number of bytes just appended at
  /// its end; 0 announces the end of the output.
  using OutputHandler = std::function<void(const QByteArray& output, int appended)>;

  /// A runner of child processes. This library supplies no implementation;
  /// a runner feeds the output of the process to an OutputHandler, for
  /// which `lineByLineHandler` makes one that reports whole lines.
  class ProcessRunner
  {
  public:
    /// Runs `program` with `arguments` and waits for its end, handing its
    /// output to `output`. Returns the exit code, or a negative value when the
    /// program could not be run. An implementation runs `program` by the
    /// absolute path given, or finds it along the search path, never in the
    /// working folder.
    virtual int run(const QString& program, const QStringList& arguments, const OutputHandler& output) = 0;
    virtual ~ProcessRunner();
  };

  /// A handler that calls `callback(output, start, end)` once per completed
  /// line (the end includes the line feed), and at the end of the output once
  /// for a last line without a line feed. Copies of the handler share the
  /// position of the next unreported line.
  OutputHandler lineByLineHandler(std::function<void(const QByteArray& output, int start, int end)> callback);
}
