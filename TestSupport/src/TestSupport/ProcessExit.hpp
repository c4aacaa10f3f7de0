// TestSupport/ProcessExit.hpp - waiting for a child process to end, whether
// or not the event loop has already taken its exit.
#pragma once

class QProcess;

namespace TestSupport
{
  /// Waits until `process` has ended, at most `timeoutMs`; true once it has
  /// ended (also when it had ended before the call). QProcess takes a
  /// child's exit status in the event loop as well, and after that its
  /// `waitForFinished` answers false, so a test that ran the event loop
  /// while the child ended would read a timely exit as a hang. The exit
  /// status and code are the process's own to check.
  bool waitForExit(QProcess& process, int timeoutMs = 60000);
} // namespace TestSupport
