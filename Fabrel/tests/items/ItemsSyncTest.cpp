// ItemsSyncTest.cpp - the canvas items in a real canvas on a real engine
// server in file-storage mode: every item kind made by one client is read
// with the same values by another client after a restart of the server, the
// version-gated attributes follow the version the server reports in the
// handshake, and an annotation's stroke nodes follow between two clients.
#include "CanvasSyncSupport.hpp"

#include <Tandel/documents/ServerAttributeVectorContainer.hpp>

#include <Glimra/BezierNode.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeVectorContainer.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <Torvik/platform/VersionString.hpp>

#include <functional>
#include <set>
#include <type_traits>
#include <variant>

using namespace Fabrel;
using namespace FabrelSync;

namespace
{
  using Value = std::variant<float, int, int64_t, bool, QString, Torvik::ColorPMA>;

  /// One item kind: how it is made and the values set on its user layer.
  struct ItemRow
  {
    const char* kind;
    std::function<Tandel::Element*()> make;
    std::vector<std::pair<QByteArray, Value>> values;
    /// The client sends no later change of the item's plain attributes (a
    /// connector's element flags), so its values are set before it joins
    /// and travel with its introduction.
    bool setBeforeJoining = false;
  };

  /// Sets the value through the attribute's own type; text goes through the
  /// attribute's text form (enumerations take their names and numbers).
  bool setValue(Attrix::Attribute& attribute, const Value& value)
  {
    return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if (auto* typed = dynamic_cast<Attrix::AttributeT<T>*>(&attribute))
        {
          typed->setValue(v, Attrix::Attribute::USER);
          return true;
        }
        if constexpr (std::is_same_v<T, QString>)
          return attribute.set(v, Attrix::Attribute::USER);
        return false;
      },
      value);
  }

  const std::vector<ItemRow>& itemRows()
  {
    using Torvik::ColorPMA;
    static const std::vector<ItemRow> rows = {
      {"anchor",
       [] { return new Anchor(); },
       {{"depth", 3.0f}, {"anchor-name", QStringLiteral("Entrance")}, {"anchor-id", int64_t(42)}, {"scale", 2.0f}}},
      {"note",
       [] { return new Note(); },
       {{"text", QStringLiteral("Buy milk")},
        {"title", QStringLiteral("Errands")},
        {"background-color", ColorPMA(0.5f, 0, 0, 0.5f)},
        {"text-color", ColorPMA(0, 0, 1, 1)},
        {"auto-text-color", false},
        {"depth", 1.5f}}},
      {"connector",
       [] { return new Connector(); },
       {{"src", QStringLiteral("from-node")},
        {"dst", QStringLiteral("to-node")},
        {"src-tip", QStringLiteral("solid-equilateral-triangle")},
        {"line-width", 2.5f},
        {"line-color", ColorPMA(0, 0.5f, 0, 1)}},
       true},
      {"image",
       [] { return new ImageAsset(); },
       {{"title", QStringLiteral("Photo")},
        {"original-filename", QStringLiteral("photo.png")},
        {"depth", 4.0f},
        {"model-yaw", 0.25f},
        {"camera-fov", 30.0f},
        {"model-roll", 0.5f}}},
      {"pdf", [] { return new PDFAsset(); }, {{"title", QStringLiteral("Report")}, {"index", 2.0f}}},
      {"video",
       [] { return new VideoAsset(); },
       {{"title", QStringLiteral("Clip")},
        {"muted", true},
        {"duration", 12.5f},
        {"playback-state", QStringLiteral("playing")}}},
      {"annotation",
       [] { return new Annotation(); },
       {{"annotation-page", 3}, {"line-width", 4.0f}, {"line-color", ColorPMA(1, 0, 0, 1)}}},
      {"background",
       [] { return new CanvasBackground(); },
       {{"background-type", QStringLiteral("image")},
        {"grid-visible", false},
        {"grid-color", ColorPMA(0, 0, 0.5f, 1)},
        {"effect01-speed", 1.5f}}},
    };
    return rows;
  }

  Glimra::BezierNode bezier(float base)
  {
    return Glimra::BezierNode(Geomi::Vector3f(base, base + 1, 0.5f), Geomi::Vector3f(base + 2, base + 3, 0.5f),
                              Geomi::Vector3f(base + 4, base + 5, 0.5f));
  }
} // namespace

