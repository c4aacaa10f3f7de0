#include <Glimra/spline/BezierSplineBuilder.hpp>

#include "spline/SplineTestPaths.hpp"

#include <Glimra/spline/SplineBounds.hpp>

#include <gtest/gtest.h>

#include <cstring>

namespace
{
  using SplineTest::V3;

  bool builderSameBits(const Glimra::BezierNode& a, const Glimra::BezierNode& b)
  {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
} // namespace

// While the path holds at most two nodes every sample refits all of them
// and nothing is final yet.
TEST(BezierSplineBuilder, StartOfAStrokeRefitsEverything)
{
  std::vector<Glimra::BezierNode> path{Glimra::BezierNode()};
  Glimra::BezierSplineBuilder builder(path, 10.0f);
  EXPECT_EQ(builder.addPoint(V3(0, 0, 1), 0.0f, 0.1f, 0.0f), 0u);
  ASSERT_EQ(path.size(), 1u);
  EXPECT_TRUE(path[0].point == V3(0, 0, 1));
  for (int i = 1; i <= 5; ++i)
  {
    EXPECT_EQ(builder.addPoint(V3(2.0f * i, 0, 1), 0.0f, 0.1f, 0.0f), 0u);
    ASSERT_EQ(path.size(), 2u);
    EXPECT_TRUE(path[1].point == V3(2.0f * i, 0, 1));
  }
}

// The moving tip: a sample nearer than minDistance to the sample before the
// last replaces the last one, keeping the larger width; without minDistance
// every sample stays.
TEST(BezierSplineBuilder, MinDistanceMovesTheTip)
{
  struct Row
  {
    const char* name;
    float minDistance;
    V3 last;
  };
  const Row rows[] = {
    {"tip moved", 5.0f, V3(13, 0, 0.5f)},
    {"every sample kept", 0.0f, V3(13, 0, 0.2f)},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    std::vector<Glimra::BezierNode> path;
    Glimra::BezierSplineBuilder builder(path, 100.0f);
    builder.addPoint(V3(0, 0, 0.5f), row.minDistance, 0.01f, 0.0f);
    builder.addPoint(V3(10, 0, 0.5f), row.minDistance, 0.01f, 0.0f);
    builder.addPoint(V3(12, 5, 0.5f), row.minDistance, 0.01f, 0.0f);
    builder.addPoint(V3(13, 0, 0.2f), row.minDistance, 0.01f, 0.0f);
    EXPECT_TRUE(path.back().point == row.last);
    // Moved, the path no longer passes the bend at (12, 5).
    const std::vector<V3> line = SplineTest::polyline(path, 64);
    const double bend = SplineTest::distanceSqrToPolyline(V3(12, 5, 0.5f), line);
    if (row.minDistance > 0)
      EXPECT_GT(bend, 1.0);
    else
      EXPECT_LT(bend, 0.011);
  }
}

// The width may change by at most maxWidthSlope per unit of planar distance.
TEST(BezierSplineBuilder, WidthSlopeIsClamped)
{
  struct Row
  {
    const char* name;
    float jump;
    float expected;
  };
  const Row rows[] = {
    {"up by 3 over 2 units", 3.0f, 5.0f},
    {"down by 3 over 2 units", -3.0f, 3.0f},
    {"within the slope", 0.75f, 4.75f},
    {"exactly the slope", 1.0f, 5.0f},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    std::vector<Glimra::BezierNode> path;
    Glimra::BezierSplineBuilder builder(path, 0.5f);
    builder.addPoint(V3(0, 0, 4), 0.0f, 0.1f, 0.0f);
    builder.addPoint(V3(2, 0, 4 + row.jump), 0.0f, 0.1f, 0.0f);
    ASSERT_EQ(path.size(), 2u);
    EXPECT_FLOAT_EQ(path.back().point.z, row.expected);
  }
}

// A fast pen (steps beyond referenceStep) is fitted more loosely: fewer nodes.
TEST(BezierSplineBuilder, ReferenceStepLoosensTheTolerance)
{
  std::mt19937 random(31);
  std::vector<V3> samples = SplineTest::penPath(random, 200);
  for (V3& p : samples)
    p = V3(p.x * 4, p.y * 4, p.z);
  size_t counts[2] = {};
  for (int loose = 0; loose < 2; ++loose)
  {
    std::vector<Glimra::BezierNode> path;
    Glimra::BezierSplineBuilder builder(path, 1e6f);
    for (const V3& p : samples)
      builder.addPoint(p, 0.0f, 0.05f, loose ? 1.0f : 0.0f);
    counts[loose] = path.size();
  }
  EXPECT_LT(counts[1], counts[0]);
  EXPECT_GE(counts[1], 2u);
}

// Over random pen paths: the nodes before each answer never change again,
// bit for bit; the node at which a refit starts keeps its control-in and
// point; the bounds hold every node's disc; every sample of the finished
// stroke lies within the tolerance of the path.
TEST(BezierSplineBuilder, FinalNodesStayAndSamplesFit)
{
  std::mt19937 random(4242);
  for (int round = 0; round < 2000; ++round)
  {
    SCOPED_TRACE(round);
    const std::vector<V3> samples = SplineTest::penPath(random, 4 + round % 80);
    const float tolerance = (round % 2) ? 0.1f : 1.0f;
    std::vector<Glimra::BezierNode> path;
    Glimra::BezierSplineBuilder builder(path, 1e6f);
    std::vector<Glimra::BezierNode> final;
    uint64_t finalCount = 0;
    for (const V3& sample : samples)
    {
      const std::vector<Glimra::BezierNode> before = path;
      const uint64_t answer = builder.addPoint(sample, 0.0f, tolerance, 0.0f);
      ASSERT_GE(answer, finalCount);
      ASSERT_LE(answer + 2, std::max<uint64_t>(path.size(), 2));
      for (uint64_t i = 0; i < finalCount; ++i)
        ASSERT_TRUE(builderSameBits(path[i], final[i])) << "node " << i;
      if (before.size() > 2)
      {
        // K, the second-last node before the call, keeps its arriving handle.
        const Glimra::BezierNode& k = before[before.size() - 2];
        ASSERT_EQ(std::memcmp(&path[before.size() - 2].controlIn, &k.controlIn, sizeof k.controlIn), 0);
      }
      final.assign(path.begin(), path.begin() + std::ptrdiff_t(answer));
      finalCount = answer;
      const Geomi::Rectf& bounds = builder.bounds();
      for (const Glimra::BezierNode& n : path)
      {
        ASSERT_LE(bounds.low.x, n.point.x - n.point.z);
        ASSERT_LE(bounds.low.y, n.point.y - n.point.z);
        ASSERT_GE(bounds.high.x, n.point.x + n.point.z);
        ASSERT_GE(bounds.high.y, n.point.y + n.point.z);
      }
    }
    const std::vector<V3> line = SplineTest::polyline(path, 64);
    double worst = 0;
    for (const V3& p : samples)
      worst = std::max(worst, SplineTest::distanceSqrToPolyline(p, line));
    ASSERT_LT(worst, double(tolerance) * 1.001 + 1e-6);
  }
}
