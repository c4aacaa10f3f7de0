// JsonStepsTest.cpp - the steps of the canvas JSON list on stored documents:
// one table of named cases per group of steps, each comparing the whole
// document (and the warnings) after the step.
#include "JsonStepTestSupport.hpp"

#include <Fabrel/migrations/JsonStepsAnnotationTable.hpp>
#include <Fabrel/migrations/JsonStepsItemGeometry.hpp>
#include <Fabrel/migrations/StrokeMigration.hpp>

#include <Tandel/documents/ServerAttribute.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <stdexcept>

using namespace JsonStepTest;

namespace
{
  // One row of a step's table: the stored document, the whole document expected after the step,
  // and the exact warnings in order. An empty warning list demands that the step logs none.
  struct StepCase
  {
    const char* name;
    // A factory instead of an instance, so rows can share one entry such as `note` and still run
    // on a migration object of their own.
    std::function<std::shared_ptr<Tandel::JSONMigration>()> step;
    QJsonObject input;
    QJsonObject expected;
    QStringList warnings;
  };

  // Documents are compared as indented text so that a failure shows the differing lines.
  // QJsonObject keeps its keys sorted, so the order in which a case lists them does not matter;
  // the order of array entries does.
  std::string text(const QJsonObject& object)
  {
    return QJsonDocument(object).toJson(QJsonDocument::Indented).toStdString();
  }

  // Runs the rows one after another. Each gets its own log capture and its own copies of metadata
  // and input, so warnings or edits of one row cannot reach the next.
  void runCases(const std::vector<StepCase>& cases)
  {
    for (const StepCase& row : cases)
    {
      SCOPED_TRACE(row.name);
      TestSupport::LogCapture log;
      QJsonObject metadata{{"id", "doc"}, {"version", "1"}};
      // A single step must leave the metadata alone. The version is advanced by the migration list
      // that runs the steps, as the test of the JSON lists shows with a list that ends at "33".
      const QJsonObject metadataBefore = metadata;
      QJsonObject document = row.input;
      // True is expected even in the rows with warnings: a node that cannot be migrated is logged
      // and skipped, and the step as a whole still succeeds.
      EXPECT_TRUE(row.step()->migrate(metadata, document));
      EXPECT_EQ(text(document), text(row.expected));
      EXPECT_EQ(metadata, metadataBefore);
      EXPECT_EQ(log.texts(Torvik::Trace::WARNING), row.warnings);
      // A bad node has to show up as a warning; an error in the log fails the row whatever the
      // document looks like.
      EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList());
    }
  }

  // For step classes that take their target version as an argument. The lambda copies the number,
  // so the factory stays usable after this call returns.
  template <typename T>
  std::function<std::shared_ptr<Tandel::JSONMigration>()> stepOf(int version)
  {
    return [version] { return std::make_shared<T>(version); };
  }

  // For step classes that are constructed without a version.
  template <typename T>
  std::function<std::shared_ptr<Tandel::JSONMigration>()> stepOf()
  {
    return [] { return std::make_shared<T>(); };
  }

  // Written out as text so that the expected document does not depend on the helpers; the end of
  // ItemGeometry compares it with what floatBytes and base64 give for 360 by 360.
  const QString SizeOf360 = QStringLiteral("AAC0QwAAtEM=");
} // namespace

