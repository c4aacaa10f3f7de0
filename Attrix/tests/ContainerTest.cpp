// Tests of the container attributes (plain and vector containers) and of the
// two-component tuple attributes (sizes and locations): their archive forms,
// their notifications and their layers.

#include <Attrix/ArrayMap.hpp>
#include <Attrix/AttributeContainer.hpp>
#include <Attrix/AttributeTuple.hpp>
#include <Attrix/AttributeVectorContainer.hpp>
#include <Attrix/Node.hpp>
#include <Attrix/StyleValue.hpp>
#include <Attrix/XMLArchive.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Torvik/formats/BinaryData.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <vector>

using Attrix::Attribute;
using Attrix::AttributeContainer;
using Attrix::AttributeEvent;
using Attrix::AttributeVectorContainer;
using Attrix::Node;

namespace
{
  /// Saves `node` with options 4 and returns the document text.
  QByteArray save(const Node& node)
  {
    // The check inside is a non-fatal EXPECT, so a failed save is reported and whatever text was
    // produced is still returned. The caller goes on and may report more failures caused by the
    // same save.
    QByteArray bytes;
    EXPECT_TRUE(node.saveToMemoryXML(bytes, 4));
    return bytes;
  }

  // The listener keeps a reference to `counter`, so the counter must still exist whenever a change
  // is reported. Registering with CHANGE_ROLE limits the count to that role, which lets the tests
  // compare it with exact numbers.
  int countChanges(Attribute& attribute, int& counter)
  {
    return attribute.addListener([&counter] { ++counter; }, Attribute::CHANGE_ROLE);
  }
}

// Every registry container writes one child per element with the fixed tag
// and text form of its element type, and reads the same values back.
TEST(ContainerTest, ArchiveRoundTripOfEveryRegistryContainer)
{
  Node source(nullptr, "root");
  AttributeContainer<std::vector<int>> ints(&source, "ints");
  AttributeContainer<std::vector<unsigned int>> uints(&source, "uints");
  AttributeContainer<std::vector<float>> floats(&source, "floats");
  AttributeContainer<std::vector<Geomi::Vector2f>> points(&source, "points");
  AttributeContainer<std::vector<QString>> texts(&source, "texts");
  // The largest int and the largest unsigned int are used because they show a narrowing first:
  // 4294967295 does not fit an int, so a detour through a signed 32-bit number would not bring it
  // back.
  ints.setValue({-3, 0, 2147483647});
  uints.setValue({0u, 4294967295u});
  // These floats exercise the text form, which keeps six significant digits: one third becomes
  // 0.333333, 1234567 becomes 1.23457e+06, and 100 is written without a fraction or exponent.
  floats.setValue({0.5f, 1.0f / 3.0f, 1234567.0f, 100.0f});
  points.setValue({Geomi::Vector2f(0.5f, -2.0f), Geomi::Vector2f(1.0f, 0.00001f)});
  // The empty string sits between two others on purpose. It has to come back as an element of its
  // own, or the restored list would have two entries instead of three.
  texts.setValue({QStringLiteral("a b"), QString(), QStringLiteral("\xe4\xf6")});

  const QByteArray bytes = save(source);
  // In the type property only the opening angle bracket is escaped; the closing one is written as
  // it is. The expected texts below follow the same rule.
  EXPECT_TRUE(bytes.contains("<ints type=\"std::vector&lt;int>\">")) << bytes.constData();
  // The element tag and the type name come from different spellings. The tag is "unsignedint", as
  // an XML name cannot hold a space, while the type property of the same container says "uint".
  EXPECT_TRUE(bytes.contains("<unsignedint>4294967295</unsignedint>")) << bytes.constData();
  EXPECT_TRUE(bytes.contains("<float>0.333333</float>")) << bytes.constData();
  EXPECT_TRUE(bytes.contains("<float>1.23457e+06</float>")) << bytes.constData();
  EXPECT_TRUE(bytes.contains("<float>100</float>")) << bytes.constData();
  EXPECT_TRUE(bytes.contains("<Vector2T>0.5 -2</Vector2T>")) << bytes.constData();
  EXPECT_TRUE(bytes.contains("<Vector2T>1 1e-05</Vector2T>")) << bytes.constData();
  EXPECT_TRUE(bytes.contains("<string>a b</string>")) << bytes.constData();
  EXPECT_TRUE(bytes.contains("type=\"std::vector&lt;uint>\"")) << bytes.constData();
  EXPECT_TRUE(bytes.contains("type=\"std::vector&lt;Geomi::Vector2f>\"")) << bytes.constData();

  Node target(nullptr, "root");
  AttributeContainer<std::vector<int>> ints2(&target, "ints");
  AttributeContainer<std::vector<unsigned int>> uints2(&target, "uints");
  AttributeContainer<std::vector<float>> floats2(&target, "floats");
  AttributeContainer<std::vector<Geomi::Vector2f>> points2(&target, "points");
  AttributeContainer<std::vector<QString>> texts2(&target, "texts");
  ASSERT_TRUE(target.loadFromMemoryXML(bytes));
  EXPECT_EQ(ints2.value(), ints.value());
  EXPECT_EQ(uints2.value(), uints.value());
  // The size is asserted before the elements are read by index. The floats cannot be compared as a
  // whole with the source, because digits past the sixth were lost on saving: 1234567 comes back
  // as 1234570.
  ASSERT_EQ(floats2.value().size(), 4u);
  EXPECT_FLOAT_EQ(floats2.value()[1], 0.333333f);
  EXPECT_FLOAT_EQ(floats2.value()[2], 1234570.0f);
  // Whole points can be compared here because each component, 0.00001 included, survives the
  // six-digit text without loss.
  EXPECT_EQ(points2.value(), points.value());
  EXPECT_EQ(texts2.value(), texts.value());
}