class ItemsSyncTest : public CanvasFixture
{
protected:
  /// Client A makes one item of each kind in `kinds` and sets its values;
  /// after a restart of the server client B reads the same values.
  void readBackAfterARestart(const std::set<std::string>& kinds);
};

void ItemsSyncTest::readBackAfterARestart(const std::set<std::string>& kinds)
{
  const QByteArray canvasId = addCanvas(QStringLiteral("Items"));
  ASSERT_FALSE(canvasId.isEmpty());
  // A version that attaches every gated attribute of the items.
  f.server->overrideServerVersion(Torvik::VersionString(QStringLiteral("26.09.5")));
  auto managerA = addCanvasManager();
  auto a = openInProcess(*managerA);
  ASSERT_EQ(a->state(), Tandel::ConnectionStateConnected);
  auto docA = openCanvas(*a, canvasId);
  ASSERT_TRUE(docA);

  // kind -> (item name, attribute -> text in client A)
  std::map<std::string, std::pair<QByteArray, std::map<QByteArray, QString>>> made;
  for (const ItemRow& row : itemRows())
  {
    if (!kinds.count(row.kind))
      continue;
    SCOPED_TRACE(row.kind);
    std::map<QByteArray, QString> texts;
    auto setValues = [&](Tandel::Element& element) {
      for (const auto& [attributeName, value] : row.values)
      {
        Attrix::Attribute* attribute = element.attribute(attributeName);
        ASSERT_NE(attribute, nullptr) << attributeName.constData();
        const QString before = attribute->asString();
        EXPECT_TRUE(setValue(*attribute, value)) << attributeName.constData();
        EXPECT_NE(attribute->asString(), before) << attributeName.constData() << " kept its default";
        texts[attributeName] = attribute->asString();
      }
    };
    Tandel::Element* item = row.make();
    item->initName();
    if (auto* annotation = dynamic_cast<Annotation*>(item))
      annotation->points().assign(std::vector<Glimra::BezierNode>{bezier(1), bezier(10), bezier(-3.5f)});
    if (row.setBeforeJoining)
      setValues(*item);
    const QByteArray name = item->name();
    Tandel::Element* inA = addItem(*docA, *a, item);
    ASSERT_NE(inA, nullptr) << "not in the replica";
    if (row.setBeforeJoining)
    {
      // A later change stays in this client: after the restart the value
      // set before joining comes back.
      ASSERT_FALSE(row.values.empty());
      Attrix::Attribute* changed = inA->attribute(row.values.front().first);
      ASSERT_NE(changed, nullptr);
      changed->set(QStringLiteral("changed-after-joining"), Attrix::Attribute::USER);
      EXPECT_NE(changed->asString(), texts[row.values.front().first]);
    }
    else
    {
      // Set once the item joined: the version-gated attributes are there
      // then.
      setValues(*inA);
    }
    ASSERT_TRUE(flushAll({a.get()}));
    if (row.kind == std::string("annotation"))
    {
      texts["points"] = inA->attribute("points")->asString();
      EXPECT_EQ(dynamic_cast<Annotation*>(inA)->points().size(), 3);
    }
    made[row.kind] = {name, texts};
  }
  ASSERT_EQ(made.size(), kinds.size());

  a->close();
  f.processEvents();
  ASSERT_TRUE(f.restart());
  auto ready = f.server->serverIndex()->whenReady();
  ASSERT_TRUE(f.settle(ready));
  f.server->overrideServerVersion(Torvik::VersionString(QStringLiteral("26.09.5")));

  auto managerB = addCanvasManager();
  auto b = openInProcess(*managerB);
  ASSERT_EQ(b->state(), Tandel::ConnectionStateConnected);
  auto docB = openCanvas(*b, canvasId);
  ASSERT_TRUE(docB);
  for (const ItemRow& row : itemRows())
  {
    if (!kinds.count(row.kind))
      continue;
    SCOPED_TRACE(row.kind);
    const auto& [name, texts] = made[row.kind];
    Tandel::Element* inB = childNamed(*docB, name);
    ASSERT_NE(inB, nullptr) << "missing after the restart";
    // The same class as made.
    std::unique_ptr<Tandel::Element> fresh(row.make());
    EXPECT_EQ(typeid(*inB), typeid(*fresh));
    for (const auto& [attributeName, text] : texts)
    {
      Attrix::Attribute* attribute = inB->attribute(attributeName);
      ASSERT_NE(attribute, nullptr) << attributeName.constData();
      EXPECT_EQ(attribute->asString(), text) << attributeName.constData();
    }
  }
  if (!kinds.count("annotation"))
    return;
  auto* annotation = dynamic_cast<Annotation*>(childNamed(*docB, made["annotation"].first));
  ASSERT_NE(annotation, nullptr);
  EXPECT_EQ(annotation->points().value(), (std::vector<Glimra::BezierNode>{bezier(1), bezier(10), bezier(-3.5f)}));
}

