// InitCanvasOperatorTest.cpp - the repair a canvas gets at each root update:
// fixed children, connector ends, depths, anchor ids, colour presets, note
// text colours; the mended faults (a locked duplicate anchor id, a depth of
// another type); and that a repaired canvas is left as it is.
#include "CanvasOperatorTestSupport.hpp"

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/operators/InitCanvasServerOperator.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QStringList>

#include <cmath>
#include <limits>

using namespace CanvasOps;

namespace
{
  class InitCanvas : public CanvasOps::Fixture
  {
  protected:
    void SetUp() override
    {
      CanvasOps::Fixture::SetUp();
      document->addOperator(std::make_shared<Fabrel::InitCanvasServerOperator>());
    }

    void update() { document->setRootNode(root); }

    QStringList warnings() const { return log.texts(Torvik::Trace::WARNING); }

    TestSupport::LogCapture log;
  };

  constexpr float InitCanvasOperatorNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float Inf = std::numeric_limits<float>::infinity();
} // namespace

// The five fixed children arrive in their order, recorded and sent, each
// with a fresh guid; the upload folder is named.
TEST_F(InitCanvas, AddsTheFixedChildrenInOrder)
{
  update();
  EXPECT_EQ(calls("childNodeAdded"),
            QStringList({"childNodeAdded root browser-bookmarks", "childNodeAdded root ip-stream-bookmarks",
                         "childNodeAdded root background", "childNodeAdded root upload-folder",
                         "childNodeAdded root connectors"}));
  const std::pair<const char*, const char*> expected[] = {{"browser-bookmarks", "tessary_bookmark_container"},
                                                          {"ip-stream-bookmarks", "tessary_bookmark_container"},
                                                          {"background", "tessary_canvas_background"},
                                                          {"upload-folder", "tessary_folder"},
                                                          {"connectors", "tessary_connector_container"}};
  QSet<QByteArray> guids;
  for (const auto& [id, type] : expected)
  {
    SCOPED_TRACE(id);
    const NodePtr made = root->childNode(id);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->typeName(), QByteArray(type));
    EXPECT_EQ(made->guid().size(), 36);
    guids.insert(made->guid());
  }
  EXPECT_EQ(guids.size(), 5);
  EXPECT_EQ(root->childNode("upload-folder")->stringAttributeValue("folder-name"), QStringLiteral("Upload folder"));
  EXPECT_EQ(warnings(), QStringList());
}

// Present children are kept; only the missing ones are added.
TEST_F(InitCanvas, KeepsPresentChildren)
{
  const NodePtr background = child(root, "tessary_canvas_background", "background");
  update();
  EXPECT_EQ(root->childNode("background"), background);
  EXPECT_EQ(calls("childNodeAdded").size(), 4);
}

// Connectors whose ends do not both name a node of the canvas go, each
// reported deleted once; "dst" is not read when "src" fails.
TEST_F(InitCanvas, RemovesConnectorsWithoutBothEnds)
{
  struct Row
  {
    const char* name;
    std::optional<const char*> src; // nullopt: no attribute
    std::optional<const char*> dst;
    bool srcWithoutValue;
    bool kept;
  };
  const Row rows[] = {
    {"both ends exist", "note", "note", false, true},         {"dst empty", "note", "", false, false},
    {"src without value", std::nullopt, "note", true, false}, {"src missing", std::nullopt, "note", false, false},
    {"dst missing", "note", std::nullopt, false, false},      {"ends name the root", "root", "note", false, true},
    {"src names no node", "nowhere", "note", false, false},   {"end below the connectors", "note", "conn", false, true},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    client.calls.clear();
    root = node("tessary_shared_canvas", "root");
    child(root, "tessary_note", "note");
    const NodePtr connectors = child(root, "tessary_connector_container", "connectors");
    const NodePtr connector = child(connectors, "tessary_connector", "conn");
    if (row.src)
      set<QString>(connector, "src", QString::fromUtf8(*row.src));
    if (row.srcWithoutValue)
      connector->addChildAttribute(
        std::make_shared<Tandel::ServerAttributeSimple>(document.get(), "src", Wendrel::WireTypeId::Text), false);
    if (row.dst)
      set<QString>(connector, "dst", QString::fromUtf8(*row.dst));
    update();
    EXPECT_EQ(connectors->childNode("conn") != nullptr, row.kept);
    EXPECT_EQ(calls("nodeDeleted"), row.kept ? QStringList() : QStringList({"nodeDeleted conn"}));
  }
}

