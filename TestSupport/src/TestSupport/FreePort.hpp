// TestSupport/FreePort.hpp - a port on 127.0.0.1 for a server that a test
// configures before it starts (a child process, a settings file).
#pragma once

#include <cstdint>

namespace TestSupport
{
  /// A port of 127.0.0.1 that was free a moment ago: the system picks it for
  /// a listener that is closed again before this returns. Never 0: when no
  /// listener can be opened it throws std::runtime_error with the reason.
  uint16_t freePort();
} // namespace TestSupport