TEST_F(ItemsSyncTest, EveryItemKindReadsBackAfterARestart)
{
  readBackAfterARestart({"anchor", "note", "image", "pdf", "video", "background"});
}

// A connector's values, set before it joins, and an annotation's values and
// stroke nodes come back after a restart.
TEST_F(ItemsSyncTest, ConnectorAndAnnotationReadBackAfterARestart)
{
  readBackAfterARestart({"connector", "annotation"});
}

TEST_F(ItemsSyncTest, VersionGatedAttributesFollowTheHandshake)
{
  const QByteArray canvasId = addCanvas(QStringLiteral("Gates"));
  ASSERT_FALSE(canvasId.isEmpty());
  const std::vector<QByteArray> assetGated = {"backdrop-color", "model-yaw", "model-pitch", "camera-fov", "model-roll"};
  struct Case
  {
    const char* version;
    bool noteColors;
    size_t assetAttached; // how many of assetGated, in that order
  };
  for (const Case& c : std::vector<Case>{
         {"3.1.1", false, 0},
         {"3.2.0", true, 0},
         {"3.10.0", true, 0},
         {"26.07.2", true, 0},
         {"26.07.3", true, 3},
         {"26.07.4", true, 4},
         {"26.07.5", true, 5},
         {"26.07.10", true, 5},
       })
  {
    SCOPED_TRACE(c.version);
    f.server->overrideServerVersion(Torvik::VersionString(QString::fromLatin1(c.version)));
    auto manager = addCanvasManager();
    auto connection = openInProcess(*manager);
    ASSERT_EQ(connection->state(), Tandel::ConnectionStateConnected);
    EXPECT_EQ(connection->serverVersion().str(), QString::fromLatin1(c.version));
    auto document = openCanvas(*connection, canvasId);
    ASSERT_TRUE(document);

    auto* note = new Note();
    note->initName();
    Tandel::Element* noteInReplica = addItem(*document, *connection, note);
    ASSERT_NE(noteInReplica, nullptr);
    EXPECT_EQ(noteInReplica->attribute("text-color") != nullptr, c.noteColors);
    EXPECT_EQ(noteInReplica->attribute("auto-text-color") != nullptr, c.noteColors);

    auto* image = new ImageAsset();
    image->initName();
    Tandel::Element* imageInReplica = addItem(*document, *connection, image);
    ASSERT_NE(imageInReplica, nullptr);
    for (size_t i = 0; i < assetGated.size(); ++i)
      EXPECT_EQ(imageInReplica->attribute(assetGated[i]) != nullptr, i < c.assetAttached) << assetGated[i].constData();

    connection->close();
    f.processEvents();
  }
}

