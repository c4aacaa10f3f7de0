// Tests of the typed attributes: which layer is visible, when listeners fire,
// and the conversions and text forms of the library's own value types.

#include <Attrix/AttributeT.hpp>
#include <Attrix/Node.hpp>
#include <Attrix/SimpleExpression.hpp>
#include <Attrix/StyleValue.hpp>
#include <Attrix/XMLArchive.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Torvik/formats/BinaryData.hpp>

#include <QtCore/QMap>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using Attrix::Attribute;
using Attrix::AttributeT;
using L = Attribute::Layer;

namespace
{
  /// One step of a layer scenario and what must hold after it.
  struct Step
  {
    enum Op
    {
      SET,
      CLEAR,
      DEFAULTS
    } op;
    // Passed to setValue() or clearValue(). A DEFAULTS step ignores it, and its rows just fill in
    // L::DEFAULT.
    L layer;
    // Read by SET steps only; the other rows put 0 here.
    int64_t value;
    int64_t expectValue;
    L expectLayer;
    // Notifications raised by this step alone, not the running total.
    int expectNotifications;
    const char* what;
  };

  // Plays all steps on one attribute whose default is 10, so each row starts from the state the
  // row before it left behind. Inserting, removing or reordering rows therefore changes what the
  // later rows must expect.
  void runScenario(const std::vector<Step>& steps)
  {
    AttributeT<int64_t> a(nullptr, "n", 10);
    int notifications = 0;
    a.addListener([&] { ++notifications; });
    for (const Step& s : steps)
    {
      SCOPED_TRACE(s.what);
      // The listener stays installed for the whole scenario, so the count has to go back to zero
      // before each step.
      notifications = 0;
      switch (s.op)
      {
      case Step::SET:
        a.setValue(s.value, s.layer);
        break;
      case Step::CLEAR:
        a.clearValue(s.layer);
        break;
      case Step::DEFAULTS:
        a.setAsDefaults();
        break;
      }
      EXPECT_EQ(a.value(), s.expectValue);
      EXPECT_EQ(a.currentLayer(), s.expectLayer);
      EXPECT_EQ(notifications, s.expectNotifications);
    }
  }
}

TEST(TypedAttribute, LayerTable)
{
  // The 15 written beneath the user value stays hidden until USER is cleared, four steps later.
  // The two CURRENT_ steps then overwrite that same ABOVE_DEFAULT entry with 16 and 17, and
  // clearing it leaves the constructor's default, 10.
  runScenario({
    {Step::SET, L::USER, 20, 20, L::USER, 1, "user write shows"},
    {Step::SET, L::ABOVE_DEFAULT, 15, 20, L::USER, 0, "write below the current layer is silent"},
    {Step::SET, L::USER, 20, 20, L::USER, 0, "same value again notifies nobody"},
    {Step::SET, L::ABOVE_USER, 20, 20, L::ABOVE_USER, 0, "equal value on a higher layer: current, no notification"},
    {Step::CLEAR, L::ABOVE_USER, 0, 20, L::USER, 0, "clearing to an equal value is silent"},
    {Step::CLEAR, L::USER, 0, 15, L::ABOVE_DEFAULT, 1, "clearing reveals the lower layer"},
    {Step::SET, L::CURRENT_LAYER, 16, 16, L::ABOVE_DEFAULT, 1, "CURRENT_LAYER writes the current layer"},
    {Step::SET, L::CURRENT_VALUE, 17, 17, L::ABOVE_DEFAULT, 1, "CURRENT_VALUE writes the current layer"},
    {Step::CLEAR, L::CURRENT_VALUE, 0, 10, L::DEFAULT, 1, "CURRENT_VALUE clears the current layer"},
  });
}

// Clearing DEFAULT while USER is current does not erase the stored 10. When USER is cleared
// afterwards, the search for a visible layer still ends at layer 0 and shows 10 again, which is
// why that step notifies once.
TEST(TypedAttribute, ClearingLayerZeroBelowAHigherLayer)
{
  runScenario({
    {Step::SET, L::USER, 20, 20, L::USER, 1, "user"},
    {Step::CLEAR, L::DEFAULT, 0, 20, L::USER, 0, "only marks layer 0 undefined"},
    {Step::CLEAR, L::USER, 0, 10, L::DEFAULT, 1, "layer 0 still counts for the search"},
  });
}

