#include <Async/Future.hpp>
#include <Async/QueuedImmediateExecutor.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A function runs inside `add` on the calling thread; functions it adds run
// after it returns, in the order added, before the outer `add` returns.
TEST(QueuedImmediateExecutor, RunsAtOnceAndQueuesNestedWork)
{
  Async::QueuedImmediateExecutor& executor = Async::QueuedImmediateExecutor::instance();
  std::vector<std::string> trace;
  const std::thread::id caller = std::this_thread::get_id();
  executor.add([&] {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    trace.push_back("a begin");
    executor.add([&] {
      trace.push_back("b");
      executor.add([&] { trace.push_back("d"); });
    });
    executor.add([&] { trace.push_back("c"); });
    trace.push_back("a end");
  });
  trace.push_back("after");
  EXPECT_EQ(trace, (std::vector<std::string>{"a begin", "a end", "b", "c", "d", "after"}));
}

// A throwing function does not drop the queued ones; the first exception
// leaves the outermost `add` afterwards, and the executor is usable again.
TEST(QueuedImmediateExecutor, ExceptionsAfterTheQueueRan)
{
  Async::QueuedImmediateExecutor& executor = Async::QueuedImmediateExecutor::instance();
  std::vector<std::string> trace;
  try
  {
    executor.add([&] {
      executor.add([&] {
        trace.push_back("queued");
        throw std::logic_error("second");
      });
      throw std::runtime_error("first");
    });
    FAIL() << "no exception";
  }
  catch (const std::runtime_error& error)
  {
    EXPECT_STREQ(error.what(), "first");
  }
  EXPECT_EQ(trace, std::vector<std::string>{"queued"});
  executor.add([&] { trace.push_back("again"); });
  EXPECT_EQ(trace, (std::vector<std::string>{"queued", "again"}));
}

// Continued on the executor, a ready future's chain completes inside the call.
TEST(QueuedImmediateExecutor, ContinuationsCompleteInTheCall)
{
  int seen = 0;
  auto future = Async::makeFuture(20)
                  .via(&Async::QueuedImmediateExecutor::instance())
                  .thenValue([](int v) { return v + 1; })
                  .thenValue([&](int v) {
                    seen = v * 2;
                    return seen;
                  });
  EXPECT_EQ(seen, 42);
  ASSERT_TRUE(future.isReady());
  EXPECT_EQ(std::move(future).value(), 42);
}
