// The wrapped task builds on Torvik's scheduler: the test program links
// Torvik (TEST_DEPS in Temvo/CMakeLists.txt), and without Torvik's headers
// this file does not compile.

#include <Temvo/WrappedTask.hpp>

#include <Async/FutureException.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace
{
  using Temvo::NotReadyYet;
  using Temvo::WrappedTask;

  // The step is polled until it yields; the value fulfils the future.
  TEST(WrappedTaskTest, PollsUntilValue)
  {
    int calls = 0;
    auto task = std::make_shared<WrappedTask<int>>([&]() -> WrappedTask<int>::Result {
      if (++calls < 3)
      {
        return NotReadyYet();
      }
      return std::expected<int, Async::ExceptionWrapper>(42);
    });
    EXPECT_EQ(task->priority(), 500.0f);
    Async::Future<int> future = task->future();
    task->runNow(false);
    EXPECT_EQ(task->state(), Torvik::Task::STATE_RUNNING);
    EXPECT_FALSE(future.isReady());
    task->runNow(true);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(task->state(), Torvik::Task::STATE_DONE);
    ASSERT_TRUE(future.isReady());
    EXPECT_EQ(std::move(future).get(), 42);
  }

  // A returned exception and a thrown one both fail the future and end the task.
  TEST(WrappedTaskTest, ExceptionsFailTheFuture)
  {
    auto returned = std::make_shared<WrappedTask<std::string>>([]() -> WrappedTask<std::string>::Result {
      return std::unexpected(Async::ExceptionWrapper(std::make_exception_ptr(std::runtime_error("returned"))));
    });
    auto thrown = std::make_shared<WrappedTask<std::string>>(
      []() -> WrappedTask<std::string>::Result { throw std::invalid_argument("thrown"); });
    Async::Future<std::string> f1 = returned->future();
    Async::Future<std::string> f2 = thrown->future();
    returned->runNow(true);
    thrown->runNow(true);
    EXPECT_EQ(returned->state(), Torvik::Task::STATE_DONE);
    EXPECT_EQ(thrown->state(), Torvik::Task::STATE_DONE);
    EXPECT_THROW(std::move(f1).get(), std::runtime_error);
    EXPECT_THROW(std::move(f2).get(), std::invalid_argument);
  }

  // Cancelling the future marks the task canceled, also before it ever ran.
  TEST(WrappedTaskTest, CancelMarksTaskCanceled)
  {
    int calls = 0;
    auto task = std::make_shared<WrappedTask<int>>([&]() -> WrappedTask<int>::Result {
      ++calls;
      return NotReadyYet();
    });
    Async::Future<int> future = task->future();
    EXPECT_FALSE(task->isCanceled());
    future.cancel();
    EXPECT_TRUE(task->isCanceled());
    task->runNow(true);
    EXPECT_EQ(calls, 0);
  }

  // A task dropped unfinished breaks its promise.
  TEST(WrappedTaskTest, DroppedTaskBreaksPromise)
  {
    Async::Future<int> future;
    {
      auto task = std::make_shared<WrappedTask<int>>([]() -> WrappedTask<int>::Result { return NotReadyYet(); });
      future = task->future();
    }
    EXPECT_THROW(std::move(future).get(), Async::BrokenPromise);
  }
}
