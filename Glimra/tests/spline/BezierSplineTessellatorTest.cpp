#include <Glimra/spline/BezierSplineTessellator.hpp>

#include "spline/SplineTestPaths.hpp"

#include <Glimra/spline/BezierSplineBuilder.hpp>

#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPolygonF>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace
{
  using SplineTest::V3;
  using Vertex = Glimra::BezierSplineTessellator::Vertex;
  using Vec2 = Geomi::Vector2f;

  constexpr double tessPi = 3.14159265358979323846;

  std::vector<Glimra::BezierNode> tessStraight(V3 a, V3 b)
  {
    const V3 d = (b - a) / 3.0f;
    return {Glimra::BezierNode(a, a, a + d), Glimra::BezierNode(b - d, b, b)};
  }

  std::vector<Vertex> tessRun(const std::vector<Glimra::BezierNode>& path, float tolerance, float outline,
                              Glimra::SplineStyle style, Torvik::ColorPMA color = Torvik::ColorPMA(0.2f, 0.1f, 0, 0.5f))
  {
    std::vector<Vertex> out{Vertex{Vec2(99, 99), Torvik::ColorPMA()}};
    Glimra::BezierSplineTessellator(out, tolerance, outline).tessellate(path, color, style);
    return out;
  }

  /// The point at `degrees` in the frame of direction d around p at radius w.
  Vec2 tessAt(Vec2 p, Vec2 d, float w, double degrees)
  {
    const double a = degrees * tessPi / 180.0;
    const Vec2 side(-d.y, d.x);
    return p + (d * float(std::cos(a)) + side * float(std::sin(a))) * w;
  }

  /// Draws the strip of `path` (constant half-width w, round caps) on the
  /// CPU, a pixel filled where its centre lies inside a triangle, and checks
  /// that it covers every pixel nearer than w - o - t to the centre line and
  /// none farther than w + o + t. Returns the first fault, or nothing; an
  /// empty optional means the stroke did not fit the image.
  std::optional<std::string> tessCoverageFault(const std::vector<Glimra::BezierNode>& path, float w, float t, float o)
  {
    constexpr int size = 128;
    const std::vector<Vertex> strip = tessRun(path, t, o, {1, 1});
    if (strip.size() < 4)
      return std::string("no strip");
    float lowX = 1e9f, lowY = 1e9f, highX = -1e9f, highY = -1e9f;
    for (const Vertex& v : strip)
    {
      lowX = std::min(lowX, v.position.x);
      lowY = std::min(lowY, v.position.y);
      highX = std::max(highX, v.position.x);
      highY = std::max(highY, v.position.y);
    }
    if (highX - lowX > size - 8 || highY - lowY > size - 8)
      return std::nullopt;
    // The stroke is centred in the image.
    const float shiftX = size / 2.0f - (lowX + highX) / 2, shiftY = size / 2.0f - (lowY + highY) / 2;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing, false);
      painter.setPen(Qt::NoPen);
      painter.setBrush(QColor(255, 255, 255));
      for (size_t i = 2; i < strip.size(); ++i)
      {
        QPolygonF triangle;
        for (size_t j = i - 2; j <= i; ++j)
          triangle << QPointF(strip[j].position.x + shiftX, strip[j].position.y + shiftY);
        painter.drawPolygon(triangle);
      }
    }
    // Distance of each pixel centre to the centre line, from the pieces of a
    // fine polyline near it; pixels near no piece are farther than outer.
    const double inner = w - o - t, outer = w + o + t;
    std::vector<double> distance(size_t(size * size), INFINITY);
    const std::vector<V3> line = SplineTest::polyline(path, 32);
    const int reach = int(std::ceil(outer)) + 2;
    for (size_t i = 0; i + 1 < line.size(); ++i)
    {
      const V3 a(line[i].x + shiftX, line[i].y + shiftY, 0), b(line[i + 1].x + shiftX, line[i + 1].y + shiftY, 0);
      const int x0 = std::max(0, int(std::floor(std::min(a.x, b.x))) - reach);
      const int x1 = std::min(size - 1, int(std::ceil(std::max(a.x, b.x))) + reach);
      const int y0 = std::max(0, int(std::floor(std::min(a.y, b.y))) - reach);
      const int y1 = std::min(size - 1, int(std::ceil(std::max(a.y, b.y))) + reach);
      for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
        {
          double& best = distance[size_t(y * size + x)];
          best = std::min(best, SplineTest::segmentDistanceSqr(V3(x + 0.5f, y + 0.5f, 0), a, b));
        }
    }
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
      {
        const double d = std::sqrt(distance[size_t(y * size + x)]);
        const bool covered = qAlpha(image.pixel(x, y)) != 0;
        if ((d < inner && !covered) || (d > outer && covered))
          return "pixel " + std::to_string(x) + "," + std::to_string(y) + (covered ? " covered" : " open") +
                 " at distance " + std::to_string(d) + " for w " + std::to_string(w);
      }
    return std::string();
  }

  void expectVertex(const Vertex& v, Vec2 expected, float tolerance = 1e-4f)
  {
    EXPECT_NEAR(v.position.x, expected.x, tolerance);
    EXPECT_NEAR(v.position.y, expected.y, tolerance);
  }
} // namespace

