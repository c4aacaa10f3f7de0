// Tests of spline attributes: handles, evaluation, point editing, change
// notifications, layers and the text and archive forms.

#include <Attrix/ArchiveElement.hpp>
#include <Attrix/AttributeSpline.hpp>
#include <Attrix/Node.hpp>
#include <Attrix/XMLArchive.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using Attrix::Attribute;
using Attrix::AttributeSpline;
using V = Geomi::Vector2f;

namespace
{
  /// A spline whose change notifications are counted.
  struct Counted
  {
    // The null parent leaves the spline outside any node, so the tests count notifications without
    // a tree.
    AttributeSpline spline{nullptr, "curve"};
    int changes = 0;
    Counted()
    {
      // The listener captures this, so a Counted must stay where it was constructed; a copied or
      // moved one would still count into the old object.
      spline.addListener([this] { ++changes; });
    }
  };

  // The size is asserted first because the loop indexes both lists with one counter. A failed
  // assertion leaves only this helper, and the calling test goes on.
  void expectPoints(const AttributeSpline::Points& actual, const AttributeSpline::Points& expected)
  {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
    {
      EXPECT_FLOAT_EQ(actual[i].x, expected[i].x) << "point " << i;
      EXPECT_FLOAT_EQ(actual[i].y, expected[i].y) << "point " << i;
    }
  }
}

// A lone point has no influence on evaluation: with (0.5, 0.9) present, 0.7 still gives 0.7. The
// input is not clamped either, so -2 gives -2.
TEST(SplineTest, FewerThanTwoPointsGiveTheIdentity)
{
  AttributeSpline spline;
  EXPECT_EQ(spline.type(), QByteArray("spline"));
  EXPECT_FLOAT_EQ(spline.value(0.3f), 0.3f);
  spline.insert(0.5f, 0.9f);
  EXPECT_FLOAT_EQ(spline.value(-2.0f), -2.0f);
  EXPECT_FLOAT_EQ(spline.value(0.7f), 0.7f);
}

TEST(SplineTest, HandlesAndEvaluationOfTheDiagonal)
{
  AttributeSpline spline;
  spline.setPoints({V(0, 0), V(1, 1)});
  // The list holds two entries per control point, four here and six for the three points in
  // MoveTakesThePoints. It starts and ends with the outer control points.
  expectPoints(spline.intermediatePoints(), {V(0, 0), V(0, 0), V(0.75f, 0.75f), V(1, 1)});
  // The step is a power of two, so x stays exact and the loop ends at 0.9375. The handles lie on
  // the diagonal, and the margin leaves room for an approximate evaluation.
  for (float x = 0.0f; x < 1.0f; x += 0.0625f)
    EXPECT_NEAR(spline.value(x), x, 0.0002f) << x;
  // From two points on, inputs outside the range take the y of the nearest end point, unlike the
  // unclamped identity above.
  EXPECT_FLOAT_EQ(spline.value(-0.5f), 0.0f);
  EXPECT_FLOAT_EQ(spline.value(1.0f), 1.0f);
  EXPECT_FLOAT_EQ(spline.value(7.0f), 1.0f);
  EXPECT_TRUE(spline.isIdentity());

  // A curve through a raised middle point stays between its neighbours and
  // passes through the point.
  spline.insert(0.5f, 0.8f);
  EXPECT_NEAR(spline.value(0.5f), 0.8f, 0.001f);
  for (float x = 0.0f; x <= 1.0f; x += 0.125f)
  {
    EXPECT_GE(spline.value(x), -0.001f) << x;
    EXPECT_LE(spline.value(x), 1.001f) << x;
  }
  const auto& h = spline.intermediatePoints();
  // Handles that ran backwards in x could give one x several y values, so their order matters as
  // much as that of the points.
  for (size_t i = 1; i < h.size(); ++i)
    EXPECT_LE(h[i - 1].x, h[i].x) << "handle " << i;
}

