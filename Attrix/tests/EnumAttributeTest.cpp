// Tests of enumeration attributes: fixed type names and tags, names from the
// attribute's table, the integer accessors, layers and archive round trips.

#include <Attrix/AttributeEnumT.hpp>
#include <Attrix/EnumNames.hpp>
#include <Attrix/Node.hpp>
#include <Attrix/StyleValue.hpp>
#include <Attrix/XMLArchive.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace EnumTest
{
  namespace Shapes
  {
    enum class Fill
    {
      None = 0,
      Solid = 1,
      Hatched = 2,
      // This value is left out of the name table below, to cover a valid enumerator that has no
      // text.
      Unnamed = 7,
    };
  }

  // The 8-bit underlying type gives a range of 0 to 255 with close limits, which the tests use to
  // check that numbers outside it are refused.
  enum Small : uint8_t
  {
    SmallZero = 0,
    SmallMax = 255,
  };

  /// Has no registered name: it cannot be an attribute.
  enum class Unregistered
  {
    A
  };
}

// The registered text becomes part of the attribute's type name, after the prefix "enum:".
// Changing it also changes the type property written to archives.
ATTRIX_ENUM_TYPE_NAME(EnumTest::Shapes::Fill, "EnumTest::Shapes::Fill")
ATTRIX_ENUM_TYPE_NAME(EnumTest::Small, "EnumTest::Small")

using Attrix::Attribute;
using Attrix::AttributeT;
using EnumTest::Shapes::Fill;
using L = Attribute::Layer;

// These are checked at compile time: only a registered enumeration satisfies the concept, while an
// unregistered one or a plain int does not.
static_assert(Attrix::NamedEnum<Fill>);
static_assert(!Attrix::NamedEnum<EnumTest::Unregistered>);
static_assert(!Attrix::NamedEnum<int>);

namespace
{
  // Mixed case on purpose: the table stores lower-case names.
  const Attrix::EnumNames fillNames{{"none", Fill::None}, {"Solid", Fill::Solid}, {"hatched", Fill::Hatched}};

  /// A node holding an enumeration attribute beside a plain one.
  class Shape : public Attrix::Node
  {
  public:
    // The attribute keeps the pointer to the table, as enumNames() returns the same address, so
    // the table must outlive it. A table at namespace scope does.
    explicit Shape(Node* host = nullptr) : Node(host, "shape"), fill(this, "fill", Fill::None, &fillNames) {}
    // This text becomes the type property of the node's element in the archive.
    QByteArray type() const override { return "shape"; }

    AttributeT<Fill> fill;
  };
}

TEST(EnumAttribute, TypeNameTagAndEnumBase)
{
  AttributeT<Fill> a(nullptr, QByteArray(), Fill::Solid, &fillNames);
  EXPECT_EQ(a.type(), QByteArray("enum:EnumTest::Shapes::Fill"));
  Attrix::XMLArchive archive(1);
  Attrix::ArchiveElement e = a.serialize(archive);
  ASSERT_FALSE(e.isNull());
  EXPECT_EQ(e.name(), QStringLiteral("Fill")) << "a nameless attribute is written under the bare enumeration name";
  EXPECT_EQ(e.get(QStringLiteral("type")), QStringLiteral("enum:EnumTest::Shapes::Fill"));
  // The archive stores the number, not the name, even though a table is present. Renaming an entry
  // therefore leaves stored values readable, while renumbering an enumerator does not.
  EXPECT_EQ(e.get(), QStringLiteral("1"));

  AttributeT<EnumTest::Small> s;
  EXPECT_EQ(s.type(), QByteArray("enum:EnumTest::Small"));

  // Generic code finds the table through a cross cast.
  Attribute* generic = &a;
  auto* asEnum = dynamic_cast<Attrix::AttributeEnum*>(generic);
  ASSERT_NE(asEnum, nullptr);
  EXPECT_EQ(asEnum->enumNames(), &fillNames);
  // Without a table the cast still succeeds and the pointer it offers is null, so generic code has
  // to check it before use.
  EXPECT_EQ(dynamic_cast<Attrix::AttributeEnum*>(&s)->enumNames(), nullptr);
}

