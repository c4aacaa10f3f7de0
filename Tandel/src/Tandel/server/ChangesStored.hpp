// Tandel/server/ChangesStored.hpp - the wait a flush answer stands on, for
// callers inside the server process: completes once all work queued so far
// on the server's executors, its database thread and its document store has
// run and the store reports those changes durable.
#pragma once

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

namespace Tandel
{
  class TandelServer;

  /// Main thread only. The steps are the native flush's: one pass through
  /// the password executor, the database thread and the store's thread, with
  /// a hop to the main thread between them, then the store's `whenDurable`,
  /// which serves every waiter of one save round together. Completes on the
  /// main thread; fails with the store's reason when it could not make the
  /// changes durable, and stays pending while it keeps trying (the caller
  /// bounds its wait). The executors' owners are held until the end and
  /// released on the main thread.
  Async::Future<Async::Unit> whenChangesStored(TandelServer& server);
} // namespace Tandel
