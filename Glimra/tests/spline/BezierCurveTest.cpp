/*
 * Checks a cubic curve of four float control points: how it stores and refuses points, what it
 * reports about its shape, and how it is split, flattened and cut by shapes. The tests share no
 * mutable state; they use a few constants, a short builder for curves and a point-by-point
 * comparison with a tolerance. Where many cases follow one pattern, a table of rows feeds a single
 * loop, and SCOPED_TRACE puts the row into the failure text. Expected numbers are worked out by
 * hand from the control points, so changing a curve means recomputing its row.
 */
#include <Glimra/spline/BezierCurve.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Geomi/Circle.hpp>

#include <QtCore/QList>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

namespace
{
  using Point = Glimra::BezierCurve::Point;
  using Points = Glimra::BezierCurve::Points;

  const float curveNan = std::numeric_limits<float>::quiet_NaN();
  const float curveInf = std::numeric_limits<float>::infinity();
  // Compared word for word with the logged errors, so rewording the message in the setter breaks
  // the setter test.
  const char* const curveRefusal = "BezierCurve::set # Control point must be finite!";

  // The tolerance is absolute and applies to each coordinate alone. Zero demands equal values,
  // which tests use where the arithmetic is exact in binary.
  void expectCurvePoints(const Glimra::BezierCurve& curve, const Points& expected, float tolerance = 1e-5f)
  {
    for (int i = 0; i < 4; ++i)
    {
      EXPECT_NEAR(curve.points()[size_t(i)].x, expected[size_t(i)].x, tolerance) << "P" << i;
      EXPECT_NEAR(curve.points()[size_t(i)].y, expected[size_t(i)].y, tolerance) << "P" << i;
    }
  }

  Glimra::BezierCurve curveOf(Point p0, Point p1, Point p2, Point p3) { return Glimra::BezierCurve({p0, p1, p2, p3}); }
} // namespace

// The default curve sits at the origin and counts as flat.
TEST(BezierCurve, DefaultIsFourPointsAtTheOrigin)
{
  const Glimra::BezierCurve curve;
  expectCurvePoints(curve, {Point(0, 0), Point(0, 0), Point(0, 0), Point(0, 0)}, 0.0f);
  EXPECT_EQ(curve.count(), 4);
  const Geomi::Rectf b = curve.bounds();
  EXPECT_EQ(b.low.x, 0.0f);
  EXPECT_EQ(b.low.y, 0.0f);
  EXPECT_EQ(b.high.x, 0.0f);
  EXPECT_EQ(b.high.y, 0.0f);
  EXPECT_EQ(curve.size(), 0.0f);
  EXPECT_EQ(Glimra::BezierCurve::curveValue(curve), 0.0f);
  // All four points coincide, so the chord has no length; the curve must still count as flat at a
  // limit of zero, or flattening it would have no reason to stop before the depth limit.
  EXPECT_TRUE(Glimra::BezierCurve::isFlat(curve, 0.0f));
}

