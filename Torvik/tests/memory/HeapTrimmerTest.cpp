// HeapTrimmerTest.cpp - a wave of releases ends in one trim, and trims keep
// their spacing.
#include <Torvik/memory/HeapTrimmer.hpp>

#include <TestSupport/WaitUntil.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace
{
  Torvik::HeapTrimmer::Timing timing(std::chrono::milliseconds quiet, std::chrono::milliseconds longest,
                                     std::chrono::milliseconds spacing)
  {
    Torvik::HeapTrimmer::Timing t;
    t.quiet = quiet;
    t.longest = longest;
    t.spacing = spacing;
    return t;
  }
}

// Nothing released: no trim (and no thread to run one).
TEST(HeapTrimmerTest, NoReleaseNoTrim)
{
  Torvik::HeapTrimmer trimmer(timing(1ms, 1ms, 0ms));
  EXPECT_FALSE(TestSupport::waitUntil([&] { return trimmer.trims() > 0; }, 200));
}

// Many releases close together are one wave: one trim after it, and a second
// wave makes the second trim.
TEST(HeapTrimmerTest, AWaveOfReleasesEndsInOneTrim)
{
  Torvik::HeapTrimmer trimmer(timing(100ms, 5000ms, 0ms));
  for (int i = 0; i < 1000; ++i)
    trimmer.noteReleased();
  ASSERT_TRUE(TestSupport::waitUntil([&] { return trimmer.trims() == 1; }, 10000));
  EXPECT_FALSE(TestSupport::waitUntil([&] { return trimmer.trims() > 1; }, 300));
  trimmer.noteReleased();
  ASSERT_TRUE(TestSupport::waitUntil([&] { return trimmer.trims() == 2; }, 10000));
  EXPECT_FALSE(TestSupport::waitUntil([&] { return trimmer.trims() > 2; }, 300));
}

// Releases that never stop still get a trim once the wave's longest time is
// up; and two trims are never closer than the spacing.
TEST(HeapTrimmerTest, EndlessReleasesTrimAfterTheLongestAndKeepTheSpacing)
{
  Torvik::HeapTrimmer trimmer(timing(60000ms, 100ms, 400ms));
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point first{};
  std::chrono::steady_clock::time_point second{};
  ASSERT_TRUE(TestSupport::waitUntil(
    [&] {
      trimmer.noteReleased();
      const auto now = std::chrono::steady_clock::now();
      if (trimmer.trims() >= 1 && first == std::chrono::steady_clock::time_point{})
        first = now;
      if (trimmer.trims() >= 2)
      {
        second = now;
        return true;
      }
      return false;
    },
    20000));
  // Each time is read after the trim it stands for, however late the test
  // thread saw it; so only `start`, read before the first release, bounds
  // the trims from below. The first trim waits the longest time (100 ms)
  // after the first release, the second the spacing (400 ms) after the end of
  // the first: without the spacing it would come some 100 ms after it.
  EXPECT_GE(first - start, 100ms);
  EXPECT_GE(second - start, 500ms);
}