// Replace on load gives exactly the archived elements; without it they are
// appended. Either way a load notifies once.
TEST(ContainerTest, ReplaceOnLoadOrAppend)
{
  Node source(nullptr, "root");
  AttributeContainer<std::vector<int>> values(&source, "values");
  values.setValue({7, 8});
  const QByteArray bytes = save(source);

  for (bool replace : {true, false})
  {
    SCOPED_TRACE(replace ? "replace" : "append");
    Node target(nullptr, "root");
    AttributeContainer<std::vector<int>> loaded(&target, "values", replace);
    // The starting elements are put in through the reference from value() before the listener is
    // added, so the count covers the load alone.
    loaded.value() = {1, 2, 3};
    int changes = 0;
    countChanges(loaded, changes);
    ASSERT_TRUE(target.loadFromMemoryXML(bytes));
    EXPECT_EQ(changes, 1);
    // With {1, 2, 3} present and 7 and 8 archived, replacing gives {7, 8} and appending gives {1,
    // 2, 3, 7, 8}. The archived elements go to the end in their stored order.
    const std::vector<int> expected = replace ? std::vector<int>{7, 8} : std::vector<int>{1, 2, 3, 7, 8};
    EXPECT_EQ(loaded.value(), expected);
  }
}

// Texts that do not parse become 0 (or the zero vector) and are still added;
// a vector text cut short leaves its missing components 0.
TEST(ContainerTest, UnparsableElementsBecomeZero)
{
  // The child elements carry no type property, so the containers are found by element name alone.
  // The texts mix values that parse, values that do not, and values surrounded by blanks, tabs and
  // line breaks.
  const QByteArray document =
    "<!DOCTYPE zorvdoc>\n<root type=\"node\">\n"
    " <ints><int>12</int><int>abc</int><int> -4 </int></ints>\n"
    " <points><Vector2T>1,5 2</Vector2T><Vector2T>3</Vector2T><Vector2T>\t4\n5 x</Vector2T></points>\n"
    "</root>\n";
  Node node(nullptr, "root");
  AttributeContainer<std::vector<int>> ints(&node, "ints");
  AttributeContainer<std::vector<Geomi::Vector2f>> points(&node, "points");
  ASSERT_TRUE(node.loadFromMemoryXML(document));
  // "abc" takes its place as 0 instead of being dropped, which keeps the later elements at their
  // index. The blanks around -4 do no harm.
  EXPECT_EQ(ints.value(), (std::vector<int>{12, 0, -4}));
  ASSERT_EQ(points.value().size(), 3u);
  // In "1,5 2" reading stops at the comma after x = 1, so y stays 0; neither the 5 nor the 2 is
  // used. In the third text the tab and line break only separate numbers, and the trailing "x" is
  // ignored once both components are read.
  EXPECT_EQ(points.value()[0], Geomi::Vector2f(1.0f, 0.0f));
  EXPECT_EQ(points.value()[1], Geomi::Vector2f(3.0f, 0.0f));
  EXPECT_EQ(points.value()[2], Geomi::Vector2f(4.0f, 5.0f));
}