// Every setter stores finite points and refuses the others with one error
// line each, keeping the old value; the rest of the call still happens.
TEST(BezierCurve, SettersRefuseNonFinitePointsWithOneLineEach)
{
  struct Row
  {
    const char* name;
    std::function<void(Glimra::BezierCurve&)> action;
    Points expected;
    int refusals;
  };
  // Four different points, so a kept old value can be told from a newly stored one in the rows
  // below.
  const Points start{Point(10, 10), Point(11, 11), Point(12, 12), Point(13, 13)};
  // The setEndPoints rows show that the inner controls are placed at thirds of the chord between
  // the stored end points, not the passed ones. With a NaN start, P0 stays (10, 10) and the chord
  // to (16, 13) is (6, 3), giving (12, 11) and (14, 12). With an infinite end, P3 stays (13, 13)
  // and the chord from (1, 1) gives (5, 5) and (9, 9).
  const Row rows[] = {
    {"set finite",
     [](Glimra::BezierCurve& c) { c.set(1, Point(-4, 5)); },
     {Point(10, 10), Point(-4, 5), Point(12, 12), Point(13, 13)},
     0},
    {"set NaN x", [](Glimra::BezierCurve& c) { c.set(1, Point(curveNan, 0)); }, start, 1},
    {"set infinite y", [](Glimra::BezierCurve& c) { c.set(3, Point(0, -curveInf)); }, start, 1},
    {"setPoints two refused",
     [](Glimra::BezierCurve& c) { c.setPoints({Point(1, 1), Point(curveNan, 2), Point(3, 3), Point(4, curveInf)}); },
     {Point(1, 1), Point(11, 11), Point(3, 3), Point(13, 13)},
     2},
    {"setEndPoints thirds",
     [](Glimra::BezierCurve& c) { c.setEndPoints(Point(0, 0), Point(3, 6)); },
     {Point(0, 0), Point(1, 2), Point(2, 4), Point(3, 6)},
     0},
    {"setEndPoints refused start",
     [](Glimra::BezierCurve& c) { c.setEndPoints(Point(curveNan, 0), Point(16, 13)); },
     {Point(10, 10), Point(12, 11), Point(14, 12), Point(16, 13)},
     1},
    {"setEndPoints refused end",
     [](Glimra::BezierCurve& c) { c.setEndPoints(Point(1, 1), Point(curveInf, 0)); },
     {Point(1, 1), Point(5, 5), Point(9, 9), Point(13, 13)},
     1},
    // The chord overflows, so both inner controls are refused and kept.
    {"setEndPoints overflowing chord",
     [](Glimra::BezierCurve& c) { c.setEndPoints(Point(-3e38f, 0), Point(3e38f, 0)); },
     {Point(-3e38f, 0), Point(11, 11), Point(12, 12), Point(3e38f, 0)},
     2},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Glimra::BezierCurve curve(start);
    // Capturing starts after the curve is built, so just the lines of the row's action are
    // counted.
    TestSupport::LogCapture log;
    row.action(curve);
    // The tolerance grows with P0.x: 1e-4 for an x of 10, about 3e33 for -3e38. In the overflow
    // row that is too wide to tell 11 from 12, so there the two refusals carry the proof that the
    // inner controls were kept; an infinite control would still fail here.
    expectCurvePoints(curve, row.expected, 1e-5f * std::max(1.0f, std::fabs(row.expected[0].x)));
    const QStringList errors = log.texts(Torvik::Trace::ERROR);
    EXPECT_EQ(errors.size(), row.refusals) << errors.join('\n').toStdString();
    for (const QString& text : errors)
      EXPECT_EQ(text.toStdString(), curveRefusal);
    // Counting the lines again without a severity shows that the refusals log nothing besides
    // their errors.
    EXPECT_EQ(log.texts().size(), row.refusals);
  }
}

// Indexing checks its range, unlike set.
TEST(BezierCurve, IndexOutsideTheCurveThrows)
{
  const Glimra::BezierCurve curve = curveOf(Point(1, 2), Point(3, 4), Point(5, 6), Point(7, 8));
  struct Row
  {
    int index;
    bool throws;
  };
  for (const Row row : {Row{-1, true}, Row{0, false}, Row{3, false}, Row{4, true}, Row{1000, true}})
  {
    SCOPED_TRACE(row.index);
    if (!row.throws)
    {
      // The x coordinates are 1, 3, 5, 7, so index i must give 2i + 1; index 3 gives 7.
      EXPECT_EQ(curve[row.index].x, float(2 * row.index + 1));
      continue;
    }
    // Written out instead of using EXPECT_THROW because the message is checked as well as the
    // type.
    try
    {
      (void)curve[row.index];
      ADD_FAILURE() << "no exception";
    }
    catch (const std::out_of_range& e)
    {
      EXPECT_STREQ(e.what(), "invalid array<T, N> subscript");
    }
  }
}