// The depth examples: each sibling group is at least 1 and strictly rising
// by 0.5 in the order of the old values; good values are not written.
TEST_F(InitCanvas, OrdersSiblingDepths)
{
  struct Row
  {
    const char* name;
    std::vector<float> before; // for the children "a", "b", "c" in turn
    std::vector<float> after;
    int writes;
  };
  const Row rows[] = {
    {"low and equal", {0.2f, 0.2f, 0.5f}, {10.0f, 11.0f, 12.0f}, 3},
    {"too close", {3.0f, 3.2f, 5.0f}, {3.0f, 4.0f, 5.0f}, 1},
    {"close but apart", {1.0f, 1.5f, 1.7f}, {1.0f, 1.5f, 2.5f}, 1},
    {"good", {1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f}, 0},
    {"NaN alone", {InitCanvasOperatorNaN}, {10.0f}, 1},
    {"NaN between", {3.0f, InitCanvasOperatorNaN, 5.0f}, {3.0f, 6.0f, 5.0f}, 1},
    {"infinite first", {Inf, 2.0f}, {3.0f, 2.0f}, 1},
    {"order by value not id", {5.0f, 1.0f}, {5.0f, 1.0f}, 0},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    client.calls.clear();
    root = node("tessary_shared_canvas", "root");
    std::vector<NodePtr> items;
    const char* ids[] = {"a", "b", "c"};
    for (size_t i = 0; i < row.before.size(); ++i)
    {
      items.push_back(child(root, "tessary_note", ids[i]));
      set<float>(items.back(), "depth", row.before[i]);
    }
    update();
    for (size_t i = 0; i < items.size(); ++i)
      EXPECT_EQ(floatValue(items[i], "depth"), row.after[i]) << ids[i];
    EXPECT_EQ(calls("attributeSimpleChanged depth").size(), row.writes);
  }
}

// Nested groups are repaired too, each apart from the others.
TEST_F(InitCanvas, OrdersNestedGroups)
{
  const NodePtr outer = child(root, "tessary_folder", "f");
  set<float>(outer, "depth", 0.0f);
  const NodePtr inner = child(outer, "tessary_note", "n");
  set<float>(inner, "depth", 0.5f);
  update();
  EXPECT_EQ(floatValue(outer, "depth"), 10.0f);
  EXPECT_EQ(floatValue(inner, "depth"), 10.0f);
}

// Mended fault: a depth of another type used to throw out of the repair
// and the engine's root update, so the fixed children never came. It is
// skipped with a warning and the repair finishes.
TEST_F(InitCanvas, SkipsADepthOfAnotherType)
{
  const NodePtr odd = child(root, "tessary_note", "a");
  set<int>(odd, "depth", 0);
  const NodePtr good = child(root, "tessary_note", "b");
  set<float>(good, "depth", 0.0f);
  update();
  EXPECT_EQ(warnings(),
            QStringList({"InitCanvasServerOperator::fixDepth # depth of a has type 9, not float; skipped"}));
  EXPECT_EQ(odd->intAttributeValue("depth"), 0);
  EXPECT_EQ(floatValue(good, "depth"), 10.0f);
  EXPECT_EQ(calls("childNodeAdded").size(), 5);
}

// Two anchors sharing an id: the first in id order keeps it, the other
// gets a new one, and the list holds each once.
TEST_F(InitCanvas, RenewsADuplicateAnchorId)
{
  const NodePtr first = child(root, "tessary_anchor", "a1");
  set<int64_t>(first, "anchor-id", int64_t(42));
  const NodePtr second = child(root, "tessary_anchor", "a2");
  set<int64_t>(second, "anchor-id", int64_t(42));
  auto list = std::make_shared<Tandel::ServerAttributeVectorContainer>(
    document.get(), "anchor-ids", encoded<int64_t>(42), 1, Wendrel::WireTypeId::Vector | Wendrel::WireTypeId::Int64);
  root->addChildAttribute(list, false);
  update();
  EXPECT_EQ(first->int64AttributeValue("anchor-id"), 42);
  const std::optional<int64_t> renewed = second->int64AttributeValue("anchor-id");
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, 42);
  std::vector<int64_t> listed = int64List(*vector("anchor-ids"));
  std::sort(listed.begin(), listed.end());
  std::vector<int64_t> expected = {42, *renewed};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(warnings(), QStringList({"InitCanvasServerOperator::fixAnchors # found duplicate anchor-id, fixing",
                                     "InitCanvasServerOperator::fixAnchors # anchor-ids is missing an id, adding"}));
}

