#include <Glimra/spline/BezierSplineFitter.hpp>

#include "spline/SplineTestPaths.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
  using SplineTest::V3;

  void expectSame3(const V3& a, const V3& b, float tolerance = 1e-5f)
  {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
  }

  std::vector<Glimra::BezierNode> fitterFit(const std::vector<V3>& samples, float tolerance)
  {
    return Glimra::BezierSplineFitter(samples.data(), samples.size()).fit(tolerance, V3(), V3());
  }
} // namespace

// No sample gives no node, one sample one node, two samples a straight
// segment with handles at one and two thirds.
TEST(BezierSplineFitter, FewSamples)
{
  EXPECT_TRUE(fitterFit({}, 1.0f).empty());

  const std::vector<Glimra::BezierNode> one = fitterFit({V3(3, 4, 0.5f)}, 1.0f);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0] == Glimra::BezierNode(V3(3, 4, 0.5f), V3(3, 4, 0.5f), V3(3, 4, 0.5f)));

  const V3 p0(0, 0, 1), p1(6, 3, 4);
  const std::vector<Glimra::BezierNode> two = fitterFit({p0, p1}, 1.0f);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(two[0].controlIn.x == p0.x && two[0].point.y == p0.y && two[0].point.z == p0.z);
  expectSame3(two[0].controlOut, p0 + (p1 - p0) / 3.0f);
  expectSame3(two[1].controlIn, p1 + (p0 - p1) / 3.0f);
  EXPECT_TRUE(two[1].point == p1 && two[1].controlOut == p1);
}

// Evenly spaced collinear samples of equal width are one segment at any
// positive tolerance.
TEST(BezierSplineFitter, CollinearSamplesAreOneSegment)
{
  std::vector<V3> samples;
  for (int i = 0; i <= 20; ++i)
    samples.emplace_back(1.5f * i, -0.5f * i, 2.0f);
  for (const float tolerance : {1e-6f, 0.01f, 1.0f, 100.0f})
  {
    SCOPED_TRACE(tolerance);
    const std::vector<Glimra::BezierNode> path = fitterFit(samples, tolerance);
    ASSERT_EQ(path.size(), 2u);
    EXPECT_TRUE(path[1].point == samples.back());
  }
}

// A sharp corner splits at the corner sample; the two segments meet there
// with handles along p[split - 1] - p[split + 1] and its negation.
TEST(BezierSplineFitter, CornerSplitsAtTheCornerSample)
{
  std::vector<V3> samples;
  for (int i = 0; i <= 10; ++i)
    samples.emplace_back(float(i), 0.0f, 1.0f);
  for (int i = 1; i <= 10; ++i)
    samples.emplace_back(10.0f, float(i), 1.0f);
  const std::vector<Glimra::BezierNode> path = fitterFit(samples, 1e-4f);
  const V3 corner(10, 0, 1);
  const auto at = std::find_if(path.begin(), path.end(),
                               [&](const Glimra::BezierNode& n) { return n.point.x == 10.0f && n.point.y == 0.0f; });
  ASSERT_NE(at, path.end()) << path.size();
  const V3 c = samples[9] - samples[11];
  const V3 in = at->controlIn - at->point;
  const V3 out = at->controlOut - at->point;
  EXPECT_NEAR(in.cross(c).length(), 0.0f, 1e-5f);
  EXPECT_GT(in.dot(c), 0.0f);
  EXPECT_NEAR(out.cross(c).length(), 0.0f, 1e-5f);
  EXPECT_LT(out.dot(c), 0.0f);
  EXPECT_TRUE(path.back().point == samples.back());
}

// The fit appends after what the output holds: its own first node carries
// the first segment's handle, the node already there stays as it was.
TEST(BezierSplineFitter, AppendsToAnExistingPath)
{
  const Glimra::BezierNode before(V3(-1, 0, 1), V3(0, 0, 1), V3(0, 0, 1));
  std::vector<Glimra::BezierNode> path{before};
  const std::vector<V3> samples{V3(0, 0, 1), V3(3, 0, 1)};
  Glimra::BezierSplineFitter(samples.data(), samples.size()).fit(path, 1.0f, V3(), V3());
  ASSERT_EQ(path.size(), 3u);
  EXPECT_EQ(std::memcmp(&path[0], &before, sizeof before), 0);
  EXPECT_TRUE(path[1].controlIn == V3(0, 0, 1) && path[1].point == V3(0, 0, 1));
  expectSame3(path[1].controlOut, V3(1, 0, 1));
  EXPECT_TRUE(path[2].point == V3(3, 0, 1));
}

// Coinciding samples have no chord parameters: a positive tolerance accepts
// one segment on the point, zero tolerance splits in the middle until done.
TEST(BezierSplineFitter, CoincidingSamplesEnd)
{
  const std::vector<V3> samples(9, V3(2, 2, 1));
  for (const float tolerance : {0.5f, 0.0f})
  {
    SCOPED_TRACE(tolerance);
    const std::vector<Glimra::BezierNode> path = fitterFit(samples, tolerance);
    ASSERT_GE(path.size(), 2u);
    ASSERT_LE(path.size(), samples.size());
    for (const Glimra::BezierNode& n : path)
      EXPECT_TRUE(n.point == V3(2, 2, 1));
  }
  EXPECT_EQ(fitterFit(samples, 0.5f).size(), 2u);
}

// Over random pen paths every sample lies within the tolerance (a squared
// distance in x, y and w) of the fitted path.
TEST(BezierSplineFitter, EverySampleWithinTheTolerance)
{
  std::mt19937 random(87);
  for (int round = 0; round < 1500; ++round)
  {
    SCOPED_TRACE(round);
    const std::vector<V3> samples = SplineTest::penPath(random, 3 + round % 60);
    const float tolerance = (round % 3 == 0) ? 0.05f : (round % 3 == 1 ? 0.5f : 4.0f);
    const std::vector<Glimra::BezierNode> path = fitterFit(samples, tolerance);
    ASSERT_GE(path.size(), 2u);
    EXPECT_TRUE(path.front().point == samples.front());
    EXPECT_TRUE(path.back().point == samples.back());
    const std::vector<V3> line = SplineTest::polyline(path, 64);
    double worst = 0;
    for (const V3& p : samples)
      worst = std::max(worst, SplineTest::distanceSqrToPolyline(p, line));
    ASSERT_LT(worst, double(tolerance) * 1.001 + 1e-6);
  }
}
