// TimerTest.cpp - the stopwatch's restarts, offsets and the real steady clock.
#include <Torvik/time/Timer.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace Torvik;

namespace
{
  int64_t s_timerTestNow = 0;
  int64_t timerTestClock() { return s_timerTestNow; }
}

TEST(Timer, StartReturnsSecondsSincePreviousStart)
{
  s_timerTestNow = 5'000'000'000;
  Timer timer(&timerTestClock);
  EXPECT_EQ(timer.startNs(), 5'000'000'000);

  struct Step
  {
    int64_t advanceNs;
    double offset;
    double expectedElapsed;
    int64_t expectedStart;
  };
  // Each row advances the clock, then restarts with the given offset; the
  // elapsed time counts from the previous start including its offset.
  const Step steps[] = {
    {250'000'000, 0.0, 0.25, 5'250'000'000},   {0, 0.0, 0.0, 5'250'000'000},
    {16'000'000, 0.004, 0.016, 5'270'000'000}, {10'000'000, 0.0, 0.006, 5'276'000'000},
    {1'000'000, -0.002, 0.001, 5'275'000'000},
  };
  for (const Step& step : steps)
  {
    s_timerTestNow += step.advanceNs;
    EXPECT_NEAR(timer.start(step.offset), step.expectedElapsed, 1e-9) << step.advanceNs << " " << step.offset;
    EXPECT_EQ(timer.startNs(), step.expectedStart);
  }
  s_timerTestNow += 3'000'000;
  EXPECT_NEAR(timer.time(), 0.005, 1e-9);
  EXPECT_EQ(timer.startNs(), 5'275'000'000);
}

TEST(Timer, FollowsTheSteadyClock)
{
  Timer timer;
  const int64_t before = Timer::steadyNs();
  while (Timer::steadyNs() - before < 2'000'000)
    std::this_thread::yield();
  const double elapsed = timer.start();
  EXPECT_GE(elapsed, 0.002);
  EXPECT_LT(elapsed, 60.0);
  EXPECT_LT(timer.start(), elapsed);
}
