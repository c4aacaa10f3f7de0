// ItemAttributesTest.cpp - every item class's attributes: names, order,
// type texts, defaults and the layers that hold them; element flags against
// the type table.
#include "ItemTestSupport.hpp"

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>
#include <Wendrel/AttributeValueTypes.hpp>

#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/CanvasLink.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/ItemTypes.hpp>
#include <Fabrel/items/Note.hpp>

#include <gtest/gtest.h>

#include <functional>

using ItemTest::AttributeRow;

namespace
{
  using Rows = std::vector<AttributeRow>;

  // Takes the left table by value and appends to that copy, so named tables such as locationRows
  // stay unchanged when they start a chain. Rows keep left-to-right order, which matters because
  // the tables are later compared position by position.
  Rows operator+(Rows a, const Rows& b)
  {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // A two-part attribute comes before the rows of its parts, and its text is both parts joined by
  // a space: "0 0" for two zeros.
  const Rows locationRows = {
    {"location", "location2:float", "0 0", true, false},
    {"location-x", "float", "0", true, false},
    {"location-y", "float", "0", true, false},
    {"depth", "float", "0", true, false},
  };

  // Builds the nine rows that sized items begin with: four for location and depth, then five more.
  // Sizes are passed as text because the expected values are compared with asString(). sizeOnUser
  // sets the user-layer flag of the three size rows together; scale and pinned stay on the default
  // layer alone.
  Rows itemRows(const char* w, const char* h, bool sizeOnUser)
  {
    // For "225" and "331" this gives "225 331", while the width and height rows keep the single
    // numbers.
    const QString size = QStringLiteral("%1 %2").arg(w, h);
    return locationRows + Rows{
                            {"size", "size2:float", size, true, sizeOnUser},
                            {"width", "float", w, true, sizeOnUser},
                            {"height", "float", h, true, sizeOnUser},
                            {"scale", "float", "1", true, false},
                            {"pinned", "bool", "0", true, false},
                          };
  }

  // These rows follow itemRows() in all four asset classes; the PDF and video cases append their
  // own rows after them.
  const Rows assetRows = {
    {"original-filename", "string", "", true, false},
    {"title", "string", "", true, false},
    {"source", "asset", "", true, false},
    {"companions-source", "asset", "", true, false},
  };

  // Holds a maker instead of a finished item: the parameter has to be copyable, which a unique_ptr
  // member would prevent, and each test gets an item of its own.
  struct ClassCase
  {
    // Used twice: as the readable suffix of the test's name, and after "Fabrel::" as the class
    // name expected in the type table. It must therefore be unique and contain only characters
    // that GoogleTest accepts in names.
    const char* name;
    const char* typeName;
    std::function<std::unique_ptr<Fabrel::CanvasElement>()> make;
    Rows expected;
  };

  // Gives every class the same signature, so that its default constructor fits ClassCase::make and
  // the result comes back as the common base.
  template <typename T>
  std::unique_ptr<Fabrel::CanvasElement> make()
  {
    return std::make_unique<T>();
  }

  // Anchor is left out because its id differs from instance to instance, so no fixed row could
  // match it; it has its own test below.
  std::vector<ClassCase> classCases()
  {
    // The tables describe items that have not joined a canvas. Attributes that depend on the
    // server's version, such as a note's "text-color", are attached on joining and so have no row
    // here. An empty Rows{} expects no child besides "id", which rows() skips. The annotation's
    // "points" has both layer flags false, since a new stroke holds a value on neither layer.
    return {
      {"CanvasLink", "tessary_canvas_link", make<Fabrel::CanvasLink>,
       itemRows("225", "331", true) + Rows{{"title", "string", "", true, false}}},
      {"Note", "tessary_note", make<Fabrel::Note>,
       itemRows("300", "300", false) +
         Rows{
           {"text", "string", "", true, false},
           {"background-color", "color", "rgba_pma(255, 0, 0, 1)", true, true},
           {"title", "string", "", true, false},
         }},
      {"Connector", "tessary_connector", make<Fabrel::Connector>,
       Rows{
         {"connector-type", "enum:Fabrel::Connector::ConnectorType", "curve", true, false},
         {"src", "string", "", true, false},
         {"src-rel-location", "location2:float", "0 0", true, false},
         {"src-rel-location-x", "float", "0", true, false},
         {"src-rel-location-y", "float", "0", true, false},
         {"src-auto-location", "bool", "0", true, false},
         {"src-tip", "enum:Fabrel::Connector::LineTip", "none", true, false},
         {"dst", "string", "", true, false},
         {"dst-rel-location", "location2:float", "0 0", true, false},
         {"dst-rel-location-x", "float", "0", true, false},
         {"dst-rel-location-y", "float", "0", true, false},
         {"dst-auto-location", "bool", "0", true, false},
         {"dst-tip", "enum:Fabrel::Connector::LineTip", "none", true, false},
         {"line-color", "color", "rgba_pma(255, 255, 255, 1)", true, false},
         {"line-width", "float", "3", true, false},
       }},
      {"ConnectorContainer", "tessary_connector_container", make<Fabrel::ConnectorContainer>, Rows{}},
      {"Annotation", "tessary_annotation", make<Fabrel::Annotation>,
       locationRows +
         Rows{
           {"annotation-page", "int", "-1", true, false},
           {"line-width", "float", "1", true, false},
           {"line-color", "color", "rgba_pma(255, 255, 255, 1)", true, false},
           {"points", "vector:BezierNode", "", false, false},
         }},
      {"CanvasBackground", "tessary_canvas_background", make<Fabrel::CanvasBackground>,
       Rows{
         {"background-type", "enum:Fabrel::CanvasBackground::Type", "solid", true, false},
         {"background-color", "color", "rgba_pma(37, 36, 45, 1)", true, false},
         {"background-image", "asset", "", true, false},
         {"background-image-size", "enum:Fabrel::CanvasBackground::FitType", "fit", true, false},
         {"background-video", "asset", "", true, false},
         {"background-video-anchor", "timestamp", "0", true, false},
         {"grid-visible", "bool", "1", true, false},
         {"grid-color", "color", "rgba_pma(82, 81, 96, 1)", true, false},
         {"effect01-color1", "color", "rgba_pma(0, 0, 0, 1)", true, false},
         {"effect01-color2", "color", "rgba_pma(22, 90, 208, 1)", true, false},
         {"effect01-speed", "float", "0.5", true, false},
         {"effect01-scale", "float", "8", true, false},
       }},
      {"Asset", "tessary_asset", make<Fabrel::Asset>, itemRows("100", "100", false) + assetRows},
      {"ImageAsset", "tessary_image_asset", make<Fabrel::ImageAsset>, itemRows("100", "100", false) + assetRows},
      {"PDFAsset", "tessary_pdf_asset", make<Fabrel::PDFAsset>,
       itemRows("100", "100", false) + assetRows + Rows{{"index", "float", "0", true, false}}},
      {"VideoAsset", "tessary_video_asset", make<Fabrel::VideoAsset>,
       itemRows("100", "100", false) + assetRows +
         Rows{
           {"seek-position", "float", "0", true, false},
           {"seek-timestamp", "timestamp", "0", true, false},
           {"playback-state", "enum:Fabrel::PlaybackState", "stopped", true, false},
           {"muted", "bool", "0", true, false},
           {"duration", "float", "0", true, false},
         }},
    };
  }

  // Carries no state of its own; it only hands the ClassCase to the two tests below, which each
  // run once per class.
  class ItemAttributes : public testing::TestWithParam<ClassCase>
  {};
}

// Names, order, types, defaults and layers are what is stored and sent.
TEST_P(ItemAttributes, ConstructorBuildsTheAttributeTable)
{
  const ClassCase& c = GetParam();
  std::unique_ptr<Fabrel::CanvasElement> item = c.make();
  // Compares whole vectors, so a missing, additional or reordered child fails just as a wrong
  // default does. A new attribute needs its row at the same position as in the constructor.
  EXPECT_EQ(ItemTest::rows(*item), c.expected);
}

// The flags an item is made with are the type table's, and the shared
// canvas factory makes the class under the table's type name.
TEST_P(ItemAttributes, FlagsAndTypeNameMatchTheTypeTable)
{
  const ClassCase& c = GetParam();
  const Fabrel::ItemType* row = Fabrel::findItemType(c.typeName);
  // Stops the test here for an unknown type name, because row is dereferenced from the next line
  // on.
  ASSERT_NE(row, nullptr);
  // Both sides are QByteArray so that the characters are compared, not the addresses of two C
  // strings.
  EXPECT_EQ(QByteArray(row->className), QByteArray("Fabrel::") + c.name);
  std::unique_ptr<Fabrel::CanvasElement> item = c.make();
  EXPECT_EQ(item->flags(), row->flags);
  auto factory = ItemTest::itemFactory();
  // Looks the name up from an item that the case made itself, so the factory has to recognise the
  // class and not just its own products.
  EXPECT_EQ(factory->typeId(item.get()), QByteArray(c.typeName));
  std::unique_ptr<Tandel::Element> made = factory->create(c.typeName);
  ASSERT_NE(made, nullptr);
  // typeid on the dereferenced pointers yields the dynamic classes, so a base or derived class
  // registered under this name would fail as well.
  EXPECT_EQ(typeid(*made), typeid(*item));
}

// The lambda replaces the numeric suffix with the class name, giving for example
// Classes/ItemAttributes.ConstructorBuildsTheAttributeTable/Note.
INSTANTIATE_TEST_SUITE_P(Classes, ItemAttributes, testing::ValuesIn(classCases()),
                         [](const testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.name); });

