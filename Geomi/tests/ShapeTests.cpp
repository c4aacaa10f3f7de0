/*
 * Checks oriented rectangles, circles, planes and a stack of clip rectangles against values worked
 * out by hand. A rectangle is held as a centre, two axes and two half lengths, and the tests
 * follow that form through construction, mapping by a matrix, merging and overlap. The clip stack
 * builds on it: a push adds a rectangle and narrows a shared axis-aligned box, and a pop brings
 * the former box back. Results that pass through trigonometry or normalizing are compared with a
 * tolerance, while whole-number cases are compared exactly.
 */
#include <Geomi/Circle.hpp>
#include <Geomi/ClipStack.hpp>
#include <Geomi/Matrix3T.hpp>
#include <Geomi/Plane.hpp>
#include <Geomi/Rectangle.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

using namespace Geomi;

namespace
{
  // Turns (1, 0) into (0, 1) at 90 degrees. The float cosine of 90 degrees is not exactly zero, so
  // results need a tolerance.
  Matrix3f rotation(float degrees)
  {
    const float a = degrees * std::numbers::pi_v<float> / 180.0f;
    return Matrix3f(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1);
  }

  void shapeExpectNear(const Vector2f& a, const Vector2f& b, float eps = 1e-5f)
  {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
  }
}

