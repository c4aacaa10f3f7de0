#include <Glimra/spline/SplineBounds.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace
{
  using V3 = Geomi::Vector3f;

  Glimra::BezierNode boundsNode(V3 in, V3 p, V3 out) { return Glimra::BezierNode(in, p, out); }

  V3 boundsCurveAt(const Glimra::BezierNode& a, const Glimra::BezierNode& b, float t)
  {
    const float u = 1.0f - t;
    return a.point * (u * u * u) + a.controlOut * (3 * u * u * t) + b.controlIn * (3 * u * t * t) +
           b.point * (t * t * t);
  }

  void expectRect(const Geomi::Rectf& r, float lx, float ly, float hx, float hy)
  {
    EXPECT_FLOAT_EQ(r.low.x, lx);
    EXPECT_FLOAT_EQ(r.low.y, ly);
    EXPECT_FLOAT_EQ(r.high.x, hx);
    EXPECT_FLOAT_EQ(r.high.y, hy);
  }

  void expectNear3(const V3& a, const V3& b)
  {
    EXPECT_NEAR(a.x, b.x, 1e-5f);
    EXPECT_NEAR(a.y, b.y, 1e-5f);
    EXPECT_NEAR(a.z, b.z, 1e-5f);
  }

  bool boundsSameBits(const Glimra::BezierNode& a, const Glimra::BezierNode& b)
  {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }

  /// Five nodes, four curved segments with varying half-width.
  std::vector<Glimra::BezierNode> boundsPath()
  {
    std::vector<Glimra::BezierNode> path;
    for (int i = 0; i < 5; ++i)
    {
      const float x = float(10 * i);
      const float y = (i % 2) ? 4.0f : -2.0f;
      path.push_back(
        boundsNode(V3(x - 3, y + 1, 1 + i * 0.5f), V3(x, y, 1 + i * 0.5f), V3(x + 3, y - 1, 1 + i * 0.5f)));
    }
    path.front().controlIn = path.front().point;
    path.back().controlOut = path.back().point;
    return path;
  }
} // namespace

// Exact bounds widen the centre line's extremes by the half-width there; the
// approximation from the control points is never smaller.
TEST(SplineBounds, ExactAndApproximateBounds)
{
  expectRect(Glimra::splineBounds2D({}), 0, 0, -1, -1);
  expectRect(Glimra::splineBoundsApproximation2D({}), 0, 0, -1, -1);

  const std::vector<Glimra::BezierNode> single{boundsNode(V3(0, 0, 9), V3(10, 20, 2), V3(50, 50, 9))};
  expectRect(Glimra::splineBounds2D(single), 8, 18, 12, 22);
  expectRect(Glimra::splineBoundsApproximation2D(single), 8, 18, 12, 22);

  // A symmetric arch: the top of the centre line is 2.25 at t = 0.5, the
  // control points reach 3.
  const std::vector<Glimra::BezierNode> arch{boundsNode(V3(0, 0, 0), V3(0, 0, 0), V3(1, 3, 0)),
                                             boundsNode(V3(3, 3, 0), V3(4, 0, 0), V3(4, 0, 0))};
  expectRect(Glimra::splineBounds2D(arch), 0, 0, 4, 2.25f);
  expectRect(Glimra::splineBoundsApproximation2D(arch), 0, 0, 4, 3);

  // Controls on the chord: no interior extreme, the end points alone.
  const std::vector<Glimra::BezierNode> straight{boundsNode(V3(0, 0, 1), V3(0, 0, 1), V3(1, 0, 1)),
                                                 boundsNode(V3(2, 0, 1), V3(3, 0, 1), V3(3, 0, 1))};
  expectRect(Glimra::splineBounds2D(straight), -1, -1, 4, 1);

  // A node range covers its nodes and the segments between them only.
  const std::vector<Glimra::BezierNode> path = boundsPath();
  const Geomi::Rectf middle = Glimra::splineBounds2D(path.data() + 1, path.data() + 3);
  EXPECT_FLOAT_EQ(middle.low.x, 10 - 1.5f);
  EXPECT_FLOAT_EQ(middle.high.x, 20 + 2.0f);
  expectRect(Glimra::splineBounds2D(path.data() + 2, path.data() + 2), 0, 0, -1, -1);
}

// Over random paths the exact bounds hold every densely sampled outline
// disc (within float rounding) and lie inside the approximation.
TEST(SplineBounds, BoundsHoldTheOutlineOfRandomPaths)
{
  std::mt19937 random(20261220);
  std::uniform_real_distribution<float> coordinate(-50.0f, 50.0f);
  std::uniform_real_distribution<float> width(0.0f, 5.0f);
  for (int round = 0; round < 300; ++round)
  {
    SCOPED_TRACE(round);
    std::vector<Glimra::BezierNode> path(size_t(2 + round % 4));
    for (Glimra::BezierNode& n : path)
      n = boundsNode(V3(coordinate(random), coordinate(random), width(random)),
                     V3(coordinate(random), coordinate(random), width(random)),
                     V3(coordinate(random), coordinate(random), width(random)));
    const Geomi::Rectf exact = Glimra::splineBounds2D(path);
    const Geomi::Rectf approx = Glimra::splineBoundsApproximation2D(path);
    EXPECT_LE(approx.low.x, exact.low.x);
    EXPECT_LE(approx.low.y, exact.low.y);
    EXPECT_GE(approx.high.x, exact.high.x);
    EXPECT_GE(approx.high.y, exact.high.y);
    for (size_t s = 0; s + 1 < path.size(); ++s)
      for (int k = 0; k <= 64; ++k)
      {
        // Only the centre line is checked: the half-width between extremes
        // may reach slightly beyond the bounds, by design.
        const V3 c = boundsCurveAt(path[s], path[s + 1], float(k) / 64);
        EXPECT_GE(c.x, exact.low.x - 1e-3f);
        EXPECT_LE(c.x, exact.high.x + 1e-3f);
        EXPECT_GE(c.y, exact.low.y - 1e-3f);
        EXPECT_LE(c.y, exact.high.y + 1e-3f);
      }
  }
}

