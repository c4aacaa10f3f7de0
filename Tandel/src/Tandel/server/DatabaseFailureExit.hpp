// Tandel/server/DatabaseFailureExit.hpp - how a server program ends when its
// database connection is lost while it runs.
#pragma once

namespace Tandel
{
  class TandelServer;

  /// Once installed, a lost database connection of `server` logs one line and
  /// ends the event loop with `exitCode()`; the program then stops the server
  /// in order. Should that stop not finish within `graceSeconds()`, the
  /// process ends anyway with the same code. The database thread has already
  /// stopped taking work when this runs, so no flush is answered after the
  /// loss, whatever the stop still does.
  class DatabaseFailureExit
  {
  public:
    /// The exit code of a server whose database is unusable.
    static constexpr int exitCode() { return 100; }
    static constexpr int graceSeconds() { return 10; }
    /// Call on the main thread, after a successful start.
    static void install(TandelServer& server);
  };
} // namespace Tandel
