// SleepTest.cpp - precise sleeps and loop pacing. Only lower bounds are
// exact; upper bounds are generous so a loaded machine does not fail them.
#include <Torvik/time/Sleep.hpp>
#include <Torvik/time/SleepSync.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

using namespace Torvik;
using Clock = std::chrono::steady_clock;

namespace
{
  int64_t measureUs(const std::function<void()>& sleep)
  {
    const auto start = Clock::now();
    // Time is what this measures: how long the sleep under test takes.
    sleep();
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  }

  // Far above any plausible lateness, far below a unit mistake (x1000).
  constexpr int64_t s_generousUs = 2000000;
}

// Never returns early, whatever path the request takes (yield, timer, coarse sleep).
TEST(SleepTest, NeverReturnsEarly)
{
  struct Row
  {
    const char* name;
    std::function<void()> sleep;
    int64_t minimumUs;
  };
  const Row rows[] = {
    {"sleepUs 0 yields only", [] { Sleep::sleepUs(0); }, 0},
    {"sleepUs 500 below the timer period", [] { Sleep::sleepUs(500); }, 500},
    {"sleepUs 1500 timer then yield", [] { Sleep::sleepUs(1500); }, 1500},
    {"sleepUs 20000 coarse then timer", [] { Sleep::sleepUs(20000); }, 20000},
    {"sleepMs 0", [] { Sleep::sleepMs(0); }, 0},
    {"sleepMs 3", [] { Sleep::sleepMs(3); }, 3000},
    {"sleepMs 40", [] { Sleep::sleepMs(40); }, 40000},
    {"sleepS 0", [] { Sleep::sleepS(0); }, 0},
    {"sleepSome 0.0015 truncates to 1 ms", [] { Sleep::sleepSome(0.0015); }, 1000},
    {"sleepSome 0.02", [] { Sleep::sleepSome(0.02); }, 20000},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const int64_t us = measureUs(row.sleep);
    EXPECT_GE(us, row.minimumUs);
    EXPECT_LT(us, row.minimumUs + s_generousUs);
  }
}

TEST(SleepTest, WholeSecond)
{
  const int64_t us = measureUs([] { Sleep::sleepS(1); });
  EXPECT_GE(us, 1000000);
  EXPECT_LT(us, 1000000 + s_generousUs);
}

// Each paced iteration starts a period after the previous call returned,
// whatever the work in between took. The call takes its reference inside,
// between a time read before it and one read after it, so the lower bounds
// are counted from a time read before a call: a test thread held up by a
// busy machine right after a return cannot make them fail.
TEST(SleepSyncTest, PacesToThePeriod)
{
  SleepSync sync;
  const auto first = Clock::now();
  sync.sleepSynchroUs(10000);
  auto previous = Clock::now();
  for (int i = 0; i < 3; ++i)
  {
    Sleep::sleepMs(3);
    sync.sleepSynchroUs(10000);
    const auto now = Clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - previous).count();
    EXPECT_LT(us, 10000 + s_generousUs);
    previous = now;
  }
  // Three periods after the first call's reference, however the returns fell.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(previous - first).count(), 30000);

  // Work longer than the period: the lateness is not made up, the next
  // iteration still gets its full period.
  sync.resetTiming();
  Sleep::sleepMs(15);
  EXPECT_GE(measureUs([&] {
              sync.sleepSynchroUs(10000);
              sync.sleepSynchroUs(10000);
            }),
            10000);
}

// To the nanosecond, not only to the microsecond: a paced call never returns
// before a whole period after the previous call's reference. The remaining
// time is not cut to whole microseconds, which would let the period come up
// to a microsecond short.
TEST(SleepSyncTest, PeriodIsNeverShortBySubMicroseconds)
{
  SleepSync sync;
  int shortPeriods = 0;
  for (int i = 0; i < 50; ++i)
  {
    sync.resetTiming();
    Sleep::sleepMs(2);
    // Late already: this call takes its reference without sleeping.
    const auto start = Clock::now();
    sync.sleepSynchroUs(1000);
    sync.sleepSynchroUs(1000);
    shortPeriods += Clock::now() - start < std::chrono::microseconds(1000) ? 1 : 0;
  }
  EXPECT_EQ(shortPeriods, 0);
}
