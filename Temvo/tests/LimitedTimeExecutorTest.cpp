#include <Temvo/LimitedTimeExecutor.hpp>
#include <Temvo/LimitedTimeExecutorPrivate.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
  using Temvo::LimitedTimeExecutor;

  // Calls `onDestroy` when the function object holding it is destroyed.
  struct DestroyNotifier
  {
    explicit DestroyNotifier(std::function<void()> fn) : onDestroy(std::move(fn)) {}
    ~DestroyNotifier()
    {
      if (onDestroy)
      {
        onDestroy();
      }
    }
    std::function<void()> onDestroy;
  };

  // A generous budget: enough for any of these tiny functions on a loaded machine.
  constexpr double kForever = 3600.0;

  TEST(LimitedTimeExecutorTest, EmptyQueueRunsTrue)
  {
    LimitedTimeExecutor executor;
    EXPECT_TRUE(executor.run(0, 0));
    EXPECT_EQ(executor.queueSize(), 0u);
  }

  // Entries run by priority from high to low, equal priorities in the order added,
  // and add() sorts exactly like priority 0.
  TEST(LimitedTimeExecutorTest, OrderByPriorityThenArrival)
  {
    LimitedTimeExecutor executor;
    std::string order;
    executor.addWithPriority([&] { order += "5 "; }, 5);
    executor.addWithPriority([&] { order += "0a "; }, 0);
    executor.addWithPriority([&] { order += "-1 "; }, -1);
    executor.add([&] { order += "add "; });
    executor.addWithPriority([&] { order += "127 "; }, 127);
    executor.addWithPriority([&] { order += "-128 "; }, -128);
    executor.addWithPriority([&] { order += "0b "; }, 0);
    EXPECT_EQ(executor.queueSize(), 7u);
    EXPECT_TRUE(executor.run(kForever, kForever));
    EXPECT_EQ(order, "127 5 0a add 0b -1 -128 ");
    EXPECT_EQ(executor.queueSize(), 0u);
  }

  // A 24-bit arrival number would run below zero after 2^24 additions without an
  // empty queue and then mix up the order; the arrival count must not wrap.
  TEST(LimitedTimeExecutorTest, ArrivalOrderSurvivesLongRunningQueue)
  {
    const uint64_t starts[] = {0xFFFFFEu, 0xFFFFFFFEu, (uint64_t(1) << 56) - 2};
    for (const uint64_t start : starts)
    {
      SCOPED_TRACE(start);
      LimitedTimeExecutor executor;
      Temvo::LimitedTimeExecutorPrivate::setNextArrivalForTest(executor, start);
      std::vector<int> order;
      for (int i = 0; i < 6; ++i)
      {
        executor.addWithPriority([&order, i] { order.push_back(i); }, i % 2 == 0 ? 0 : -128);
      }
      EXPECT_TRUE(executor.run(kForever, kForever));
      EXPECT_EQ(order, (std::vector<int>{0, 2, 4, 1, 3, 5}));
    }
  }

  // With a budget of 0 the first entry of a call runs and the call then stops.
  TEST(LimitedTimeExecutorTest, ZeroBudgetRunsOneHighPriorityEntryPerCall)
  {
    LimitedTimeExecutor executor;
    int ran = 0;
    for (int i = 0; i < 3; ++i)
    {
      executor.add([&] { ++ran; });
    }
    EXPECT_FALSE(executor.run(0, 0));
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(executor.run(0, 0));
    EXPECT_EQ(ran, 2);
    // The last entry used the budget up: false with an empty queue, then true.
    EXPECT_FALSE(executor.run(0, 0));
    EXPECT_EQ(ran, 3);
    EXPECT_EQ(executor.queueSize(), 0u);
    EXPECT_TRUE(executor.run(0, 0));
  }

  // A spent low-priority budget holds back negative entries after the first one,
  // but the first entry of a call always runs.
  TEST(LimitedTimeExecutorTest, LowBudgetHoldsBackNegativeEntries)
  {
    LimitedTimeExecutor executor;
    std::string order;
    executor.add([&] { order += "high "; });
    executor.addWithPriority([&] { order += "low "; }, -128);
    EXPECT_FALSE(executor.run(kForever, 0));
    EXPECT_EQ(order, "high ");
    EXPECT_EQ(executor.queueSize(), 1u);
    EXPECT_FALSE(executor.run(kForever, 0));
    EXPECT_EQ(order, "high low ");
    EXPECT_TRUE(executor.run(kForever, 0));
  }

  // High-priority entries are never held back by the low budget.
  TEST(LimitedTimeExecutorTest, LowBudgetDoesNotLimitHighEntries)
  {
    LimitedTimeExecutor executor;
    int ran = 0;
    for (int i = 0; i < 5; ++i)
    {
      executor.addWithPriority([&] { ++ran; }, 1);
    }
    EXPECT_TRUE(executor.run(kForever, 0));
    EXPECT_EQ(ran, 5);
  }

  // Work added by a running entry takes part in the same call when it sorts first.
  TEST(LimitedTimeExecutorTest, EntryAddedWhileRunningRunsInSameCall)
  {
    LimitedTimeExecutor executor;
    std::string order;
    executor.add([&] {
      order += "first ";
      executor.addWithPriority([&] { order += "urgent "; }, 100);
      executor.addWithPriority([&] { order += "late "; }, -5);
    });
    executor.add([&] { order += "second "; });
    EXPECT_TRUE(executor.run(kForever, kForever));
    EXPECT_EQ(order, "first urgent second late ");
  }

  // A running entry may read the size and even call run itself without deadlock.
  TEST(LimitedTimeExecutorTest, EntryMayReenterExecutor)
  {
    LimitedTimeExecutor executor;
    std::string order;
    uint64_t sizeSeen = 99;
    executor.add([&] {
      sizeSeen = executor.queueSize();
      EXPECT_TRUE(executor.run(kForever, kForever));
      order += "outer ";
    });
    executor.add([&] { order += "inner "; });
    EXPECT_TRUE(executor.run(kForever, kForever));
    EXPECT_EQ(sizeSeen, 1u);
    EXPECT_EQ(order, "inner outer ");
  }

  TEST(LimitedTimeExecutorTest, ShutdownDropsAdditionsUnrun)
  {
    LimitedTimeExecutor executor;
    bool called = false;
    bool destroyed = false;
    executor.add([&] { called = true; });
    executor.shutdown();
    EXPECT_EQ(executor.queueSize(), 0u);
    auto notifier = std::make_shared<DestroyNotifier>([&] { destroyed = true; });
    executor.add([&called, n = std::move(notifier)] { called = true; });
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(executor.queueSize(), 0u);
    EXPECT_TRUE(executor.run(kForever, kForever));
    EXPECT_FALSE(called);
    // clear() restores the flag it found, so shutdown stays in force.
    executor.clear();
    executor.add([&] { called = true; });
    EXPECT_EQ(executor.queueSize(), 0u);
  }

  // clear() destroys entries unrun; an addition from such a destructor is dropped;
  // afterwards the executor accepts work again.
  TEST(LimitedTimeExecutorTest, ClearDestroysEntriesUnrun)
  {
    LimitedTimeExecutor executor;
    int called = 0;
    int destroyed = 0;
    for (int i = 0; i < 3; ++i)
    {
      auto notifier = std::make_shared<DestroyNotifier>([&] {
        ++destroyed;
        executor.add([&] { ++called; });
      });
      executor.add([&called, n = std::move(notifier)] { ++called; });
    }
    executor.clear();
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(called, 0);
    EXPECT_EQ(executor.queueSize(), 0u);
    executor.add([&] { ++called; });
    EXPECT_EQ(executor.queueSize(), 1u);
    EXPECT_TRUE(executor.run(kForever, kForever));
    EXPECT_EQ(called, 1);
  }

  TEST(LimitedTimeExecutorTest, DestructorDropsEntriesUnrun)
  {
    bool called = false;
    bool destroyed = false;
    {
      LimitedTimeExecutor executor;
      auto notifier = std::make_shared<DestroyNotifier>([&] { destroyed = true; });
      executor.add([&called, n = std::move(notifier)] { called = true; });
    }
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(called);
  }

  TEST(LimitedTimeExecutorTest, EmptyFunctionIsDropped)
  {
    LimitedTimeExecutor executor;
    executor.add(Async::Function<void()>());
    EXPECT_EQ(executor.queueSize(), 0u);
  }

  // An exception leaves run(); the thrower is gone and the rest stays queued.
  TEST(LimitedTimeExecutorTest, ThrowingEntryPassesExceptionOut)
  {
    LimitedTimeExecutor executor;
    std::string order;
    executor.add([&] { order += "a "; });
    executor.add([] { throw std::runtime_error("boom"); });
    executor.add([&] { order += "c "; });
    EXPECT_THROW(executor.run(kForever, kForever), std::runtime_error);
    EXPECT_EQ(order, "a ");
    EXPECT_EQ(executor.queueSize(), 1u);
    // The mutex is free again: adding and running go on.
    executor.add([&] { order += "d "; });
    EXPECT_TRUE(executor.run(kForever, kForever));
    EXPECT_EQ(order, "a c d ");
  }

  // The executor serves as a plain executor: the base reports one priority.
  TEST(LimitedTimeExecutorTest, BehavesAsPlainExecutor)
  {
    LimitedTimeExecutor executor;
    Async::Executor& base = executor;
    EXPECT_EQ(base.getNumPriorities(), 1);
    int ran = 0;
    base.add([&] { ++ran; });
    base.addWithPriority([&] { ran += 10; }, Async::Executor::LO_PRI);
    EXPECT_TRUE(executor.run(kForever, kForever));
    EXPECT_EQ(ran, 11);
  }

  // Additions from several threads all arrive, each thread's in its own order.
  TEST(LimitedTimeExecutorTest, ConcurrentAdditions)
  {
    LimitedTimeExecutor executor;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i)
        {
          executor.addWithPriority([&seen, t, i] { seen[t].push_back(i); }, int8_t(t - 2));
        }
      });
    }
    for (auto& thread : threads)
    {
      thread.join();
    }
    EXPECT_EQ(executor.queueSize(), uint64_t(kThreads * kPerThread));
    while (!executor.run(kForever, kForever))
    {
    }
    for (int t = 0; t < kThreads; ++t)
    {
      ASSERT_EQ(seen[t].size(), size_t(kPerThread));
      for (int i = 0; i < kPerThread; ++i)
      {
        ASSERT_EQ(seen[t][i], i);
      }
    }
  }
}