namespace
{
  /// The nodes' wire bytes back to back, as the server holds them.
  QByteArray strokeBytes(const std::vector<Glimra::BezierNode>& nodes)
  {
    QByteArray bytes;
    for (const Glimra::BezierNode& node : nodes)
      bytes += node.toBytes();
    return bytes;
  }
} // namespace

// An annotation's stroke nodes follow between two clients on one canvas:
// the nodes it joins with, then one client's inserts, changes and erases
// node by node and the other's replacement of the whole stroke, each seen
// by the other client and held by the server as the nodes' 36-byte forms.
TEST_F(ItemsSyncTest, AnnotationStrokesFollowBetweenTwoClients)
{
  const QByteArray canvasId = addCanvas(QStringLiteral("Strokes"));
  ASSERT_FALSE(canvasId.isEmpty());
  auto managerA = addCanvasManager();
  auto managerB = addCanvasManager();
  auto a = openInProcess(*managerA);
  auto b = openInProcess(*managerB);
  ASSERT_EQ(a->state(), Tandel::ConnectionStateConnected);
  ASSERT_EQ(b->state(), Tandel::ConnectionStateConnected);
  auto docA = openCanvas(*a, canvasId);
  auto docB = openCanvas(*b, canvasId);
  ASSERT_TRUE(docA);
  ASSERT_TRUE(docB);

  auto* made = new Annotation();
  made->initName();
  const QByteArray name = made->name();
  made->points().assign(std::vector<Glimra::BezierNode>{bezier(1), bezier(10)});
  auto* inA = dynamic_cast<Annotation*>(addItem(*docA, *a, made));
  ASSERT_NE(inA, nullptr);
  Annotation* inB = nullptr;
  ASSERT_TRUE(pump([&] { return (inB = dynamic_cast<Annotation*>(childNamed(*docB, name))) != nullptr; }));

  auto serverPoints = [&]() -> QByteArray {
    auto document = f.server->documents()->findDocumentById(canvasId);
    auto node = document && document->rootNode() ? document->rootNode()->childNode(name) : nullptr;
    auto attribute = node ? node->childAttribute("points") : nullptr;
    auto* vector = attribute ? attribute->asVectorContainerAttribute() : nullptr;
    return vector ? vector->values() : QByteArray("<no points>");
  };
  auto follows = [&](Annotation& annotation, const std::vector<Glimra::BezierNode>& nodes) {
    return pump([&] { return annotation.points().value() == nodes; });
  };

  std::vector<Glimra::BezierNode> expected{bezier(1), bezier(10)};
  EXPECT_TRUE(follows(*inB, expected));
  EXPECT_EQ(serverPoints().toHex(), strokeBytes(expected).toHex());

  inA->points().insert(2, bezier(-3.5f));
  inA->points().change(0, bezier(20));
  inA->points().erase(1);
  ASSERT_TRUE(flushAll({a.get(), b.get()}));
  expected = {bezier(20), bezier(-3.5f)};
  EXPECT_EQ(inA->points().value(), expected);
  EXPECT_TRUE(follows(*inB, expected));
  EXPECT_EQ(serverPoints().toHex(), strokeBytes(expected).toHex());

  inB->points().assign(std::vector<Glimra::BezierNode>{bezier(5)});
  ASSERT_TRUE(flushAll({b.get(), a.get()}));
  expected = {bezier(5)};
  EXPECT_TRUE(follows(*inA, expected));
  EXPECT_EQ(serverPoints().toHex(), strokeBytes(expected).toHex());

  // A third client subscribing now gets the stroke as it stands.
  auto managerC = addCanvasManager();
  auto c = openInProcess(*managerC);
  ASSERT_EQ(c->state(), Tandel::ConnectionStateConnected);
  auto docC = openCanvas(*c, canvasId);
  ASSERT_TRUE(docC);
  auto* inC = dynamic_cast<Annotation*>(childNamed(*docC, name));
  ASSERT_NE(inC, nullptr);
  EXPECT_EQ(inC->points().value(), expected);
}
