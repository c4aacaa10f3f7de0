/*
 * Checks the polyline and spline types on small inputs whose results can be worked out by hand.
 * The editing tests build a polyline with makePath, change it in place and compare the whole point
 * list exactly, so a wrong drop, order or coordinate shows. The crossing test leaves its paths
 * unchanged and moves them only through the matrices passed beside them. The spline test takes one
 * object from empty to cleared, so its later checks depend on the points added and removed before
 * them.
 */
#include <Geomi/Interpolating.hpp>
#include <Geomi/Matrix3T.hpp>
#include <Geomi/Path.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <vector>

using namespace Geomi;

namespace
{
  Path makePath(std::initializer_list<Vector2f> points)
  {
    Path p;
    for (const Vector2f& v : points)
      p.addPoint(v);
    return p;
  }
}

TEST(Path, BasicsAndEmptyPath)
{
  Path p;
  EXPECT_EQ(p.size(), 0u);
  // Reading past the end is checked: no undefined behaviour, a zero point.
  EXPECT_EQ(p.point(0), Vector2f(0, 0));
  // An empty path has no centre and reports NaN, which equals nothing, itself included, so isnan
  // is needed here.
  EXPECT_TRUE(std::isnan(p.center().x));
  p.simplify(1, 1);
  p.simplifyAngular(10);
  EXPECT_EQ(p.size(), 0u);

  p = makePath({{0, 0}, {4, 0}, {4, 2}, {0, 2}});
  EXPECT_EQ(p.center(), Vector2f(2, 1));
  EXPECT_EQ(p.point(2), Vector2f(4, 2));
  EXPECT_EQ(p.point(4), Vector2f(0, 0));
  // The projective row is ignored: an affine map.
  p.transform(Matrix3f(2, 0, 1, 0, 1, -1, 5, 5, 5));
  // x becomes 2x + 1 and y becomes y - 1, so (4, 2) maps to (9, 1). Dividing by the row of fives
  // would give other values.
  EXPECT_EQ(p.points(), (std::vector<Vector2f>{{1, -1}, {9, -1}, {9, 1}, {1, 1}}));
  p.clear();
  EXPECT_EQ(p.size(), 0u);
}

TEST(Path, Degenerate)
{
  struct Row
  {
    const char* name;
    Path path;
    // Only the pair 10 apart counts as degenerate: the limit for two points lies between 10 and
    // 40, and three points pass even when they span just 2.
    bool degenerate;
  } rows[] = {
    {"one point", makePath({{0, 0}}), false},
    {"two points 10 apart", makePath({{0, 0}, {10, 0}}), true},
    {"two points 40 apart", makePath({{0, 0}, {40, 0}}), false},
    {"three close points", makePath({{0, 0}, {1, 0}, {2, 0}}), false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.path.isDegenerate(), row.degenerate);
  }
}

TEST(Path, Simplify)
{
  struct Row
  {
    const char* name;
    Path in;
    // Points closer than this to the last kept one are thinned out first. With 5, (1, 0) and (2,
    // 0) go, while (10, 0) stays.
    float minDistance;
    // Largest distance from the chord at which a point may go. It is measured to the segment, not
    // the endless line: (-2, 0.1) is 0.1 from the line but about 2 from the nearest end, so a
    // tolerance of 1 keeps it.
    float tolerance;
    // In the row with two peaks, (2, 0) is about 0.63 from the chord (1, 1) to (4, 0), but the
    // split at (3, -1) puts it exactly on the next chord, so it goes.
    std::vector<Vector2f> out;
  } rows[] = {
    {"collinear middle dropped", makePath({{0, 0}, {1, 0}, {2, 0}}), 0, 0, {{0, 0}, {2, 0}}},
    {"bent middle kept", makePath({{0, 0}, {1, 0.5f}, {2, 0}}), 0, 0.1f, {{0, 0}, {1, 0.5f}, {2, 0}}},
    {"thinning keeps the last point", makePath({{0, 0}, {1, 0}, {2, 0}, {10, 0}}), 5, 0, {{0, 0}, {10, 0}}},
    {"dropped last point appended", makePath({{0, 0}, {10, 0}, {11, 0.1f}}), 5, 0, {{0, 0}, {10, 0}, {11, 0.1f}}},
    {"single point", makePath({{3, 3}}), 1, 1, {{3, 3}}},
    {"recursion keeps both peaks",
     makePath({{0, 0}, {1, 1}, {2, 0}, {3, -1}, {4, 0}}),
     0,
     0.5f,
     {{0, 0}, {1, 1}, {3, -1}, {4, 0}}},
    {"foot outside the segment", makePath({{0, 0}, {-2, 0.1f}, {2, 0}}), 0, 1, {{0, 0}, {-2, 0.1f}, {2, 0}}},
  };
  for (Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    row.in.simplify(row.minDistance, row.tolerance);
    EXPECT_EQ(row.in.points(), row.out);
  }

  // A long noisy line collapses to its end points without deep recursion.
  Path line;
  // Odd points lie 0.001 off the axis, a tenth of the tolerance. The last index is even, so the
  // end point has y = 0.
  for (int i = 0; i <= 100000; ++i)
    line.addPoint(Vector2f(float(i), (i % 2) * 0.001f));
  line.simplify(0, 0.01f);
  EXPECT_EQ(line.points(), (std::vector<Vector2f>{{0, 0}, {100000, 0}}));
}

