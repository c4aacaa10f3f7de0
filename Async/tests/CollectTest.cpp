/*
 * Checks how collectAll and collect turn several futures into one, both for a vector and for a
 * mixed argument list. The inputs are promises completed by hand, ready futures, or broken ones,
 * and the combined future is then inspected. collectAll waits for the last input and hands back a
 * Try per input, while collect unwraps the values and fails with the first exception. Results
 * stand at the position of their input, whatever the order or thread of completion.
 */
#include <Async/Future.hpp>
#include <Async/ManualExecutor.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

TEST(Collect, CollectAllVariadicKeepsEveryOutcome)
{
  Async::Promise<int> first;
  Async::Promise<std::string> second;
  // The third input is ready from the start, so just the two promises hold the result back.
  auto all = Async::collectAll(first.getFuture(), second.getFuture(), Async::makeFuture());
  EXPECT_FALSE(all.isReady());
  second.setException(std::invalid_argument("second"));
  EXPECT_FALSE(all.isReady());
  first.setValue(1);
  ASSERT_TRUE(all.isReady());
  auto [a, b, c] = std::move(all).get();
  EXPECT_EQ(a.value(), 1);
  EXPECT_TRUE(b.exception().is<std::invalid_argument>());
  EXPECT_TRUE(c.hasValue());
}

TEST(Collect, CollectAllVector)
{
  std::vector<Async::Promise<int>> promises(5);
  std::vector<Async::Future<int>> futures;
  for (auto& p : promises)
  {
    futures.push_back(p.getFuture());
  }
  auto all = Async::collectAll(futures);
  // Completion order does not change the result order.
  for (int i = 4; i >= 0; --i)
  {
    // Checked before every completion: the result must stay pending through the failure at i == 2
    // and until i == 0 is set.
    EXPECT_FALSE(all.isReady());
    if (i == 2)
    {
      promises[i].setException(std::runtime_error("two"));
    }
    else
    {
      promises[i].setValue(i * 10);
    }
  }
  std::vector<Async::Try<int>> results = std::move(all).get();
  ASSERT_EQ(results.size(), 5u);
  // Input 3 is the second to complete but its 30 must still be found at index 3.
  for (int i = 0; i < 5; ++i)
  {
    if (i == 2)
    {
      EXPECT_EQ(results[i].exception().what(), "two");
    }
    else
    {
      EXPECT_EQ(results[i].value(), i * 10);
    }
  }

  // With no input there is no completion to wait for, so the result has to be ready at once
  // instead of pending forever.
  auto none = Async::collectAll(std::vector<Async::Future<int>>());
  ASSERT_TRUE(none.isReady());
  EXPECT_TRUE(none.value().empty());
}

TEST(Collect, CollectGivesValuesOrFirstException)
{
  std::vector<Async::Future<std::string>> futures;
  futures.push_back(Async::makeFuture(std::string("a")));
  futures.push_back(Async::makeFuture(std::string("b")));
  EXPECT_EQ(Async::collect(futures).get(), (std::vector<std::string>{"a", "b"}));

  // The first exception fails the result at once, without waiting for the rest.
  Async::Promise<int> slow;
  Async::Promise<int> failing;
  std::vector<Async::Future<int>> mixed;
  mixed.push_back(slow.getFuture());
  mixed.push_back(failing.getFuture());
  auto collected = Async::collect(std::move(mixed));
  failing.setException(std::out_of_range("first"));
  ASSERT_TRUE(collected.isReady());
  EXPECT_THROW(std::move(collected).get(), std::out_of_range);
  // The result was fixed and taken long ago; a late failure must not throw out of setException.
  slow.setException(std::runtime_error("later"));

  auto tuple = Async::collect(Async::makeFuture(1), Async::makeFuture(std::string("s")));
  EXPECT_EQ(std::move(tuple).get(), std::make_tuple(1, std::string("s")));

  auto tupleFails = Async::collect(Async::makeFuture(1), Async::makeFuture<std::string>(std::domain_error("d")));
  EXPECT_THROW(std::move(tupleFails).get(), std::domain_error);

  EXPECT_TRUE(Async::collect(std::vector<Async::Future<int>>()).get().empty());
}

// Inputs that break (their promise is destroyed, their future is invalid) show
// up as failures rather than as empty results.
TEST(Collect, BrokenAndInvalidInputs)
{
  std::vector<Async::Future<int>> futures;
  {
    Async::Promise<int> dropped;
    futures.push_back(dropped.getFuture());
  }
  // A default-constructed future has no promise behind it; collectAll reports it in its own slot
  // and does not throw.
  futures.emplace_back();
  auto all = Async::collectAll(std::move(futures));
  ASSERT_TRUE(all.isReady());
  EXPECT_TRUE(all.value()[0].exception().is<Async::BrokenPromise>());
  EXPECT_TRUE(all.value()[1].exception().is<Async::FutureInvalid>());
}

// Inputs completed on many threads at once.
TEST(Collect, InputsCompletedOnManyThreads)
{
  constexpr int count = 64;
  for (int round = 0; round < 20; ++round)
  {
    std::vector<Async::Promise<int>> promises(count);
    std::vector<Async::Future<int>> futures;
    for (auto& p : promises)
    {
      futures.push_back(p.getFuture());
    }
    // Combined before the threads start, so the completions race with each other rather than being
    // found ready.
    auto all = Async::collect(std::move(futures));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
      threads.emplace_back([&, t] {
        // Thread 1 sets 1, 5, 9 up to 61. The four strides are disjoint, so no promise is set
        // twice.
        for (int i = t; i < count; i += 4)
        {
          promises[i].setValue(i);
        }
      });
    }
    for (auto& t : threads)
    {
      t.join();
    }
    std::vector<int> values = std::move(all).get();
    ASSERT_EQ(values.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
    {
      ASSERT_EQ(values[i], i);
    }
  }
}