// The type name given at construction wins; an unnamed container is written
// under its class name. Pairs keep their text and number.
TEST(ContainerTest, TypeNamesUnnamedElementAndPairs)
{
  // The last argument replaces the type name that would otherwise be derived from the container,
  // as it is for the QVector below.
  AttributeContainer<std::vector<int>> named(nullptr, "x", true, "my-ints");
  EXPECT_EQ(named.type(), QByteArray("my-ints"));
  AttributeContainer<QVector<float>> qvector;
  EXPECT_EQ(qvector.type(), QByteArray("QVector<float>"));

  using Pairs = std::vector<QPair<QString, int>>;
  // No host or name is given, so the container is serialized straight into an archive instead of
  // through a node. That is the case in which the element takes the class name.
  AttributeContainer<Pairs> pairs;
  pairs.setValue({qMakePair(QStringLiteral("one"), 1), qMakePair(QStringLiteral("minus"), -5)});
  Attrix::XMLArchive archive;
  Attrix::ArchiveElement element = pairs.serialize(archive);
  ASSERT_FALSE(element.isNull());
  EXPECT_EQ(element.name(), QStringLiteral("AttributeContainerT"));

  AttributeContainer<Pairs> restored;
  ASSERT_TRUE(restored.deserialize(element));
  EXPECT_EQ(restored.value(), pairs.value());

  // Pointers have no text form: nothing is written per element, and loading
  // leaves the pointers as they are.
  Node a(nullptr, "a");
  AttributeContainer<std::vector<Node*>> pointers;
  pointers.setValue({&a});
  Attrix::ArchiveElement pointerElement = pointers.serialize(archive);
  ASSERT_FALSE(pointerElement.isNull());
  // The element itself exists, but its child list converts to false, meaning that it is empty.
  // Loading from it is still reported as a success.
  EXPECT_FALSE(static_cast<bool>(pointerElement.children()));
  EXPECT_TRUE(pointers.deserialize(pointerElement));
  EXPECT_EQ(pointers.value(), std::vector<Node*>{&a});
}

namespace
{
  // Holds the two parts of an event the tests compare. The defaulted comparison lets whole event
  // lists be checked at once, order included, and the field order matters to the brace
  // initializers used for the expected lists.
  struct Recorded
  {
    AttributeEvent::Type type;
    uint64_t value;
    bool operator==(const Recorded&) const = default;
  };

  // The mask has every bit set, so no event type is filtered out and an unexpected event shows up
  // in the list. The list is held by reference and must outlive the container, whose destructor
  // sends one more event.
  void record(Attrix::AttributeContainerBase& container, std::vector<Recorded>& events)
  {
    container.eventListenerList().addListener(
      AttributeEvent::Mask(~0u), [&events](AttributeEvent event) { events.push_back({event.type, event.value}); });
  }
}

