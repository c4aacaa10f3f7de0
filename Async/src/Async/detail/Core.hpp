#pragma once

// The shared state of one promise and its future. Internal to the futures
// headers; use Promise and Future.

#include <Async/Executor.hpp>
#include <Async/Function.hpp>
#include <Async/Try.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace Async::detail
{
  /// Holds the result, the one continuation, the executor that runs the
  /// continuation and the interrupt handler of one promise/future pair.
  ///
  /// The result and the continuation may arrive on different threads in either
  /// order; whichever arrives second (seen under the mutex) dispatches the
  /// continuation, so it runs exactly once. Nothing user-supplied runs while the
  /// mutex is held.
  template <typename T>
  class Core
  {
  public:
    using Ptr = std::shared_ptr<Core>;
    using Callback = Function<void(Try<T>&&)>;
    using InterruptHandler = Function<void(const ExceptionWrapper&)>;

    Core() = default;
    explicit Core(Try<T>&& result) : result_(std::move(result)), hasResult_(true) {}

    bool hasResult() const
    {
      std::lock_guard lock(mutex_);
      return hasResult_;
    }

    bool hasCallback() const
    {
      std::lock_guard lock(mutex_);
      return static_cast<bool>(callback_);
    }

    /// The result; only valid once hasResult() returned true (or a wait ended)
    /// and before a continuation was attached. It is never written after that.
    Try<T>& result() { return result_; }

    Executor::KeepAlive executor() const
    {
      std::lock_guard lock(mutex_);
      return executor_;
    }
    void setExecutor(Executor::KeepAlive executor)
    {
      std::lock_guard lock(mutex_);
      executor_ = std::move(executor);
    }

    /// Stores the result and dispatches the continuation if there is one. Throws
    /// PromiseAlreadySatisfied for a second result.
    static void setResult(const Ptr& self, Try<T>&& result)
    {
      InterruptHandler handler;
      Executor::KeepAlive executor;
      bool dispatchNow = false;
      {
        std::lock_guard lock(self->mutex_);
        if (self->hasResult_)
        {
          throw PromiseAlreadySatisfied();
        }
        self->result_ = std::move(result);
        self->hasResult_ = true;
        // The handler may hold resources; it can no longer be called.
        handler = std::move(self->interruptHandler_);
        dispatchNow = static_cast<bool>(self->callback_);
        if (dispatchNow)
        {
          executor = std::move(self->executor_);
        }
        if (self->waiters_ > 0)
        {
          self->resultArrived_.notify_all();
        }
      }
      if (dispatchNow)
      {
        dispatch(self, std::move(executor));
      }
    }

    /// Attaches the continuation (at most once) and dispatches it if the result is
    /// already there.
    static void setCallback(const Ptr& self, Callback callback)
    {
      Executor::KeepAlive executor;
      bool dispatchNow = false;
      {
        std::lock_guard lock(self->mutex_);
        self->callback_ = std::move(callback);
        dispatchNow = self->hasResult_;
        if (dispatchNow)
        {
          executor = std::move(self->executor_);
        }
      }
      if (dispatchNow)
      {
        dispatch(self, std::move(executor));
      }
    }

    void wait()
    {
      std::unique_lock lock(mutex_);
      ++waiters_;
      resultArrived_.wait(lock, [this] { return hasResult_; });
      --waiters_;
    }

    /// Returns whether the result arrived before `timeout` ran out.
    bool wait(std::chrono::steady_clock::duration timeout)
    {
      // now() + timeout overflows for "forever"-sized timeouts.
      if (timeout >= std::chrono::hours(24 * 365 * 100))
      {
        wait();
        return true;
      }
      std::unique_lock lock(mutex_);
      ++waiters_;
      const bool arrived = resultArrived_.wait_for(lock, timeout, [this] { return hasResult_; });
      --waiters_;
      return arrived;
    }

    /// Delivers an interrupt to the handler, now or when one is set. Only the
    /// first interrupt counts, and none after the result.
    void raise(ExceptionWrapper interrupt)
    {
      InterruptHandler handler;
      {
        std::lock_guard lock(mutex_);
        if (hasResult_ || interrupted_)
        {
          return;
        }
        interrupted_ = true;
        interrupt_ = interrupt;
        handler = std::move(interruptHandler_);
      }
      if (handler)
      {
        handler(interrupt);
      }
    }

    /// Sets the handler; calls it at once (on this thread) when an interrupt came
    /// before. Ignored once the result is there.
    void setInterruptHandler(InterruptHandler handler)
    {
      ExceptionWrapper interrupt;
      {
        std::lock_guard lock(mutex_);
        if (hasResult_)
        {
          return;
        }
        if (!interrupted_)
        {
          interruptHandler_ = std::move(handler);
          return;
        }
        interrupt = interrupt_;
      }
      if (handler)
      {
        handler(interrupt);
      }
    }

  private:
    // Runs the continuation inline, or hands it to the executor. The task given
    // to the executor keeps the core alive; an executor that destroys the task
    // without running it (or whose add throws) destroys the continuation, and
    // with it the next promise, so the next future fails with BrokenPromise.
    static void dispatch(const Ptr& self, Executor::KeepAlive executor)
    {
      if (!executor)
      {
        self->invoke();
        return;
      }
      Executor* target = executor.get();
      try
      {
        target->add(Task{self, std::move(executor)});
      }
      catch (...)
      {
        // The task was destroyed with add's parameter: the next future already
        // holds BrokenPromise.
      }
    }

    struct Task
    {
      Task(Ptr c, Executor::KeepAlive e) : core(std::move(c)), executor(std::move(e)) {}
      Task(Task&&) noexcept = default;
      Task& operator=(Task&&) = delete;
      ~Task()
      {
        if (core)
        {
          core->discard();
        }
      }
      void operator()()
      {
        Ptr c = std::move(core);
        c->invoke();
      }

      Ptr core;
      // Holds the executor alive while the task is queued on it.
      Executor::KeepAlive executor;
    };

    // callback_ and result_ are read without the mutex here: both were stored
    // under it before the one dispatching thread saw them, and nothing writes
    // them afterwards.
    void invoke()
    {
      if (invoked_.exchange(true, std::memory_order_acq_rel))
      {
        return;
      }
      Callback callback = std::move(callback_);
      callback(std::move(result_));
    }

    void discard()
    {
      if (invoked_.exchange(true, std::memory_order_acq_rel))
      {
        return;
      }
      Callback dropped = std::move(callback_);
    }

    mutable std::mutex mutex_;
    // Signalled when the result arrives and someone waits.
    std::condition_variable resultArrived_;
    Try<T> result_;
    Callback callback_;
    // Runs the callback; empty means inline on the thread that completes the pair.
    Executor::KeepAlive executor_;
    InterruptHandler interruptHandler_;
    // The first interrupt, kept for a handler set later.
    ExceptionWrapper interrupt_;
    int waiters_ = 0;
    bool hasResult_ = false;
    bool interrupted_ = false;
    // Set by whichever of invoke/discard runs first for the callback.
    std::atomic<bool> invoked_{false};
  };
}
