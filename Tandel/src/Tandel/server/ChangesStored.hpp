// Tandel/server/ChangesStored.hpp - the wait a flush answer stands on, for
// callers inside the server process: completes once all work queued so far
// on the server's executors, its database thread and its document store has
// run and the store reports those changes durable.
#pragma once

#include <Async/Function.hpp>
#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <memory>
#include <string>

namespace Tandel
{
  class TandelServer;

  /// Main thread only. The steps are the native flush's: a wait until the
  /// password executor has ended every function added before (a pool, whose
  /// tasks run side by side), one pass through the database thread and the
  /// store's thread, with a turn of the main thread after each, then the store's `whenDurable`,
  /// which serves every waiter of one save round together. For a store whose
  /// steps do not mean durable, the pass through its thread is its
  /// `whenDurable` (queued behind the same work), and a second durable wait
  /// follows only when store work was queued meanwhile. A pass is left
  /// out when its executor has run nothing since the main thread's turn
  /// before it was queued (everything it did is done and handed on), and a
  /// store that works on the database thread is passed once. After a pass
  /// through a store whose steps mean durable (`stepMeansDurable`), with no
  /// store work since, the durable step is left out too. Completes on the
  /// main thread, in a task that the thread which saw the changes durable
  /// queued there; fails with the store's reason when it could not make the
  /// changes durable (unless `storeFailure` is given: the reason is then
  /// written there and the future completes), and stays pending while it
  /// keeps trying (the caller bounds its wait). A pass that an executor
  /// dropped (stopped, or its database lost) fails the future. The
  /// executors' owners are held until the end and released on the main
  /// thread.
  ///
  /// Where the thread that sees the changes durable can tell that the turn
  /// of the main thread after the durable step would find nothing left (the
  /// store's step is the last and the store handed no result of its work on
  /// since the turn before it was queued: `DocumentStorage::handedResults`),
  /// it calls `early` there, before it queues that turn; the future still
  /// completes on the main thread. `early` returns true when it took the
  /// answer (the turn then goes without a wake-up of its own), false when
  /// the answer must wait for the main thread after all. It must be safe to
  /// call on the store's thread; it is held until the end and released on
  /// the main thread.
  Async::Future<Async::Unit> whenChangesStored(TandelServer& server,
                                               std::shared_ptr<std::string> storeFailure = nullptr,
                                               Async::Function<bool()> early = nullptr);
} // namespace Tandel