// The user value moves down to the default layer. The visible value stays 30 throughout, so
// listeners hear nothing although the current layer changes from USER to DEFAULT.
TEST(TypedAttribute, SetAsDefaults)
{
  runScenario({
    {Step::DEFAULTS, L::DEFAULT, 0, 10, L::DEFAULT, 0, "nothing on the user layer changes nothing"},
    {Step::SET, L::USER, 30, 30, L::USER, 1, "user"},
    {Step::DEFAULTS, L::DEFAULT, 0, 30, L::DEFAULT, 0, "the user value becomes the default, unseen"},
  });
  // runScenario() keeps its attribute to itself, so a second one is needed to see that the user
  // layer is emptied and the value not merely copied.
  AttributeT<int64_t> a(nullptr, "n", 1);
  a = 30;
  a.setAsDefaults();
  EXPECT_EQ(a.defaultValue(), 30);
  EXPECT_FALSE(a.isValueDefinedOnLayer(L::USER));
}

// The comparison is between values, not layers: writing "x" over a default of "x" defines the user
// layer but does not count as a change.
TEST(TypedAttribute, IsChanged)
{
  AttributeT<QString> a(nullptr, "s", QStringLiteral("x"));
  EXPECT_FALSE(a.isChanged());
  a = QStringLiteral("x");
  EXPECT_FALSE(a.isChanged()) << "user value equal to the default";
  a = QStringLiteral("y");
  EXPECT_TRUE(a.isChanged());
}

TEST(TypedAttribute, InvalidLayerIsRefusedWithAnError)
{
  TestSupport::LogCapture log;
  AttributeT<int64_t> a(nullptr, "n", 1);
  a.setValue(5, L::LAYER_COUNT);
  // Together with LAYER_COUNT above, this tries a layer number on either side of the valid range.
  // Each refused call logs one error, hence the two expected below.
  a.clearValue(L(-1));
  EXPECT_EQ(a.value(), 1);
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR).size(), 2);
}

