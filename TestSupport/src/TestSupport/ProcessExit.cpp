// TestSupport/ProcessExit.cpp - the wait for a child's end.
#include <TestSupport/ProcessExit.hpp>

#include <QtCore/QProcess>

namespace TestSupport
{
  bool waitForExit(QProcess& process, int timeoutMs)
  {
    if (process.state() == QProcess::NotRunning)
      return true;
    return process.waitForFinished(timeoutMs) || process.state() == QProcess::NotRunning;
  }
} // namespace TestSupport
