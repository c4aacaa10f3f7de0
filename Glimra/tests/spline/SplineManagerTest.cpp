#include <Glimra/spline/SplineManager.hpp>

#include <Glimra/render/Buffer.hpp>
#include <Glimra/render/RenderManager.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Geomi/Circle.hpp>
#include <Geomi/Rectangle.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace
{
  using Vec2 = Geomi::Vector2f;
  using Info = Glimra::SplineManager::SplineInfo;

  const Torvik::ColorPMA managerRed(1, 0, 0, 1);

  /// A stroke of straight curves through the anchors, inner controls at
  /// one and two thirds.
  QList<Vec2> managerPolyline(const QList<Vec2>& anchors)
  {
    QList<Vec2> out{anchors[0]};
    for (qsizetype i = 1; i < anchors.size(); ++i)
    {
      const Vec2 a = anchors[i - 1], b = anchors[i];
      out << a + (b - a) / 3.0f << a + (b - a) * (2.0f / 3.0f) << b;
    }
    return out;
  }

  Info managerInfo(int64_t id, const QList<Vec2>& points, float depth = 1.0f, float width = 2.0f)
  {
    return Info{id, width, managerRed, depth, points};
  }

  void expectPoints(const QList<Vec2>& actual, const QList<Vec2>& expected, float tolerance = 1e-4f)
  {
    ASSERT_EQ(actual.size(), expected.size());
    for (qsizetype i = 0; i < actual.size(); ++i)
    {
      EXPECT_NEAR(actual[i].x, expected[i].x, tolerance) << i;
      EXPECT_NEAR(actual[i].y, expected[i].y, tolerance) << i;
    }
  }

  const char managerGoldenText[] = "1\n6\n1 0 0 1 2 7 1\n4\n0 0\n1 1\n2 2\n3 3\n";
} // namespace

// The text form of one stroke is eight lines byte for byte, and reads back.
TEST(SplineManager, TextFormOfOneStroke)
{
  Glimra::SplineManager manager;
  manager.addSpline(managerInfo(7, {Vec2(0, 0), Vec2(1, 1), Vec2(2, 2), Vec2(3, 3)}));
  EXPECT_EQ(manager.serialize().toStdString(), managerGoldenText);

  Glimra::SplineManager read;
  read.deserialize(QString::fromLatin1(managerGoldenText));
  const QList<Info> all = read.allSplines();
  ASSERT_EQ(all.size(), 1);
  EXPECT_EQ(all[0].id, 7);
  EXPECT_EQ(all[0].width, 2.0f);
  EXPECT_EQ(all[0].depth, 1.0f);
  EXPECT_EQ(all[0].color.red(), 1.0f);
  expectPoints(all[0].points, {Vec2(0, 0), Vec2(1, 1), Vec2(2, 2), Vec2(3, 3)}, 0.0f);
  EXPECT_EQ(read.serialize(), manager.serialize());

  // A translucent colour is stored as it is held and comes back unchanged;
  // numbers take six significant digits.
  Glimra::SplineManager translucent;
  translucent.addSpline(Info{-12, 0.125f, Torvik::ColorPMA(0.25f, 0.125f, 0, 0.5f), 1e-7f, {Vec2(1.0f / 3, -2e6f)}});
  const QString text = translucent.serialize();
  EXPECT_EQ(text.toStdString(), "1\n3\n0.25 0.125 0 0.5 0.125 -12 1e-07\n1\n0.333333 -2e+06\n");
  Glimra::SplineManager back;
  back.deserialize(text);
  EXPECT_EQ(back.serialize(), text);
  EXPECT_EQ(back.allSplines()[0].color.red(), 0.25f);
}