TEST(EnumAttribute, AsStringUsesTheTableOrTheNumber)
{
  AttributeT<Fill> named(nullptr, "fill", Fill::Solid, &fillNames);
  bool ok = false;
  EXPECT_EQ(named.asString(&ok), QStringLiteral("solid"));
  EXPECT_TRUE(ok);
  // The new value goes above the default, so the default layer can still be read separately and
  // gives "solid" two lines further down.
  named = Fill::Unnamed;
  EXPECT_EQ(named.asString(), QStringLiteral("7")) << "a value without a name";
  EXPECT_EQ(named.asString(nullptr, L::DEFAULT), QStringLiteral("solid")) << "the layer is read";

  AttributeT<Fill> bare(nullptr, "fill", Fill::Hatched);
  EXPECT_EQ(bare.asString(), QStringLiteral("2")) << "no table at all";
}

TEST(EnumAttribute, SetFromText)
{
  struct Row
  {
    const char* text;
    Attribute::ValueUnit unit;
    bool accepted;
    Fill expect;
  };
  // Case is ignored, but a trailing blank, a prefix, a number or any unit is refused. Each
  // attribute starts as Hatched, so an accepted "hatched" is stored on the user layer without a
  // notification, because the current value stays the same.
  const Row rows[] = {
    {"hatched", Attribute::UNIT_NONE, true, Fill::Hatched},   {"SOLID", Attribute::UNIT_NONE, true, Fill::Solid},
    {"none", Attribute::UNIT_NONE, true, Fill::None},         {"solid ", Attribute::UNIT_NONE, false, Fill::Hatched},
    {"2", Attribute::UNIT_NONE, false, Fill::Hatched},        {"", Attribute::UNIT_NONE, false, Fill::Hatched},
    {"sol", Attribute::UNIT_NONE, false, Fill::Hatched},      {"solid", Attribute::UNIT_PX, false, Fill::Hatched},
    {"solid", Attribute::UNIT_PERCENT, false, Fill::Hatched},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.text);
    AttributeT<Fill> a(nullptr, "fill", Fill::Hatched, &fillNames);
    int notifications = 0;
    a.addListener([&] { ++notifications; });
    EXPECT_EQ(a.set(QString::fromLatin1(row.text), L::USER, row.unit), row.accepted);
    EXPECT_EQ(a.value(), row.expect);
    EXPECT_EQ(a.isValueDefinedOnLayer(L::USER), row.accepted);
    EXPECT_EQ(notifications, row.accepted && row.expect != Fill::Hatched ? 1 : 0);
  }

  AttributeT<Fill> bare(nullptr, "fill", Fill::None);
  EXPECT_FALSE(bare.set(QStringLiteral("solid"))) << "without a table no text is a name";

  // A style value of one keyword or string naming an entry; anything else is refused.
  AttributeT<Fill> styled(nullptr, "fill", Fill::None, &fillNames);
  EXPECT_TRUE(styled.set(Attrix::StyleValue(QByteArray("Solid"))));
  EXPECT_EQ(styled.value(), Fill::Solid);
  // A numeric style value is refused although 2 is the number of Hatched. Only the integer
  // accessor takes numbers.
  EXPECT_FALSE(styled.set(Attrix::StyleValue(2)));
  EXPECT_FALSE(styled.set(Attrix::StyleValue(QByteArray("dotted"))));
  EXPECT_EQ(styled.value(), Fill::Solid);
}

TEST(EnumAttribute, IntegerAccessors)
{
  AttributeT<Fill> a(nullptr, "fill", Fill::Solid, &fillNames);
  Attribute& generic = a;
  bool ok = false;
  EXPECT_EQ(generic.asInt(&ok), 1);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(generic.set(7));
  EXPECT_EQ(a.value(), Fill::Unnamed) << "numbers without a name are still values";

  AttributeT<EnumTest::Small> s;
  EXPECT_TRUE(s.set(255));
  EXPECT_EQ(s.value(), EnumTest::SmallMax);
  // Cut to 8 bits, 256 would turn into 0. For -1 the result would be 255, which is already the
  // current value, so there only the returned false shows the refusal.
  EXPECT_FALSE(s.set(256)) << "does not fit the underlying type";
  EXPECT_FALSE(s.set(-1));
  EXPECT_EQ(s.value(), EnumTest::SmallMax);
}

