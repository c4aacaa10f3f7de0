// The multi-draw count arena: where requests land and how it settles after a flush.
#include <Glimra/gl/CountArena.hpp>

#include <gtest/gtest.h>

namespace
{
  // A request that does not fit beside what is in use opens an overflow
  // block twice the size of the last; the reset folds it into the main block.
  TEST(CountArena, OverflowDoublesAndResetGrowsMain)
  {
    Glimra::CountArena arena;
    ASSERT_EQ(arena.mainCapacity(), 1024u);
    int32_t* first = arena.allocate(1000);
    ASSERT_NE(first, nullptr);
    int32_t* more = arena.allocate(100);
    ASSERT_NE(more, nullptr);
    ASSERT_EQ(arena.overflowBlocks(), 1u);
    EXPECT_EQ(arena.overflowCapacity(0), 2048u);
    EXPECT_EQ(arena.mainUsed(), 1000u);
    // Both stay writable at once: they are separate storage.
    for (int i = 0; i < 1000; ++i)
      first[i] = i;
    for (int i = 0; i < 100; ++i)
      more[i] = -i;
    EXPECT_EQ(first[999], 999);
    EXPECT_EQ(more[99], -99);

    arena.reset();
    EXPECT_EQ(arena.overflowBlocks(), 0u);
    EXPECT_EQ(arena.mainCapacity(), 1100u);
    EXPECT_EQ(arena.mainUsed(), 0u);
    // The next frame of the same size fits the main block.
    EXPECT_NE(arena.allocate(1000), nullptr);
    EXPECT_NE(arena.allocate(100), nullptr);
    EXPECT_EQ(arena.overflowBlocks(), 0u);
  }

  struct ArenaRow
  {
    const char* name;
    std::vector<size_t> requests;
    size_t mainCapacity;
    size_t mainUsed;
    std::vector<size_t> overflow;
    size_t capacityAfterReset;
  };

  class CountArenaRows : public testing::TestWithParam<ArenaRow>
  {};

  TEST_P(CountArenaRows, BlocksAfterRequests)
  {
    const ArenaRow& row = GetParam();
    Glimra::CountArena arena;
    for (size_t n : row.requests)
    {
      int32_t* p = arena.allocate(n);
      EXPECT_EQ(p == nullptr, n == 0) << n;
    }
    EXPECT_EQ(arena.mainCapacity(), row.mainCapacity);
    EXPECT_EQ(arena.mainUsed(), row.mainUsed);
    ASSERT_EQ(arena.overflowBlocks(), row.overflow.size());
    for (size_t i = 0; i < row.overflow.size(); ++i)
      EXPECT_EQ(arena.overflowCapacity(i), row.overflow[i]) << i;
    arena.reset();
    EXPECT_EQ(arena.mainCapacity(), row.capacityAfterReset);
    EXPECT_EQ(arena.overflowBlocks(), 0u);
  }

  INSTANTIATE_TEST_SUITE_P(
    Table, CountArenaRows,
    testing::Values(ArenaRow{"zero", {0}, 1024, 0, {}, 1024}, ArenaRow{"fits", {1024}, 1024, 1024, {}, 1024},
                    // An unused main block is replaced by one that fits exactly.
                    ArenaRow{"largeFirst", {5000}, 5000, 5000, {}, 5000},
                    // A request larger than twice the last block gets a block of its own size.
                    ArenaRow{"largeAfterUse", {10, 5000}, 1024, 10, {5000}, 5010},
                    // An overflow block with room serves before a new one is made.
                    ArenaRow{"reuseOverflow", {1000, 100, 100}, 1024, 1000, {2048}, 1200},
                    ArenaRow{"secondOverflow", {1000, 2000, 100}, 1024, 1000, {2048, 4096}, 3100}),
    [](const testing::TestParamInfo<ArenaRow>& info) { return std::string(info.param.name); });
}