// Fewer than two nodes give no vertex, and the output is replaced.
TEST(BezierSplineTessellator, NoSegmentNoVertices)
{
  EXPECT_TRUE(tessRun({}, 0.1f, 0.1f, {1, 1}).empty());
  EXPECT_TRUE(tessRun({Glimra::BezierNode(V3(1, 1, 1), V3(1, 1, 1), V3(1, 1, 1))}, 0.1f, 0.1f, {1, 1}).empty());
}

// A straight path with flat ends is four vertices at any tolerance (also
// below the 1e-4 floor); with round caps of count 3 it is eight, the caps
// at 210, 150 and 330, 30 degrees; every vertex has the colour given.
TEST(BezierSplineTessellator, StraightStripVertexCounts)
{
  const float w = 2.0f;
  const Vec2 a(1, 2), b(11, 2), d(1, 0);
  const auto path = tessStraight(V3(a.x, a.y, w), V3(b.x, b.y, w));
  const Torvik::ColorPMA color(0.25f, 0.5f, 0.125f, 0.5f);
  const Vec2 n(0, w);
  for (const float tolerance : {0.0f, 1e-6f, 1e-4f, 0.1f, 5.0f})
  {
    SCOPED_TRACE(tolerance);
    const std::vector<Vertex> flat = tessRun(path, tolerance, 0.1f, {0, 0}, color);
    ASSERT_EQ(flat.size(), 4u);
    expectVertex(flat[0], a - n);
    expectVertex(flat[1], a + n);
    expectVertex(flat[2], b - n);
    expectVertex(flat[3], b + n);
    for (const Vertex& v : flat)
    {
      EXPECT_EQ(v.color.red(), 0.25f);
      EXPECT_EQ(v.color.green(), 0.5f);
      EXPECT_EQ(v.color.blue(), 0.125f);
      EXPECT_EQ(v.color.alpha(), 0.5f);
    }
  }
  const float outline = w * (1.0f - float(std::cos(40.0 * tessPi / 180.0)));
  const std::vector<Vertex> round = tessRun(path, 0.1f, outline, {1, 1});
  ASSERT_EQ(round.size(), 8u);
  expectVertex(round[0], tessAt(a, d, w, 210));
  expectVertex(round[1], tessAt(a, d, w, 150));
  expectVertex(round[2], a - n);
  expectVertex(round[3], a + n);
  expectVertex(round[4], b - n);
  expectVertex(round[5], b + n);
  expectVertex(round[6], tessAt(b, d, w, 330));
  expectVertex(round[7], tessAt(b, d, w, 30));
}

// Cap counts follow the half-width against the outline tolerance: none below
// it, the back and front points at it, then the angles of the sequence.
TEST(BezierSplineTessellator, CapVertices)
{
  struct Row
  {
    const char* name;
    float w;
    float outline;
    std::vector<double> start;
    std::vector<double> end;
  };
  const auto forCount = [](float w, int count) {
    return w * (1.0f - float(std::cos(tessPi / (2.0 * count) * 1.0001)));
  };
  const Row rows[] = {
    {"half-width below the tolerance", 0.5f, 0.6f, {}, {}},
    {"half-width at the tolerance", 0.5f, 0.5f, {180}, {0}},
    {"count 4", 3.0f, forCount(3.0f, 4), {180, 225, 135}, {315, 45, 0}},
    {"count 5", 3.0f, forCount(3.0f, 5), {198, 162, 234, 126}, {306, 54, 342, 18}},
    {"zero half-width", 0.0f, 0.1f, {}, {}},
  };
  const Vec2 a(0, 0), b(0, 10), d(0, 1);
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const std::vector<Vertex> v =
      tessRun(tessStraight(V3(a.x, a.y, row.w), V3(b.x, b.y, row.w)), 0.1f, row.outline, {1, 1});
    ASSERT_EQ(v.size(), 4 + row.start.size() + row.end.size());
    for (size_t i = 0; i < row.start.size(); ++i)
      expectVertex(v[i], tessAt(a, d, row.w, row.start[i]));
    for (size_t i = 0; i < row.end.size(); ++i)
      expectVertex(v[4 + row.start.size() + i], tessAt(b, d, row.w, row.end[i]));
  }
}