// Steps 16, 18, 20 and 21 move and size notes, anchors and tables by their
// rules, in single precision; a short value fails only its node.
TEST(JsonSteps, ItemGeometry)
{
  // Padding of 30 on every side: the location moves by -30 and the size grows by 60 in both
  // directions. (100, 200) becomes (70, 170) and 300 by 150 becomes 360 by 210. The scale of 2 in
  // the first row has no influence.
  const auto note = stepOf<Fabrel::NotePaddingJSONMigration>(16);
  // The location moves back by half the scaled size: with scale 2 and size 40 by 20, (10, 10)
  // becomes (10 - 2 * 40 / 2, 10 - 2 * 20 / 2) = (-30, -10). A missing scale counts as 1, so the
  // same size moves (10, 10) to (-10, 0). With neither scale nor size the result is (10.5, 10.5).
  const auto anchor = stepOf<Fabrel::AnchorOriginJSONMigration>(18);
  // The location moves by 15 times the scale, so scale 2 gives 30 and a missing scale 15. The size
  // shrinks by 30 whatever the scale: 100 becomes 70. Of two scales the first counts here, while
  // the anchor step takes the last.
  const auto table = stepOf<Fabrel::TableBorderJSONMigration>(20);
  // Appends a size to a note that has none. It looks for the attribute's name and does not read
  // the value, so a size that cannot be decoded still keeps the default out.
  const auto broken = stepOf<Fabrel::BrokenNoteSizeJSONMigration>(21);
  // Has the same attributes as a note but another type, which shows that the step selects nodes by
  // type and not by attribute name.
  const QJsonObject other = node("o", "tessary_image_asset", {vecAttr("location", 1, 2), vecAttr("size", 3, 4)});
  // Together with the bare number 7 this covers entries that cannot be matched to a type; they
  // must come through in place and unchanged.
  const QJsonObject noType{{"id", "t"}, {"attributes", QJsonArray{vecAttr("location", 1, 2)}}};

  // In the rows with a short value the location precedes the bad size and could already have been
  // moved when the read fails. The expected document still holds the old location, so a node is
  // changed as a whole or not at all, and the good node after it is migrated as usual.
  const std::vector<StepCase> cases = {
    {"note padding",
     note,
     document(
       {node("n", "tessary_note", {vecAttr("location", 100, 200), floatAttr("scale", 2), vecAttr("size", 300, 150)}),
        other, noType, QJsonValue(7)}),
     document(
       {node("n", "tessary_note", {vecAttr("location", 70, 170), floatAttr("scale", 2), vecAttr("size", 360, 210)}),
        other, noType, QJsonValue(7)}),
     {}},
    {"note padding moves every location and size",
     note,
     document(
       {node("n", "tessary_note", {vecAttr("location", 0, 0), vecAttr("location", 30, 30), vecAttr("size", 0, 0)})}),
     document({node("n", "tessary_note",
                    {vecAttr("location", -30, -30), vecAttr("location", 0, 0), vecAttr("size", 60, 60)})}),
     {}},
    {"note without attributes gains an empty array",
     note,
     document({QJsonObject{{"id", "n"}, {"type", "tessary_note"}}}),
     document({QJsonObject{{"id", "n"}, {"type", "tessary_note"}, {"attributes", QJsonArray()}}}),
     {}},
    {"note with a short size stays as stored",
     note,
     document({node("bad", "tessary_note", {vecAttr("location", 100, 200), floatAttr("size", 3)}),
               node("good", "tessary_note", {vecAttr("location", 100, 200)})}),
     document({node("bad", "tessary_note", {vecAttr("location", 100, 200), floatAttr("size", 3)}),
               node("good", "tessary_note", {vecAttr("location", 70, 170)})}),
     {"NotePaddingJSONMigration # Failed to migrate node bad: BundleReader::read # tried to read past the end"}},
    {"anchor origin",
     anchor,
     document(
       {node("a", "tessary_anchor", {vecAttr("location", 10, 10), floatAttr("scale", 2), vecAttr("size", 40, 20)})}),
     document(
       {node("a", "tessary_anchor", {vecAttr("location", -30, -10), floatAttr("scale", 2), vecAttr("size", 40, 20)})}),
     {}},
    {"anchor without scale and size moves by half a unit",
     anchor,
     document({node("a", "tessary_anchor", {vecAttr("location", 10, 10)})}),
     document({node("a", "tessary_anchor", {vecAttr("location", 10.5f, 10.5f)})}),
     {}},
    {"anchor: the last scale and size win, only the first location moves",
     anchor,
     document({node("a", "tessary_anchor",
                    {floatAttr("scale", 1), vecAttr("size", 1, 1), vecAttr("location", 10, 10), floatAttr("scale", 2),
                     vecAttr("size", 40, 20), vecAttr("location", 5, 5)})}),
     document({node("a", "tessary_anchor",
                    {floatAttr("scale", 1), vecAttr("size", 1, 1), vecAttr("location", -30, -10), floatAttr("scale", 2),
                     vecAttr("size", 40, 20), vecAttr("location", 5, 5)})}),
     {}},
    {"anchor without location is not changed",
     anchor,
     document({QJsonObject{{"id", "a"}, {"type", "tessary_anchor"}}}),
     document({QJsonObject{{"id", "a"}, {"type", "tessary_anchor"}}}),
     {}},
    {"anchor with a 4-byte size is left alone, the others move",
     anchor,
     document({node("short", "tessary_anchor", {vecAttr("location", 10, 10), floatAttr("size", 4)}),
               node("fine", "tessary_anchor", {vecAttr("location", 10, 10), vecAttr("size", 40, 20)})}),
     document({node("short", "tessary_anchor", {vecAttr("location", 10, 10), floatAttr("size", 4)}),
               node("fine", "tessary_anchor", {vecAttr("location", -10, 0), vecAttr("size", 40, 20)})}),
     {"AnchorOriginJSONMigration # Failed to migrate node short: BundleReader::read # tried to read past the end"}},
    {"table border",
     table,
     document(
       {node("t", "tessary_table", {floatAttr("scale", 2), vecAttr("location", 0, 0), vecAttr("size", 100, 100)})}),
     document(
       {node("t", "tessary_table", {floatAttr("scale", 2), vecAttr("location", 30, 30), vecAttr("size", 70, 70)})}),
     {}},
    {"table: the first scale wins",
     table,
     document({node("t", "tessary_table", {vecAttr("location", 0, 0), floatAttr("scale", 2), floatAttr("scale", 3)})}),
     document(
       {node("t", "tessary_table", {vecAttr("location", 30, 30), floatAttr("scale", 2), floatAttr("scale", 3)})}),
     {}},
    {"table without scale",
     table,
     document({node("t", "tessary_table", {vecAttr("location", 0, 0)})}),
     document({node("t", "tessary_table", {vecAttr("location", 15, 15)})}),
     {}},
    {"table with an empty location value",
     table,
     document({node("t", "tessary_table", {QJsonObject{{"name", "location"}}})}),
     document({node("t", "tessary_table", {QJsonObject{{"name", "location"}}})}),
     {"TableBorderJSONMigration # Failed to migrate node t: BundleReader::read # tried to read past the end"}},
    {"note with a size is unchanged",
     broken,
     document({node("n", "tessary_note", {vecAttr("size", 1, 2)})}),
     document({node("n", "tessary_note", {vecAttr("size", 1, 2)})}),
     {}},
    {"note without a size gains 360 by 360",
     broken,
     document({node("n", "tessary_note", {vecAttr("location", 1, 2)}), node("m", "tessary_anchor", {})}),
     document(
       {node("n", "tessary_note", {vecAttr("location", 1, 2), QJsonObject{{"name", "size"}, {"value", SizeOf360}}}),
        node("m", "tessary_anchor", {})}),
     {}},
    {"a malformed size still counts as a size",
     broken,
     document({node("n", "tessary_note", {QJsonObject{{"name", "size"}, {"value", "!"}}})}),
     document({node("n", "tessary_note", {QJsonObject{{"name", "size"}, {"value", "!"}}})}),
     {}},
  };
  runCases(cases);
  // Ties the written-out constant to the helper's encoding; if this fails, the row that expects
  // 360 by 360 proves nothing about the step.
  EXPECT_EQ(base64(floatBytes({360, 360})), SizeOf360);
}