// Reading damaged text keeps what it can, with the warnings it must give.
TEST(SplineManager, ReadingDamagedText)
{
  const QString record1 = "6\n1 0 0 1 2 1 1\n4\n0 0\n1 1\n2 2\n3 3";
  const QString record2 = "3\n0 1 0 1 3 2\n1\n5 5";
  const char* const missing = "Spline::deserialize # was expecting more data, some strokes may be missing!";
  const char* const wrong = "Spline::dezerializeStroke # Failed to deserialize stroke, wrong number of parameters.";
  struct Row
  {
    const char* name;
    QString text;
    QList<int64_t> ids;
    QStringList warnings;
  };
  const Row rows[] = {
    {"three declared, two held", "3\n" + record1 + "\n" + record2, {1, 2}, {missing}},
    {"three declared, two held and a line break", "3\n" + record1 + "\n" + record2 + "\n", {1, 2}, {}},
    {"five header fields", "2\n3\n1 0 0 1 2\n1\n9 9\n" + record2, {2}, {wrong}},
    {"header without count line", "2\n1\n1 0 0 1 2 5 1\n" + record2, {2}, {}},
    {"negative line count", "2\n-4\n" + record2, {2}, {}},
    {"point lines of other shapes skipped", "1\n5\n1 0 0 1 2 4 1\n3\n1 2 3\n7\n8 9", {4}, {}},
    {"empty text", "", {}, {}},
    {"huge declared counts", "99999999999\n99999999999\n" + record2, {}, {wrong, missing}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TestSupport::LogCapture log;
    Glimra::SplineManager manager;
    manager.addSpline(managerInfo(77, {Vec2(0, 0)}));
    manager.deserialize(row.text);
    QList<int64_t> ids;
    for (const Info& info : manager.allSplines())
      ids.append(info.id);
    EXPECT_EQ(ids, row.ids);
    EXPECT_EQ(log.texts(Torvik::Trace::WARNING), row.warnings) << log.texts().join('\n').toStdString();
  }
  Glimra::SplineManager manager;
  manager.deserialize("1\n5\n1 0 0 1 2 4 1\n3\n1 2 3\n7\n8 9");
  ASSERT_EQ(manager.allSplines().size(), 1);
  expectPoints(manager.allSplines()[0].points, {Vec2(8, 9)}, 0.0f);
  // Without a stored depth, the stroke goes on top of those read before it.
  manager.deserialize("2\n" + record1 + "\n" + record2);
  EXPECT_FLOAT_EQ(manager.spline(2).depth, 1.1f);
}

// Live drawing with minDistance 10: the last curve follows the pen until the
// pen is 10 away from that curve's start.
TEST(SplineManager, ContinueWithMinDistance)
{
  struct Row
  {
    const char* name;
    QList<Vec2> pen;
    QList<Vec2> anchors;
  };
  const Row rows[] = {
    {"re-aimed", {Vec2(4, 0), Vec2(8, 0)}, {Vec2(0, 0), Vec2(8, 0)}},
    {"then a new curve", {Vec2(4, 0), Vec2(8, 0), Vec2(12, 0)}, {Vec2(0, 0), Vec2(8, 0), Vec2(12, 0)}},
    {"far steps", {Vec2(20, 0), Vec2(40, 0)}, {Vec2(0, 0), Vec2(20, 0), Vec2(40, 0)}},
    {"just short of 10", {Vec2(9.99f, 0), Vec2(0, 9.99f)}, {Vec2(0, 0), Vec2(0, 9.99f)}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Glimra::SplineManager manager;
    const int64_t id = manager.beginSpline(Vec2(0, 0), 2.0f, managerRed, 1.0f);
    for (const Vec2& p : row.pen)
      manager.continueSpline(id, p, 10.0f);
    expectPoints(manager.spline(id).points, managerPolyline(row.anchors));
  }
  Glimra::SplineManager manager;
  manager.continueSpline(12345, Vec2(1, 1), 10.0f);
  EXPECT_TRUE(manager.allSplines().isEmpty());
}

// A stroke whose list live drawing cannot have made is left as it is.
TEST(SplineManager, ContinueOnAnIrregularListWarns)
{
  Glimra::SplineManager manager;
  Glimra::SplineManager::SplineData data{2.0f, managerRed, 1.0f, {Vec2(0, 0), Vec2(1, 1)}};
  const int64_t id = manager.beginSpline(data, -1);
  TestSupport::LogCapture log;
  manager.continueSpline(id, Vec2(30, 0), 10.0f);
  expectPoints(manager.spline(id).points, {Vec2(0, 0), Vec2(1, 1)}, 0.0f);
  ASSERT_EQ(log.texts(Torvik::Trace::WARNING).size(), 1);
  EXPECT_TRUE(log.texts(Torvik::Trace::WARNING)[0].startsWith("SplineManager::continueSpline # "));
}

// Ending merges nearly collinear curves; a single point stays a point.
TEST(SplineManager, EndSimplifies)
{
  Glimra::SplineManager manager;
  const int64_t line = manager.beginSpline(Vec2(0, 0), 2.0f, managerRed, 1.0f);
  for (int i = 1; i <= 20; ++i)
    manager.continueSpline(line, Vec2(5.0f * i, 0), 1.0f);
  ASSERT_EQ(manager.spline(line).points.size(), 61);
  manager.endSpline(line);
  expectPoints(manager.spline(line).points, {Vec2(0, 0), Vec2(5.0f / 3, 0), Vec2(100 - 5.0f / 3, 0), Vec2(100, 0)});

  const int64_t corner = manager.beginSpline(Vec2(0, 0), 2.0f, managerRed, 1.0f);
  for (const Vec2& p : {Vec2(10, 0), Vec2(20, 0), Vec2(20, 10), Vec2(20, 20)})
    manager.continueSpline(corner, p, 1.0f);
  manager.endSpline(corner);
  EXPECT_EQ(manager.spline(corner).points.size(), 7);
  EXPECT_EQ(manager.spline(corner).points[3].x, 20.0f);
  EXPECT_EQ(manager.spline(corner).points[3].y, 0.0f);

  const int64_t dot = manager.beginSpline(Vec2(3, 3), 2.0f, managerRed, 1.0f);
  manager.endSpline(dot);
  manager.update();
  EXPECT_EQ(manager.spline(dot).points.size(), 1);
  // The point and the line are drawn, the dot is not.
  EXPECT_TRUE(manager.batches().size() == 1);
}

// Drawing order follows depth, equal depths newest first; finished and live
// strokes at depths 1, 3 and 2 are three batches, the live vertices last.
TEST(SplineManager, BatchesFollowTheDepthOrder)
{
  Glimra::SplineManager manager;
  EXPECT_TRUE(manager.isEmpty());
  manager.addSpline(managerInfo(1, managerPolyline({Vec2(0, 0), Vec2(10, 0)}), 1.0f));
  manager.addSpline(managerInfo(2, managerPolyline({Vec2(0, 5), Vec2(10, 5)}), 3.0f));
  const int64_t live = manager.beginSpline(Vec2(0, 10), 2.0f, managerRed, 2.0f);
  manager.continueSpline(live, Vec2(10, 10), 1.0f);
  EXPECT_TRUE(manager.isEmpty());
  manager.update();
  ASSERT_EQ(manager.batches().size(), 3u);
  const auto& b = manager.batches();
  EXPECT_TRUE(b[0].complete);
  EXPECT_FALSE(b[1].complete);
  EXPECT_TRUE(b[2].complete);
  // Finished strokes 4 vertices each (the second with 2 joining ones), then the live stroke.
  EXPECT_EQ(b[0].first, 0);
  EXPECT_EQ(b[0].count, 4);
  EXPECT_EQ(b[2].first, 4);
  EXPECT_EQ(b[2].count, 6);
  EXPECT_EQ(b[1].first, 10);
  EXPECT_EQ(b[1].count, 6);
  const auto& v = manager.vertices();
  ASSERT_EQ(v.size(), 16u);
  // The straight stroke (0, 0)-(10, 0) of width 2.
  const Vec2 expected[] = {Vec2(0, -1), Vec2(0, 1), Vec2(10, -1), Vec2(10, 1)};
  for (int i = 0; i < 4; ++i)
  {
    EXPECT_NEAR(v[size_t(i)].position.x, expected[i].x, 1e-5f);
    EXPECT_NEAR(v[size_t(i)].position.y, expected[i].y, 1e-5f);
  }
  // The next strip joins through a copy of the last vertex and its own first.
  EXPECT_EQ(v[4].position.x, v[3].position.x);
  EXPECT_EQ(v[5].position.x, v[6].position.x);
  EXPECT_NEAR(v[5].position.y, 4.0f, 1e-5f);
  EXPECT_FLOAT_EQ(manager.boundingBox().low.y, -1.0f);
  EXPECT_FLOAT_EQ(manager.boundingBox().high.y, 11.0f);

  // Equal depth: the newer stroke is drawn before the older one.
  Glimra::SplineManager order;
  order.addSpline(managerInfo(1, managerPolyline({Vec2(0, 0), Vec2(10, 0)}), 1.0f, 2.0f));
  order.addSpline(managerInfo(2, managerPolyline({Vec2(0, 0), Vec2(10, 0)}), 2.0f, 4.0f));
  order.addSpline(managerInfo(3, managerPolyline({Vec2(0, 0), Vec2(10, 0)}), 1.0f, 6.0f));
  order.update();
  ASSERT_EQ(order.vertices().size(), 16u);
  EXPECT_NEAR(order.vertices()[0].position.y, -3.0f, 1e-5f);
  EXPECT_NEAR(order.vertices()[6].position.y, -1.0f, 1e-5f);
  EXPECT_NEAR(order.vertices()[12].position.y, -2.0f, 1e-5f);
  EXPECT_FLOAT_EQ(order.currentDepth(), 2.0f);
}

// A stroke changed on top reuses the vertices below it: only its own bytes
// are marked for upload, while a grown drawing is handed over whole.
TEST(SplineManager, UpdateReusesTheUnchangedPrefix)
{
  Glimra::RenderManager::setDrivers({nullptr});
  Glimra::SplineManager manager;
  manager.addSpline(managerInfo(1, managerPolyline({Vec2(0, 0), Vec2(10, 0), Vec2(10, 10)}), 1.0f));
  manager.addSpline(managerInfo(2, managerPolyline({Vec2(0, 5), Vec2(10, 5)}), 2.0f));
  manager.update();
  ASSERT_EQ(manager.vertices().size(), 12u);
  const Glimra::Buffer& buffer = manager.buffer();
  EXPECT_EQ(buffer.data(), manager.vertices().data());
  EXPECT_EQ(buffer.bufferSize(), 12u * 24 + 16384);
  EXPECT_EQ(buffer.takeDirtyRegion(0), Glimra::Buffer::DirtyRegion{});
  const Glimra::SplineManager::Vertex below = manager.vertices()[3];

  Info recoloured = managerInfo(2, managerPolyline({Vec2(0, 5), Vec2(10, 5)}), 2.0f);
  recoloured.color = Torvik::ColorPMA(0, 0, 0.5f, 0.5f);
  manager.addSpline(recoloured);
  manager.update();
  ASSERT_EQ(manager.vertices().size(), 12u);
  EXPECT_EQ(std::memcmp(&manager.vertices()[3], &below, sizeof below), 0);
  EXPECT_EQ(manager.vertices()[11].color.blue(), 0.5f);
  EXPECT_TRUE(manager.isTranslucent());
  EXPECT_EQ(buffer.takeDirtyRegion(0), (Glimra::Buffer::DirtyRegion{6 * 24, 12 * 24}));
  Glimra::RenderManager::setDrivers({});
}

// Mitres at a right angle reach h / 0.7071, never more than h / 0.7.
TEST(SplineManager, MitreAtACorner)
{
  struct Row
  {
    const char* name;
    Vec2 turn;
    float factor;
  };
  const Row rows[] = {
    {"right angle", Vec2(10, 10), 1.0f / std::sqrt(0.5f)},
    {"sharp turn", Vec2(0, 1), 1.0f / 0.7f},
    {"straight on", Vec2(20, 0), 1.0f},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Glimra::SplineManager manager;
    manager.addSpline(managerInfo(1, managerPolyline({Vec2(0, 0), Vec2(10, 0), row.turn}), 1.0f, 4.0f));
    manager.update();
    const auto& v = manager.vertices();
    ASSERT_EQ(v.size(), 6u);
    const Vec2 corner(10, 0);
    EXPECT_NEAR((v[2].position - corner).length(), 2.0f * row.factor, 1e-4f);
    EXPECT_NEAR((v[3].position - corner).length(), 2.0f * row.factor, 1e-4f);
  }
}

namespace
{
  QList<int64_t> managerIds(const QList<Info>& infos)
  {
    QList<int64_t> ids;
    for (const Info& info : infos)
      ids.append(info.id);
    return ids;
  }

  /// First and last point of a piece.
  std::pair<Vec2, Vec2> managerEnds(const Info& info) { return {info.points.front(), info.points.back()}; }
} // namespace

// The circle eraser: a cut in the middle leaves two pieces with new ids and
// the stroke's width, colour and depth; a covered first curve leaves the
// rest of the list; a stroke it only comes near stays as it is.
TEST(SplineManagerErase, CirclePieces)
{
  Glimra::SplineManager manager;
  manager.addSpline(managerInfo(1, managerPolyline({Vec2(0, 0), Vec2(30, 0)}), 1.5f, 3.0f));
  const QList<Vec2> three = managerPolyline({Vec2(0, 20), Vec2(10, 20), Vec2(20, 20), Vec2(30, 20)});
  manager.addSpline(managerInfo(2, three, 2.5f));
  manager.addSpline(managerInfo(3, managerPolyline({Vec2(0, 40), Vec2(30, 40)})));
  manager.update();

  QList<Info> removed, added;
  QString error = "untouched";
  EXPECT_TRUE(manager.erase(Geomi::Circle(Vec2(15, 0), 3), &removed, &added, &error));
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(managerIds(removed), QList<int64_t>{1});
  expectPoints(removed[0].points, managerPolyline({Vec2(0, 0), Vec2(30, 0)}), 0.0f);
  ASSERT_EQ(added.size(), 2);
  for (const Info& piece : added)
  {
    EXPECT_NE(piece.id, 1);
    EXPECT_EQ(piece.width, 3.0f);
    EXPECT_EQ(piece.depth, 1.5f);
    EXPECT_EQ(piece.color.red(), 1.0f);
    EXPECT_EQ(piece.points.size(), 4);
  }
  EXPECT_NE(added[0].id, added[1].id);
  EXPECT_NEAR(managerEnds(added[0]).first.x, 0.0f, 1e-4f);
  EXPECT_NEAR(managerEnds(added[0]).second.x, 12.0f, 0.4f);
  EXPECT_NEAR(managerEnds(added[1]).first.x, 18.0f, 0.4f);
  EXPECT_NEAR(managerEnds(added[1]).second.x, 30.0f, 1e-4f);
  EXPECT_EQ(managerIds(manager.allSplines()).contains(1), false);
  EXPECT_TRUE(manager.spline(added[0].id).points.size() == 4);

  removed.clear();
  added.clear();
  // The circle holds the first curve; the second leaves it just after its
  // start, so the piece begins there and keeps the third curve as it was.
  EXPECT_TRUE(manager.erase(Geomi::Circle(Vec2(5, 20), 5.2f), &removed, &added, nullptr));
  EXPECT_EQ(managerIds(removed), QList<int64_t>{2});
  ASSERT_EQ(added.size(), 1);
  ASSERT_EQ(added[0].points.size(), 7);
  EXPECT_NEAR(added[0].points[0].x, 10.2f, 0.35f);
  EXPECT_EQ(added[0].points[0].y, 20.0f);
  expectPoints(added[0].points.mid(3), three.mid(6), 0.0f);

  // Near the third stroke's bounds, never on its curve.
  removed.clear();
  added.clear();
  const QString before = manager.serialize();
  EXPECT_TRUE(manager.erase(Geomi::Circle(Vec2(15, 44), 3.5f), &removed, &added, nullptr));
  EXPECT_TRUE(removed.isEmpty());
  EXPECT_TRUE(added.isEmpty());
  EXPECT_EQ(manager.serialize(), before);
  EXPECT_TRUE(manager.erase(Geomi::Circle(Vec2(15, 44), 3.5f), nullptr, nullptr, nullptr));
}

// A stroke in a corner of the circle's bounding square but outside the
// circle is ink the circle never touches: it stays.
TEST(SplineManagerErase, CircleKeepsInkInTheCornersOfItsSquare)
{
  Glimra::SplineManager manager;
  const QList<Vec2> corner = managerPolyline({Vec2(6, -9), Vec2(9, -6)});
  manager.addSpline(managerInfo(5, corner));
  manager.update();
  QList<Info> removed, added;
  EXPECT_TRUE(manager.erase(Geomi::Circle(Vec2(0, 0), 10), &removed, &added, nullptr));
  EXPECT_TRUE(removed.isEmpty());
  EXPECT_TRUE(added.isEmpty());
  EXPECT_EQ(managerIds(manager.allSplines()), QList<int64_t>{5});
  // Wholly inside the circle, it goes whole.
  manager.addSpline(managerInfo(6, managerPolyline({Vec2(-3, -3), Vec2(3, 3)})));
  EXPECT_TRUE(manager.erase(Geomi::Circle(Vec2(0, 0), 10), &removed, &added, nullptr));
  EXPECT_EQ(managerIds(removed), QList<int64_t>{6});
  EXPECT_TRUE(added.isEmpty());
}

// Strokes added after the last update can be erased at once.
TEST(SplineManagerErase, StrokesAddedSinceTheUpdateAreErased)
{
  Glimra::SplineManager manager;
  manager.addSpline(managerInfo(1, managerPolyline({Vec2(0, 0), Vec2(10, 0)})));
  manager.update();
  manager.addSpline(managerInfo(2, managerPolyline({Vec2(100, 100), Vec2(120, 100)})));
  const int64_t live = manager.beginSpline(Vec2(200, 0), 2.0f, managerRed, 3.0f);
  manager.continueSpline(live, Vec2(220, 0), 1.0f);
  for (const auto& [centre, id] : {std::pair{Vec2(110, 100), int64_t(2)}, std::pair{Vec2(210, 0), live}})
  {
    QList<Info> removed, added;
    EXPECT_TRUE(manager.erase(Geomi::Circle(centre, 2), &removed, &added, nullptr));
    EXPECT_EQ(managerIds(removed), QList<int64_t>{id});
    EXPECT_EQ(added.size(), 2);
  }
}

// The oriented rectangle: one crossing leaves the part outside, ending at
// the crossing; a degenerate rectangle fails with its text, but only where
// it reaches the drawing.
TEST(SplineManagerErase, RectanglePiecesAndFailure)
{
  Glimra::SplineManager manager;
  manager.addSpline(managerInfo(1, managerPolyline({Vec2(0, 0), Vec2(20, 0)})));
  manager.update();
  const float r = std::sqrt(0.5f);
  // Rotated by 45 degrees about the stroke's end: a diamond from x = 10 to 30.
  const Geomi::Rectangle rotated(Vec2(20, 0), Vec2(r, r), 5.0f * std::sqrt(2.0f), Vec2(-r, r), 5.0f * std::sqrt(2.0f));
  QList<Info> removed, added;
  QString error;
  EXPECT_TRUE(manager.erase(rotated, &removed, &added, &error));
  EXPECT_TRUE(error.isEmpty());
  EXPECT_EQ(managerIds(removed), QList<int64_t>{1});
  ASSERT_EQ(added.size(), 1);
  EXPECT_NEAR(managerEnds(added[0]).first.x, 0.0f, 1e-4f);
  // The search stops at pieces of 0.3 in eraser space, some 2 units here.
  EXPECT_NEAR(managerEnds(added[0]).second.x, 10.0f, 1.0f);
  EXPECT_LE(managerEnds(added[0]).second.x, 10.0f);
  EXPECT_NEAR(managerEnds(added[0]).second.y, 0.0f, 1e-4f);

  struct Row
  {
    const char* name;
    Vec2 centre;
    bool result;
    QString error;
  };
  const Row rows[] = {
    {"zero width on the drawing", Vec2(5, 0), false, "Failed to process eraser area"},
    {"zero width away from it", Vec2(500, 500), true, ""},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    manager.update();
    const QString before = manager.serialize();
    QString text;
    const Geomi::Rectangle flat(row.centre, Vec2(1, 0), 0.0f, Vec2(0, 1), 5.0f);
    EXPECT_EQ(manager.erase(flat, nullptr, nullptr, &text), row.result);
    EXPECT_EQ(text, row.error);
    EXPECT_EQ(manager.serialize(), before);
    EXPECT_EQ(manager.erase(flat, nullptr, nullptr, nullptr), row.result);
  }
}

// Copies are deep and keep the drawing order; clear empties everything.
TEST(SplineManager, CopyAndClear)
{
  Glimra::SplineManager manager;
  manager.addSpline(managerInfo(1, managerPolyline({Vec2(0, 0), Vec2(10, 0)}), 1.0f));
  manager.addSpline(managerInfo(2, managerPolyline({Vec2(0, 5), Vec2(10, 5)}), 2.0f));
  manager.update();
  Glimra::SplineManager copy(manager);
  EXPECT_EQ(copy.serialize(), manager.serialize());
  EXPECT_EQ(copy.vertices().size(), manager.vertices().size());
  manager.removeSpline(1);
  EXPECT_EQ(copy.allSplines().size(), 2);
  copy.update();
  EXPECT_EQ(copy.batches().size(), 1u);
  Glimra::SplineManager moved(std::move(copy));
  EXPECT_EQ(moved.allSplines().size(), 2);
  copy.clear();
  moved.clear();
  EXPECT_TRUE(moved.isEmpty());
  EXPECT_TRUE(moved.allSplines().isEmpty());
  EXPECT_TRUE(moved.boundingBox().isEmpty());
  EXPECT_EQ(moved.currentDepth(), 0.0f);
}

// Adding under an existing id replaces the stroke; beginning a finished
// stroke again makes it live, drawn anew in a live batch; the add-and-remove
// forms add first, then remove.
TEST(SplineManager, ReplaceRestartAndRemove)
{
  Glimra::SplineManager manager;
  manager.addSpline(managerInfo(1, managerPolyline({Vec2(0, 0), Vec2(10, 0)}), 1.0f));
  manager.addSpline(managerInfo(2, managerPolyline({Vec2(0, 5), Vec2(10, 5)}), 2.0f));
  manager.update();
  manager.addSpline(managerInfo(1, managerPolyline({Vec2(0, 0), Vec2(0, 10)}), 3.0f));
  EXPECT_EQ(manager.allSplines().size(), 2);
  manager.update();
  ASSERT_EQ(manager.vertices().size(), 10u);
  // Stroke 1 is now on top and vertical.
  EXPECT_NEAR(manager.vertices()[9].position.y, 10.0f, 1e-5f);
  EXPECT_FLOAT_EQ(manager.boundingBox(1).high.y, 10.0f);

  Glimra::SplineManager::SplineData again = manager.spline(2);
  EXPECT_EQ(manager.beginSpline(again, 2), 2);
  manager.continueSpline(2, Vec2(20, 5), 1.0f);
  manager.update();
  ASSERT_EQ(manager.batches().size(), 2u);
  EXPECT_FALSE(manager.batches()[0].complete);
  EXPECT_TRUE(manager.batches()[1].complete);
  expectPoints(manager.spline(2).points, managerPolyline({Vec2(0, 5), Vec2(10, 5), Vec2(20, 5)}));

  manager.addAndRemoveSplines({managerInfo(3, {Vec2(1, 1)})}, std::vector<int64_t>{1, 3, 99});
  EXPECT_EQ(managerIds(manager.allSplines()), QList<int64_t>{2});
  manager.addAndRemoveSplines({managerInfo(4, {Vec2(1, 1)})}, {managerInfo(2, {})});
  EXPECT_EQ(managerIds(manager.allSplines()), QList<int64_t>{4});
  manager.removeSplines({managerInfo(4, {})});
  manager.removeSpline(12345);
  EXPECT_TRUE(manager.allSplines().isEmpty());
  EXPECT_TRUE(manager.spline(4).points.isEmpty());
  EXPECT_TRUE(manager.boundingBox(4).isEmpty());
}
