/*
 * Checks the shared work queues: six phase queues that are drained by hand and the main thread's
 * queue, which runs under time budgets. The accessors return the same queue on each call, so the
 * tests share state, and work left behind by one would show up in the next one's counts. Each test
 * that posts work also runs it before its local variables go away, because the posted lambdas
 * refer to them.
 */
#include <Temvo/Executors.hpp>

#include <Temvo/LimitedTimeExecutor.hpp>

#include <Async/ManualExecutor.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace
{
  struct Phase
  {
    const char* name;
    Async::ManualExecutor* (*executor)();
  };

  const Phase kPhases[] = {
    {"beforeInput", &Temvo::beforeInput},   {"beforeProcessInput", &Temvo::beforeProcessInput},
    {"beforeUpdate", &Temvo::beforeUpdate}, {"afterUpdate", &Temvo::afterUpdate},
    {"beforeRender", &Temvo::beforeRender}, {"afterRender", &Temvo::afterRender},
  };

  // Six distinct phase queues that keep their identity, apart from the main thread's.
  TEST(ExecutorsTest, PhaseExecutorsAreDistinctAndStable)
  {
    std::set<const void*> seen;
    for (const Phase& phase : kPhases)
    {
      SCOPED_TRACE(phase.name);
      Async::ManualExecutor* executor = phase.executor();
      ASSERT_NE(executor, nullptr);
      EXPECT_EQ(executor, phase.executor());
      EXPECT_TRUE(seen.insert(executor).second);
    }
    ASSERT_NE(Temvo::mainThread(), nullptr);
    EXPECT_EQ(Temvo::mainThread(), Temvo::mainThread());
    EXPECT_TRUE(seen.insert(Temvo::mainThread()).second);
  }

  // Work posted to one phase waits until that phase is drained, and only there.
  TEST(ExecutorsTest, PhaseWorkRunsOnlyWhenItsPhaseIsDrained)
  {
    std::vector<std::string> ran;
    for (const Phase& phase : kPhases)
    {
      // Capturing `phase` by reference outlives this loop because it names an element of the
      // static `kPhases`, not a loop copy.
      phase.executor()->add([&ran, &phase] { ran.push_back(phase.name); });
      phase.executor()->add([&ran, &phase] { ran.push_back(std::string(phase.name) + "+"); });
    }
    EXPECT_TRUE(ran.empty());
    for (const Phase& phase : kPhases)
    {
      SCOPED_TRACE(phase.name);
      ran.clear();
      // Exactly 2 also shows that no earlier test left work in this queue.
      EXPECT_EQ(phase.executor()->drain(), 2u);
      EXPECT_EQ(ran, (std::vector<std::string>{phase.name, std::string(phase.name) + "+"}));
    }
  }

  // Work posted while a phase is drained runs in the same drain.
  TEST(ExecutorsTest, AfterUpdateDrainRunsWorkAddedMeanwhile)
  {
    int ran = 0;
    Temvo::afterUpdate()->add([&] {
      ++ran;
      Temvo::afterUpdate()->add([&] { ++ran; });
    });
    EXPECT_EQ(Temvo::afterUpdate()->drain(), 2u);
    EXPECT_EQ(ran, 2);
  }

  TEST(ExecutorsTest, MainThreadExecutorRunsPostedWork)
  {
    Temvo::LimitedTimeExecutor* executor = Temvo::mainThread();
    std::string order;
    executor->addWithPriority([&] { order += "release "; }, -128);
    executor->add([&] { order += "continuation "; });
    // `run` may return false once a one-second budget is spent, even with nothing left, so only
    // true ends the loop.
    while (!executor->run(1, 1))
    {
    }
    // The entry of priority -128 was added first but runs last, since `add` queues with priority
    // 0.
    EXPECT_EQ(order, "continuation release ");
  }
}