// Mended fault: a duplicate whose id a client holds locked made the repair
// write fresh ids for ever. It is left for a later update, with a warning,
// and the repair finishes.
TEST_F(InitCanvas, LeavesALockedDuplicateAnchorIdAndFinishes)
{
  const NodePtr first = child(root, "tessary_anchor", "a1");
  set<int64_t>(first, "anchor-id", int64_t(42));
  const NodePtr second = child(root, "tessary_anchor", "a2");
  auto locked = set<int64_t>(second, "anchor-id", int64_t(42));
  ASSERT_TRUE(locked->lockToClient(5));
  update();
  EXPECT_EQ(second->int64AttributeValue("anchor-id"), 42);
  EXPECT_TRUE(
    log.contains(Torvik::Trace::WARNING,
                 "InitCanvasServerOperator::fixAnchors # anchor-id of a2 is locked, left for a later update"));
  ASSERT_NE(vector("anchor-ids"), nullptr);
  EXPECT_EQ(int64List(*vector("anchor-ids")), std::vector<int64_t>({42}));
  EXPECT_EQ(calls("childNodeAdded").size(), 5);
}

// A locked depth keeps its value and the rest of the repair goes on.
TEST_F(InitCanvas, KeepsALockedDepth)
{
  const NodePtr item = child(root, "tessary_note", "a");
  auto depth = set<float>(item, "depth", 0.0f);
  ASSERT_TRUE(depth->lockToClient(5));
  update();
  EXPECT_EQ(floatValue(item, "depth"), 0.0f);
  EXPECT_NE(vector("annotation-color-presets"), nullptr);
}