// type() and the element name are separate spellings. Where the type name holds a space or a colon
// the tag avoids it: "unsigned int" becomes "unsignedint" and "list:string" becomes "string-list".
TEST(TypedAttribute, TypeNamesAndTags)
{
  struct Row
  {
    // Points at a local attribute declared below, which must exist before the table is filled and
    // outlive the loop.
    Attribute* attribute;
    const char* type;
    const char* tag;
  };
  AttributeT<bool> b;
  AttributeT<int64_t> i64;
  AttributeT<QString> s;
  AttributeT<QStringList> sl;
  AttributeT<QMap<QString, QString>> sm;
  AttributeT<float> f;
  AttributeT<int> i;
  AttributeT<unsigned int> u;
  AttributeT<uint64_t> u64;
  AttributeT<double> d;
  const Row rows[] = {
    {&b, "bool", "bool"},
    {&i64, "__int64", "__int64"},
    {&s, "string", "string"},
    {&sl, "list:string", "string-list"},
    {&sm, "map:string,string", "string-map"},
    {&f, "float", "float"},
    {&i, "int", "int"},
    {&u, "unsigned int", "unsignedint"},
    {&u64, "unsigned __int64", "unsigned__int64"},
    {&d, "double", "double"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(row.attribute->type(), QByteArray(row.type));
    // A nameless attribute keeps its tag; options 1 writes the default layer.
    Attrix::XMLArchive archive(1);
    Attrix::ArchiveElement e = row.attribute->serialize(archive);
    ASSERT_FALSE(e.isNull());
    EXPECT_EQ(e.name(), QString::fromLatin1(row.tag));
    EXPECT_EQ(e.get(QStringLiteral("type")), QString::fromLatin1(row.type));
  }
}

// Options 4 leave out the default layer, so an untouched attribute has nothing to write and gives
// a null element. After the assignment the 7 on the user layer is written under the attribute's
// own name.
TEST(TypedAttribute, ArchiveWithoutAllowedLayerGivesNullElement)
{
  AttributeT<int64_t> a(nullptr, "n", 1);
  Attrix::XMLArchive archive(4);
  EXPECT_TRUE(a.serialize(archive).isNull());
  a = 7;
  Attrix::ArchiveElement e = a.serialize(archive);
  ASSERT_FALSE(e.isNull());
  EXPECT_EQ(e.name(), QStringLiteral("n"));
  EXPECT_EQ(e.get(), QStringLiteral("7"));
}

TEST(TypedAttribute, BoolConversions)
{
  struct Row
  {
    const char* text;
    bool accepted;
    bool value;
  };
  const Row rows[] = {{"TRUE", true, true}, {"1", true, true},     {"False", true, false},
                      {"0", true, false},   {"yes", false, false}, {"", false, false}};
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.text);
    // A fresh attribute for each row keeps an accepted "TRUE" from showing through in a later row
    // whose text is refused.
    AttributeT<bool> a;
    EXPECT_EQ(a.set(QString::fromLatin1(row.text)), row.accepted);
    EXPECT_EQ(a.value(), row.value);
  }
  AttributeT<bool> a;
  EXPECT_TRUE(a.set(Attrix::StyleValue(QByteArray("true"))));
  EXPECT_TRUE(a.value());
  // A style value holding the integer 1 is refused, although the text "1" is accepted above.
  EXPECT_FALSE(a.set(Attrix::StyleValue(1)));
  EXPECT_TRUE(a.set(0.0f));
  EXPECT_FALSE(a.value());
  // NaN compares unequal to zero, so it converts to true.
  EXPECT_TRUE(a.set(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_TRUE(a.value());
  EXPECT_EQ(a.asString(), QStringLiteral("1"));
  bool ok = false;
  EXPECT_EQ(a.asInt(&ok), 1);
  EXPECT_TRUE(ok);
}

TEST(TypedAttribute, Int64Conversions)
{
  AttributeT<int64_t> a(nullptr, "n", 0);
  EXPECT_TRUE(a.set(2.5f));
  EXPECT_EQ(a.value(), 3);
  EXPECT_TRUE(a.set(-2.5f));
  EXPECT_EQ(a.value(), -3);
  EXPECT_TRUE(a.set(Attrix::StyleValue(7.9f, Attribute::UNIT_NONE)));
  EXPECT_EQ(a.value(), 7) << "truncated towards zero";
  Attrix::SimpleExpression expr(4.0f);
  // The expression evaluates to 4 * 2.5 = 10.
  expr.replace(Attrix::SimpleExpression::TAG_MUL, 2.5f);
  EXPECT_TRUE(a.set(Attrix::StyleValue(expr)));
  EXPECT_EQ(a.value(), 10);
  EXPECT_FALSE(a.set(Attrix::StyleValue(QStringLiteral("x"))));
  // The shift binds tighter than the |, so this is 1099511627776 + 5. asInt() drops bit 40 and
  // keeps the 5, while asString() shows the full number.
  a.setValue(int64_t(1) << 40 | 5, L::USER);
  EXPECT_EQ(a.asInt(), 5) << "the low 32 bits";
  EXPECT_EQ(a.asString(), QStringLiteral("1099511627781"));
}

TEST(TypedAttribute, StringConversions)
{
  AttributeT<QString> a(nullptr, "s");
  struct Row
  {
    const char* text;
    bool ok;
    int value;
  };
  // The prefix selects the base: 0x1A is 16 + 10 = 26, and the leading zero makes 017 octal, 8 + 7
  // = 15.
  const Row rows[] = {{"0x1A", true, 26}, {"017", true, 15}, {"42", true, 42}, {"abc", false, 0}};
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.text);
    a = QString::fromLatin1(row.text);
    // Starts as the opposite of the expected answer, so a conversion that never writes the flag
    // fails the check.
    bool ok = !row.ok;
    EXPECT_EQ(a.asInt(&ok), row.value);
    EXPECT_EQ(ok, row.ok);
  }
  a = QStringLiteral("2.5");
  EXPECT_FLOAT_EQ(a.asFloat(), 2.5f);
  // An empty style value is accepted and clears the text; it is not treated as a failed
  // conversion.
  EXPECT_TRUE(a.set(Attrix::StyleValue()));
  EXPECT_EQ(a.value(), QString());
  EXPECT_TRUE(a.set(Attrix::StyleValue(QByteArray("kw"))));
  EXPECT_EQ(a.value(), QStringLiteral("kw"));
  EXPECT_FALSE(a.set(Attrix::StyleValue(3)));
  a = QStringLiteral("ab");
  EXPECT_TRUE(a == QStringLiteral("ab"));
  EXPECT_EQ(a + "c", QStringLiteral("abc"));
  EXPECT_EQ(QStringLiteral("x") + a, QStringLiteral("xab"));
  EXPECT_EQ(a.size(), 2);
  a.clear();
  EXPECT_TRUE(a.value().isEmpty());
}