TEST(Path, SimplifyAngular)
{
  Path straight = makePath({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}});
  straight.simplifyAngular(45);
  EXPECT_EQ(straight.points(), (std::vector<Vector2f>{{0, 0}, {4, 0}}));

  // A right-angle corner stays; the gentle bend before it goes.
  Path corner = makePath({{0, 0}, {1, 0}, {2, 0.05f}, {3, 0.05f}, {3, 1}});
  // The bend into (2, 0.05) is about 3 degrees, far below the limit of 45; the turn at (3, 0.05)
  // is 90.
  corner.simplifyAngular(45);
  EXPECT_EQ(corner.points(), (std::vector<Vector2f>{{0, 0}, {3, 0.05f}, {3, 1}}));

  Path twoPoints = makePath({{0, 0}, {1, 0}});
  twoPoints.simplifyAngular(45);
  EXPECT_EQ(twoPoints.size(), 2u);
}

TEST(Path, Intersect)
{
  const Matrix3f id;
  const Path cross1 = makePath({{0, 0}, {2, 2}});
  const Path cross2 = makePath({{0, 2}, {2, 0}});
  EXPECT_TRUE(Path::intersect(cross1, id, cross2, id));
  // Collinear, overlapping segments are parallel and skipped.
  EXPECT_FALSE(Path::intersect(makePath({{0, 0}, {2, 0}}), id, makePath({{1, 0}, {3, 0}}), id));
  // A single point forms no segment, so nothing can cross it.
  EXPECT_FALSE(Path::intersect(makePath({{0, 0}}), id, cross2, id));
  // Moving one path away with its matrix separates them.
  const Matrix3f shift(1, 0, 10, 0, 1, 0, 0, 0, 1);
  EXPECT_FALSE(Path::intersect(cross1, shift, cross2, id));
  // With both paths moved by 10 the crossing returns, which shows that each matrix acts on its own
  // path.
  EXPECT_TRUE(Path::intersect(cross1, shift, cross2, shift));
  // A polyline whose second segment crosses.
  EXPECT_TRUE(Path::intersect(makePath({{-5, 5}, {-1, 1}, {1, 1}}), id, makePath({{0, 0}, {0, 3}}), id));
}

TEST(Interpolating, TangentsAndEvaluation)
{
  Interpolating s;
  EXPECT_EQ(s.get(0.5f), Vector2f(0, 0));
  EXPECT_EQ(s.getPoint(0, 0.5f), Vector2f(0, 0));
  EXPECT_EQ(s.getControlPoint(0), Vector2f(0, 0));

  s.add(Vector2f(0, 0));
  s.add(Vector2f(10, 0));
  s.add(Vector2f(20, 10));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s.tangent(0), Vector2f(0, 0));
  // An inner tangent is half the step between its neighbours: (20 - 0) / 2 and (10 - 0) / 2. The
  // end tangents do not follow the points; the last is (1, 1) here and again after the removal
  // below.
  EXPECT_EQ(s.tangent(1), Vector2f(10, 5));
  EXPECT_EQ(s.tangent(2), Vector2f(1, 1));

  // The curve passes through every control point.
  for (std::size_t i = 0; i < s.size(); ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.get(float(i)), s.getControlPoint(i));
  }
  // Parameters outside the curve are clamped to its first and last point.
  EXPECT_EQ(s.get(-1), Vector2f(0, 0));
  EXPECT_EQ(s.get(5), Vector2f(20, 10));
  EXPECT_EQ(s.get(0.5f), s.getPoint(0, 0.5f));
  // h00 = h01 = 0.5, h10 = 0.125, h11 = -0.125 at t = 0.5.
  EXPECT_EQ(s.getPoint(0, 0.5f), Vector2f(5 - 1.25f, -0.625f));
  // The whole part picks the segment and the fraction the place in it; 0.25 is exact in binary, so
  // equality holds.
  EXPECT_EQ(s.get(1.25f), s.getPoint(1, 0.25f));
  // Derivative at the ends of a segment is the tangent.
  EXPECT_EQ(s.getDerivative(1, 0), s.tangent(1));
  EXPECT_EQ(s.getDerivative(1, 1), s.tangent(2));
  // No segment starts at the last point, so the derivative there is zero.
  EXPECT_EQ(s.getDerivative(2, 0), Vector2f(0, 0));

  s.remove(1);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.tangent(1), Vector2f(1, 1));
  // An index past the end removes nothing.
  s.remove(9);
  EXPECT_EQ(s.size(), 2u);
  s.clear();
  EXPECT_EQ(s.size(), 0u);
}
