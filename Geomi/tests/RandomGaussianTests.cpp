#include <Geomi/RandomGaussian.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

using Geomi::RandomGaussian;

namespace
{
  float unit(std::uint64_t d) { return static_cast<float>(d >> 40) * 0x1p-24f; }
}

// Each accepted pair of draws gives two values: the first call returns one,
// the next call the cached partner without drawing. The values follow the
// polar method on the same engine, checked here in double precision.
TEST(RandomGaussian, PolarPairsFromEngineDraws)
{
  const std::uint64_t seed = 31337;
  RandomGaussian gauss(0.0f, 1.0f, seed);
  RandomGaussian scaled(10.0f, 2.0f, seed);
  std::mt19937_64 ref(seed);
  int nearCentre = 0;
  for (int pair = 0; pair < 200000; ++pair)
  {
    float x;
    float y;
    float s;
    do
    {
      x = unit(ref()) * 2.0f - 1.0f;
      y = unit(ref()) * 2.0f - 1.0f;
      s = x * x + y * y;
    } while (s >= 1 || x == 0 || y == 0);
    if (s <= 1e-4)
      ++nearCentre;
    // The float sum s, but its logarithm and the rest in double.
    const double f = std::sqrt(-2 * std::log(double(s)) / s);
    const double ex = f * x;
    const double ey = f * y;
    const float first = gauss.rand();
    const float second = gauss.rand();
    ASSERT_NEAR(first, ex, 1e-5 * std::abs(ex) + 1e-7) << "pair " << pair;
    ASSERT_NEAR(second, ey, 1e-5 * std::abs(ey) + 1e-7) << "pair " << pair;
    ASSERT_EQ(scaled.rand(), first * 2.0f + 10.0f);
    ASSERT_EQ(scaled.rand(), second * 2.0f + 10.0f);
  }
  // The rescaled path near the centre was taken and checked too.
  EXPECT_GT(nearCentre, 0);
}

TEST(RandomGaussian, MomentsAndDeterminism)
{
  RandomGaussian a(0.0f, 1.0f, 8);
  RandomGaussian b(0.0f, 1.0f, 8);
  double sum = 0;
  double sumSqr = 0;
  constexpr int n = 200000;
  for (int i = 0; i < n; ++i)
  {
    const float v = a.rand();
    ASSERT_EQ(b.rand(), v);
    sum += v;
    sumSqr += double(v) * v;
  }
  const double mean = sum / n;
  EXPECT_NEAR(mean, 0.0, 0.02);
  EXPECT_NEAR(sumSqr / n - mean * mean, 1.0, 0.03);
}