// A right-angle left turn gets a counter-clockwise fan of floor(90 degrees /
// acos(k)) pairs around the corner, before the pair of the new sample.
TEST(BezierSplineTessellator, TurnFan)
{
  const float w = 2.0f, o = 0.01f;
  std::vector<Glimra::BezierNode> path = tessStraight(V3(0, 0, w), V3(10, 0, w));
  const auto second = tessStraight(V3(10, 0, w), V3(10, 10, w));
  path.back().controlOut = second[0].controlOut;
  path.push_back(second[1]);
  const float ratio = 1.0f - o / w;
  const float k = 2 * ratio * ratio - 1;
  const int fan = int(std::floor(float(tessPi / 2) / std::acos(k)));
  ASSERT_GT(fan, 5);
  const std::vector<Vertex> v = tessRun(path, 0.1f, o, {0, 0});
  ASSERT_EQ(v.size(), size_t(2 + 2 + 2 * fan + 2));
  const Vec2 corner(10, 0);
  const double delta = 90.0 / (fan + 1);
  for (int i = 0; i < fan; ++i)
  {
    SCOPED_TRACE(i);
    // The offset m turns from the left normal (0, w) counter-clockwise.
    const double angle = (90.0 + delta * (i + 1)) * tessPi / 180.0;
    const Vec2 m(float(w * std::cos(angle)), float(w * std::sin(angle)));
    expectVertex(v[size_t(4 + 2 * i)], corner - m, 1e-3f);
    expectVertex(v[size_t(5 + 2 * i)], corner + m, 1e-3f);
  }
  expectVertex(v[v.size() - 2], Vec2(10 + w, 10));
  expectVertex(v[v.size() - 1], Vec2(10 - w, 10));
}

