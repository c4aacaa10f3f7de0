#include <Geomi/RandomUniform.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <sstream>
#include <thread>
#include <vector>

using Geomi::RandomUniform;

namespace
{
  constexpr std::uint64_t allOnes = std::numeric_limits<std::uint64_t>::max();

  // Inverse of y = x ^ ((x >> s) & m) (right) or y = x ^ ((x << s) & m)
  // (left): repeating the step fixes at least s more bits each time.
  std::uint64_t undoRight(std::uint64_t y, int s, std::uint64_t m)
  {
    std::uint64_t x = y;
    for (int i = 0; i < 64; ++i)
      x = y ^ ((x >> s) & m);
    return x;
  }
  std::uint64_t undoLeft(std::uint64_t y, int s, std::uint64_t m)
  {
    std::uint64_t x = y;
    for (int i = 0; i < 64; ++i)
      x = y ^ ((x << s) & m);
    return x;
  }
  // The state word that MT19937-64's tempering turns into the output v.
  std::uint64_t untemper(std::uint64_t v)
  {
    v = undoRight(v, 43, allOnes);
    v = undoLeft(v, 37, 0xFFF7EEE000000000ull);
    v = undoLeft(v, 17, 0x71D67FFFEDA60000ull);
    v = undoRight(v, 29, 0x5555555555555555ull);
    return v;
  }

  // Loads an engine state (through the engine's standard text form) whose
  // next draws are the given values, the last one repeated up to 312 draws.
  void forceDraws(RandomUniform& rnd, const std::vector<std::uint64_t>& draws)
  {
    std::ostringstream state;
    for (std::size_t i = 0; i < std::mt19937_64::state_size; ++i)
      state << untemper(draws[std::min(i, draws.size() - 1)]) << ' ';
    state << 0; // position of the next word
    std::istringstream in(state.str());
    in >> rnd.engine();
    ASSERT_FALSE(in.fail());
  }

  RandomUniform forced(const std::vector<std::uint64_t>& draws)
  {
    RandomUniform rnd(1);
    forceDraws(rnd, draws);
    return rnd;
  }
}

TEST(RandomUniform, ForcedDrawsSeamWorks)
{
  RandomUniform rnd = forced({0, allOnes, 0x0123456789ABCDEFull});
  EXPECT_EQ(rnd.rand64(), 0u);
  EXPECT_EQ(rnd.rand64(), allOnes);
  EXPECT_EQ(rnd.rand64(), 0x0123456789ABCDEFull);
  EXPECT_EQ(rnd.rand64(), 0x0123456789ABCDEFull);
}

// rand64 is exactly MT19937-64: the published 10000th output for the default
// seed, and the standard engine for other seeds.
TEST(RandomUniform, Rand64IsMt19937_64)
{
  RandomUniform def(5489);
  std::uint64_t v = 0;
  for (int i = 0; i < 10000; ++i)
    v = def.rand64();
  EXPECT_EQ(v, 9981545732273789042ull);

  for (std::uint64_t seed : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(42), std::uint64_t(1) << 63, allOnes})
  {
    RandomUniform rnd(seed);
    std::mt19937_64 ref(seed);
    for (int i = 0; i < 1000; ++i)
      ASSERT_EQ(rnd.rand64(), ref()) << "seed " << seed << " draw " << i;
  }
}

// Seeding follows the published rule word[i] = 6364136223846793005 *
// (word[i-1] ^ (word[i-1] >> 62)) + i.
TEST(RandomUniform, SeedingFollowsPublishedRule)
{
  const std::uint64_t seed = 0xDEADBEEFCAFEF00Dull;
  RandomUniform rnd(seed);
  std::ostringstream state;
  state << rnd.engine();

  std::istringstream in(state.str());
  std::uint64_t prev = seed;
  for (std::uint64_t i = 0; i < 312; ++i)
  {
    std::uint64_t word = 0;
    in >> word;
    const std::uint64_t expected = i == 0 ? seed : 6364136223846793005ull * (prev ^ (prev >> 62)) + i;
    ASSERT_EQ(word, expected) << "word " << i;
    prev = word;
  }
}

TEST(RandomUniform, SameSeedAndCopiesGiveSameSequence)
{
  RandomUniform a(777);
  RandomUniform b(777);
  for (int i = 0; i < 100; ++i)
    a.rand64(), b.rand64();
  RandomUniform c(a);
  RandomUniform d(1);
  d = a;
  for (int i = 0; i < 1000; ++i)
  {
    const std::uint64_t v = a.rand64();
    ASSERT_EQ(b.rand64(), v);
    ASSERT_EQ(c.rand64(), v);
    ASSERT_EQ(d.rand64(), v);
  }
}