// Bounds, size and derivative of a known curve.
TEST(BezierCurve, BoundsSizeAndDerivative)
{
  const Glimra::BezierCurve curve = curveOf(Point(0, 0), Point(1, 3), Point(3, -1), Point(4, 0));
  // The box encloses the control points, not the curve itself: y reaches from -1 (P2) to 3 (P1),
  // although the curve touches neither of them.
  const Geomi::Rectf b = curve.bounds();
  EXPECT_EQ(b.low.x, 0.0f);
  EXPECT_EQ(b.low.y, -1.0f);
  EXPECT_EQ(b.high.x, 4.0f);
  EXPECT_EQ(b.high.y, 3.0f);
  // The size is the diagonal of that box, 4 wide and 4 high: sqrt(16 + 16).
  EXPECT_FLOAT_EQ(curve.size(), std::sqrt(32.0f));
  // At the ends the derivative is three times the outer leg of the polygon: 3 (P1 - P0) = (3, 9)
  // at 0 and 3 (P3 - P2) = (3, 3) at 1.
  EXPECT_FLOAT_EQ(curve.derivate(0).x, 3.0f);
  EXPECT_FLOAT_EQ(curve.derivate(0).y, 9.0f);
  EXPECT_FLOAT_EQ(curve.derivate(1).x, 3.0f);
  EXPECT_FLOAT_EQ(curve.derivate(1).y, 3.0f);
  // B'(0.5) = 0.75 (P1 - P0) + 1.5 (P2 - P1) + 0.75 (P3 - P2).
  EXPECT_FLOAT_EQ(curve.derivate(0.5f).x, 0.75f + 3.0f + 0.75f);
  EXPECT_FLOAT_EQ(curve.derivate(0.5f).y, 2.25f - 6.0f + 0.75f);
}

// Flatness is the inner controls' distance from the chord's line; a closed
// curve counts as flat and flattens to its end point alone.
TEST(BezierCurve, FlatnessAndFlattening)
{
  struct Row
  {
    const char* name;
    Glimra::BezierCurve curve;
    float value;
    bool splits;
  };
  // The value is the larger of the two distances, not their sum: 0.04 and 0.05 give 0.05. The two
  // middle rows enclose the default limit from both sides, as 0.05 stays whole and 0.06 is split.
  // The closed row has a chord of length zero and gives 0 however far its inner controls lie.
  const Row rows[] = {
    {"straight", curveOf(Point(0, 0), Point(1, 0), Point(2, 0), Point(3, 0)), 0.0f, false},
    {"closed", curveOf(Point(1, 1), Point(100, -50), Point(-80, 90), Point(1, 1)), 0.0f, false},
    {"just flat", curveOf(Point(0, 0), Point(1, 0.04f), Point(2, -0.05f), Point(3, 0)), 0.05f, false},
    {"0.06 off the chord", curveOf(Point(0, 0), Point(1, 0.06f), Point(2, 0), Point(3, 0)), 0.06f, true},
    {"vertical arch", curveOf(Point(0, 0), Point(2, 1), Point(2, 2), Point(0, 3)), 2.0f, true},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_NEAR(Glimra::BezierCurve::curveValue(row.curve), row.value, 1e-6f);
    QList<Point> points;
    Glimra::BezierCurve::evaluateCurve(row.curve, points);
    ASSERT_FALSE(points.isEmpty());
    // Flattening emits the end point of each piece and never the start point, so a single point
    // means that the curve was not split.
    EXPECT_EQ(points.size() > 1, row.splits) << points.size();
    EXPECT_EQ(points.back().x, row.curve.points()[3].x);
    EXPECT_EQ(points.back().y, row.curve.points()[3].y);
    std::vector<std::pair<Point, float>> pairs;
    // The overload with parameters must cut the curve at the same places; it adds the parameter of
    // each piece's end, counted within the range passed here.
    Glimra::BezierCurve::evaluateCurve(row.curve, pairs, 0.0f, 1.0f);
    ASSERT_EQ(pairs.size(), size_t(points.size()));
    for (size_t i = 0; i < pairs.size(); ++i)
    {
      EXPECT_EQ(pairs[i].first.x, points[int(i)].x);
      if (i > 0)
      {
        // Strictly less: two equal parameters would mean a piece of no length in the parameter.
        EXPECT_LT(pairs[i - 1].second, pairs[i].second);
      }
    }
    EXPECT_EQ(pairs.back().second, 1.0f);
  }
}