// The same tessellator gives the same strip twice; a stroke that starts with
// a zero-length segment or carries damaged numbers still gives a bounded,
// finite (or at least ended) strip.
TEST(BezierSplineTessellator, RepeatableAndDegenerate)
{
  std::mt19937 random(7);
  std::vector<Glimra::BezierNode> path;
  Glimra::BezierSplineBuilder builder(path, 1.0f);
  for (const V3& p : SplineTest::penPath(random, 60))
    builder.addPoint(p, 0.0f, 0.2f, 0.0f);
  std::vector<Vertex> out;
  Glimra::BezierSplineTessellator tessellator(out, 0.05f, 0.05f);
  tessellator.tessellate(path, Torvik::ColorPMA(), {1, 1});
  const std::vector<Vertex> first = out;
  tessellator.tessellate(path, Torvik::ColorPMA(), {1, 1});
  ASSERT_EQ(out.size(), first.size());
  EXPECT_EQ(std::memcmp(out.data(), first.data(), out.size() * sizeof(Vertex)), 0);

  // Tolerances below 1e-4 behave as 1e-4.
  const std::vector<Vertex> floor = tessRun(path, 1e-4f, 0.05f, {1, 1});
  ASSERT_GT(floor.size(), first.size());
  for (const float below : {0.0f, 1e-9f, -1.0f})
  {
    const std::vector<Vertex> v = tessRun(path, below, 0.05f, {1, 1});
    ASSERT_EQ(v.size(), floor.size()) << below;
    EXPECT_EQ(std::memcmp(v.data(), floor.data(), v.size() * sizeof(Vertex)), 0) << below;
  }

  // A zero-length first segment: the direction falls back to (1, 0).
  std::vector<Glimra::BezierNode> stalled = tessStraight(V3(5, 5, 1), V3(5, 5, 1));
  const auto onwards = tessStraight(V3(5, 5, 1), V3(15, 5, 1));
  stalled.back().controlOut = onwards[0].controlOut;
  stalled.push_back(onwards[1]);
  const std::vector<Vertex> v = tessRun(stalled, 0.1f, 0.1f, {1, 1});
  ASSERT_GE(v.size(), 6u);
  for (const Vertex& x : v)
    EXPECT_TRUE(std::isfinite(x.position.x) && std::isfinite(x.position.y));

  struct Row
  {
    const char* name;
    std::vector<Glimra::BezierNode> path;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Row damaged[] = {
    {"not a number",
     {Glimra::BezierNode(V3(0, 0, 1), V3(0, 0, 1), V3(nan, 3, 1)),
      Glimra::BezierNode(V3(5, nan, 1), V3(9, 9, 1), V3(9, 9, 1))}},
    {"huge coordinates",
     {Glimra::BezierNode(V3(0, 0, 1), V3(-3e38f, 3e38f, 1), V3(3e38f, 3e38f, 1e30f)),
      Glimra::BezierNode(V3(-3e38f, -3e38f, 1), V3(3e38f, -3e38f, 1), V3(0, 0, 1))}},
  };
  for (const Row& row : damaged)
  {
    SCOPED_TRACE(row.name);
    const std::vector<Vertex> strip = tessRun(row.path, 0.1f, 0.1f, {1, 1});
    EXPECT_GE(strip.size(), 4u);
    EXPECT_LE(strip.size(), size_t(4) << Glimra::BezierSplineTessellator::maxFlattenDepth);
  }
}

// A piece that is flat in position but turns at one end (a hook) still
// gets a band of the full half-width: a pair is never set across a
// direction that a tiny end derivative or a turn gathered at the end gives.
TEST(BezierSplineTessellator, HookedPiecesKeepTheirWidth)
{
  struct Row
  {
    const char* name;
    std::vector<Glimra::BezierNode> path;
  };
  const float w = 4.0f;
  const auto segment = [w](Vec2 a, Vec2 out, Vec2 in, Vec2 b) {
    return std::vector<Glimra::BezierNode>{Glimra::BezierNode(V3(a.x, a.y, w), V3(a.x, a.y, w), V3(out.x, out.y, w)),
                                           Glimra::BezierNode(V3(in.x, in.y, w), V3(b.x, b.y, w), V3(b.x, b.y, w))};
  };
  const Row rows[] = {
    // The end derivative (0, -0.015) is shorter than the tolerance.
    {"tiny end derivative", segment(Vec2(0, 0), Vec2(10.0f / 3, 10.0f / 3), Vec2(30, 30.005f), Vec2(30, 30))},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const std::optional<std::string> fault = tessCoverageFault(row.path, w, 0.1f, 0.1f);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(*fault, "");
  }

  // A pen stroke whose fourth node ends a piece that turns some 25 degrees
  // in its last 0.13 units: flat in position, within the turn limit from
  // its start, yet its end direction lies far off its chord.
  const float pen = 5.5f;
  const auto node = [pen](float ix, float iy, float x, float y, float ox, float oy) {
    return Glimra::BezierNode(V3(ix, iy, pen), V3(x, y, pen), V3(ox, oy, pen));
  };
  const std::vector<Glimra::BezierNode> stroke{node(61.0731f, 76.1071f, 61.0731f, 76.1071f, 64.3646f, 72.0268f),
                                               node(68.304f, 66.4913f, 69.1992f, 61.2482f, 69.6416f, 58.6572f),
                                               node(68.4218f, 54.4914f, 65.3923f, 54.0814f, 64.9181f, 54.0173f),
                                               node(60.2016f, 54.4237f, 60.076f, 54.3707f, 59.2159f, 54.0078f),
                                               node(59.1483f, 52.75f, 58.6567f, 51.9564f, 58.6567f, 51.9564f)};
  const std::optional<std::string> fault = tessCoverageFault(stroke, pen, 0.1f, 0.1f);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(*fault, "");
}

// With a constant half-width w and round caps, the strip drawn on the CPU
// covers every pixel nearer than w - o - t to the centre line and none
// farther than w + o + t, over a few thousand random pen paths.
TEST(BezierSplineTessellator, StripCoversTheOutline)
{
  std::mt19937 random(1187);
  int checked = 0;
  for (int round = 0; round < 2000; ++round)
  {
    SCOPED_TRACE(round);
    const float w = 1.5f + float(round % 5);
    const float t = (round % 2) ? 0.1f : 0.4f;
    const float o = (round % 3) ? 0.1f : 0.3f;
    std::vector<Glimra::BezierNode> path;
    Glimra::BezierSplineBuilder builder(path, 1.0f);
    for (V3 p : SplineTest::penPath(random, 6 + round % 20, true))
    {
      p.z = w;
      builder.addPoint(p, 0.0f, 0.5f, 0.0f);
    }
    for (Glimra::BezierNode& n : path)
      n.controlIn.z = n.point.z = n.controlOut.z = w;
    const std::optional<std::string> fault = tessCoverageFault(path, w, t, o);
    if (!fault)
      continue;
    ASSERT_EQ(*fault, "");
    ++checked;
  }
  EXPECT_GT(checked, 1000);
}
