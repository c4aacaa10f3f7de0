/*
 * Flattens nested `add` calls into a loop: the outermost call on a thread publishes its local
 * deque through a thread-local pointer, and inner calls append there and return.
 */
#include <Async/QueuedImmediateExecutor.hpp>

#include <deque>
#include <exception>

namespace Async
{
  namespace
  {
    /// The functions waiting behind the one running on this thread; set
    /// while a function runs here.
    struct ThreadQueue
    {
      std::deque<Function<void()>>* pending = nullptr;
    };
    thread_local ThreadQueue t_queue;
  }

  QueuedImmediateExecutor& QueuedImmediateExecutor::instance() noexcept
  {
    // Never deleted, so static destructors can still use it.
    static QueuedImmediateExecutor* const executor = new QueuedImmediateExecutor;
    return *executor;
  }

  void QueuedImmediateExecutor::add(Function<void()> func)
  {
    if (!func)
      return;
    if (t_queue.pending)
    {
      t_queue.pending->push_back(std::move(func));
      return;
    }
    std::deque<Function<void()>> pending;
    t_queue.pending = &pending;
    std::exception_ptr first;
    pending.push_back(std::move(func));
    while (!pending.empty())
    {
      // Moved out and popped first, because `next` may append to `pending`: if A adds B and C, the
      // order is A, B, C.
      Function<void()> next = std::move(pending.front());
      pending.pop_front();
      try
      {
        next();
      }
      catch (...)
      {
        if (!first)
          first = std::current_exception();
      }
    }
    // Must precede the rethrow: `pending` dies with this frame, and a later `add` would push
    // through a dangling pointer.
    t_queue.pending = nullptr;
    if (first)
      std::rethrow_exception(first);
  }
}
