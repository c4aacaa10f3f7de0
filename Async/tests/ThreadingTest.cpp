#include <Async/Future.hpp>
#include <Async/ManualExecutor.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

// The promise is fulfilled on one thread while the continuation is attached on
// another; whichever comes second runs it, exactly once.
TEST(Threading, CompletionRacesWithAttach)
{
  constexpr int rounds = 5000;
  std::barrier start(2);
  for (int round = 0; round < rounds; ++round)
  {
    Async::Promise<int> promise;
    Async::Future<int> future = promise.getFuture();
    std::atomic<int> runs{0};
    std::thread setter([&] {
      start.arrive_and_wait();
      promise.setValue(round);
    });
    start.arrive_and_wait();
    auto next = std::move(future).thenValue([&](int v) {
      runs.fetch_add(1);
      return v + 1;
    });
    setter.join();
    ASSERT_TRUE(next.isReady());
    ASSERT_EQ(std::move(next).get(), round + 1);
    ASSERT_EQ(runs.load(), 1);
  }
}

// Three threads: one fulfils, one attaches a continuation via a ManualExecutor,
// one drives that executor.
TEST(Threading, CompletionAttachAndExecutorOnThreeThreads)
{
  constexpr int rounds = 2000;
  Async::ManualExecutor executor;
  std::atomic<bool> stop{false};
  std::thread driver([&] {
    while (!stop.load())
    {
      if (executor.wait(std::chrono::milliseconds(1)))
      {
        executor.run();
      }
    }
    executor.drain();
  });
  std::barrier start(2);
  for (int round = 0; round < rounds; ++round)
  {
    Async::Promise<int> promise;
    Async::Future<int> future = promise.getFuture();
    std::atomic<int> runs{0};
    std::thread setter([&] {
      start.arrive_and_wait();
      promise.setValue(round);
    });
    start.arrive_and_wait();
    auto next = std::move(future).via(&executor).thenValue([&](int v) {
      runs.fetch_add(1);
      return v * 2;
    });
    ASSERT_EQ(std::move(next).get(), round * 2);
    setter.join();
    ASSERT_EQ(runs.load(), 1);
  }
  stop = true;
  driver.join();
}

// Waiting on one thread while the promise is fulfilled on another.
TEST(Threading, GetWhileFulfilledElsewhere)
{
  for (int round = 0; round < 2000; ++round)
  {
    Async::Promise<int> promise;
    auto future = promise.getFuture().thenValue([](int v) { return v + 1; });
    std::thread setter([&] { promise.setValue(round); });
    ASSERT_EQ(std::move(future).get(), round + 1);
    setter.join();
  }
}

// An interrupt racing with the fulfilment: the handler runs at most once, and the
// future always holds the value.
TEST(Threading, InterruptRacesWithFulfilment)
{
  std::barrier start(2);
  for (int round = 0; round < 2000; ++round)
  {
    Async::Promise<int> promise;
    std::atomic<int> interrupts{0};
    promise.setInterruptHandler([&](const Async::ExceptionWrapper&) { interrupts.fetch_add(1); });
    auto future = promise.getFuture().thenValue([](int v) { return v; });
    std::thread setter([&] {
      start.arrive_and_wait();
      promise.setValue(round);
    });
    start.arrive_and_wait();
    future.cancel();
    setter.join();
    ASSERT_LE(interrupts.load(), 1);
    ASSERT_EQ(std::move(future).get(), round);
  }
}