// The anchor list is rebuilt, kept in step, or not made at all.
TEST_F(InitCanvas, AnchorList)
{
  struct Row
  {
    const char* name;
    std::vector<int64_t> anchors;             // anchor-id of the anchors "a0", "a1", ...
    std::optional<std::vector<int64_t>> list; // nullopt: no "anchor-ids"
    std::optional<std::vector<int64_t>> after;
    QStringList warnings;
  };
  const QString missing = QStringLiteral("InitCanvasServerOperator::fixAnchors # anchor-ids is missing an id, adding");
  const QString extra =
    QStringLiteral("InitCanvasServerOperator::fixAnchors # anchor-ids contains an extra id, removing");
  const QString rebuilding = QStringLiteral("InitCanvasServerOperator::fixAnchors # anchor-ids is missing, rebuilding");
  // 3 and 7 encode as 03 00.. and 07 00..: byte-wise order is 3, 7.
  const Row rows[] = {
    {"missing list", {7, 3}, std::nullopt, std::vector<int64_t>{3, 7}, {rebuilding, missing, missing}},
    {"no anchors and no list", {}, std::nullopt, std::nullopt, {}},
    {"twice and a stray", {5, 6}, std::vector<int64_t>{5, 5, 99, 6}, std::vector<int64_t>{5, 6}, {extra, extra}},
    {"in step", {5, 6}, std::vector<int64_t>{6, 5}, std::vector<int64_t>{6, 5}, {}},
    {"empty list without anchors", {}, std::vector<int64_t>{}, std::vector<int64_t>{}, {}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    log.clear();
    root = node("tessary_shared_canvas", "root");
    for (size_t i = 0; i < row.anchors.size(); ++i)
      set<int64_t>(child(root, "tessary_anchor", "a" + QByteArray::number(int(i))), "anchor-id", row.anchors[i]);
    if (row.list)
    {
      QByteArray bytes;
      for (int64_t id : *row.list)
        bytes += encoded<int64_t>(id);
      root->addChildAttribute(std::make_shared<Tandel::ServerAttributeVectorContainer>(
                                document.get(), "anchor-ids", bytes, uint32_t(row.list->size()),
                                Wendrel::WireTypeId::Vector | Wendrel::WireTypeId::Int64),
                              false);
    }
    update();
    if (!row.after)
    {
      EXPECT_EQ(root->childAttribute("anchor-ids"), nullptr);
    }
    else
    {
      ASSERT_NE(vector("anchor-ids"), nullptr);
      EXPECT_EQ(int64List(*vector("anchor-ids")), *row.after);
    }
    EXPECT_EQ(warnings(), row.warnings);
  }
}

// Anchors without an id, or with an id of another type, get a fresh one
// that is neither recorded nor sent.
TEST_F(InitCanvas, RepairsBrokenAnchorIds)
{
  const NodePtr bare = child(root, "tessary_anchor", "a1");
  const NodePtr texted = child(root, "tessary_anchor", "a2");
  set<QString>(texted, "anchor-id", QStringLiteral("seven"));
  update();
  EXPECT_TRUE(bare->int64AttributeValue("anchor-id"));
  EXPECT_TRUE(texted->int64AttributeValue("anchor-id"));
  EXPECT_NE(bare->int64AttributeValue("anchor-id"), texted->int64AttributeValue("anchor-id"));
  // Added unrecorded: no client hears of them.
  EXPECT_EQ(calls("childAttributeAdded").filter("anchor-id"), QStringList());
  const QStringList expected = {
    "InitCanvasServerOperator::fixAnchors # found broken anchor without an id, fixing",
    "InitCanvasServerOperator::fixAnchors # corrupted anchor, wrong anchor-id type (35), fixing",
    "InitCanvasServerOperator::fixAnchors # anchor-ids is missing, rebuilding",
    "InitCanvasServerOperator::fixAnchors # anchor-ids is missing an id, adding",
    "InitCanvasServerOperator::fixAnchors # anchor-ids is missing an id, adding",
  };
  EXPECT_EQ(warnings(), expected);
}

// Missing preset lists come from the effective defaults, unrecorded; an
// existing list of any kind stays; the request is added, recorded.
TEST_F(InitCanvas, AddsMissingColourPresets)
{
  const QByteArray odd = encoded<int64_t>(1);
  root->addChildAttribute(
    std::make_shared<Tandel::ServerAttributeVectorContainer>(document.get(), "connector-color-presets", odd, 1,
                                                             Wendrel::WireTypeId::Vector | Wendrel::WireTypeId::Int64),
    false);
  update();
  const uint32_t colorList = Wendrel::WireTypeId::Vector | Wendrel::WireTypeId::ColorPMA;
  const auto bytesOf = [this](const std::vector<Torvik::ColorPMA>& colors) {
    QByteArray bytes;
    for (const Torvik::ColorPMA& c : colors)
      bytes += encoded<Torvik::ColorPMA>(c);
    return bytes;
  };
  ASSERT_NE(vector("annotation-color-presets"), nullptr);
  EXPECT_EQ(vector("annotation-color-presets")->type(), colorList);
  EXPECT_EQ(vector("annotation-color-presets")->values(), bytesOf(Fabrel::SharedCanvas::annotationPresetsDefaults()));
  EXPECT_EQ(vector("note-background-color-presets")->values(),
            bytesOf(Fabrel::SharedCanvas::noteBackgroundPresetsDefaults()));
  ASSERT_NE(vector("note-text-color-presets"), nullptr);
  EXPECT_EQ(vector("note-text-color-presets")->size(), 0u);
  EXPECT_EQ(vector("note-text-color-presets")->type(), colorList);
  // Kept as it was, though of another type.
  EXPECT_EQ(vector("connector-color-presets")->values(), odd);
  EXPECT_EQ(root->intAttributeValue("reset-color-presets-request"), 0);
  EXPECT_EQ(calls("childAttributeAdded"),
            QStringList({"childAttributeAdded " + QString::fromUtf8(root->guid()) + " reset-color-presets-request"}));
}

// A missing connector list is a copy of the annotation list; a request of
// another value is kept.
TEST_F(InitCanvas, ConnectorPresetsFollowTheAnnotationList)
{
  set<int>(root, "reset-color-presets-request", 4);
  update();
  EXPECT_EQ(vector("connector-color-presets")->values(), vector("annotation-color-presets")->values());
  EXPECT_EQ(root->intAttributeValue("reset-color-presets-request"), 4);
}

// Notes without a text colour get black or white by the lightness of
// their background, and automatic text colour off.
TEST_F(InitCanvas, GivesNotesATextColour)
{
  struct Row
  {
    const char* name;
    std::optional<Torvik::ColorPMA> background;
    bool straight; // stored as a straight-alpha colour
    const char* text;
  };
  const float grey = 32.0f / 255.0f;
  const Row rows[] = {
    {"dark grey", Torvik::ColorPMA(grey, grey, grey, 1.0f), false, "white"},
    {"white", Torvik::ColorPMA(Torvik::Color("#ffffff")), false, "black"},
    {"no background", std::nullopt, false, "black"},
    {"fully transparent", Torvik::ColorPMA(1.0f, 1.0f, 1.0f, 0.0f), false, "white"},
    {"straight yellow", Torvik::ColorPMA(Torvik::Color("#fcea0f")), true, "black"},
    {"lightness 120", Torvik::ColorPMA(120.0f / 255.0f, 120.0f / 255.0f, 120.0f / 255.0f, 1.0f), false, "white"},
    {"lightness 121", Torvik::ColorPMA(121.0f / 255.0f, 121.0f / 255.0f, 121.0f / 255.0f, 1.0f), false, "black"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    root = node("tessary_shared_canvas", "root");
    const NodePtr note = child(root, "tessary_note", "n");
    if (row.background && row.straight)
    {
      const Torvik::ColorPMA c = *row.background;
      set<Torvik::Color>(note, "background-color", Torvik::Color(c.red(), c.green(), c.blue(), c.alpha()));
    }
    else if (row.background)
      set<Torvik::ColorPMA>(note, "background-color", *row.background);
    update();
    const auto text = note->childAttribute("text-color");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->type(), Wendrel::WireTypeId::Color);
    EXPECT_EQ(text->asSimpleAttribute()->serializedValue(), encoded<Torvik::Color>(Torvik::Color(row.text)));
    EXPECT_EQ(note->boolAttributeValue("auto-text-color"), false);
  }
}

// A note with a text colour of any kind, and a note inside a folder, are
// left alone.
TEST_F(InitCanvas, LeavesOtherNotesAlone)
{
  const NodePtr colored = child(root, "tessary_note", "n1");
  set<int>(colored, "text-color", 3);
  const NodePtr folder = child(root, "tessary_folder", "f");
  const NodePtr nested = child(folder, "tessary_note", "n2");
  update();
  EXPECT_EQ(colored->intAttributeValue("text-color"), 3);
  EXPECT_EQ(colored->childAttribute("auto-text-color"), nullptr);
  EXPECT_EQ(nested->childAttribute("text-color"), nullptr);
}

// A second update of a repaired canvas changes, sends and logs nothing.
TEST_F(InitCanvas, SecondUpdateChangesNothing)
{
  child(root, "tessary_note", "n");
  const NodePtr a = child(root, "tessary_anchor", "a1");
  set<int64_t>(a, "anchor-id", int64_t(42));
  set<int64_t>(child(root, "tessary_anchor", "a2"), "anchor-id", int64_t(42));
  set<float>(a, "depth", 0.0f);
  update();
  const int nodes = root->childNodeCountRecursive();
  const int attributes = root->attributeCountRecursive();
  client.calls.clear();
  log.clear();
  update();
  EXPECT_EQ(client.calls, QStringList());
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING), QStringList());
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList());
  EXPECT_EQ(root->childNodeCountRecursive(), nodes);
  EXPECT_EQ(root->attributeCountRecursive(), attributes);
}

// The acting connection is the server's during the repair and comes back.
TEST_F(InitCanvas, RestoresTheActingConnection)
{
  TandelTest::RecordingConnection other(9);
  document->addConnection(&other);
  document->setActingConnection(&other);
  update();
  EXPECT_EQ(document->actingConnection(), &other);
  // The server's own additions reach the acting connection too.
  EXPECT_EQ(other.calls.filter("childNodeAdded").size(), 5);
  document->setActingConnection(nullptr);
  document->removeConnection(&other);
}
