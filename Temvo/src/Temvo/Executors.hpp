// Temvo/Executors.hpp - the process-wide executors of the frame phases and of
// the main thread.
//
// Each function returns an instance that lives from library load to library
// unload; callers never free it. The phase executors are manually driven queues:
// work posted to one waits until the owner of that phase drains it on its own
// thread (`Async::ManualExecutor::drain`).
#pragma once

namespace Async
{
  class ManualExecutor;
}

namespace Temvo
{
  class LimitedTimeExecutor;

  /// Work for the start of a frame, before input is read.
  Async::ManualExecutor* beforeInput();
  /// Work before the frame's input is processed.
  Async::ManualExecutor* beforeProcessInput();
  /// Work before the frame's update.
  Async::ManualExecutor* beforeUpdate();
  /// Work after the update; the object model drains it each time it processes
  /// its deferred event queue.
  Async::ManualExecutor* afterUpdate();
  /// Work before the frame is rendered.
  Async::ManualExecutor* beforeRender();
  /// Work after the frame is rendered.
  Async::ManualExecutor* afterRender();
  /// The main thread's time-limited priority queue.
  LimitedTimeExecutor* mainThread();
}