// Vector containers: replacing sends VALUE_REPLACED unless old and new are
// both empty, element changes send their index, the destructor sends
// CONTAINER_DELETED; an empty container loading an empty element is silent.
TEST(ContainerVectorTest, EventsOfReplacementElementsAndDestruction)
{
  // The list stands outside the inner block so that it can take the event sent while `values` is
  // destroyed, and can still be read afterwards.
  std::vector<Recorded> events;
  {
    AttributeVectorContainer<float> values(nullptr, "values");
    record(values, events);
    values.assign(std::vector<float>());
    EXPECT_TRUE(events.empty());
    // The contents go from {1, 2.5} to {1, 9, 2.5} after the insertion, {3, 9, 2.5} after the
    // change and {3, 9} after erasing index 2. Each index refers to the state left by the step
    // before it.
    values.assign(std::vector<float>{1.0f, 2.5f});
    values.insert(1, 9.0f);
    values.change(0, 3.0f);
    values.erase(2);
    EXPECT_EQ(values.value(), (std::vector<float>{3.0f, 9.0f}));
    EXPECT_EQ(values.asString(), QStringLiteral("3, 9"));
    EXPECT_EQ(values.type(), QByteArray("vector:float"));
    // This time the old contents are not empty, so assigning an empty vector does send a
    // replacement event, unlike the first assignment.
    values.assign(std::vector<float>());
  }
  // Only the element events carry an index; replacement and deletion carry 0. The first, silent
  // assignment has no entry here.
  const std::vector<Recorded> expected = {{AttributeEvent::VALUE_REPLACED, 0},  {AttributeEvent::ELEMENT_INSERTED, 1},
                                          {AttributeEvent::ELEMENT_CHANGED, 0}, {AttributeEvent::ELEMENT_ERASED, 2},
                                          {AttributeEvent::VALUE_REPLACED, 0},  {AttributeEvent::CONTAINER_DELETED, 0}};
  EXPECT_EQ(events, expected);
}

TEST(ContainerVectorTest, ArchiveRoundTripAndEmptyLoad)
{
  Node source(nullptr, "root");
  AttributeVectorContainer<Geomi::Vector2f> points(&source, "points");
  points.assign(std::vector<Geomi::Vector2f>{{0.5f, -2.0f}, {3.0f, 4.0f}});
  AttributeVectorContainer<Torvik::ColorPMA> colors(&source, "colors");
  colors.assign(std::vector<Torvik::ColorPMA>{Torvik::ColorPMA(0.25f, 0.5f, 0.0f, 0.5f)});
  AttributeVectorContainer<int64_t> ids(&source, "ids");
  AttributeVectorContainer<int> empty(&source, "empty");
  // The cast comes before the shift because 1 << 40 would not fit an int. The result,
  // 1099511627776, needs more than 32 bits and would be damaged by a narrower text conversion.
  ids.assign(std::vector<int64_t>{int64_t(1) << 40});
  const QByteArray bytes = save(source);
  EXPECT_TRUE(bytes.contains("<Vector2T>0.5 -2</Vector2T>")) << bytes.constData();
  EXPECT_TRUE(bytes.contains("<ColorPMA>0.25 0.5 0 0.5</ColorPMA>")) << bytes.constData();
  EXPECT_TRUE(bytes.contains("<__int64>1099511627776</__int64>")) << bytes.constData();
  EXPECT_FALSE(bytes.contains("type=\"vector")) << "vector containers write no type property";

  // Declared first: the containers still send their deleted event to them.
  std::vector<Recorded> pointEvents;
  std::vector<Recorded> emptyEvents;
  Node target(nullptr, "root");
  AttributeVectorContainer<Geomi::Vector2f> points2(&target, "points");
  AttributeVectorContainer<Torvik::ColorPMA> colors2(&target, "colors");
  AttributeVectorContainer<int64_t> ids2(&target, "ids");
  AttributeVectorContainer<int> empty2(&target, "empty");
  record(points2, pointEvents);
  record(empty2, emptyEvents);
  // One document fills all four containers. Only `points2` and `empty2` are recorded, one for the
  // case with new elements and one for the case where nothing changes.
  ASSERT_TRUE(target.loadFromMemoryXML(bytes));
  EXPECT_EQ(points2.value(), points.value());
  ASSERT_EQ(colors2.value().size(), 1u);
  EXPECT_FLOAT_EQ(colors2.value()[0].red(), 0.25f);
  EXPECT_FLOAT_EQ(colors2.value()[0].alpha(), 0.5f);
  EXPECT_EQ(ids2.value(), ids.value());
  // Loading two points gives a single replacement event, not one insertion per point, so a
  // listener sees the finished vector.
  EXPECT_EQ(pointEvents, (std::vector<Recorded>{{AttributeEvent::VALUE_REPLACED, 0}}));
  EXPECT_TRUE(emptyEvents.empty());
}