TEST(SplineTest, InsertRemoveNearestAndEdges)
{
  AttributeSpline spline;
  spline.setPoints({V(0, 0), V(1, 1)});
  // insert returns the index the point received, which is the index removeControlPoint takes
  // below.
  EXPECT_EQ(spline.insert(0.5f, 0.2f), 1);
  EXPECT_EQ(spline.insert(0.5f, 0.4f), 2) << "equal x goes after the existing point";
  expectPoints(spline.points(), {V(0, 0), V(0.5f, 0.2f), V(0.5f, 0.4f), V(1, 1)});
  spline.removeControlPoint(1);
  expectPoints(spline.points(), {V(0, 0), V(0.5f, 0.4f), V(1, 1)});

  V point(-1, -1);
  AttributeSpline two;
  EXPECT_EQ(two.nearestControlPoint(0.5f, point), -1);
  // Without points the result is -1 and the output argument keeps its old value, so callers must
  // check the index before using the point.
  EXPECT_EQ(point, V(-1, -1));
  // Both points are exactly 0.25 away from 0.5, which makes a true tie. With 0.8 in the next case
  // the distances are 0.25 and 0.3, and the first point wins.
  two.setPoints({V(0.25f, 1), V(0.75f, 2)});
  EXPECT_EQ(two.nearestControlPoint(0.5f, point), 1) << "a tie goes to the following point";
  EXPECT_EQ(point, V(0.75f, 2));
  two.setPoints({V(0.25f, 1), V(0.8f, 2)});
  EXPECT_EQ(two.nearestControlPoint(0.5f, point), 0);
  EXPECT_EQ(two.nearestControlPoint(-3.0f, point), 0);
  EXPECT_EQ(two.nearestControlPoint(9.0f, point), 1);

  AttributeSpline empty;
  empty.fixEdges();
  expectPoints(empty.points(), {V(0, 0), V(1, 1)});
  AttributeSpline nearEdge;
  // A point at 0.002 is close enough to count as the left edge: no (0, 0) is added and its x is
  // not moved to 0. Only the right edge is filled in.
  nearEdge.setPoints({V(0.002f, 0.3f)});
  nearEdge.fixEdges();
  expectPoints(nearEdge.points(), {V(0.002f, 0.3f), V(1, 1)});
  AttributeSpline middle;
  middle.setPoints({V(0.5f, 0.3f)});
  middle.fixEdges();
  expectPoints(middle.points(), {V(0, 0), V(0.5f, 0.3f), V(1, 1)});
}

TEST(SplineTest, FuzzyIdentity)
{
  EXPECT_TRUE(AttributeSpline::fuzzyEqual(0.0f, 0.0f));
  EXPECT_FALSE(AttributeSpline::fuzzyEqual(0.0f, 0.0001f));
  EXPECT_TRUE(AttributeSpline::fuzzyEqual(0.5f, 0.5000001f));
  EXPECT_FALSE(AttributeSpline::fuzzyEqual(std::nanf(""), std::nanf("")));
  AttributeSpline spline;
  EXPECT_TRUE(spline.isIdentity());
  spline.setPoints({V(0.5f, 0.5000001f)});
  EXPECT_TRUE(spline.isIdentity());
  // isIdentity judges the points and not the evaluation. This single point is off the diagonal, so
  // the answer is false, although value() returns its input with fewer than two points.
  spline.setPoints({V(0, 0.0001f)});
  EXPECT_FALSE(spline.isIdentity());
}

// Every change of the points ends in at most one notification; a change to
// points fuzzy-equal to the present ones sends none, except changeUniform(0).
TEST(SplineTest, ChangeNotifications)
{
  Counted c;
  c.spline.setPoints({V(0, 0), V(1, 1)});
  EXPECT_EQ(c.changes, 1);
  c.spline.setPoints({V(0, 0), V(1.000001f, 1)});
  EXPECT_EQ(c.changes, 1);
  // A zero shift leaves the points as they are but still notifies, so the count goes from 1 to 2.
  c.spline.changeUniform(0.0f);
  EXPECT_EQ(c.changes, 2);
  c.spline.changeUniform(0.25f);
  EXPECT_EQ(c.changes, 3);
  EXPECT_FLOAT_EQ(c.spline.points()[0].y, 0.25f);
  // Insert, remove and clear notify once each, taking the count from 3 to 6. Clearing also drops
  // the handles, which would otherwise describe points that are gone.
  c.spline.insert(0.5f, 0.5f);
  c.spline.removeControlPoint(1);
  c.spline.clear();
  EXPECT_EQ(c.changes, 6);
  EXPECT_TRUE(c.spline.intermediatePoints().empty());
  c.spline.changed();
  EXPECT_EQ(c.changes, 7);
}

TEST(SplineTest, DefaultsAndCopyBetweenLayers)
{
  TestSupport::LogCapture log;
  Counted c;
  c.spline.setPoints({V(0, 0), V(1, 1)});
  c.spline.setAsDefaults();
  EXPECT_FALSE(c.spline.isChanged());
  c.spline.insert(0.5f, 0.9f);
  EXPECT_TRUE(c.spline.isChanged());
  // Editing the points makes the spline changed without making it report a value on the user
  // layer.
  EXPECT_FALSE(c.spline.isValueDefinedOnLayer(Attribute::USER));

  // The earlier setPoints and insert have notified already, so the count restarts here to isolate
  // the copies.
  c.changes = 0;
  // A refused copy logs one error, keeps the three points and sends no notification.
  c.spline.copyValueFromLayer(Attribute::ABOVE_DEFAULT, Attribute::USER);
  EXPECT_EQ(c.spline.points().size(), 3u);
  EXPECT_EQ(c.changes, 0);
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
            QStringList{"ColorSpline::copyValuesFromLayer can only copy values from default layer to user layer."});

  // Copying the defaults back discards the inserted point and clears the changed state, with a
  // single notification.
  c.spline.copyValueFromLayer(Attribute::DEFAULT, Attribute::USER);
  expectPoints(c.spline.points(), {V(0, 0), V(1, 1)});
  EXPECT_FALSE(c.spline.isChanged());
  EXPECT_EQ(c.changes, 1);

  c.spline.insert(0.25f, 0.5f);
  // The opposite direction is accepted too: the present points become the defaults, so the spline
  // no longer counts as changed.
  c.spline.copyValueFromLayer(Attribute::USER, Attribute::DEFAULT);
  expectPoints(c.spline.defaultPoints(), {V(0, 0), V(0.25f, 0.5f), V(1, 1)});
  EXPECT_FALSE(c.spline.isChanged());
}