// The space does not split the text: "a b" becomes one entry. Empty text gives an empty list, not
// a list holding one empty string.
TEST(TypedAttribute, StringListTakesTheTextWhole)
{
  AttributeT<QStringList> a(nullptr, "l");
  EXPECT_TRUE(a.set(QStringLiteral("a b")));
  EXPECT_EQ(a.value(), QStringList{QStringLiteral("a b")});
  EXPECT_EQ(a.asString(), QStringLiteral("a b"));
  EXPECT_TRUE(a.set(QString()));
  EXPECT_TRUE(a.value().isEmpty());
}

// Commas separate the pairs and a run of spaces separates key from value; the empty piece between
// the two commas is skipped.
TEST(TypedAttribute, MapParsesPairs)
{
  AttributeT<QMap<QString, QString>> a(nullptr, "m");
  EXPECT_TRUE(a.set(QStringLiteral("a 1,b  2,,c 3")));
  const QMap<QString, QString> expected{{"a", "1"}, {"b", "2"}, {"c", "3"}};
  EXPECT_EQ(a.value(), expected);
  // The text form quotes every key and value, unlike the input. QMap iterates in key order, which
  // makes the order of the pairs predictable.
  EXPECT_EQ(a.asString(), QStringLiteral("\"a\" \"1\",\"b\" \"2\",\"c\" \"3\""));
  EXPECT_TRUE(a.set(QString()));
  EXPECT_TRUE(a.value().isEmpty());
}

TEST(TypedAttribute, ListAndMapArchiveRoundTrip)
{
  TestSupport::LogCapture log;
  AttributeT<QStringList> list(nullptr, "l");
  // The entry with a space would come back as two if the list were stored as one joined text.
  list = QStringList{"x", "y z"};
  AttributeT<QMap<QString, QString>> map(nullptr, "m");
  map = QMap<QString, QString>{{"k", "v"}, {"a", "b"}};
  Attrix::XMLArchive archive(4);
  Attrix::ArchiveElement le = list.serialize(archive);
  Attrix::ArchiveElement me = map.serialize(archive);
  // An unknown child is skipped with a warning.
  Attrix::ArchiveElement stray = archive.createElement(QStringLiteral("junk"));
  // Added after serializing and before reading back, so list2 must match the original list despite
  // the extra child.
  le.add(stray);

  AttributeT<QStringList> list2(nullptr, "l");
  AttributeT<QMap<QString, QString>> map2(nullptr, "m");
  EXPECT_TRUE(list2.deserialize(le));
  EXPECT_TRUE(map2.deserialize(me));
  EXPECT_EQ(list2.value(), list.value());
  EXPECT_EQ(map2.value(), map.value());
  EXPECT_TRUE(log.texts().contains(QStringLiteral("deserialize # Unknown tag junk")));
}

// Unlike the bool below, an int64 element accepts unreadable text: the read succeeds and puts 0 on
// the user layer, hiding the default of 9.
TEST(TypedAttribute, Int64TextThatIsNoNumberReadsAsZero)
{
  AttributeT<int64_t> a(nullptr, "n", 9);
  Attrix::XMLArchive archive(4);
  Attrix::ArchiveElement e = archive.createElement(QStringLiteral("n"));
  e.set(QStringLiteral("abc"));
  EXPECT_TRUE(a.deserialize(e));
  EXPECT_EQ(a.value(), 0);
  EXPECT_EQ(a.currentLayer(), L::USER);
}

// The refused read must leave the user layer undefined, so the default stays current.
TEST(TypedAttribute, BoolElementWithOtherTextIsRefused)
{
  AttributeT<bool> a(nullptr, "b", true);
  Attrix::XMLArchive archive(4);
  Attrix::ArchiveElement e = archive.createElement(QStringLiteral("b"));
  e.set(QStringLiteral("maybe"));
  EXPECT_FALSE(a.deserialize(e));
  EXPECT_EQ(a.currentLayer(), L::DEFAULT);
}