// Steps 6, 7 and 8: containers go and their strokes move up one level, tables
// gain equal shares, vectors become one packed text.
TEST(JsonSteps, AnnotationAndTable)
{
  // A stroke whose parent is a container takes over the container's own parent: s1 goes from "C"
  // to "P". The row with two adjacent containers matters because removing an entry shifts the next
  // one into its place, where a plain index loop would pass over it.
  const auto annotation = stepOf<Fabrel::AnnotationJSONMigration>();
  // The first number of "grid-size" is the column count and the second the row count, so {3, 2}
  // gives three widths of 1/3 and two heights of 1/2. Without a usable grid size there is one
  // share of 1 both ways. New attributes are appended even if one of that name exists. An entry
  // that is no object comes out as an empty object, unlike in the other two steps.
  const auto shares = stepOf<Fabrel::TableCellSizeMigration>();
  // Decodes the texts of a "values" array, joins their bytes and stores the number of entries as
  // "size". Empty entries count too: "ab" and an empty text give two bytes with size 2. A "values"
  // that is already text stays as it is.
  const auto vectors = stepOf<Fabrel::VectorContainerJSONMigration>();
  // This attribute, the depth and the distance are dropped from strokes by the annotation step;
  // the line width stays, because step 9 later takes the node widths from it.
  const QJsonObject finished = simple("finished", intBytes({1}));
  const QJsonObject depth = floatAttr("line-depth", 2);
  const QJsonObject distance = floatAttr("line-points-minimum-distance", 3);
  const QJsonObject width = floatAttr("line-width", 4);
  // Computed in single precision like the stored shares. The comparison is by text, so a share
  // that differs in its last bit would fail.
  const QString third = base64(floatBytes({1.0f / 3.0f}));
  const QString half = QStringLiteral("AAAAPw==");
  const QString one = QStringLiteral("AACAPw==");
  // The vector form between steps 7 and 8: an array with one base64 text per element. An empty
  // list still yields the attribute with an empty array, which is what zero counts must produce.
  const auto shareArray = [](const char* name, std::initializer_list<QString> values) {
    QJsonArray array;
    for (const QString& value : values)
      array.append(value);
    return QJsonObject{{"name", name}, {"values", array}};
  };

  // Two rows show which grid sizes are usable. One of four bytes, {9}, is passed over and the
  // next, {0, -2}, is taken, which leaves both arrays empty. {2147483647, 1} has the right length
  // but exceeds the element limit, so the step warns and falls back to one share instead of
  // building the array.
  const std::vector<StepCase> cases = {
    {"container removed, strokes move to its parent",
     annotation,
     document({node("P", "tessary_note", {}), node("C", "tessary_annotation_container", {}, "P"),
               node("s1", "tessary_annotation", {finished, width, depth, distance}, "C"),
               node("s2", "tessary_annotation", {width}, "C")}),
     document({node("P", "tessary_note", {}), node("s1", "tessary_annotation", {width}, "P"),
               node("s2", "tessary_annotation", {width}, "P")}),
     {}},
    {"two consecutive containers are both removed",
     annotation,
     document({node("C1", "tessary_annotation_container", {}, "P"), node("C2", "tessary_annotation_container", {}, "Q"),
               node("s", "tessary_annotation", {}, "C2")}),
     document({node("s", "tessary_annotation", {}, "Q")}),
     {}},
    {"a stroke outside any container keeps its parent and gains attributes",
     annotation,
     document({QJsonObject{{"id", "s"}, {"parentId", "X"}, {"type", "tessary_annotation"}}, QJsonValue("x")}),
     document(
       {QJsonObject{{"id", "s"}, {"parentId", "X"}, {"type", "tessary_annotation"}, {"attributes", QJsonArray()}},
        QJsonValue("x")}),
     {}},
    {"table of 3 by 2",
     shares,
     document({node("t", "tessary_table", {simple("grid-size", intBytes({3, 2}))})}),
     document({node("t", "tessary_table",
                    {simple("grid-size", intBytes({3, 2})), shareArray("column-widths", {third, third, third}),
                     shareArray("row-heights", {half, half})})}),
     {}},
    {"table without grid-size, an entry that is no object",
     shares,
     document({node("t", "tessary_table", {}), QJsonValue(3)}),
     document({node("t", "tessary_table", {shareArray("column-widths", {one}), shareArray("row-heights", {one})}),
               QJsonObject()}),
     {}},
    {"grid-size of another length is passed over, zero counts give none",
     shares,
     document(
       {node("t", "tessary_table", {simple("grid-size", intBytes({9})), simple("grid-size", intBytes({0, -2}))})}),
     document({node("t", "tessary_table",
                    {simple("grid-size", intBytes({9})), simple("grid-size", intBytes({0, -2})),
                     shareArray("column-widths", {}), shareArray("row-heights", {})})}),
     {}},
    {"a table with widths gains a second attribute",
     shares,
     document({node("t", "tessary_table", {shareArray("column-widths", {half})})}),
     document({node(
       "t", "tessary_table",
       {shareArray("column-widths", {half}), shareArray("column-widths", {one}), shareArray("row-heights", {one})})}),
     {}},
    {"a grid beyond the vector limit is passed over",
     shares,
     document({node("t", "tessary_table", {simple("grid-size", intBytes({2147483647, 1}))})}),
     document({node("t", "tessary_table",
                    {simple("grid-size", intBytes({2147483647, 1})), shareArray("column-widths", {one}),
                     shareArray("row-heights", {one})})}),
     {QStringLiteral("TableCellSizeMigration # Grid size 2147483647 x 1 of node t exceeds the limit of %1 elements; "
                     "passed over")
        .arg(Tandel::ServerAttribute::maxVectorElements())}},
    {"vector values become one packed text",
     vectors,
     document(
       {node("t", "tessary_table",
             {shareArray("row-heights", {base64(floatBytes({1})), base64(floatBytes({2})), base64(floatBytes({3}))}),
              packed("points", floatBytes({5}), 1), floatAttr("scale", 1)}),
        node("u", "tessary_note", {shareArray("x", {base64("ab"), QString()})}), QJsonValue(1)}),
     document({node("t", "tessary_table",
                    {packed("row-heights", floatBytes({1, 2, 3}), 3), packed("points", floatBytes({5}), 1),
                     floatAttr("scale", 1)}),
               node("u", "tessary_note", {packed("x", "ab", 2)}), QJsonValue(1)}),
     {}},
  };
  runCases(cases);
}

