// The upload pool's decisions: size classes, which buffer serves a request,
// what a preallocation creates and what a trim frees.
#include <Glimra/gl/UploadPoolPlan.hpp>

#include <gtest/gtest.h>

namespace
{
  namespace Plan = Glimra::UploadPoolPlan;
  using Slots = std::vector<Plan::Slot>;

  constexpr uint64_t KiB = 1024;

  TEST(UploadPoolPlan, SizeClasses)
  {
    const std::pair<uint64_t, uint64_t> rows[] = {{0, 65536},      {1, 65536},         {65536, 65536},
                                                  {65537, 131072}, {1000000, 1048576}, {4096ull * 4096 * 4, 67108864}};
    for (auto [size, c] : rows)
      EXPECT_EQ(Plan::sizeClass(size), c) << size;
  }

  [[maybe_unused]] bool planNoFence(size_t) { return true; }

  struct PickRow
  {
    const char* name;
    Slots entries;
    uint64_t size;
    int expected;
  };

  class UploadPoolPick : public testing::TestWithParam<PickRow>
  {};

  TEST_P(UploadPoolPick, ChoosesSlot)
  {
    EXPECT_EQ(Plan::pick(GetParam().entries, GetParam().size, planNoFence), GetParam().expected);
  }

  INSTANTIATE_TEST_SUITE_P(Table, UploadPoolPick,
                           testing::Values(PickRow{"empty", {}, 1, -1},
                                           // Four times the class still serves; eight times does not.
                                           PickRow{"fourTimes", {{262144, false}}, 65536, 0},
                                           PickRow{"eightTimes", {{524288, false}}, 65536, -1},
                                           PickRow{"tooSmall", {{65536, false}}, 65537, -1},
                                           PickRow{"inUse", {{65536, true}, {131072, false}}, 1, 1},
                                           PickRow{"smallestFirst", {{65536, false}, {131072, false}}, 100, 0}),
                           [](const testing::TestParamInfo<PickRow>& info) { return std::string(info.param.name); });

  // A buffer whose fence has not passed is not handed out; the next one is.
  TEST(UploadPoolPlan, PickSkipsPendingFence)
  {
    const Slots pending{{65536, false}, {65536, false}};
    std::vector<size_t> polled;
    const int chosen = Plan::pick(pending, 1, [&](size_t i) {
      polled.push_back(i);
      return i != 0;
    });
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(polled, (std::vector<size_t>{0, 1}));
  }

  TEST(UploadPoolPlan, Preallocate)
  {
    EXPECT_EQ(Plan::preallocateSizes({}, 0, 1024 * KiB),
              (std::vector<uint64_t>{64 * KiB, 128 * KiB, 256 * KiB, 512 * KiB}));
    // Below the current total, or a remainder below 64 KiB: nothing.
    EXPECT_TRUE(Plan::preallocateSizes({{1024 * KiB, false}}, 1024 * KiB, 512 * KiB).empty());
    EXPECT_TRUE(Plan::preallocateSizes({{1024 * KiB, false}}, 1024 * KiB, 1024 * KiB + 65535).empty());
    // A class already present is not made again.
    EXPECT_EQ(Plan::preallocateSizes({{128 * KiB, false}}, 128 * KiB, 1024 * KiB),
              (std::vector<uint64_t>{64 * KiB, 256 * KiB, 512 * KiB}));
  }

  struct ReleaseRow
  {
    const char* name;
    Slots entries;
    std::vector<bool> expired;
    std::vector<bool> fencePending;
    uint64_t keep;
    uint64_t limit;
    std::vector<size_t> released;
  };

  class UploadPoolRelease : public testing::TestWithParam<ReleaseRow>
  {};

  TEST_P(UploadPoolRelease, FreesSlots)
  {
    const ReleaseRow& row = GetParam();
    uint64_t total = 0;
    for (const auto& slot : row.entries)
      total += slot.size;
    const auto released = Plan::releaseSelection(
      row.entries, total, row.keep, row.limit, [&](size_t i) { return !row.fencePending[i]; },
      [&](size_t i) { return bool(row.expired[i]); });
    EXPECT_EQ(released, row.released);
  }

  const Slots releaseSlots{{65536, false}, {131072, true}, {262144, false}, {262144, false}};

  INSTANTIATE_TEST_SUITE_P(
    Table, UploadPoolRelease,
    testing::Values(
      // release(0, 0): everything idle whose fence has passed goes, largest
      // and most recent first; in use and fenced stay.
      ReleaseRow{"allIdle", releaseSlots, {false, false, false, false}, {false, false, true, false}, 0, 0, {3, 0}},
      // A total at or below keep frees nothing, expired or not.
      ReleaseRow{"atKeep", releaseSlots, {true, true, true, true}, {false, false, false, false}, 720896, 1441792, {}},
      // release(n, 2n) with idle buffers under the limit: only expired ones go, until the total reaches n.
      ReleaseRow{
        "expiredOnly", releaseSlots, {true, false, true, false}, {false, false, false, false}, 65536, 1441792, {2, 0}},
      // Above the limit the second pass frees idle buffers that have not expired.
      ReleaseRow{
        "overLimit", releaseSlots, {false, false, false, false}, {false, false, false, false}, 131072, 400000, {3, 2}}),
    [](const testing::TestParamInfo<ReleaseRow>& info) { return std::string(info.param.name); });
}
