// TestSupport/FreePort.hpp - a port on 127.0.0.1 for a server that a test
// configures before it starts (a child process, a settings file).
#pragma once

#include <cstdint>

namespace TestSupport
{
  /// A port of 127.0.0.1 that was free a moment ago: a random one from 10000
  /// to 19999 (below the system's ephemeral range, which the system hands
  /// out to other listeners and connections) that a listener could bind and
  /// closed again before this returns; the system's own pick when that range
  /// is ephemeral or no port of it binds. Never 0: when no listener can be
  /// opened it throws std::runtime_error with the reason.
  uint16_t freePort();
} // namespace TestSupport
