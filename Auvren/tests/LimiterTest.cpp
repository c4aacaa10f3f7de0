// The collector's look-ahead limiter, subwoofer feed and the block clock.
#include "AuvrenTestSupport.hpp"

#include <Auvren/LookAheadLimiter.hpp>

#include <gtest/gtest.h>

#include <cmath>

using Auvren::LookAheadLimiter;

// A step from 0.5 to 2.0 never leaves above full scale, and recovers at the release rate.
TEST(LookAheadLimiter, StepNeverExceedsFullScaleAndReleases)
{
  LookAheadLimiter limiter;
  float peak = 0;
  std::vector<float> out;
  for (int i = 0; i < 2000; ++i)
    out.push_back(limiter.process(i < 1000 ? 0.5f : 2.0f, 0.0f, 30, 20000));
  for (int i = 0; i < 60000; ++i)
    out.push_back(limiter.process(0.5f, 0.0f, 30, 20000));
  for (float v : out)
    peak = std::max(peak, std::fabs(v));
  EXPECT_LE(peak, 1.0f);
  // The loud part leaves at (nearly) full scale.
  EXPECT_NEAR(out[1500], 1.0f, 1e-5f);
  // 29 samples of delay: the quiet part is untouched until the step arrives.
  EXPECT_EQ(out[999], 0.5f);
  EXPECT_LT(out[1000], 0.5f);
  // The held peak expires after two hold periods of 20000 samples; then the
  // gain climbs towards 0 (log) at (0 - q - gain)/R per sample.
  const float ln4 = std::log(4.0f);
  EXPECT_NEAR(std::log(out[30000] / 0.5f), -std::log(2.0f), 1e-4f);
  const size_t a = 45000;
  const float gainA = std::log(out[a] / 0.5f);
  const float gainB = std::log(out[a + 1] / 0.5f);
  EXPECT_NEAR(gainB - gainA, -gainA / 20000.0f, 2e-6f);
  EXPECT_LT(gainA, 0.0f);
  EXPECT_GT(gainA, -ln4);
}

// After more than 40 exact zeros, zeros pass straight through without moving the lines.
TEST(LookAheadLimiter, ZerosPassThroughAfterForty)
{
  LookAheadLimiter limiter;
  for (int i = 0; i < 100; ++i)
    limiter.process(0.25f, 0.0f, 30, 20000);
  std::vector<float> out;
  for (int i = 0; i < 60; ++i)
    out.push_back(limiter.process(0.0f, 0.0f, 30, 20000));
  // The first 29 outputs still drain the delay line, the next zeros are plain zeros.
  EXPECT_EQ(out[28], 0.25f);
  EXPECT_EQ(out[29], 0.0f);
  // The lines did not move during the pass-through: a new sample appears 29 samples later.
  std::vector<float> after;
  for (int i = 0; i < 40; ++i)
    after.push_back(limiter.process(i == 0 ? 0.75f : 0.5f, 0.0f, 30, 20000));
  EXPECT_EQ(after[28], 0.0f);
  EXPECT_EQ(after[29], 0.75f);
}

// The subwoofer channel receives the sum of everything mapped, besides its own mappings.
TEST(ModuleOutCollect, SubwooferGetsSum)
{
  ::setenv("AUVREN_SUBWOOFER", "3", 1);
  {
    AuvrenTest::OfflineNetwork net(4);
    auto a = std::make_shared<AuvrenTest::ToneSource>("a", 1);
    auto b = std::make_shared<AuvrenTest::ToneSource>("b", 2);
    a->scale = b->scale = 0.25f;
    net.add(a, 0);
    net.add(b, 1);
    net.cycle(2);
    EXPECT_EQ(net.network->collect()->subwooferChannel(), 3);
    const uint64_t f = 200;
    const float q = 0.25f;
    // The collector adds in mapping order: a, then b's two channels.
    const float sum =
      (q * AuvrenTest::tone(0, f - 29) + q * AuvrenTest::tone(0, f - 29)) + q * AuvrenTest::tone(1, f - 29);
    EXPECT_EQ(net.at(f, 3), sum);
    EXPECT_EQ(net.at(f, 0), q * AuvrenTest::tone(0, f - 29));
    EXPECT_EQ(net.at(f, 1), q * AuvrenTest::tone(0, f - 29));
    EXPECT_EQ(net.at(f, 2), q * AuvrenTest::tone(1, f - 29));
    EXPECT_EQ(net.network->collect()->lastSample().size(), 4u);
    EXPECT_EQ(net.network->collect()->lastSample()[1], net.out[127 * 4 + 1]);
  }
  ::unsetenv("AUVREN_SUBWOOFER");
}

// Consecutive blocks are 128/44100 s apart; an underflow re-anchors and sets bit 0;
// a host without output times gets latency 0.03.
TEST(CallbackTime, StepsReanchorsAndDefaultLatency)
{
  using Auvren::computeCallbackTime;
  using Auvren::secondsToTimeStamp;
  const Torvik::TimeStamp now = Torvik::TimeStamp(int64_t(1700000000) << 24);
  Auvren::CallbackClock clock;
  auto first = computeCallbackTime(clock, 100.05, 100.0, 0, now);
  auto second = computeCallbackTime(clock, 100.0529, 100.0029, 0, now + secondsToTimeStamp(0.0029));
  EXPECT_NEAR(first.latency, 0.05, 1e-9);
  EXPECT_EQ(first.outputTime, now + secondsToTimeStamp(100.05 - 100.0));
  EXPECT_EQ(second.outputTime, first.outputTime + secondsToTimeStamp(128.0 / 44100.0));
  EXPECT_EQ(second.flags, 0);
  const Torvik::TimeStamp later = now + secondsToTimeStamp(7.0);
  auto under = computeCallbackTime(clock, 100.06, 100.0, Auvren::OutputUnderflowFlag, later);
  EXPECT_EQ(under.flags, 1);
  EXPECT_EQ(under.outputTime, later + secondsToTimeStamp(100.06 - 100.0));

  Auvren::CallbackClock noTimes;
  auto fixed = computeCallbackTime(noTimes, 0.0, 0.0, 0, now);
  EXPECT_EQ(fixed.latency, 0.03);
  EXPECT_EQ(fixed.outputTime, now + Torvik::TimeStamp(503316));
  auto next = computeCallbackTime(noTimes, 0.0, 0.0, 0, now + secondsToTimeStamp(1.0));
  EXPECT_EQ(next.outputTime, fixed.outputTime + secondsToTimeStamp(128.0 / 44100.0));
}