// Construction from an axis-aligned box, corner order and the point test on
// and just past the edges.
TEST(Rectangle, FromBoxCornersAndContainment)
{
  const Rectangle r(Rectf(0, 0, 4, 2));
  EXPECT_EQ(r.center(), Vector2f(2, 1));
  EXPECT_EQ(r.axis0(), Vector2f(1, 0));
  EXPECT_EQ(r.axis1(), Vector2f(0, 1));
  // Extents are half lengths, so a box 4 wide gives 2, and size() doubles them again.
  EXPECT_FLOAT_EQ(r.extent0(), 2);
  EXPECT_FLOAT_EQ(r.extent1(), 1);
  EXPECT_EQ(r.size(), SizeF(4, 2));
  // Corners go round from minus both axes: first along axis 0, then along axis 1. Here that starts
  // at the low corner.
  const auto c = r.computeCorners();
  EXPECT_EQ(c[0], Vector2f(0, 0));
  EXPECT_EQ(c[1], Vector2f(4, 0));
  EXPECT_EQ(c[2], Vector2f(4, 2));
  EXPECT_EQ(c[3], Vector2f(0, 2));
  EXPECT_EQ(r.boundingBox(), Rectf(0, 0, 4, 2));

  struct Row
  {
    const char* name;
    Vector2f p;
    // Edges and corners belong to the rectangle; a step of 0.01 past them does not.
    bool inside;
  } rows[] = {
    {"corner", {4, 2}, true},          {"centre", {2, 1}, true},        {"edge", {0, 1}, true},
    {"past right", {4.01f, 1}, false}, {"past top", {2, 2.01f}, false}, {"negative", {-0.01f, 0}, false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(r.contains(row.p), row.inside);
  }

  // A rectangle with parallel axes holds no point.
  const Rectangle flat(Vector2f(0, 0), Vector2f(1, 0), 1, Vector2f(1, 0), 1);
  // With both axes equal, a point has no unique position along them, so even the centre is
  // refused.
  EXPECT_FALSE(flat.contains(Vector2f(0, 0)));

  // Rotated by 45 degrees, the box's corner (2, 0) relative to the centre is
  // outside, a point along the rotated axis inside.
  const Rectangle rotated(Vector2f(0, 0), Vector2f(1, 1).normalized(), 1, Vector2f(-1, 1).normalized(), 1);
  // Along the rotated axis (0.7, 0.7) measures about 0.99 and (1, 1) about 1.41, against an extent
  // of 1.
  EXPECT_TRUE(rotated.contains(Vector2f(0.7f, 0.7f)));
  EXPECT_FALSE(rotated.contains(Vector2f(1, 1)));
  EXPECT_TRUE(r.contains(Rectangle(Rectf(1, 0.5f, 3, 1.5f))));
  // The inner box reaches x = 5, past the outer edge at 4; overlap alone is not containment.
  EXPECT_FALSE(r.contains(Rectangle(Rectf(1, 0.5f, 5, 1.5f))));
}

TEST(Rectangle, IntersectionTable)
{
  const Rectangle unit(Rectf(0, 0, 1, 1));
  // The half diagonal is 0.5 * sqrt(2), about 0.71, so the leftmost tip is at x = 1.09, just past
  // the unit square. With the centre at 1.2, as in a later row, the tip reaches 0.49 and they
  // overlap.
  const Rectangle diamond(Vector2f(1.8f, 0.5f), Vector2f(1, 1).normalized(), 0.5f, Vector2f(-1, 1).normalized(), 0.5f);
  // The thin bar covers x from 0.4 to 0.6 and y from -2.5 to 3.5. Neither shape has a corner in
  // the other, so a test of corners alone would miss this hit.
  struct Row
  {
    const char* name;
    Rectangle other;
    bool hit;
  } rows[] = {
    {"identical", unit, true},
    {"far apart", Rectangle(Rectf(10, 10, 11, 11)), false},
    {"edges cross, no centre inside", Rectangle(Rectf(0.8f, -1, 3, 0.2f)), true},
    {"close but apart", Rectangle(Rectf(1.1f, 0, 2, 1)), false},
    {"rotated, apart", diamond, false},
    {"rotated overlapping",
     Rectangle(Vector2f(1.2f, 0.5f), Vector2f(1, 1).normalized(), 0.5f, Vector2f(-1, 1).normalized(), 0.5f), true},
    {"thin bar through both centres", Rectangle(Vector2f(0.5f, 0.5f), Vector2f(1, 0), 0.1f, Vector2f(0, 1), 3), true},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(unit.intersects(row.other), row.hit);
    // The answer must not depend on which rectangle asks.
    EXPECT_EQ(row.other.intersects(unit), row.hit);
  }
}

TEST(Rectangle, FromSizeAndMatrixTransformAndMerge)
{
  Matrix3f m = rotation(90);
  // Sets the x translation, which applies after the rotation, so the origin lands on (5, 0).
  m(0, 2) = 5;
  const Rectangle r(SizeF(4, 2), m);
  shapeExpectNear(r.center(), Vector2f(5, 0));
  shapeExpectNear(r.axis0(), Vector2f(0, 1));
  shapeExpectNear(r.axis1(), Vector2f(-1, 0));
  EXPECT_NEAR(r.extent0(), 2, 1e-5f);
  EXPECT_NEAR(r.extent1(), 1, 1e-5f);

  Rectangle square(Rectf(-1, -1, 1, 1));
  square.transform(rotation(45));
  // The square keeps its own half lengths when turned; an axis-aligned box around it would grow to
  // about 1.41.
  EXPECT_NEAR(square.extent0(), 1, 1e-5f);
  EXPECT_NEAR(square.extent1(), 1, 1e-5f);
  shapeExpectNear(square.center(), Vector2f(0, 0));
  // Axis 0 runs along the first mapped edge, corner 0 to corner 1.
  shapeExpectNear(square.axis0(), Vector2f(1, 1).normalized());

  // A projective matrix halving everything.
  Rectangle halved(Rectf(0, 0, 4, 2));
  // Each point gets w = 2 and is divided by it, so (4, 2) maps to (2, 1) and the centre to (1,
  // 0.5).
  halved.transform(Matrix3f(1, 0, 0, 0, 1, 0, 0, 0, 2));
  EXPECT_NEAR(halved.extent0(), 1, 1e-5f);
  EXPECT_NEAR(halved.extent1(), 0.5f, 1e-5f);
  shapeExpectNear(halved.center(), Vector2f(1, 0.5f));

  const Rectangle a(Rectf(0, 0, 4, 2));
  // Merging a rectangle with itself must not enlarge it.
  const Rectangle same = Rectangle::merge(a, a);
  shapeExpectNear(same.center(), a.center());
  EXPECT_NEAR(same.extent0(), a.extent0(), 1e-5f);
  EXPECT_NEAR(same.extent1(), a.extent1(), 1e-5f);

  const Rectangle b(Rectf(10, 0, 12, 2));
  const Rectangle both = Rectangle::merge(a, b);
  shapeExpectNear(both.center(), Vector2f(6, 1));
  // The outer corners lie right on the merged edges, so the extents are widened by 1e-4 to absorb
  // rounding before the inclusive test.
  for (const Rectangle* r : {&a, &b})
    for (const Vector2f& c : r->computeCorners())
      EXPECT_TRUE(Rectangle(both.center(), both.axis0(), both.extent0() + 1e-4f, both.axis1(), both.extent1() + 1e-4f)
                    .contains(c));
}

TEST(Circle, ContainmentAndIntersection)
{
  Circle c;
  EXPECT_EQ(c.radiusSqr(), 1);
  EXPECT_TRUE(c.contains(Vector2f(1, 0)));
  // The squared distance is 1 + 1e-6, which a float still tells apart from 1.
  EXPECT_FALSE(c.contains(Vector2f(1, 0.001f)));
  EXPECT_TRUE(c.intersects(Rectf(0.5f, 0.5f, 2, 2)));
  // The nearest point of the box is (0.8, 0.8), with squared distance 1.28. In the line before it
  // is (0.5, 0.5), with 0.5.
  EXPECT_FALSE(c.intersects(Rectf(0.8f, 0.8f, 2, 2)));
  EXPECT_TRUE(c.intersects(Rectf(-5, -5, 5, 5)));
  EXPECT_TRUE(c.contains(Rectf(-0.5f, -0.5f, 0.5f, 0.5f)));
  EXPECT_FALSE(c.contains(Rectf(-0.5f, -0.5f, 0.8f, 0.8f)));
  c.setRadius(3);
  // The squared radius must follow each change of the radius.
  EXPECT_EQ(c.radiusSqr(), 9);
  c.setCenter(Vector2f(1, 1));
  EXPECT_EQ(c.boundingBox(), Rectf(-2, -2, 4, 4));
}

TEST(Plane, DistanceAndRayIntersection)
{
  // The first argument is the normal, not normalized, and the second a point on the plane, so this
  // is the plane z = 1. Distances carry the normal's length as a factor: distance() is 2 * 1 and
  // the point at z = 3 gives 2 * 3 - 2 = 4.
  const Plane p(Vector3f(0, 0, 2), Vector3f(0, 0, 1));
  EXPECT_FLOAT_EQ(p.distance(), 2);
  EXPECT_FLOAT_EQ(p.distanceTo(Vector3f(0, 0, 3)), 4);

  // The odd start value shows whether intersect wrote to t.
  float t = -7;
  EXPECT_TRUE(p.intersect(Vector3f(0, 0, 5), Vector3f(0, 0, -1), t));
  EXPECT_FLOAT_EQ(t, 4);
  t = -7;
  // This ray is parallel to the plane but lies in it, so it hits at once with t = 0. The one below
  // is parallel and off the plane: no hit, and t keeps its value.
  EXPECT_TRUE(p.intersect(Vector3f(3, 0, 1), Vector3f(1, 0, 0), t));
  EXPECT_EQ(t, 0);
  t = -7;
  EXPECT_FALSE(p.intersect(Vector3f(3, 0, 2), Vector3f(1, 0, 0), t));
  EXPECT_EQ(t, -7);
}

TEST(ClipStack, EmptyPushPopAndVisibility)
{
  ClipStack s;
  EXPECT_EQ(s.stackDepth(), 0u);
  EXPECT_EQ(s.boundingBox(), Rectf());
  EXPECT_TRUE(s.isVisible(Vector2f(100, 100)));
  // With no entries nothing clips, so even a rectangle without area is visible. Once entries
  // exist, a zero extent makes it invisible, as checked below.
  EXPECT_TRUE(s.isVisible(Rectangle(Vector2f(0, 0), Vector2f(1, 0), 0, Vector2f(0, 1), 0)));
  // Popping an empty stack does nothing.
  s.pop().pop();
  EXPECT_EQ(s.stackDepth(), 0u);
  EXPECT_THROW(s.stackRectangle(0), std::out_of_range);

  s.push(Rectangle(Rectf(0, 0, 10, 10)));
  s.push(Rectangle(Vector2f(10, 5), Vector2f(1, 1).normalized(), 3, Vector2f(-1, 1).normalized(), 3));
  EXPECT_EQ(s.stackDepth(), 2u);
  EXPECT_EQ(s.stackRectangle(1).center(), Vector2f(10, 5));
  EXPECT_THROW(s.stackRectangle(2), std::out_of_range);
  // The box is the overlap of all entries' boxes. The diamond reaches 3 * sqrt(2), about 4.24,
  // each way from (10, 5), and the first entry cuts its right side off at 10.
  const Rectf top = s.boundingBox();
  EXPECT_NEAR(top.low.x, 10 - 3 * std::sqrt(2.0f), 1e-4f);
  EXPECT_FLOAT_EQ(top.high.x, 10);
  EXPECT_NEAR(top.high.y, 5 + 3 * std::sqrt(2.0f), 1e-4f);

  EXPECT_TRUE(s.isVisible(Vector2f(9, 5)));
  EXPECT_FALSE(s.isVisible(Vector2f(11, 5)));      // outside the bottom entry
  // Relative to the diamond's centre this is (-3.5, 3.5), about 4.95 along axis 1 with an extent
  // of 3, so the box test alone is not enough.
  EXPECT_FALSE(s.isVisible(Vector2f(6.5f, 8.5f))); // in both boxes, outside the diamond
  EXPECT_TRUE(s.isVisible(Rectangle(Rectf(8, 4, 9, 6))));
  EXPECT_FALSE(s.isVisible(Rectangle(Rectf(0, 0, 1, 1))));
  EXPECT_FALSE(s.isVisible(Rectangle(Vector2f(9, 5), Vector2f(1, 0), 0, Vector2f(0, 1), 1)));

  ClipStack copy(s);
  s.pop();
  EXPECT_EQ(copy.stackDepth(), 2u);
  // The pop must restore the box from before the second push, while the copy keeps its own entries
  // and box.
  EXPECT_EQ(s.boundingBox(), Rectf(0, 0, 10, 10));
  EXPECT_TRUE(s.isVisible(Vector2f(1, 1)));
  EXPECT_FALSE(copy.isVisible(Vector2f(1, 1)));
  copy = s;
  EXPECT_EQ(copy.stackDepth(), 1u);
}

// Disjoint entries leave an empty top box: no point is visible, but a
// rectangle overlapping both entries still is, as each entry tests alone.
TEST(ClipStack, DisjointEntries)
{
  ClipStack s;
  s.push(Rectangle(Rectf(0, 0, 1, 1))).push(Rectangle(Rectf(2, 0, 3, 1)));
  // The overlap would run from x = 2 down to x = 1, so it is empty.
  EXPECT_TRUE(s.boundingBox().isEmpty());
  EXPECT_FALSE(s.isVisible(Vector2f(0.5f, 0.5f)));
  EXPECT_FALSE(s.isVisible(Vector2f(2.5f, 0.5f)));
  EXPECT_TRUE(s.isVisible(Rectangle(Rectf(0.5f, 0, 2.5f, 1))));
}