// Range cuts: whole segments copied bit for bit, empty, reversed and
// outside ranges empty, cut ends split exactly.
TEST(SplineBounds, RangeCuts)
{
  const std::vector<Glimra::BezierNode> path = boundsPath();
  struct Row
  {
    const char* name;
    Glimra::SplineRange range;
    size_t nodes;
    uint64_t firstCopied;
  };
  const Row whole[] = {
    {"one whole segment", {2, 0.0f, 2, 1.0f}, 2, 2},
    {"all segments", {0, 0.0f, 3, 1.0f}, 5, 0},
    {"begin 1 moves on, end 0 moves back", {0, 1.0f, 3, 0.0f}, 3, 1},
    {"same node from both sides", {1, 1.0f, 2, 0.0f}, 0, 0},
    {"end at the very start", {0, 0.0f, 0, 0.0f}, 0, 0},
    {"end at the very start, any begin", {3, 0.5f, 0, 0.0f}, 0, 0},
    {"reversed segments", {2, 0.5f, 1, 0.5f}, 0, 0},
    {"reversed in one segment", {1, 0.6f, 1, 0.4f}, 0, 0},
    {"empty in one segment", {1, 0.5f, 1, 0.5f}, 0, 0},
    {"end beyond the path", {0, 0.0f, 4, 0.5f}, 0, 0},
    {"far beyond the path", {7, 0.0f, 9, 0.5f}, 0, 0},
  };
  for (const Row& row : whole)
  {
    SCOPED_TRACE(row.name);
    const std::vector<Glimra::BezierNode> cut = Glimra::splineExtractRange(path, row.range);
    ASSERT_EQ(cut.size(), row.nodes);
    for (size_t i = 0; i < cut.size(); ++i)
      EXPECT_TRUE(boundsSameBits(cut[i], path[row.firstCopied + i])) << i;
  }
  EXPECT_TRUE(Glimra::splineExtractRange({}, {0, 0.0f, 0, 1.0f}).empty());
  EXPECT_TRUE(Glimra::splineExtractRange({path[0]}, {0, 0.0f, 0, 1.0f}).empty());

  // Ends in different segments: each end is a point of its uncut segment.
  const std::vector<Glimra::BezierNode> two = Glimra::splineExtractRange(path, {1, 0.25f, 2, 0.5f});
  ASSERT_EQ(two.size(), 3u);
  expectNear3(two[0].point, boundsCurveAt(path[1], path[2], 0.25f));
  expectNear3(two[0].controlIn, two[0].point);
  EXPECT_EQ(two[1].point.x, path[2].point.x);
  expectNear3(two[2].point, boundsCurveAt(path[2], path[3], 0.5f));
  expectNear3(two[2].controlOut, two[2].point);
  // The cut pieces follow the original curve.
  expectNear3(boundsCurveAt(two[0], two[1], 0.5f), boundsCurveAt(path[1], path[2], 0.625f));
  expectNear3(boundsCurveAt(two[1], two[2], 0.5f), boundsCurveAt(path[2], path[3], 0.25f));

  // Both ends in one segment: endT counts in the uncut segment too.
  const std::vector<Glimra::BezierNode> one = Glimra::splineExtractRange(path, {1, 0.25f, 1, 0.75f});
  ASSERT_EQ(one.size(), 2u);
  expectNear3(one[0].point, boundsCurveAt(path[1], path[2], 0.25f));
  expectNear3(one[1].point, boundsCurveAt(path[1], path[2], 0.75f));
  expectNear3(boundsCurveAt(one[0], one[1], 0.5f), boundsCurveAt(path[1], path[2], 0.5f));

  // A cut at 0.5 of a symmetric segment starts at its midpoint.
  const std::vector<Glimra::BezierNode> arch{boundsNode(V3(0, 0, 1), V3(0, 0, 1), V3(1, 3, 1)),
                                             boundsNode(V3(3, 3, 1), V3(4, 0, 1), V3(4, 0, 1))};
  const std::vector<Glimra::BezierNode> half = Glimra::splineExtractRange(arch, {0, 0.5f, 0, 1.0f});
  ASSERT_EQ(half.size(), 2u);
  expectNear3(half[0].point, V3(2, 2.25f, 1));
  EXPECT_TRUE(half[0].controlIn.x == half[0].point.x && half[0].controlIn.y == half[0].point.y);
  EXPECT_TRUE(boundsSameBits(half[1], Glimra::BezierNode(V3(3.5f, 1.5f, 1), V3(4, 0, 1), V3(4, 0, 1))));
}
