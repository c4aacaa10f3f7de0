// TestSupport/WaitUntil.hpp - bounded waiting on the Qt event loop, for tests
// whose expected state arrives through queued events, sockets or timers.
#pragma once

#include <functional>

namespace TestSupport
{
  /// Runs the calling thread's Qt event loop (processEvents with short
  /// sleeps in between) until `condition` holds or `timeoutMs` passed.
  /// Returns whether the condition holds; at the deadline it is asked once
  /// more, so a state reached during the last round still counts.
  bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 20000);
} // namespace TestSupport
