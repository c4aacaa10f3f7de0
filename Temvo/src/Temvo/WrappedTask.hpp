// Temvo/WrappedTask.hpp - a background task that polls a step function until
// it yields a result, delivered through a future.
//
// Header only: it builds on Torvik's task scheduler, so only code that links
// Torvik includes it.
#pragma once

#include <Async/ExceptionWrapper.hpp>
#include <Async/Future.hpp>
#include <Async/Promise.hpp>

#include <Torvik/executors/Task.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <utility>
#include <variant>

namespace Temvo
{
  /// What a step function returns while its result is not there yet.
  struct NotReadyYet
  {};

  /// A `Torvik::Task` (priority 500) that calls its step function on each run.
  /// `NotReadyYet` leaves the task unfinished, so the scheduler runs it again; a
  /// value finishes the task and fulfils the future; an exception (returned, or
  /// thrown by the step) finishes it and fails the future. Cancelling the future
  /// cancels the task.
  ///
  /// Create it as a shared object, keep its future, and add it to the shared
  /// scheduler (`Torvik::BGThread::instance()->addTask`).
  template <typename T>
  class WrappedTask : public Torvik::Task
  {
  public:
    using Result = std::variant<NotReadyYet, std::expected<T, Async::ExceptionWrapper>>;
    using Step = std::function<Result()>;

    explicit WrappedTask(Step step) : Task(500.0f), step_(std::move(step)), future_(promise_.getFuture())
    {
      // The handler runs only while the promise is unfulfilled, and the promise
      // is broken (fulfilled) before this object goes away.
      promise_.setInterruptHandler([this](const Async::ExceptionWrapper&) { setCanceled(); });
    }

    /// The future of the result; only once (later calls give an invalid future).
    Async::Future<T> future() { return std::move(future_); }

    void doTask() override
    {
      Result result;
      try
      {
        result = step_();
      }
      catch (...)
      {
        // A throw must not reach the scheduler, which does not catch.
        finish(std::unexpected(Async::ExceptionWrapper(std::current_exception())));
        return;
      }
      if (auto* done = std::get_if<std::expected<T, Async::ExceptionWrapper>>(&result))
      {
        finish(std::move(*done));
      }
    }

  private:
    void finish(std::expected<T, Async::ExceptionWrapper>&& outcome)
    {
      setFinished();
      if (outcome.has_value())
      {
        promise_.setValue(std::move(*outcome));
      }
      else
      {
        promise_.setException(std::move(outcome.error()));
      }
    }

    Step step_;
    Async::Promise<T> promise_;
    Async::Future<T> future_;
  };
}