TEST(SplineTest, PointTextForm)
{
  AttributeSpline spline;
  spline.setPoints({V(0, 0), V(0.5f, 0.75f)});
  EXPECT_EQ(spline.serialize(), QByteArray("0 0 0.5 0.75 "));
  // The text form shortens 0.123456 to 0.123, so a round trip through it loses precision. The
  // comparison after reading therefore expects 0.123.
  spline.setPoints({V(0, 0), V(0.123456f, 1), V(1, 1)});
  EXPECT_EQ(spline.serialize(), QByteArray("0 0 0.123 1 1 1 "));

  Counted c;
  EXPECT_TRUE(c.spline.deserialize(spline.serialize()));
  expectPoints(c.spline.points(), {V(0, 0), V(0.123f, 1), V(1, 1)});
  EXPECT_EQ(c.changes, 2) << "one for clearing, one for the points read";

  // Pairs in the order read; reading stops at the first word; an unpaired
  // number is dropped; the edges are added.
  EXPECT_TRUE(c.spline.deserialize("0.7 0.1 0.3 0.2 x 0.5 0.5"));
  // The points are not sorted on reading: 0.7 stays before 0.3, and the edges are put around them.
  expectPoints(c.spline.points(), {V(0, 0), V(0.7f, 0.1f), V(0.3f, 0.2f), V(1, 1)});
  EXPECT_TRUE(c.spline.deserialize("0.5 0.5 0.9"));
  expectPoints(c.spline.points(), {V(0, 0), V(0.5f, 0.5f), V(1, 1)});
  // Empty text is no failure; it leaves the plain diagonal made of the two added edges.
  EXPECT_TRUE(c.spline.deserialize(""));
  expectPoints(c.spline.points(), {V(0, 0), V(1, 1)});
}

TEST(SplineTest, ArchiveRoundTrip)
{
  Attrix::Node source(nullptr, "root");
  AttributeSpline curve(&source, "red");
  curve.setPoints({V(0, 0), V(0.333333f, 0.9f), V(1, 1)});
  QByteArray bytes;
  ASSERT_TRUE(source.saveToMemoryXML(bytes, 0)) << "written whatever the layer options are";
  // The archive keeps six digits where the text form keeps three, so the points survive the round
  // trip below.
  EXPECT_TRUE(bytes.contains("<Vector2T>0.333333 0.9</Vector2T>")) << bytes.constData();
  EXPECT_TRUE(bytes.contains("<red>")) << "no properties: " << bytes.constData();

  Attrix::Node target(nullptr, "root");
  AttributeSpline curve2(&target, "red");
  // The target starts with another point to show that loading replaces the points and does not add
  // to them.
  curve2.setPoints({V(0.5f, 0.5f)});
  ASSERT_TRUE(target.loadFromMemoryXML(bytes));
  expectPoints(curve2.points(), curve.points());

  Attrix::XMLArchive archive;
  AttributeSpline unnamed;
  // Without a name the element is called after the class.
  EXPECT_EQ(unnamed.serialize(archive).name(), QStringLiteral("AttributeSpline"));
  // Children of any name; unreadable numbers give 0; no edges are added.
  Attrix::ArchiveElement element = archive.createElement(QStringLiteral("s"));
  Attrix::ArchiveElement child = archive.createElement(QStringLiteral("p"));
  child.set(QStringLiteral("0.5 oops"));
  element.add(child);
  ASSERT_TRUE(unnamed.deserialize(element));
  expectPoints(unnamed.points(), {V(0.5f, 0)});
}

TEST(SplineTest, MoveTakesThePoints)
{
  AttributeSpline spline(nullptr, "curve");
  spline.setPoints({V(0, 0), V(0.5f, 0.7f), V(1, 1)});
  AttributeSpline moved(std::move(spline));
  EXPECT_EQ(moved.name(), QByteArray("curve"));
  EXPECT_EQ(moved.points().size(), 3u);
  // The changed state moves along with the points; it is true because setAsDefaults was not
  // called.
  EXPECT_TRUE(moved.isChanged());
  AttributeSpline assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.intermediatePoints().size(), 6u);
}