// Ordinary float comparison would give the opposite result in two places: 0.0 == -0.0 would
// suppress the first notification, and NaN != NaN would raise a third.
TEST(TypedAttribute, FloatCompareByBits)
{
  AttributeT<float> a(nullptr, "f", 0.0f);
  int notifications = 0;
  a.addListener([&] { ++notifications; });
  a = -0.0f;
  EXPECT_EQ(notifications, 1) << "0.0 and -0.0 differ";
  a = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(notifications, 2);
  a = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(notifications, 2) << "the same NaN bits are equal";
}

// The percentage is kept as an expression and evaluated again when the sources change: 0.25 * 200
// = 50, then 0.25 * 400 = 100 with a single notification.
TEST(TypedAttribute, FloatPercentageIsAnExpressionOverTheSources)
{
  AttributeT<float> a(nullptr, "w", 1.0f);
  a.setSourceValues({200.0f});
  EXPECT_TRUE(a.set(0.25f, L::USER, Attribute::UNIT_PERCENT));
  EXPECT_FLOAT_EQ(a.value(), 50.0f);
  ASSERT_NE(a.expression(L::USER), nullptr);

  int notifications = 0;
  a.addListener([&] { ++notifications; });
  a.setSourceValues({400.0f});
  EXPECT_FLOAT_EQ(a.value(), 100.0f);
  EXPECT_EQ(notifications, 1);

  // A plain write replaces the expression.
  a = 3.0f;
  EXPECT_EQ(a.expression(L::USER), nullptr);
  // Had the expression survived the plain write, the value would now be 200.
  a.setSourceValues({800.0f});
  EXPECT_FLOAT_EQ(a.value(), 3.0f);
}

// The default layer receives the expression, not just its result. It gives 0.5 * 10 = 5 at first
// and follows the new source to 0.5 * 20 = 10.
TEST(TypedAttribute, FloatSetAsDefaultsMovesTheExpression)
{
  AttributeT<float> a(nullptr, "w", 1.0f);
  a.setSourceValues({10.0f});
  a.setPercentage(0.5f, L::USER);
  a.setAsDefaults();
  EXPECT_FLOAT_EQ(a.defaultValue(), 5.0f);
  EXPECT_NE(a.expression(L::DEFAULT), nullptr);
  EXPECT_FALSE(a.isValueDefinedOnLayer(L::USER));
  a.setSourceValues({20.0f});
  EXPECT_FLOAT_EQ(a.value(), 10.0f);
}

// The text keeps six significant digits, so reading it back need not give the same float: 1234567
// is shown as 1.23457e+06.
TEST(TypedAttribute, FloatTextForm)
{
  AttributeT<float> a(nullptr, "f", 0.0f);
  a = 1.0f / 3.0f;
  EXPECT_EQ(a.asString(), QStringLiteral("0.333333"));
  a = 1234567.0f;
  EXPECT_EQ(a.asString(), QStringLiteral("1.23457e+06"));
}

// Integers round half away from zero on both sides, so 1.5 gives 2 and -1.5 gives -2. A bool
// switches to the target at exactly 0.5.
TEST(TypedAttribute, NumericInterpolation)
{
  EXPECT_EQ(AttributeT<int>::interpolate(0, 3, 0.5f), 2) << "1.5 rounds away from zero";
  EXPECT_EQ(AttributeT<int>::interpolate(0, -3, 0.5f), -2);
  EXPECT_FLOAT_EQ(AttributeT<float>::interpolate(0.0f, 3.0f, 0.5f), 1.5f);
  EXPECT_EQ(AttributeT<bool>::interpolate(false, true, 0.49f), false);
  EXPECT_EQ(AttributeT<bool>::interpolate(false, true, 0.5f), true);
}

TEST(TypedAttribute, EventPayloadsLandOnTheUserLayer)
{
  AttributeT<bool> b(nullptr, "b");
  Torvik::BinaryData data;
  data.writeInt32(5);
  // Reading continues from the current position, so the payload has to be rewound after writing.
  // The integer 5 then arrives as true, like any nonzero number.
  data.rewind();
  b.eventProcess("", data);
  EXPECT_TRUE(b.value());
  EXPECT_EQ(b.currentLayer(), L::USER);

  AttributeT<QString> s(nullptr, "s", QStringLiteral("keep"));
  Torvik::BinaryData number;
  // A float where the string attribute expects text makes the read fail.
  number.writeFloat32(1.0f);
  number.rewind();
  TestSupport::LogCapture log;
  s.eventProcess("", number);
  EXPECT_EQ(s.value(), QStringLiteral("keep")) << "a failed read changes nothing";
}