// A curve far from flat at the float range's scale would need some 66
// halvings along most branches (some 2^66 pieces): the depth limit ends its
// flattening within 2^16 pieces, still ending at P3.
TEST(BezierCurve, FlatteningOfAHugeCurveEnds)
{
  // The inner controls lie about 3e38 off a chord of length 1. A halving divides that distance by
  // roughly four, hence the large number of halvings needed to get down to the flatness limit.
  const Glimra::BezierCurve curve = curveOf(Point(0, 0), Point(3e38f, 3e38f), Point(-3e38f, 3e38f), Point(1, 0));
  ASSERT_GT(Glimra::BezierCurve::curveValue(curve), 1e38f);
  QList<Point> points;
  Glimra::BezierCurve::evaluateCurve(curve, points);
  EXPECT_LE(points.size(), 1 << Glimra::BezierCurve::maxFlattenDepth);
  // The lower bound shows that the limit is really reached: with more than half of the 2^16
  // possible pieces, some branches must have gone down to the full depth.
  EXPECT_GT(points.size(), 1 << (Glimra::BezierCurve::maxFlattenDepth - 1));
  EXPECT_EQ(points.back().x, 1.0f);
  std::vector<std::pair<Point, float>> pairs;
  Glimra::BezierCurve::evaluateCurve(curve, pairs, 0.0f, 1.0f);
  EXPECT_EQ(pairs.size(), size_t(points.size()));
  EXPECT_EQ(pairs.back().second, 1.0f);
}

// De Casteljau at the ends and in the middle, also in place.
TEST(BezierCurve, Subdivision)
{
  const Glimra::BezierCurve curve = curveOf(Point(0, 0), Point(1, 3), Point(3, 3), Point(4, 0));
  Glimra::BezierCurve left;
  Glimra::BezierCurve right;
  // Splitting at 0 leaves a left part shrunk to P0 and the whole curve on the right; splitting at
  // 1 mirrors this with P3.
  Glimra::BezierCurve::subdivideCurve(curve, left, right, 0.0f);
  expectCurvePoints(left, {Point(0, 0), Point(0, 0), Point(0, 0), Point(0, 0)}, 0.0f);
  expectCurvePoints(right, curve.points(), 0.0f);
  Glimra::BezierCurve::subdivideCurve(curve, left, right, 1.0f);
  expectCurvePoints(left, curve.points(), 0.0f);
  expectCurvePoints(right, {Point(4, 0), Point(4, 0), Point(4, 0), Point(4, 0)}, 0.0f);

  Glimra::BezierCurve inPlace = curve;
  // Source and right half are the same object, so the split must have read all four points before
  // it writes its result.
  Glimra::BezierCurve::subdivideCurve(inPlace, left, inPlace, 0.5f);
  // The leg midpoints are (0.5, 1.5), (2, 3) and (3.5, 1.5), their midpoints (1.25, 2.25) and
  // (2.75, 2.25), and the last midpoint (2, 2.25) is shared by both halves.
  expectCurvePoints(left, {Point(0, 0), Point(0.5f, 1.5f), Point(1.25f, 2.25f), Point(2, 2.25f)}, 0.0f);
  expectCurvePoints(inPlace, {Point(2, 2.25f), Point(2.75f, 2.25f), Point(3.5f, 1.5f), Point(4, 0)}, 0.0f);
}