namespace
{
  using Geomi::Vector2f;
  using Geomi::Vector3f;
  using Glimra::BezierNode;

  // Gives the handles and the point the same z, since the conversion stores half the line width in
  // all three.
  BezierNode bnode(Vector2f in, Vector2f p, Vector2f out, float z)
  {
    return BezierNode(Vector3f(in.x, in.y, z), Vector3f(p.x, p.y, z), Vector3f(out.x, out.y, z));
  }

  // Compares component by component with a tolerance, because straightened handles come from
  // square roots.
  void expectNear(const std::vector<BezierNode>& actual, const std::vector<BezierNode>& expected)
  {
    // Stops this helper before the loop could index past the end of the shorter vector.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
    {
      const auto a = actual[i].components();
      const auto e = expected[i].components();
      for (size_t c = 0; c < a.size(); ++c)
        EXPECT_NEAR(a[c], e[c], 1e-5) << "node " << i << " component " << c;
    }
  }
} // namespace

// The conversion's cases: node counts, end nodes, straightened and kept
// handles, collapsed handles and the counts that give nothing.
TEST(JsonSteps, BezierNodesFromControlPoints)
{
  // The square root of one half: a handle of length 1 along a diagonal has this much in x and in
  // y.
  const float r = 0.70710678f;
  struct Case
  {
    const char* name;
    std::vector<Vector2f> points;
    float width;
    bool smooth;
    // nullopt means that the points cannot be converted, which is not the same as a conversion to
    // no nodes.
    std::optional<std::vector<BezierNode>> expected;
  };
  // Seven points make three nodes. The middle one lies at (3, 0) with handles to (2, 0) and (3,
  // 1), a right angle. The direction from first to last point is (3, 3), so straightening puts the
  // handles at (3 - r, -r) and (3 + r, r).
  const std::vector<Vector2f> corner = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}, {3, 3}};
  // Accepted are counts of the form 3n + 1, giving n + 1 nodes: 1, 4 and 7 points make 1, 2 and 3
  // nodes. The first node's incoming handle and the last node's outgoing one coincide with their
  // points. If first and last point are equal there is no direction to align with, and both middle
  // handles fall onto the node. A middle handle of length zero leaves its node as it was,
  // including the other handle.
  const std::vector<Case> cases = {
    {"one point", {{5, 5}}, 4, true, std::vector<BezierNode>{bnode({5, 5}, {5, 5}, {5, 5}, 2)}},
    {"four points, no interior node",
     {{0, 0}, {1, 1}, {2, 1}, {3, 0}},
     1,
     true,
     std::vector<BezierNode>{bnode({0, 0}, {0, 0}, {1, 1}, 0.5f), bnode({2, 1}, {3, 0}, {3, 0}, 0.5f)}},
    {"right angle straightened along p6 - p0", corner, 2, true,
     std::vector<BezierNode>{bnode({0, 0}, {0, 0}, {1, 0}, 1), bnode({3 - r, -r}, {3, 0}, {3 + r, r}, 1),
                             bnode({3, 2}, {3, 3}, {3, 3}, 1)}},
    {"right angle kept without smoothing", corner, 2, false,
     std::vector<BezierNode>{bnode({0, 0}, {0, 0}, {1, 0}, 1), bnode({2, 0}, {3, 0}, {3, 1}, 1),
                             bnode({3, 2}, {3, 3}, {3, 3}, 1)}},
    {"handles in line stay",
     {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {5, 0}, {6, 0}, {7, 0}},
     1,
     true,
     std::vector<BezierNode>{bnode({0, 0}, {0, 0}, {1, 0}, 0.5f), bnode({2, 0}, {3, 0}, {5, 0}, 0.5f),
                             bnode({6, 0}, {7, 0}, {7, 0}, 0.5f)}},
    {"equal outer points collapse both handles",
     {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {1, 1}, {0, 0}},
     1,
     true,
     std::vector<BezierNode>{bnode({0, 0}, {0, 0}, {1, 0}, 0.5f), bnode({3, 0}, {3, 0}, {3, 0}, 0.5f),
                             bnode({1, 1}, {0, 0}, {0, 0}, 0.5f)}},
    {"a zero handle keeps the node",
     {{0, 0}, {1, 0}, {3, 0}, {3, 0}, {3, 1}, {3, 2}, {3, 3}},
     1,
     true,
     std::vector<BezierNode>{bnode({0, 0}, {0, 0}, {1, 0}, 0.5f), bnode({3, 0}, {3, 0}, {3, 1}, 0.5f),
                             bnode({3, 2}, {3, 3}, {3, 3}, 0.5f)}},
    {"zero points", {}, 1, true, std::nullopt},
    {"two points", {{0, 0}, {1, 1}}, 1, true, std::nullopt},
    {"three points", {{0, 0}, {1, 1}, {2, 2}}, 1, true, std::nullopt},
    {"five points", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}, 1, true, std::nullopt},
    {"six points", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}, 1, true, std::nullopt},
  };
  for (const Case& row : cases)
  {
    SCOPED_TRACE(row.name);
    const auto nodes = Fabrel::bezierNodesFromControlPoints(row.points, row.width, row.smooth);
    // Both sides must agree before the optionals are dereferenced below.
    ASSERT_EQ(nodes.has_value(), row.expected.has_value());
    if (nodes)
      expectNear(*nodes, *row.expected);
  }
  // The handle lengths stay 1 when straightened.
  const auto nodes = Fabrel::bezierNodesFromControlPoints(corner, 1, true);
  ASSERT_TRUE(nodes);
  const BezierNode& middle = (*nodes)[1];
  // Measures the lengths directly and more tightly than expectNear does: straightening may turn a
  // handle but must not stretch it.
  EXPECT_NEAR(std::hypot(middle.point.x - middle.controlIn.x, middle.point.y - middle.controlIn.y), 1.0, 1e-6);
  EXPECT_NEAR(std::hypot(middle.controlOut.x - middle.point.x, middle.controlOut.y - middle.point.y), 1.0, 1e-6);
}

