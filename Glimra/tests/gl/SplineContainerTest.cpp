// SplineContainerTest.cpp - the timed ink drawing without drawing: its text
// and stream forms byte for byte, bounded stream reads, sampling and the time
// index, the three erasers, undo and redo.
#include <Glimra/gl/spline/Spline.hpp>

#include <Geomi/Interpolating.hpp>
#include <Geomi/Rectangle.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QDataStream>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
  using Glimra::Spline;

  const Torvik::ColorPMA splineWhite(1.0f, 1.0f, 1.0f, 1.0f);

  /// One path of `count` points along the x axis, 10 apart, point i created
  /// at time i.
  void addLine(Spline& spline, int count, float y = 0.0f)
  {
    for (int i = 0; i < count; ++i)
      spline.addControlPoint({10.0f * float(i), y}, splineWhite, 2.0f, float(i));
    spline.endPath();
  }

  const Geomi::Rectangle everywhere(Geomi::Rectf({-1000, -1000}, {1000, 1000}));

  TEST(SplineContainer, TextFormOfOnePointByteForByte)
  {
    Spline spline;
    spline.addControlPoint({1, 2}, splineWhite, 3.0f, 0.0f);
    const QString text = spline.serialize();
    EXPECT_EQ(text, QStringLiteral("1\n1\n1 2 0 10000 1 1 1 1 3\n"));
    Spline read;
    read.deserialize(text);
    EXPECT_EQ(read.serialize(), text);
    ASSERT_EQ(read.pathCount(), 1u);
    EXPECT_EQ(read.pathPoints(0)[0].width, 3.0f);
  }

  TEST(SplineContainer, TextReaderSkipsBadLinesAndStopsAtMissingCounts)
  {
    Spline spline;
    // A short line, a good point, then a second path whose count line is
    // missing; premultiplied colour components are kept as stored.
    spline.deserialize(QStringLiteral("2\n3\n1 2 3\n4 5 6 7 0.25 0.5 0.125 0.5 2\n"));
    ASSERT_EQ(spline.pathCount(), 1u);
    ASSERT_EQ(spline.pathPoints(0).size(), 1u);
    const Spline::Point& p = spline.pathPoints(0)[0];
    EXPECT_EQ(p.position, Geomi::Vector2f(4, 5));
    EXPECT_EQ(p.color.red(), 0.25f);
    EXPECT_EQ(p.color.alpha(), 0.5f);
    EXPECT_EQ(spline.serialize(), QStringLiteral("1\n1\n4 5 6 7 0.25 0.5 0.125 0.5 2\n"));
  }

  TEST(SplineContainer, StreamFormOfOnePathGoldenBytes)
  {
    Spline spline;
    spline.addControlPoint({1, 2}, splineWhite, 3.0f, 0.0f);
    QByteArray bytes;
    {
      QDataStream out(&bytes, QIODevice::WriteOnly);
      out << spline;
    }
    // qint64 0, path count 1, point count 1 (the stream's big-endian order),
    // then x, y, time, erase time, r, g, b, a, width as little-endian floats.
    const QByteArray golden = QByteArray::fromHex("0000000000000000"
                                                  "0000000000000001"
                                                  "0000000000000001"
                                                  "0000803f000000400000000000401c46"
                                                  "0000803f0000803f0000803f0000803f00004040");
    EXPECT_EQ(bytes.toHex(), golden.toHex());
    Spline read;
    QDataStream in(bytes);
    in >> read;
    EXPECT_EQ(in.status(), QDataStream::Ok);
    EXPECT_EQ(read.serialize(), spline.serialize());
  }

  struct StreamRow
  {
    const char* name;
    qint64 pathCount;
    qint64 pointCount;
    int pointsPresent;
  };

  TEST(SplineContainer, BadStreamCountsAreFailedReads)
  {
    const StreamRow rows[] = {
      {"negative point count", 1, -1, 0},
      {"more points than bytes", 1, 1000, 2},
      {"a count beyond the limit", 1, qint64(1) << 40, 2},
      {"a negative path count", -1, 0, 0},
      {"more paths than bytes", 1000000000, 2, 2},
    };
    for (const StreamRow& row : rows)
    {
      SCOPED_TRACE(row.name);
      QByteArray bytes;
      {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << qint64(0) << row.pathCount << row.pointCount;
        for (int i = 0; i < row.pointsPresent; ++i)
        {
          const float values[9] = {float(i), 0, 0, 10000, 1, 1, 1, 1, 2};
          out.writeRawData(reinterpret_cast<const char*>(values), 36);
        }
      }
      Spline read;
      addLine(read, 3);
      QDataStream in(bytes);
      in >> read;
      EXPECT_NE(in.status(), QDataStream::Ok);
      EXPECT_TRUE(read.isEmpty());
      EXPECT_TRUE(read.vertices().empty());
    }
  }

  TEST(SplineContainer, TwoPointsGiveTenSamples)
  {
    Spline spline;
    spline.setCalculationParameters(0.0f, 0.0f);
    addLine(spline, 2);
    spline.recalculate();
    // Ten samples, a pair of vertices each.
    ASSERT_EQ(spline.vertices().size(), 20u);
    // The last sample lies on the interpolating curve at 0.9.
    Geomi::Interpolating curve;
    curve.add({0, 0});
    curve.add({10, 0});
    EXPECT_NEAR(spline.vertices()[18].position.x, curve.getPoint(0, 0.9f).x, 1e-4f);
    EXPECT_NEAR(spline.vertices()[18].range.x, 0.9f, 1e-5f);
    EXPECT_EQ(spline.vertices()[18].range.y, 10000.0f);
    // Half-width 1 on either side of the line.
    EXPECT_NEAR(spline.vertices()[0].position.y, -1.0f, 1e-5f);
    EXPECT_NEAR(spline.vertices()[1].position.y, 1.0f, 1e-5f);

    // A path of one point yields nothing; thinning drops collinear samples.
    Spline single;
    single.addControlPoint({0, 0}, splineWhite, 2.0f, 0.0f);
    single.recalculate();
    EXPECT_TRUE(single.vertices().empty());
    Spline thinned;
    addLine(thinned, 2);
    thinned.recalculate();
    EXPECT_LT(thinned.vertices().size(), 20u);
    EXPECT_GE(thinned.vertices().size(), 4u);
  }

  TEST(SplineContainer, TimeIndexEveryFiftyVertices)
  {
    Spline spline;
    spline.setCalculationParameters(0.0f, 0.0f);
    addLine(spline, 30);
    spline.recalculate();
    ASSERT_EQ(spline.vertices().size(), 580u);
    std::vector<size_t> counts;
    std::vector<float> times;
    for (const auto& [time, count] : spline.timeIndex())
    {
      counts.push_back(count);
      times.push_back(time);
    }
    const std::vector<size_t> expected = {50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 550, 580};
    EXPECT_EQ(counts, expected);
    // The entry for 50 vertices belongs to sample 24, near time 2.4.
    EXPECT_NEAR(times.front(), 2.4f, 1e-3f);
    EXPECT_NEAR(times.back(), 28.9f, 1e-3f);

    struct Row
    {
      float time;
      size_t count;
    };
    // Ink made before the first index entry shows as well: only a time
    // before the first point draws nothing.
    const Row rows[] = {{-1.0f, 0}, {0.0f, 50}, {2.0f, 50}, {3.0f, 100}, {7.0f, 150}, {28.5f, 580}, {100.0f, 580}};
    for (const Row& row : rows)
      EXPECT_EQ(spline.vertexCountAt(row.time), row.count) << "at time " << row.time;
  }

  TEST(SplineContainer, EraseFromATimeOn)
  {
    Spline spline;
    addLine(spline, 11);
    Spline::PointSet erased;
    spline.erase(everywhere, 5.0f, &erased);
    EXPECT_EQ(erased, (Spline::PointSet{{0, 5}}));
    ASSERT_EQ(spline.pathCount(), 1u);
    const std::vector<Spline::Point>& points = spline.pathPoints(0);
    for (size_t i = 0; i < points.size(); ++i)
      EXPECT_EQ(points[i].eraseTime, i <= 5 ? 5.0f : 10000.0f) << "point " << i;
    // Only what the eraser covers.
    Spline partly;
    addLine(partly, 11);
    partly.erase(Geomi::Rectangle(Geomi::Rectf({-1, -1}, {25, 1})), 5.0f, nullptr);
    EXPECT_EQ(partly.pathPoints(0)[2].eraseTime, 5.0f);
    EXPECT_EQ(partly.pathPoints(0)[3].eraseTime, 10000.0f);
  }

  TEST(SplineContainer, PermanentAndTransparentErasers)
  {
    Spline permanent;
    addLine(permanent, 4);
    addLine(permanent, 4, 500.0f);
    Spline::PointSet erased;
    permanent.erasePermanent(Geomi::Rectangle(Geomi::Rectf({-1, -1}, {100, 1})), &erased);
    // The first path is gone; the second moved into its slot.
    ASSERT_EQ(permanent.pathCount(), 1u);
    EXPECT_EQ(permanent.pathPoints(0)[0].position.y, 500.0f);
    EXPECT_EQ(erased, (Spline::PointSet{{0, 0}, {0, 1}, {0, 2}, {0, 3}}));

    Spline transparent;
    addLine(transparent, 4);
    Spline::PointSet faded;
    transparent.eraseWithTransparency(everywhere, &faded);
    ASSERT_EQ(transparent.pathCount(), 1u);
    EXPECT_EQ(faded.size(), 4u);
    for (const Spline::Point& p : transparent.pathPoints(0))
    {
      EXPECT_EQ(p.color.alpha(), 0.0f);
      EXPECT_EQ(p.color.red(), 1.0f);
    }
    transparent.makeOpaque(faded);
    for (const Spline::Point& p : transparent.pathPoints(0))
      EXPECT_EQ(p.color.alpha(), 1.0f);
    // Out-of-range pairs are ignored.
    transparent.makeTransparent({{0, 1}, {5, 0}, {0, 99}});
    EXPECT_EQ(transparent.pathPoints(0)[1].color.alpha(), 0.0f);
    EXPECT_EQ(transparent.pathPoints(0)[0].color.alpha(), 1.0f);
  }

  /// -1 per undone point, +1 per shown one.
  std::vector<int> splineVisibility(const Spline& spline)
  {
    std::vector<int> out;
    for (size_t p = 0; p < spline.pathCount(); ++p)
      for (const Spline::Point& point : spline.pathPoints(p))
        out.push_back(point.eraseTime < 0.0f ? -1 : 1);
    return out;
  }

  TEST(SplineContainer, UndoAndRedoByPoints)
  {
    Spline one;
    addLine(one, 5);
    EXPECT_EQ(one.undoRedo(-3), 3);
    EXPECT_EQ(splineVisibility(one), (std::vector<int>{1, 1, -1, -1, -1}));
    EXPECT_EQ(one.undoRedo(3), 3);
    EXPECT_EQ(splineVisibility(one), (std::vector<int>{1, 1, 1, 1, 1}));
    EXPECT_EQ(one.undoRedo(1), 0);

    Spline two;
    addLine(two, 5);
    addLine(two, 5, 50.0f);
    EXPECT_EQ(two.undoRedo(-7), 7);
    EXPECT_EQ(splineVisibility(two), (std::vector<int>{1, 1, 1, -1, -1, -1, -1, -1, -1, -1}));
    EXPECT_EQ(two.undoRedo(7), 7);
    EXPECT_EQ(splineVisibility(two), std::vector<int>(10, 1));
    // Undo stops at the first point.
    EXPECT_EQ(two.undoRedo(-20), 10);
    EXPECT_EQ(Spline().undoRedo(-1), 0);
  }

  TEST(SplineContainer, TimesAndBounds)
  {
    Spline spline;
    spline.addControlPoint({3, 4}, splineWhite, 1.0f, -5.0f);
    spline.addControlPoint({5, 6}, splineWhite, 1.0f, 2.5f);
    EXPECT_EQ(spline.pathPoints(0)[0].time, 0.0f);
    EXPECT_EQ(spline.beginTime(), 0.0f);
    EXPECT_EQ(spline.endTime(), 2.5f);
    EXPECT_EQ(spline.controlPointCount(), 2u);
    EXPECT_EQ(spline.controlPointBounds(), Geomi::Rectf({3, 4}, {5, 6}));
    spline.clear();
    EXPECT_EQ(spline.controlPointBounds(), Geomi::Rectf({0, 0}, {0, 0}));
    EXPECT_TRUE(spline.isEmpty());
  }
} // namespace