// Tuples: the children are named after the tuple, hold the components and are
// what the host writes; the tuple itself is not serializable.
TEST(ContainerTupleTest, ChildrenValuesTypesAndArchive)
{
  Node node(nullptr, "root");
  Attrix::AttributeT<Geomi::SizeT<int>> size(&node, "size", Geomi::SizeT<int>(-1, -1));
  Attrix::AttributeLocation2f location(&node, "pos", Geomi::Vector2f(0.5f, 2.0f));
  // A tuple without a name still names its children: the suffix is added to the empty name, which
  // gives "-x".
  Attrix::AttributeT<Geomi::SizeT<float>> fsize;
  ASSERT_NE(size.child(0), nullptr);
  EXPECT_EQ(size.child(0)->name(), QByteArray("size-x"));
  EXPECT_EQ(size.child(1)->name(), QByteArray("size-y"));
  EXPECT_EQ(size.child(0)->ownerShorthand(), &size);
  // The children are registered with the host in their own right, so the node finds "pos-y" by
  // name and returns the very object the tuple holds.
  EXPECT_EQ(node.attribute("pos-y"), location.child(1));
  EXPECT_EQ(fsize.child(0)->name(), QByteArray("-x"));
  EXPECT_FALSE(size.isSerializable());
  EXPECT_EQ(size.type(), QByteArray("size2:int"));
  EXPECT_EQ(fsize.type(), QByteArray("size2:float"));
  EXPECT_EQ(location.type(), QByteArray("location2:float"));
  EXPECT_EQ(size.value(), Geomi::SizeT<int>(-1, -1));
  EXPECT_EQ(location.asString(), QStringLiteral("0.5 2"));

  // Both components move away from the default of -1, so the values checked after loading can only
  // come from the document.
  size = Geomi::SizeT<int>(640, 480);
  const QByteArray bytes = save(node);
  EXPECT_TRUE(bytes.contains(">640</size-x>")) << bytes.constData();
  // The blank after "size" matters: without it the search would also hit "<size-x" and "<size-y",
  // which are meant to be there.
  EXPECT_FALSE(bytes.contains("<size ")) << bytes.constData();

  Node target(nullptr, "root");
  Attrix::AttributeT<Geomi::SizeT<int>> size2(&target, "size", Geomi::SizeT<int>(-1, -1));
  // The document holds only the component elements. Loading fills the children, and the tuple
  // shows the result because it reads its value from them.
  ASSERT_TRUE(target.loadFromMemoryXML(bytes));
  EXPECT_EQ(size2.value(), Geomi::SizeT<int>(640, 480));
}

// One operation that changes both children notifies the tuple once; a single
// child changed on its own notifies once per change.
TEST(ContainerTupleTest, OneNotificationPerOperation)
{
  Attrix::AttributeLocation2f location(nullptr, "pos");
  int changes = 0;
  countChanges(location, changes);

  EXPECT_TRUE(location.set(Geomi::Vector2f(1.0f, 2.0f), Attribute::USER, {}));
  EXPECT_EQ(changes, 1);
  // Only y changes, from 2 to 5, and the tuple still passes it on to its own listener. The next
  // call sets the same (1, 5) again and therefore stays silent.
  location.child(1)->setValue(5.0f, Attribute::USER);
  EXPECT_EQ(changes, 2);
  location.setValue(Geomi::Vector2f(1.0f, 5.0f), Attribute::USER);
  EXPECT_EQ(changes, 2) << "no child changed";
  // Clearing the user layer brings both children back to their default of 0. As this is one
  // operation on the tuple, it counts once.
  location.clearValue(Attribute::USER);
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(location.value(), Geomi::Vector2f(0.0f, 0.0f));

  // Between beginBatch and endBatch the changes of single children are held back, and endBatch
  // sends one notification for both. A batch in which nothing changed ends without any.
  location.beginBatch();
  location.child(0)->setValue(3.0f, Attribute::USER);
  location.child(1)->setValue(4.0f, Attribute::USER);
  EXPECT_EQ(changes, 3);
  location.endBatch();
  EXPECT_EQ(changes, 4);
  location.beginBatch();
  location.endBatch();
  EXPECT_EQ(changes, 4);
}