// Step 9: every "points" attribute becomes Bezier nodes with z half the first
// "line-width" (0.5 without one); an unconvertible stroke becomes empty.
TEST(JsonSteps, VaryingWidthStrokes)
{
  // The points (0, 0), (1, 1), (2, 1) and (3, 0), 32 bytes in all.
  const QByteArray four = floatBytes({0, 0, 1, 1, 2, 1, 3, 0});
  // The function needs its namespace here because the variable being declared already hides the
  // name `document`. Stroke "w" has a line width on both sides of its points, which shows that the
  // first one, 3, is used and gives z = 1.5.
  QJsonObject document = JsonStepTest::document({
    node("w", "tessary_annotation",
         {floatAttr("line-width", 3), packed("points", four, 4), floatAttr("line-width", 9)}),
    node("none", "tessary_annotation", {packed("points", floatBytes({5, 5}), 1)}),
    node("three", "tessary_annotation", {packed("points", floatBytes({0, 0, 1, 1, 2, 2}), 3)}),
    node("extra", "tessary_annotation",
         {QJsonObject{{"name", "points"}, {"values", base64(four)}, {"size", 4}, {"keep", "me"}}}),
    node("plain", "tessary_note", {floatAttr("line-width", 1)}),
  });
  QJsonObject metadata;
  TestSupport::LogCapture log;
  ASSERT_TRUE(Fabrel::VaryingWidthAnnotationJSONMigration().migrate(metadata, document));
  EXPECT_EQ(Fabrel::VaryingWidthAnnotationJSONMigration().targetVersion(), 9);

  const QJsonObject width = attributeOf(document, "w", "points");
  // After the step "size" counts nodes and no longer points: four points become two nodes.
  EXPECT_EQ(width.value("size").toInt(), 2);
  expectNear(nodesOf(width), {bnode({0, 0}, {0, 0}, {1, 1}, 1.5f), bnode({2, 1}, {3, 0}, {3, 0}, 1.5f)});
  expectNear(nodesOf(attributeOf(document, "none", "points")), {bnode({5, 5}, {5, 5}, {5, 5}, 0.5f)});
  const QJsonObject three = attributeOf(document, "three", "points");
  EXPECT_EQ(three.value("values").toString(), QString());
  EXPECT_EQ(three.value("size").toInt(), 0);
  // The attribute is edited in place, so keys the step does not know survive.
  EXPECT_EQ(attributeOf(document, "extra", "points").value("keep").toString(), QStringLiteral("me"));
  EXPECT_EQ(valueOf(document, "plain", "line-width"), std::vector<float>{1});
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList());

  // Short values raise the bundle reader's error out of the step.
  const struct
  {
    const char* name;
    // "ab" is two bytes where a float needs four. In the second row the size claims five points,
    // 40 bytes, but 32 are stored.
    QJsonArray attributes;
  } failing[] = {
    {"short line width", {simple("line-width", "ab"), packed("points", four, 4)}},
    {"fewer point bytes than the size", {packed("points", four, 5)}},
  };
  for (const auto& row : failing)
  {
    SCOPED_TRACE(row.name);
    QJsonObject bad = JsonStepTest::document({node("s", "tessary_annotation", row.attributes)});
    // Unlike the geometry steps, which turn this error into a warning for one node, the stroke
    // step lets it out to its caller. An exception of another type is not caught here and fails
    // the test through the framework.
    try
    {
      (void)Fabrel::VaryingWidthAnnotationJSONMigration().migrate(metadata, bad);
      ADD_FAILURE() << "no error";
    }
    catch (const std::out_of_range& error)
    {
      EXPECT_STREQ(error.what(), "BundleReader::read # tried to read past the end");
    }
  }
}