// The anchor's id: the next process id on the user layer, 0 on the default.
TEST(Anchor, IdsAreFreshAndOnTheUserLayer)
{
  Fabrel::Anchor first;
  Fabrel::Anchor second;
  // Only inequality is checked, since the exact ids depend on how many anchors the process made
  // before this test.
  EXPECT_NE(first.anchorId().value(), second.anchorId().value());
  for (Fabrel::Anchor* anchor : {&first, &second})
  {
    EXPECT_TRUE(anchor->anchorId().isValueDefinedOnLayer(Attrix::Attribute::USER));
    // Reads the default layer beneath the user value, which must still be 0 although value()
    // returns the fresh id.
    EXPECT_EQ(anchor->anchorId().value(Attrix::Attribute::DEFAULT), 0);
  }
  const std::vector<AttributeRow> rows = ItemTest::rows(first);
  // Nine rows precede the anchor's own two, as many as itemRows() lists. The assertion also guards
  // the fixed indexes 9 and 10 below.
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[9].name, QByteArray("anchor-name"));
  EXPECT_EQ(rows[10].name, QByteArray("anchor-id"));
  EXPECT_EQ(rows[10].type, QByteArray("__int64"));
}

// Groups that the shared canvas factory attaches per type.
TEST(ItemTypes, AttributeGroupsOfTheSharedCanvasFactory)
{
  auto factory = ItemTest::itemFactory();
  struct Case
  {
    const char* type;
    QList<QByteArray> lockGroup;
  };
  // The order counts, because the lists are compared element by element; the additional names of a
  // type come after these four.
  const QList<QByteArray> movement = {"location", "size", "scale", "depth"};
  // The image asset expects just the movement names although the plain asset adds "model-yaw" and
  // "model-pitch": groups are looked up by type name, so each type needs its own expectation.
  for (const Case& c : std::vector<Case>{{"tessary_anchor", movement},
                                         {"tessary_note", movement + QList<QByteArray>{"text"}},
                                         {"tessary_asset", movement + QList<QByteArray>{"model-yaw", "model-pitch"}},
                                         {"tessary_image_asset", movement},
                                         {"tessary_connector", movement}})
  {
    SCOPED_TRACE(c.type);
    Tandel::AttributeGroupsPtr groups = factory->findAttributeGroupsForType(c.type);
    ASSERT_NE(groups, nullptr);
    // Exactly one lock group is expected, and element 0 is read right after this.
    ASSERT_EQ(groups->lockGroups().size(), 1u);
    const auto& names = groups->lockGroups()[0]->attributes();
    EXPECT_EQ(QList<QByteArray>(names.begin(), names.end()), c.lockGroup);
  }
  // These types must yield a null pointer, which differs from a groups object whose lock list is
  // empty, as in the next check.
  for (const char* none : {"tessary_annotation", "tessary_canvas_background", "tessary_connector_container"})
    EXPECT_EQ(factory->findAttributeGroupsForType(none), nullptr) << none;
  // The table cell's kind: no lock group, the movement attributes ignored.
  Tandel::AttributeGroupsPtr cell = Fabrel::makeAttributeGroups(Fabrel::GroupKind::IgnoredMovement);
  EXPECT_TRUE(cell->lockGroups().empty());
  // Tests membership only, so further ignored names would not fail here.
  for (const char* name : {"remote-stream-available", "depth", "location", "scale", "size"})
    EXPECT_TRUE(cell->ignoredAttributes().contains(name)) << name;
  // The personal folder's factory gives groups only to the table cell.
  Tandel::ElementFactory personal;
  // Registration succeeds even though no groups are attached: the factory argument decides both
  // whether a type is accepted and whether it gets groups.
  EXPECT_TRUE(Fabrel::registerItemType<Fabrel::Note>(personal, "tessary_note", Fabrel::PersonalFolderFactory));
  EXPECT_EQ(personal.findAttributeGroupsForType("tessary_note"), nullptr);
  // A type the table does not give to a factory is refused there.
  EXPECT_FALSE(Fabrel::registerItemType<Fabrel::Anchor>(personal, "tessary_anchor", Fabrel::PersonalFolderFactory));
}

TEST(ItemTypes, MovementAttributeNamesAreOneFixedList)
{
  const QList<QByteArray>& first = Fabrel::CanvasItem::movementAttributeNames();
  EXPECT_EQ(first, (QList<QByteArray>{"location", "size", "scale", "depth"}));
  // Compares addresses, so both calls must return the same list object and not merely equal
  // contents.
  EXPECT_EQ(&first, &Fabrel::CanvasItem::movementAttributeNames());
}