TEST(EnumAttribute, LayersAndListeners)
{
  AttributeT<Fill> a(nullptr, "fill", Fill::None, &fillNames);
  int notifications = 0;
  a.addListener([&] { ++notifications; });
  a = Fill::Solid;
  EXPECT_EQ(notifications, 1);
  // The user layer holds Solid and hides this write, so listeners hear nothing. The value shows
  // once the user layer is cleared, and that is the second notification.
  a.setValue(Fill::Hatched, L::ABOVE_DEFAULT);
  EXPECT_EQ(notifications, 1) << "a write below the current layer is silent";
  a = Fill::Solid;
  EXPECT_EQ(notifications, 1) << "the same value again";
  EXPECT_TRUE(a.isChanged());
  a.clearValue(L::USER);
  EXPECT_EQ(a.value(), Fill::Hatched);
  EXPECT_EQ(a.currentLayer(), L::ABOVE_DEFAULT);
  EXPECT_EQ(notifications, 2);
}

TEST(EnumAttribute, InterpolationSwitchesAtHalf)
{
  EXPECT_EQ(AttributeT<Fill>::interpolate(Fill::None, Fill::Hatched, 0.0f), Fill::None);
  // There is nothing between two enumerators, so 0.49 still gives the start value and 0.5 already
  // gives the end value.
  EXPECT_EQ(AttributeT<Fill>::interpolate(Fill::None, Fill::Hatched, 0.49f), Fill::None);
  EXPECT_EQ(AttributeT<Fill>::interpolate(Fill::None, Fill::Hatched, 0.5f), Fill::Hatched);
  EXPECT_EQ(AttributeT<Fill>::interpolate(Fill::None, Fill::Hatched, 1.0f), Fill::Hatched);
}

TEST(EnumAttribute, NodeArchiveRoundTrip)
{
  Shape shape;
  shape.fill = Fill::Unnamed;
  QByteArray xml;
  ASSERT_TRUE(shape.saveToMemoryXML(xml));
  // The whole document is compared, so declaration, indentation and line ends are fixed as well.
  // Converting to std::string makes a mismatch readable in the test output.
  EXPECT_EQ(xml.toStdString(), std::string("<!DOCTYPE zorvdoc>\n"
                                           "<shape type=\"shape\">\n"
                                           " <fill type=\"enum:EnumTest::Shapes::Fill\">7</fill>\n"
                                           "</shape>\n"));

  Shape copy;
  ASSERT_TRUE(copy.loadFromMemoryXML(xml));
  EXPECT_EQ(copy.fill.value(), Fill::Unnamed);
  EXPECT_EQ(copy.fill.currentLayer(), L::USER) << "restored values land on the user layer";
}

TEST(EnumAttribute, ElementTextMustBeANumberThatFits)
{
  Attrix::XMLArchive archive(4);
  struct Row
  {
    const char* text;
    bool accepted;
    int expect;
  };
  // Blanks around a number are accepted, but a name is not, as archives hold numbers. Refused rows
  // expect 0, the value the attribute starts with.
  const Row rows[] = {
    {"2", true, 2}, {" 255 ", true, 255}, {"hatched", false, 0}, {"", false, 0}, {"256", false, 0}, {"-1", false, 0},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.text);
    AttributeT<EnumTest::Small> a;
    Attrix::ArchiveElement e = archive.createElement(QStringLiteral("Small"));
    e.set(QString::fromLatin1(row.text));
    EXPECT_EQ(a.deserialize(e), row.accepted);
    EXPECT_EQ(a.asInt(), row.expect);
    // The value 0 alone would not tell a refused text from a stored zero; the layer check does.
    EXPECT_EQ(a.isValueDefinedOnLayer(L::USER), row.accepted);
  }
}