// The integer and float mappings of a single draw, at both ends of the range.
TEST(RandomUniform, SingleDrawMappings)
{
  struct Case
  {
    std::uint64_t draw;
    std::uint32_t low32;
    std::uint32_t top24;
    float unit;
    bool top;
  };
  const Case cases[] = {
    {allOnes, 0xFFFFFFFFu, 16777215u, 0.99999994f, true},
    {0, 0, 0, 0.0f, false},
    {0x8000000000000000ull, 0, 0x800000u, 0.5f, true},
    {0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFu, 0x7FFFFFu, 0.49999994f, false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.draw);
    RandomUniform rnd = forced({c.draw});
    EXPECT_EQ(rnd.rand32(), c.low32);
    EXPECT_EQ(rnd.rand(), c.low32);
    EXPECT_EQ(rnd.rand24(), c.top24);
    EXPECT_EQ(rnd.rand01(), c.unit);
    EXPECT_EQ(rnd.randBool(), c.top);
    EXPECT_EQ(rnd.rand0X(0), c.low32);
    // The span of rand11 and randXX(1) rounds to 2 in float arithmetic.
    EXPECT_EQ(rnd.rand11(), c.unit * 2.0f - 1.0f);
    EXPECT_EQ(rnd.randXX(1.0f), c.unit * 2.0f - 1.0f);
    EXPECT_EQ(rnd.randXX(3.0f), c.unit * (3.0f + std::nextafter(3.0f, 4.0f)) - 3.0f);
  }
  EXPECT_EQ(forced({0}).randXX(2.5f), -2.5f);
}

TEST(RandomUniform, BoundedIntegers)
{
  RandomUniform rnd(99);
  std::mt19937_64 ref(99);
  for (int i = 0; i < 1000; ++i)
  {
    ASSERT_EQ(rnd.rand0X(1), 0u);
    ref();
  }
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(rnd.rand0X(0), static_cast<std::uint32_t>(ref()));

  // Without rejection the result is the high half of x * draw.
  for (std::uint32_t x : {2u, 3u, 50u, 31744u, 0x80000001u, 0xFFFFFFFFu})
  {
    for (int i = 0; i < 200; ++i)
    {
      const std::uint64_t d = ref();
      const std::uint32_t v = rnd.rand0X(x);
      ASSERT_LT(v, x);
      ASSERT_EQ(v, static_cast<std::uint32_t>((static_cast<unsigned __int128>(x) * d) >> 64));
    }
  }
}

// A draw whose low product part falls below (2^64 - x) mod x is rejected and
// a new draw taken: for x = 3 that bound is 1, so the draw 0 is rejected.
TEST(RandomUniform, BoundedIntegerRejectsBiasedDraw)
{
  const std::uint64_t second = 0xAAAAAAAAAAAAAAABull; // 3 * second = 2^65 + 1
  RandomUniform rnd = forced({0, second, allOnes});
  EXPECT_EQ(rnd.rand0X(3), 2u);
  EXPECT_EQ(rnd.rand64(), allOnes); // exactly two draws were taken

  // A low part below x but not below the bound is kept: no new draw.
  RandomUniform kept = forced({0x5555555555555556ull, allOnes}); // 3 * d = 2^64 + 2
  EXPECT_EQ(kept.rand0X(3), 1u);
  EXPECT_EQ(kept.rand64(), allOnes);
}

TEST(RandomUniform, FloatRangesAndBounds)
{
  // randMinMax keeps the order of its bounds: (5, 1) lies in (1, 5].
  EXPECT_EQ(forced({0}).randMinMax(5, 1), 5.0f);
  EXPECT_GT(forced({allOnes}).randMinMax(5, 1), 1.0f);
  // randRange orders them: (5, 1) lies in [1, 5), also for the largest draw,
  // where u * 4 + 1 rounds to 5.
  EXPECT_EQ(forced({0}).randRange(5, 1), 1.0f);
  EXPECT_LT(forced({allOnes}).randRange(5, 1), 5.0f);
  EXPECT_EQ(forced({allOnes}).randRange(3, 3), 3.0f);

  RandomUniform rnd(2024);
  for (int i = 0; i < 100000; ++i)
  {
    const float mm = rnd.randMinMax(5, 1);
    ASSERT_TRUE(mm > 1.0f && mm <= 5.0f) << mm;
    const float rr = rnd.randRange(5, 1);
    ASSERT_TRUE(rr >= 1.0f && rr < 5.0f) << rr;
    const float u = rnd.rand01();
    ASSERT_TRUE(u >= 0.0f && u < 1.0f) << u;
    const float s = rnd.rand11();
    ASSERT_TRUE(s >= -1.0f && s < 1.0f) << s;
  }
}

