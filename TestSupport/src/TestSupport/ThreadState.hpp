// TestSupport/ThreadState.hpp - what another thread of the test process is
// doing, read from the kernel's task list, so that a test can wait until a
// thread it started sleeps in the call under test (a lock, a wait, a join)
// instead of guessing with a fixed pause.
#pragma once

#include <vector>

namespace TestSupport
{
  /// The kernel's id of the calling thread (its entry under /proc/self/task).
  int systemThreadId();

  /// The system ids of this process's threads whose system name (the first
  /// 15 bytes of the name a thread was given) starts with `prefix`.
  std::vector<int> threadsNamed(const char* prefix);

  /// Polls, without running an event loop, until the thread `threadId` of
  /// this process sleeps in the kernel (waits on a lock, a condition, a
  /// descriptor, a join or a timer) or has ended. False when it still runs
  /// at the deadline.
  bool waitUntilBlocked(int threadId, int timeoutMs = 30000);

  /// As above, until each of `threadIds` sleeps at the same moment or has
  /// ended; false for an empty list.
  bool waitUntilBlocked(const std::vector<int>& threadIds, int timeoutMs = 30000);
} // namespace TestSupport
