/*
 * Checks that one shared promise can serve many futures, whether they are requested before, during
 * or after fulfilment. The cases move from a single thread, through stored exceptions and
 * abandoned promises, to four threads requesting futures while the main thread sets the value.
 */
#include <Async/SharedPromise.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

TEST(SharedPromise, FulfilsEveryFutureBeforeAndAfter)
{
  Async::SharedPromise<std::string> shared;
  auto a = shared.getFuture();
  auto b = shared.getFuture().thenValue([](std::string s) { return s + "!"; });
  EXPECT_FALSE(shared.isFulfilled());
  shared.setValue("done");
  EXPECT_TRUE(shared.isFulfilled());
  EXPECT_EQ(std::move(a).get(), "done");
  EXPECT_EQ(std::move(b).get(), "done!");

  auto late = shared.getFuture();
  ASSERT_TRUE(late.isReady());
  EXPECT_EQ(late.value(), "done");
  EXPECT_THROW(shared.setValue("again"), Async::PromiseAlreadySatisfied);
}

TEST(SharedPromise, ExceptionsAndBreaking)
{
  Async::SharedPromise<int> shared;
  auto a = shared.getFuture();
  shared.setException(std::invalid_argument("shared"));
  EXPECT_THROW(std::move(a).get(), std::invalid_argument);
  // Taking the exception out of the first future does not use it up; a future requested afterwards
  // throws it too.
  EXPECT_THROW(shared.getFuture().get(), std::invalid_argument);

  // Declared outside the block so that it outlives the promise, whose destruction without a result
  // is what breaks it.
  Async::Future<Async::Unit> pending;
  {
    Async::SharedPromise<void> unfulfilled;
    pending = unfulfilled.getFuture();
  }
  EXPECT_THROW(std::move(pending).get(), Async::BrokenPromise);

  Async::SharedPromise<void> unitShared;
  auto unitFuture = unitShared.getFuture();
  unitShared.setWith([] {});
  EXPECT_TRUE(unitFuture.hasValue());
}

// getFuture racing with the fulfilment: every future gets the value exactly once.
TEST(SharedPromise, GetFutureRacesWithSetValue)
{
  for (int round = 0; round < 200; ++round)
  {
    Async::SharedPromise<int> shared;
    std::atomic<int> delivered{0};
    std::vector<Async::Future<int>> futures(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
      threads.emplace_back([&, t] {
        // Thread t fills slots t and t + 4, so thread 1 writes 1 and 5. No two threads touch the
        // same element, and the vector needs no lock.
        for (int i = t; i < 8; i += 4)
        {
          futures[i] = shared.getFuture().thenValue([&](int v) {
            delivered.fetch_add(1);
            return v;
          });
        }
      });
    }
    shared.setValue(round);
    // The joins must precede the reads below, since the threads are still assigning to the slots
    // until then.
    for (auto& t : threads)
    {
      t.join();
    }
    for (auto& f : futures)
    {
      ASSERT_EQ(std::move(f).get(), round);
    }
    ASSERT_EQ(delivered.load(), 8);
  }
}