// Element texts: exactly two numbers separated by any white space; anything
// else stores nothing.
TEST(ContainerTupleTest, DeserializeNeedsExactlyTwoNumbers)
{
  struct Row
  {
    const char* text;
    bool accepted;
    Geomi::SizeT<int> value;
  };
  // Fractions are cut toward zero: "2.9 -1.9" gives 2 and -1, where rounding down would give -2.
  // Refused rows expect the default (-1, -1), so a half-stored result such as (1, -1) from "1 x"
  // would be noticed.
  const Row rows[] = {
    {"3 4", true, {3, 4}},  {"  7\t\n  8 ", true, {7, 8}}, {"2.9 -1.9", true, {2, -1}}, {"1 2 3", false, {-1, -1}},
    {"5", false, {-1, -1}}, {"", false, {-1, -1}},         {"1 x", false, {-1, -1}},    {"1,2", false, {-1, -1}},
  };
  Attrix::XMLArchive archive;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.text);
    Attrix::AttributeT<Geomi::SizeT<int>> size(nullptr, "size", Geomi::SizeT<int>(-1, -1));
    int changes = 0;
    countChanges(size, changes);
    Attrix::ArchiveElement element = archive.createElement(QStringLiteral("size"));
    element.set(QString::fromLatin1(row.text));
    EXPECT_EQ(size.deserialize(element), row.accepted);
    EXPECT_EQ(size.value(), row.value);
    EXPECT_EQ(changes, row.accepted ? 1 : 0);
    // The layer is checked as well as the value, because a refused text must not leave the first
    // child defined on the user layer.
    EXPECT_EQ(size.child(0)->isValueDefinedOnLayer(Attribute::USER), row.accepted);
  }
}

// Layers pass through to the children: defined layers, changes against the
// default, moving the user values to the defaults, and the shorthand form.
TEST(ContainerTupleTest, LayersDefaultsAndShorthand)
{
  Attrix::AttributeT<Geomi::SizeT<float>> size(nullptr, "size", Geomi::SizeT<float>(1.0f, 1.0f));
  EXPECT_FALSE(size.isValueDefinedOnLayer(Attribute::USER));
  EXPECT_TRUE(size.isValueDefinedOnLayer(Attribute::CURRENT_LAYER));
  EXPECT_FALSE(size.isChanged());
  // One child is enough: with only y set, the whole tuple counts as defined on the user layer and
  // as changed.
  size.child(1)->setValue(2.0f, Attribute::USER);
  EXPECT_TRUE(size.isValueDefinedOnLayer(Attribute::USER));
  EXPECT_TRUE(size.isChanged());
  EXPECT_EQ(size.asString(nullptr, Attribute::DEFAULT), QStringLiteral("1 1"));
  // The user value of y, 2, moves down to the default layer and leaves the user layer empty. x had
  // no user value and keeps its default of 1, which gives (1, 2).
  size.setAsDefaults();
  EXPECT_FALSE(size.isValueDefinedOnLayer(Attribute::USER));
  EXPECT_EQ(size.value(Attribute::DEFAULT), Geomi::SizeT<float>(1.0f, 2.0f));

  // A single number is given to both components.
  EXPECT_TRUE(size.set(7, Attribute::USER));
  EXPECT_EQ(size.value(), Geomi::SizeT<float>(7.0f, 7.0f));
  // Of the four components only the first two are used. They go on the layer above the user's, so
  // they hide the 7s without removing them.
  EXPECT_TRUE(size.set(Geomi::Vector4T<float>(3.0f, 4.0f, 5.0f, 6.0f), Attribute::ABOVE_USER, {}));
  EXPECT_EQ(size.value(), Geomi::SizeT<float>(3.0f, 4.0f));

  Attrix::ArrayMap<Attribute*, Attrix::StyleValue> expanded;
  Attrix::StyleValue one(5.0f, Attribute::UNIT_PX);
  // The shorthand is only expanded into the map, with one entry per child; a single value is
  // repeated for both. Three values for two children are refused, and so is an empty style value.
  ASSERT_TRUE(size.handleShorthand(one, expanded));
  ASSERT_EQ(expanded.size(), 2);
  EXPECT_EQ(expanded.value(size.child(1)), one);
  Attrix::StyleValue three(1.0f, Attribute::UNIT_NONE);
  three.append(Attrix::StyleValue(2.0f, Attribute::UNIT_NONE));
  three.append(Attrix::StyleValue(3.0f, Attribute::UNIT_NONE));
  EXPECT_FALSE(size.handleShorthand(three, expanded));
  EXPECT_FALSE(size.handleShorthand(Attrix::StyleValue(), expanded));

  Attrix::StyleValue two(8.0f, Attribute::UNIT_NONE);
  two.append(Attrix::StyleValue(9.0f, Attribute::UNIT_NONE));
  // With two values the first goes to x and the second to y, replacing the (3, 4) stored earlier
  // on this same layer.
  EXPECT_TRUE(size.set(two, Attribute::ABOVE_USER));
  EXPECT_EQ(size.value(), Geomi::SizeT<float>(8.0f, 9.0f));
}