// The vector helpers take their draws in the documented order.
TEST(RandomUniform, VectorsUseDrawOrder)
{
  const std::uint64_t half = 0x8000000000000000ull;
  const Geomi::Rectf rect(10, 20, 30, 60);
  // y comes from the first draw, x from the second.
  EXPECT_EQ(forced({0, half}).randVec2InRect(rect), Geomi::Vector2f(20, 20));
  EXPECT_EQ(forced({half, 0}).randVec2InRect(rect), Geomi::Vector2f(10, 40));

  EXPECT_EQ(forced({0}).randVecOnCircle(2), Geomi::Vector2f(2, 0));
  const Geomi::Vector2f quarter = forced({0x4000000000000000ull}).randVecOnCircle(2);
  EXPECT_NEAR(quarter.x, 0, 1e-6);
  EXPECT_NEAR(quarter.y, 2, 1e-6);

  // Radius fraction from the first draw, angle from the second.
  EXPECT_EQ(forced({half, 0}).randVecInCircle(4), Geomi::Vector2f(2, 0));
  const Geomi::Vector2f inCircle = forced({0, half}).randVecInCircle(4);
  EXPECT_NEAR(inCircle.length(), 0, 1e-6);

  // theta from the first draw (u = 0: the south pole), phi from the second.
  const Geomi::Vector3f pole = forced({0, 0}).randVecOnSphere(3);
  EXPECT_NEAR(pole.x, 0, 1e-6);
  EXPECT_NEAR(pole.y, 0, 1e-6);
  EXPECT_FLOAT_EQ(pole.z, -3.0f);
  const Geomi::Vector3f equator = forced({half, 0x4000000000000000ull}).randVecOnSphere(3);
  EXPECT_NEAR(equator.x, 0, 1e-6);
  EXPECT_NEAR(equator.y, 3, 1e-6);
  EXPECT_NEAR(equator.z, 0, 1e-6);

  // randVecInSphere: t from the first draw, the direction from draws 2 and 3.
  const Geomi::Vector3f inner = forced({0x2000000000000000ull, 0, 0}).randVecInSphere(3);
  EXPECT_NEAR(inner.z, -3.0 * std::cbrt(0.125), 1e-5);

  RandomUniform rnd(5);
  for (int i = 0; i < 1000; ++i)
  {
    ASSERT_NEAR(rnd.randVecOnCircle(2).length(), 2, 1e-5);
    ASSERT_LE(rnd.randVecInCircle(2).length(), 2 + 1e-5);
    ASSERT_NEAR(rnd.randVecOnSphere(2).length(), 2, 1e-5);
    ASSERT_LE(rnd.randVecInSphere(2).length(), 2 + 1e-5);
  }
}

TEST(RandomUniform, RandomSeedsDiffer)
{
  EXPECT_NE(RandomUniform::randomSeed(), RandomUniform::randomSeed());
  EXPECT_NE(RandomUniform().rand64(), RandomUniform().rand64());
}

// Several threads drawing from the process-wide instance take exactly the
// draws of its sequence, none lost or repeated.
TEST(RandomUniform, InstanceIsSharedSafely)
{
  RandomUniform& shared = RandomUniform::instance();
  EXPECT_EQ(&shared, &RandomUniform::instance());

  RandomUniform snapshot(shared);
  constexpr int threads = 4;
  constexpr int perThread = 20000;
  std::vector<std::vector<std::uint64_t>> seen(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
  {
    workers.emplace_back([&, t] {
      seen[t].reserve(perThread);
      for (int i = 0; i < perThread; ++i)
        seen[t].push_back(RandomUniform::instance().rand64());
    });
  }
  for (std::thread& w : workers)
    w.join();

  std::vector<std::uint64_t> all;
  for (const auto& s : seen)
    all.insert(all.end(), s.begin(), s.end());
  std::vector<std::uint64_t> expected;
  for (int i = 0; i < threads * perThread; ++i)
    expected.push_back(snapshot.rand64());
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);

  // A copy of the instance is a plain generator continuing its sequence.
  RandomUniform copy(shared);
  EXPECT_EQ(copy.rand64(), shared.rand64());
  EXPECT_LT(shared.rand0X(50), 50u);
}