// The database step's text forms: points read with their exponents whole,
// and the array literal of the example, each float read back exactly.
TEST(JsonSteps, StrokeTextForms)
{
  using Fabrel::VaryingWidthAnnotationPSQLMigration;
  // The first two rows use the text PostgreSQL prints for an array of composites, quoted because
  // the elements contain commas. The third has neither braces nor quotes, so the pairs are
  // recognised by their parentheses. Reading "1e-05" up to the "e" would yield 1, hence the rows
  // with exponents in both notations.
  const struct
  {
    const char* name;
    QString text;
    std::vector<Vector2f> points;
  } parsed[] = {
    {"array of composites", "{\"(1.5,2)\",\"(3,4)\"}", {{1.5f, 2}, {3, 4}}},
    {"exponents read whole", "{\"(1e-05,2)\",\"(-3.5E+02,4e3)\"}", {{1e-05f, 2}, {-350, 4000}}},
    {"negative and fractional", "(-0.25,.5) (7.,-8)", {{-0.25f, 0.5f}, {7, -8}}},
    {"empty", "{}", {}},
  };
  for (const auto& row : parsed)
  {
    SCOPED_TRACE(row.name);
    const auto points = VaryingWidthAnnotationPSQLMigration::parsePoints(row.text);
    ASSERT_EQ(points.size(), row.points.size());
    for (size_t i = 0; i < points.size(); ++i)
    {
      // Exact equality is intended: the parsed value must be the very float that the literal
      // denotes.
      EXPECT_EQ(points[i].x, row.points[i].x);
      EXPECT_EQ(points[i].y, row.points[i].y);
    }
  }

  // Width 3 gives z = 1.5. The literal lists incoming handle, point and outgoing handle, with x, y
  // and z for each, so the first node reads (1.5, 2), (1.5, 2), (3, 4) with 1.5 after every pair.
  const auto nodes = Fabrel::bezierNodesFromControlPoints({{1.5f, 2}, {3, 4}, {5, 6}, {7, 8}}, 3, true);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(VaryingWidthAnnotationPSQLMigration::arrayLiteral(*nodes),
            QStringLiteral("{\"(1.5,2,1.5,1.5,2,1.5,3,4,1.5)\",\"(5,6,1.5,7,8,1.5,7,8,1.5)\"}"));
  // Neither 0.1 nor 1e-05 has an exact binary form. Nine significant digits are enough to identify
  // a float, which is why 0.100000001 is written and why the last check gets 1e-05f back from
  // 9.99999975e-06.
  const auto tiny = Fabrel::bezierNodesFromControlPoints({{0.1f, 1e-05f}}, 0.2f, true);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(VaryingWidthAnnotationPSQLMigration::arrayLiteral(*tiny),
            QStringLiteral("{\"(0.100000001,9.99999975e-06,0.100000001,0.100000001,9.99999975e-06,0.100000001,"
                           "0.100000001,9.99999975e-06,0.100000001)\"}"));
  EXPECT_EQ(VaryingWidthAnnotationPSQLMigration::parsePoints(QStringLiteral("(0.100000001,9.99999975e-06)"))[0].y,
            1e-05f);
}
