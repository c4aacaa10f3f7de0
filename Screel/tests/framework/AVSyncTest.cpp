#include <Screel/framework/AVSync.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace
{
  using Screel::AVSync;
  using Torvik::TimeStamp;

  const TimeStamp kT0 = TimeStamp::createDHMS(20000, 10, 0, 0);

  TimeStamp after(double seconds) { return kT0 + TimeStamp(int64_t(seconds * TimeStamp::FRACTIONS_PER_SECOND)); }

  AVSync::Snapshot at5(AVSync::PlayMode mode, double rate)
  {
    AVSync::Snapshot s;
    s.baseTime = kT0;
    s.position = 5.0;
    s.playMode = mode;
    s.rate = rate;
    return s;
  }
}

// A new clock has no position and generation 0, whatever the time asked.
TEST(AVSync, NewClockIsNaNAtGenerationZero)
{
  AVSync sync;
  for (TimeStamp ts : {TimeStamp(0), kT0, after(1e6)})
  {
    const auto [time, generation] = sync.currentTime(ts);
    EXPECT_TRUE(std::isnan(time));
    EXPECT_EQ(generation, 0);
  }
  EXPECT_EQ(sync.playMode(), AVSync::PAUSE);
  EXPECT_EQ(sync.rate(), 1.0);
  EXPECT_EQ(sync.baseTime(), TimeStamp(0));
}

// The media time at t0 + 2 s from position 5 by mode and rate.
TEST(AVSync, MediaTimeByModeAndRate)
{
  struct Row
  {
    const char* name;
    AVSync::PlayMode mode;
    double rate;
    double expected;
  };
  const Row rows[] = {
    {"playing at 1.0", AVSync::PLAY, 1.0, 7.0}, {"playing at 0.5", AVSync::PLAY, 0.5, 6.0},
    {"playing at 2.0", AVSync::PLAY, 2.0, 9.0}, {"paused", AVSync::PAUSE, 1.0, 5.0},
    {"paused at 0.5", AVSync::PAUSE, 0.5, 5.0},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    AVSync sync;
    sync.set(at5(row.mode, row.rate));
    EXPECT_DOUBLE_EQ(sync.currentTime(after(2.0)).first, row.expected);
  }
}

// PLAY on a playing clock does not re-base; PAUSE after 3 s of play keeps 8 s
// with the base at the moment of the call.
TEST(AVSync, PlayModeChangesRebaseOnlyOnChange)
{
  AVSync sync;
  sync.set(at5(AVSync::PLAY, 1.0));
  sync.setPlayMode(AVSync::PLAY, after(3.0));
  EXPECT_EQ(sync.baseTime(), kT0);
  EXPECT_EQ(sync.position(), 5.0);

  sync.setPlayMode(AVSync::PAUSE, after(3.0));
  EXPECT_EQ(sync.playMode(), AVSync::PAUSE);
  EXPECT_DOUBLE_EQ(sync.position(), 8.0);
  EXPECT_EQ(sync.baseTime(), after(3.0));
  EXPECT_DOUBLE_EQ(sync.currentTime(after(100.0)).first, 8.0);

  // Resuming from pause only moves the base.
  sync.setPlayMode(AVSync::PLAY, after(10.0));
  EXPECT_DOUBLE_EQ(sync.position(), 8.0);
  EXPECT_DOUBLE_EQ(sync.currentTime(after(11.0)).first, 9.0);
}

// Re-basing on a frame keeps the larger generation; a new generation drops the position.
TEST(AVSync, RebaseAndGenerations)
{
  AVSync sync;
  sync.startGeneration(4);
  EXPECT_EQ(sync.generation(), 4);
  EXPECT_TRUE(std::isnan(sync.position()));

  sync.rebase(kT0, 12.5, 2);
  EXPECT_EQ(sync.generation(), 4);
  EXPECT_EQ(sync.position(), 12.5);
  EXPECT_EQ(sync.baseTime(), kT0);
  sync.rebase(kT0, 1.0, 6);
  EXPECT_EQ(sync.generation(), 6);

  sync.set(at5(AVSync::PLAY, 1.0));
  sync.changeRate(0.5, after(2.0));
  EXPECT_DOUBLE_EQ(sync.position(), 7.0);
  EXPECT_EQ(sync.rate(), 0.5);
  EXPECT_DOUBLE_EQ(sync.currentTime(after(4.0)).first, 8.0);
}

// Readers on other threads always see one whole snapshot: a writer moves
// position and base together so that the media time at the base equals the
// generation, and no reader may see a mix of two writes.
TEST(AVSync, ReadersSeeWholeSnapshots)
{
  AVSync sync;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop)
    {
      const AVSync::Snapshot s = sync.snapshot();
      if (std::isnan(s.position))
        continue;
      if (s.position != double(s.generation) || s.baseTime != TimeStamp(s.generation) ||
          s.rate != double(s.generation + 1))
        ++torn;
    }
  });
  for (int i = 1; i < 20000; ++i)
  {
    AVSync::Snapshot s;
    s.baseTime = TimeStamp(i);
    s.position = i;
    s.generation = i;
    s.rate = i + 1;
    sync.set(s);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}