// Crossings of a rectangle's and a circle's border come out in increasing
// order near each true crossing; pieces wholly inside or outside give none.
TEST(BezierCurve, OrderedCrossings)
{
  // Evenly spaced controls make x equal to 100t, so a border at x = 25 is crossed at t = 0.25.
  const Glimra::BezierCurve line = curveOf(Point(0, 0), Point(100.0f / 3, 0), Point(200.0f / 3, 0), Point(100, 0));
  const Glimra::BezierCurve wave = curveOf(Point(0, 0), Point(33, 60), Point(66, -60), Point(100, 0));
  struct Row
  {
    const char* name;
    // A reference: the curves above must outlive the table.
    const Glimra::BezierCurve& curve;
    std::function<void(const Glimra::BezierCurve&, std::vector<float>&, float, float)> search;
    std::vector<float> crossings;
  };
  const auto inRect = [](Geomi::Rectf r) {
    // The shape is captured by value because the returned function outlives the parameter.
    return [r](const Glimra::BezierCurve& c, std::vector<float>& out, float step, float size) {
      Glimra::BezierCurve::findIntersections(c, r, out, 0.5f, step, size, 1);
    };
  };
  const auto inCircle = [](Geomi::Circle circle) {
    return [circle](const Glimra::BezierCurve& c, std::vector<float>& out, float step, float size) {
      Glimra::BezierCurve::findIntersections(c, circle, out, 0.5f, step, size, 1);
    };
  };
  // The rectangle from 40 to 400 still holds the line's end at 100, so its left edge gives the one
  // crossing, at 0.4.
  const Row rows[] = {
    {"rectangle holding the polygon", wave, inRect(Geomi::Rectf(-1, -100, 101, 100)), {}},
    {"rectangle apart", wave, inRect(Geomi::Rectf(200, 0, 300, 10)), {}},
    {"rectangle across the line", line, inRect(Geomi::Rectf(25, -10, 75, 10)), {0.25f, 0.75f}},
    {"rectangle cut by its left edge", line, inRect(Geomi::Rectf(40, -10, 400, 10)), {0.4f}},
    {"circle across the line", line, inCircle(Geomi::Circle(Point(50, 0), 25)), {0.25f, 0.75f}},
    {"circle holding the polygon", wave, inCircle(Geomi::Circle(Point(50, 0), 200)), {}},
    {"circle apart", wave, inCircle(Geomi::Circle(Point(50, 500), 20)), {}},
  };
  struct Limits
  {
    float minStep;
    float minSize;
  };
  // The eraser's limits, and none at all (only the depth limit stops).
  for (const Limits limits : {Limits{0.01f, 0.3f}, Limits{0.0f, 0.0f}})
  {
    for (const Row& row : rows)
    {
      SCOPED_TRACE(std::string(row.name) + (limits.minStep > 0 ? " eraser limits" : " no limits"));
      std::vector<float> out;
      row.search(row.curve, out, limits.minStep, limits.minSize);
      if (row.crossings.empty())
      {
        EXPECT_TRUE(out.empty()) << out.size();
        continue;
      }
      ASSERT_FALSE(out.empty());
      // Equal neighbours are allowed, since one true crossing may be reported more than once.
      for (size_t i = 1; i < out.size(); ++i)
        EXPECT_LE(out[i - 1], out[i]);
      for (const float t : out)
      {
        // Larger than any distance between two parameters in 0 to 1, so the first comparison
        // replaces it.
        float nearest = 2.0f;
        for (const float c : row.crossings)
          nearest = std::min(nearest, std::fabs(t - c));
        EXPECT_LE(nearest, 0.02f) << t;
      }
      for (const float c : row.crossings)
      {
        // The reverse of the check above: that one rejects stray results, this one missed
        // crossings. The margin of 0.02 is 2 units along the line.
        const bool found = std::any_of(out.begin(), out.end(), [c](float t) { return std::fabs(t - c) <= 0.02f; });
        EXPECT_TRUE(found) << c;
      }
    }
  }
}

// fitCurves changes nothing, bit for bit.
TEST(BezierCurve, FitCurvesLeavesBothCurves)
{
  Glimra::BezierCurve a = curveOf(Point(0.1f, 0.2f), Point(1, 3), Point(3, 3), Point(4, 0));
  Glimra::BezierCurve b = curveOf(Point(4, 0), Point(5, -3), Point(7, -3), Point(8, 0.3f));
  const Glimra::BezierCurve a0 = a;
  const Glimra::BezierCurve b0 = b;
  Glimra::BezierCurve::fitCurves(a, b);
  EXPECT_EQ(std::memcmp(&a, &a0, sizeof a), 0);
  EXPECT_EQ(std::memcmp(&b, &b0, sizeof b), 0);
  // Without this the byte comparison could read padding, whose content is not defined, and fail
  // for equal curves.
  static_assert(sizeof(Glimra::BezierCurve) == 8 * sizeof(float), "the four points and nothing else");
}
