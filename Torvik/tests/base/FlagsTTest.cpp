// FlagsTTest.cpp - flag sets of one enumeration.
#include <Torvik/base/FlagsT.hpp>

#include <gtest/gtest.h>

using namespace Torvik;

namespace
{
  enum Option
  {
    None = 0,
    Alpha = 1,
    Beta = 2,
    Gamma = 4,
    // The top bit does not fit a signed 32-bit int, so this value shows that the set keeps all 32
    // bits.
    High = 0x80000000u,
  };
  using Options = FlagsT<Option>;
}

TEST(FlagsTTest, CombineTestAndClear)
{
  static_assert(sizeof(Options) == 4);
  Options options = Alpha | Gamma;
  EXPECT_EQ(options.value(), 5u);
  EXPECT_TRUE(options.testFlag(Alpha));
  EXPECT_FALSE(options.testFlag(Beta));
  EXPECT_TRUE(options.testFlag(Gamma));
  // A flag of value 0 needs its own rule: it counts as set only while the whole set is empty, as
  // checked after `clear`. A plain mask test would be true here too.
  EXPECT_FALSE(options.testFlag(None));

  options |= Beta;
  options = options | High;
  EXPECT_EQ(options.value(), 0x80000007u);
  EXPECT_TRUE(options.testFlag(High));
  EXPECT_TRUE(bool(options & Beta));
  EXPECT_FALSE(bool(Options(Alpha) & Gamma));

  options.setFlag(Beta, false);
  EXPECT_FALSE(options.testFlag(Beta));
  options.setFlag(Beta);
  EXPECT_TRUE(options.testFlag(Beta));

  options.clear();
  EXPECT_TRUE(options.isEmpty());
  EXPECT_EQ(options.value(), 0u);
  EXPECT_TRUE(options.testFlag(None));
  EXPECT_EQ(Options(), Options(None));
}

// Raw numbers (3, 5) build sets as the named flags do.
TEST(FlagsTTest, FromRawBits)
{
  const Options three(3u);
  EXPECT_EQ(three, Options(Alpha) | Beta);
  // The complement sets every bit but the lowest two; masking with 7 leaves just 4.
  EXPECT_EQ((~three & Options(7u)).value(), 4u);
  // 5 ^ 4 is 1: the shared bit goes and Alpha stays.
  EXPECT_TRUE((Options(5u) ^ Gamma).testFlag(Alpha));
  EXPECT_FALSE((Options(5u) ^ Gamma).testFlag(Gamma));
}