// A size event carries a two-float vector; other payloads are refused with
// the warning and change nothing.
TEST(ContainerTupleTest, SizeEventPayload)
{
  TestSupport::LogCapture log;
  Attrix::AttributeT<Geomi::SizeT<int>> size(nullptr, "size");
  int changes = 0;
  countChanges(size, changes);
  // The float payload is cut toward zero for the int components, so 12.7 becomes 12 and -3.2
  // becomes -3. Both children change, yet the listener is called once.
  size.eventProcessVector2("size", Geomi::Vector2f(12.7f, -3.2f));
  EXPECT_EQ(size.value(), Geomi::SizeT<int>(12, -3));
  EXPECT_EQ(changes, 1);
  size.eventProcessString("size", QStringLiteral("wide"));
  EXPECT_EQ(size.value(), Geomi::SizeT<int>(12, -3));
  EXPECT_TRUE(log.texts().contains(QStringLiteral("AttributeSizeT::eventProcess # Failed to parse data")))
    << log.texts().join('\n').toStdString();
}

// A tuple and its children may die in either order inside their host.
TEST(ContainerTupleTest, DestructionWithHostInEitherOrder)
{
  {
    auto* node = new Node(nullptr, "root");
    // The tuple is created with new and only the node is deleted, so this block covers a host that
    // goes while the tuple and its children are still attached.
    new Attrix::AttributeLocation2f(node, "pos");
    EXPECT_NE(node->attribute("pos-x"), nullptr);
    delete node;
  }
  {
    Node node(nullptr, "root");
    auto* size = new Attrix::AttributeT<Geomi::SizeT<int>>(&node, "size");
    // Deleting a child on its own must clear the tuple's pointer to it. From then on the missing
    // component reads as 0 and writes to it are dropped, so setting (2, 3) gives (0, 3).
    delete node.attribute("size-x");
    EXPECT_EQ(size->child(0), nullptr);
    EXPECT_EQ(size->value(), Geomi::SizeT<int>(0, 0));
    size->setValue(Geomi::SizeT<int>(2, 3), Attribute::USER);
    EXPECT_EQ(size->value(), Geomi::SizeT<int>(0, 3));
    // The tuple takes its remaining child along, and the host must forget that child too, since
    // the node is destroyed only at the end of the block.
    delete size;
    EXPECT_EQ(node.attribute("size-y"), nullptr);
  }
}
