/*
 * Checks a value made of typed components, each carrying the separator that stands before it, from
 * building and appending to text output, splitting, map and type conversion, and comparison. The
 * tests build their own values and share only the small helpers at the top; the larger ones walk
 * tables whose row name goes into the failure trace. Where a call is expected to fail, a log
 * capture must exist before it, because failures show as a fallback result plus an exact error
 * message. A recurring theme is the uniform flag, which appending can clear and which also counts
 * in comparisons.
 */
#include <Attrix/StyleValue.hpp>

#include <Attrix/SimpleExpression.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QList>
#include <QtCore/QMap>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <vector>

namespace
{
  using Attrix::Attribute;
  using Attrix::SimpleExpression;
  using Attrix::StyleValue;
  using Component = StyleValue::Component;

  // The separator is given to the first component as well. That does no harm to the text, since a
  // leading separator is not printed: 1 and 1.5 with a slash give "1 / 1.5".
  StyleValue floats(std::initializer_list<float> values, StyleValue::Separator separator)
  {
    StyleValue value;
    for (float v : values)
    {
      value.append(Component(v, Attribute::UNIT_NONE), separator);
    }
    return value;
  }

  // Starts from the constant 0, adds parameter 0 and multiplies by 2. The zero does not show in
  // the printed form, which is "(param0 * 2)".
  SimpleExpression styleValueTwiceParam0()
  {
    SimpleExpression e(0.0f);
    e.replace(SimpleExpression::TAG_ADD, SimpleExpression::Param(0));
    e.replace(SimpleExpression::TAG_MUL, 2.0f);
    return e;
  }

  void expectColor(const Torvik::Color& c, float r, float g, float b, float a)
  {
    EXPECT_FLOAT_EQ(c.red(), r);
    EXPECT_FLOAT_EQ(c.green(), g);
    EXPECT_FLOAT_EQ(c.blue(), b);
    EXPECT_FLOAT_EQ(c.alpha(), a);
  }

  // The expected numbers are the stored channels, already multiplied by alpha, so they differ from
  // those of the overload above for the same visible colour.
  void expectColor(const Torvik::ColorPMA& c, float r, float g, float b, float a)
  {
    EXPECT_FLOAT_EQ(c.red(), r);
    EXPECT_FLOAT_EQ(c.green(), g);
    EXPECT_FLOAT_EQ(c.blue(), b);
    EXPECT_FLOAT_EQ(c.alpha(), a);
  }

  struct PrintRow
  {
    const char* name;
    // A function and not a finished value, so that building happens inside the loop, under the
    // row's trace and the log capture.
    std::function<StyleValue()> build;
    // Read as UTF-8, which the row with the accented keyword depends on.
    const char* text;
  };

  // The text form of every kind, unit and separator.
  TEST(StyleValueTest, StringifyTable)
  {
    // Numbers are written with six significant digits, integers included, so 1234567 becomes
    // 1.23457e+06 while -123456 stays whole. Percentages are held as fractions: 0.125 prints as
    // 12.5%. Colour channels are clamped and rounded to bytes, so 2, -1 and 0.5 give ff, 00 and
    // 80, whereas premultiplied colours print as four plain numbers. Quotes inside a string are
    // not escaped.
    const std::vector<PrintRow> rows = {
      {"empty", [] { return StyleValue(); }, ""},
      {"length, keyword and colour",
       [] {
         StyleValue v(10.0f, Attribute::UNIT_PX);
         v.append(Component(QByteArray("solid")), StyleValue::SEPARATOR_SPACE);
         v.append(Component(Torvik::Color(1.0f, 0.0f, 0.0f, 1.0f)), StyleValue::SEPARATOR_SPACE);
         return v;
       },
       "10px solid #ff0000ff"},
      {"ints joined by commas",
       [] {
         StyleValue v(1);
         v.append(Component(2), StyleValue::SEPARATOR_COMMA);
         v.append(Component(3), StyleValue::SEPARATOR_COMMA);
         return v;
       },
       "1, 2, 3"},
      {"slash", [] { return floats({1.0f, 1.5f}, StyleValue::SEPARATOR_SLASH); }, "1 / 1.5"},
      {"percent", [] { return StyleValue(0.125f, Attribute::UNIT_PERCENT); }, "12.5%"},
      {"half percent", [] { return StyleValue(0.5f, Attribute::UNIT_PERCENT); }, "50%"},
      {"em", [] { return StyleValue(2.0f, Attribute::UNIT_EM); }, "2em"},
      {"ex", [] { return StyleValue(0.25f, Attribute::UNIT_EX); }, "0.25ex"},
      {"unknown unit", [] { return StyleValue(3.0f, Attribute::ValueUnit(9)); }, "3"},
      {"small float", [] { return StyleValue(1e-5f, Attribute::UNIT_NONE); }, "1e-05"},
      {"negative float", [] { return StyleValue(-2.75f, Attribute::UNIT_PX); }, "-2.75px"},
      {"float with many digits", [] { return StyleValue(3.14159265f, Attribute::UNIT_NONE); }, "3.14159"},
      {"int of seven digits", [] { return StyleValue(1234567); }, "1.23457e+06"},
      {"int of six digits", [] { return StyleValue(-123456); }, "-123456"},
      {"string with quotes", [] { return StyleValue(QString("say \"hi\"")); }, "\"say \"hi\"\""},
      {"keyword", [] { return StyleValue(QByteArray("caf\xc3\xa9")); }, "caf\xc3\xa9"},
      {"colour clamped", [] { return StyleValue(Torvik::Color(2.0f, -1.0f, 0.5f, 1.0f)); }, "#ff0080ff"},
      {"premultiplied colour", [] { return StyleValue(Torvik::ColorPMA(0.5f, 0.25f, 0.0f, 0.5f)); }, "0.5 0.25 0 0.5"},
      {"expression", [] { return StyleValue(styleValueTwiceParam0()); }, "calc((param0 * 2))"},
      {"constant expression", [] { return StyleValue(SimpleExpression(5.0f)); }, "calc(5)"},
      {"unknown separator is a space",
       [] {
         // A separator value outside the named ones is accepted on append and only falls back to a
         // space in the text.
         StyleValue v(1);
         v.append(Component(2), StyleValue::Separator(7));
         return v;
       },
       "1 2"},
      {"map",
       [] {
         // QMap iterates in key order, so "a" is written first although it was inserted last. Keys
         // become unquoted keywords and values quoted strings.
         QMap<QString, QString> map;
         map.insert("b", "y z");
         map.insert("a", "x");
         return StyleValue(map);
       },
       "a \"x\", b \"y z\""},
    };
    TestSupport::LogCapture log;
    for (const PrintRow& row : rows)
    {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(row.build().stringify(), QString::fromUtf8(row.text));
    }
    // Even the unknown unit and the unknown separator are handled without a message.
    EXPECT_TRUE(log.texts().isEmpty());
  }

  // A none component writes nothing but its separator, and logs.
  TEST(StyleValueTest, StringifySkipsNoneComponents)
  {
    TestSupport::LogCapture log;
    StyleValue v(1);
    v.append(Component(), StyleValue::SEPARATOR_COMMA);
    v.append(Component(2), StyleValue::SEPARATOR_SPACE);
    // The two spaces come from different separators: ", " belongs to the none component, whose own
    // text is empty, and the next space belongs to the 2.
    EXPECT_EQ(v.stringify(), "1,  2");
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList{"StyleValue::stringify # Unknown component type 0 (none)"});
  }

  TEST(StyleValueTest, StreamWritesUtf8Text)
  {
    // The two bytes form one accented letter; the stream must receive the same two bytes back and
    // not a Latin-1 or wide form.
    StyleValue v(QByteArray("\xc3\xa9"));
    v.append(Component(1.5f, Attribute::UNIT_PX), StyleValue::SEPARATOR_COMMA);
    std::ostringstream stream;
    stream << v;
    EXPECT_EQ(stream.str(), "\xc3\xa9, 1.5px");
  }

  TEST(StyleValueTest, DefaultValue)
  {
    const StyleValue v;
    EXPECT_TRUE(v.isEmpty());
    EXPECT_TRUE(v.isUniform());
    EXPECT_EQ(v.size(), 0);
    // Splitting nothing gives no parts at all, not one empty part, so callers must not take a
    // first part for granted.
    EXPECT_TRUE(v.split(StyleValue::SEPARATOR_COMMA).isEmpty());
    EXPECT_TRUE(v.asMap().isEmpty());
    EXPECT_TRUE(v.units().isEmpty());
  }

  // Uniformity: one kind class and one separator; once lost, it stays lost.
  TEST(StyleValueTest, Uniformity)
  {
    StyleValue numbers(1.0f, Attribute::UNIT_NONE);
    // Floats and integers share the number class, so mixing them keeps the value uniform.
    numbers.append(Component(2));
    EXPECT_TRUE(numbers.isUniform());
    numbers.append(Component(QString("s")));
    EXPECT_FALSE(numbers.isUniform());
    // Further numbers do not repair the flag: it is not worked out afresh from the components
    // present.
    numbers.append(Component(3));
    numbers.append(Component(4));
    EXPECT_FALSE(numbers.isUniform());

    StyleValue text(QString("a"));
    // Strings and keywords likewise form one class.
    text.append(Component(QByteArray("b")));
    EXPECT_TRUE(text.isUniform());

    // The second component may carry any separator; the third must match it.
    StyleValue separators(1);
    // The first component has the default space, yet a comma on the second is accepted, because
    // the second one sets the separator that later ones must match.
    separators.append(Component(2), StyleValue::SEPARATOR_COMMA);
    EXPECT_TRUE(separators.isUniform());
    separators.append(Component(3), StyleValue::SEPARATOR_COMMA);
    EXPECT_TRUE(separators.isUniform());
    separators.append(Component(4), StyleValue::SEPARATOR_SLASH);
    EXPECT_FALSE(separators.isUniform());

    // Colours, colours with premultiplied alpha and expressions are classes of their own.
    StyleValue colours{Torvik::Color()};
    colours.append(Component(Torvik::Color()));
    EXPECT_TRUE(colours.isUniform());
    // The two colour kinds print and convert differently, so they do not mix within a uniform
    // value.
    colours.append(Component(Torvik::ColorPMA()));
    EXPECT_FALSE(colours.isUniform());
    StyleValue exprs(SimpleExpression(1.0f));
    exprs.append(Component(SimpleExpression(2.0f)));
    EXPECT_TRUE(exprs.isUniform());
    exprs.append(Component(1.0f, Attribute::UNIT_NONE));
    EXPECT_FALSE(exprs.isUniform());

    // Two map entries make the value non-uniform; one does not.
    QMap<QString, QString> one{{"k", "v"}};
    EXPECT_TRUE(StyleValue(one).isUniform());
    QMap<QString, QString> two{{"k", "v"}, {"l", "w"}};
    // Two entries become k, v, l, w with the separators space, comma, space after the first. The
    // comma on the third differs from the space on the second, which clears the flag. With one
    // entry there is no third component to disagree.
    EXPECT_FALSE(StyleValue(two).isUniform());
    EXPECT_TRUE(StyleValue(QMap<QString, QString>()).isEmpty());
  }

  TEST(StyleValueTest, AppendValues)
  {
    // An empty value takes over the other's components and flag.
    StyleValue mixed(1);
    mixed.append(Component(QString("s")));
    StyleValue target;
    target.append(mixed);
    // An appended value passes on its lost uniformity as well, and the comparison below would fail
    // without that.
    EXPECT_FALSE(target.isUniform());
    EXPECT_EQ(target, mixed);

    // Otherwise each component is appended, the first keeping its separator.
    StyleValue left(1);
    StyleValue right(2);
    right.append(Component(3), StyleValue::SEPARATOR_SLASH);
    // The 2 brings its default space and the 3 its slash, so the third component disagrees with
    // the second and uniformity is lost.
    left.append(right);
    EXPECT_EQ(left.stringify(), "1 2 / 3");
    EXPECT_FALSE(left.isUniform());

    StyleValue joined(1);
    // A separator given with the value replaces the one on its first component, here turning the
    // space before the 2 into a comma.
    joined.append(StyleValue(2), StyleValue::SEPARATOR_COMMA);
    EXPECT_EQ(joined.stringify(), "1, 2");
    EXPECT_EQ(joined[1].separator(), StyleValue::SEPARATOR_COMMA);

    // A component appended without a separator keeps its own.
    Component slashed(5);
    slashed.setSeparator(StyleValue::SEPARATOR_SLASH);
    StyleValue kept(4);
    kept.append(slashed);
    EXPECT_EQ(kept.stringify(), "4 / 5");

    TestSupport::LogCapture log;
    StyleValue unchanged(1);
    // There is no component that could carry the comma, so the call is refused: the value stays as
    // it was and one error is logged.
    unchanged.append(StyleValue(), StyleValue::SEPARATOR_COMMA);
    EXPECT_EQ(unchanged.size(), 1);
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              QStringList{"StyleValue::append # cannot append an empty value with a separator"});
  }

  TEST(StyleValueTest, Split)
  {
    StyleValue v(1);
    v.append(Component(2), StyleValue::SEPARATOR_SPACE);
    v.append(Component(3), StyleValue::SEPARATOR_COMMA);
    v.append(Component(4), StyleValue::SEPARATOR_SPACE);
    // A new part begins at each component that carries the requested separator, so "1 2, 3 4" is
    // cut before the 3.
    const QList<StyleValue> parts = v.split(StyleValue::SEPARATOR_COMMA);
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[0].stringify(), "1 2");
    EXPECT_EQ(parts[1].stringify(), "3 4");
    // The 3 keeps its comma although it now leads its part; leading separators are not printed, so
    // the text is still "3 4".
    EXPECT_EQ(parts[1][0].separator(), StyleValue::SEPARATOR_COMMA);
    // The flag is determined anew for the parts. The whole value mixes spaces and a comma, but
    // each part has only two components of one class.
    EXPECT_TRUE(parts[0].isUniform());
    EXPECT_TRUE(parts[1].isUniform());

    // A separator that does not occur yields the whole value as a single part.
    const QList<StyleValue> whole = v.split(StyleValue::SEPARATOR_SLASH);
    ASSERT_EQ(whole.size(), 1);
    EXPECT_EQ(whole[0].size(), 4);
  }

  TEST(StyleValueTest, MapRoundTrip)
  {
    QMap<QString, QString> map{{"a", "x"}, {"b", "y z"}};
    const StyleValue v(map);
    ASSERT_EQ(v.size(), 4);
    EXPECT_EQ(v.type(0), StyleValue::TYPE_KEYWORD);
    EXPECT_EQ(v.type(1), StyleValue::TYPE_STRING);
    // A comma opens an entry and a space joins a key to its value, and asMap relies on this to
    // find the entries again.
    EXPECT_EQ(v[2].separator(), StyleValue::SEPARATOR_COMMA);
    EXPECT_EQ(v[3].separator(), StyleValue::SEPARATOR_SPACE);
    EXPECT_EQ(v.asMap(), map);

    // Several further components are joined with spaces; a later key wins.
    StyleValue parts(QByteArray("k"));
    // The first entry reads as k with "one two". The second k then replaces it with "three", and
    // solo, which has no further component, maps to an empty string.
    parts.append(Component(QByteArray("one")));
    parts.append(Component(QString("two")));
    parts.append(Component(QByteArray("k")), StyleValue::SEPARATOR_COMMA);
    parts.append(Component(QString("three")));
    parts.append(Component(QByteArray("solo")), StyleValue::SEPARATOR_COMMA);
    EXPECT_EQ(parts.asMap(), (QMap<QString, QString>{{"k", "three"}, {"solo", ""}}));
  }

  TEST(StyleValueTest, MapWithNumberKeyLogs)
  {
    TestSupport::LogCapture log;
    StyleValue v(5);
    v.append(Component(QString("x")));
    // The failed conversion does not drop the entry: the key falls back to an empty string and the
    // value is kept under it.
    EXPECT_EQ(v.asMap(), (QMap<QString, QString>{{"", "x"}}));
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              QStringList{"StyleValue::Component::asString # cannot convert int to string"});
  }

  // Every conversion of every kind: the result and, on failure, the message.
  TEST(StyleValueTest, ConversionTable)
  {
    const Component none;
    const Component f(-2.7f, Attribute::UNIT_PX);
    const Component i(7);
    // Holds the same text as the keyword below, but only the keyword is looked up as a colour
    // name; the string fails in the table further down.
    const Component s(QString("red"));
    const Component k(QByteArray("red"));
    const Component c(Torvik::Color(1.0f, 0.5f, 0.0f, 0.5f));
    const Component p(Torvik::ColorPMA(0.5f, 0.25f, 0.0f, 0.5f));
    const Component e(styleValueTwiceParam0());

    TestSupport::LogCapture log;
    EXPECT_FLOAT_EQ(f.asFloat(), -2.7f);
    EXPECT_FLOAT_EQ(i.asFloat(), 7.0f);
    // Conversion cuts towards zero in both directions: -2.7 gives -2 and 2.7 gives 2.
    EXPECT_EQ(f.asInt(), -2);
    EXPECT_EQ(Component(2.7f, Attribute::UNIT_NONE).asInt(), 2);
    EXPECT_EQ(i.asInt(), 7);
    EXPECT_EQ(s.asString(), "red");
    EXPECT_EQ(Component(QByteArray("caf\xc3\xa9")).asString(), QString::fromUtf8("caf\xc3\xa9"));
    EXPECT_EQ(k.asKeyword(), "red");
    EXPECT_EQ(Component(QString::fromUtf8("caf\xc3\xa9")).asKeyword(), QByteArray("caf\xc3\xa9"));
    expectColor(c.asColor(), 1.0f, 0.5f, 0.0f, 0.5f);
    // Going to premultiplied form multiplies by alpha: 1 and 0.5 at alpha 0.5 become 0.5 and 0.25.
    // The way back divides by it, which restores the original channels.
    expectColor(c.asColorPMA(), 0.5f, 0.25f, 0.0f, 0.5f);
    expectColor(p.asColorPMA(), 0.5f, 0.25f, 0.0f, 0.5f);
    expectColor(p.asColor(), 1.0f, 0.5f, 0.0f, 0.5f);
    expectColor(k.asColor(), 1.0f, 0.0f, 0.0f, 1.0f);
    // The last two hex digits are alpha: 80 is 128, so alpha is 128/255, and the full green
    // channel is scaled to the same number.
    expectColor(Component(QByteArray("#00ff0080")).asColorPMA(), 0.0f, 128.0f / 255.0f, 0.0f, 128.0f / 255.0f);
    EXPECT_EQ(e.asExpr(), styleValueTwiceParam0());
    // A premultiplied colour with alpha 0 keeps its channels.
    expectColor(Component(Torvik::ColorPMA(0.2f, 0.3f, 0.4f, 0.0f)).asColor(), 0.2f, 0.3f, 0.4f, 0.0f);
    // Must come before the failing conversions, as it proves that the successful ones above log
    // nothing.
    EXPECT_TRUE(log.texts().isEmpty());

    struct Failure
    {
      const char* name;
      // Performs the conversion and checks its fallback result. The lambdas refer to the test's
      // local components, so they must not outlive the test.
      std::function<void()> convert;
      const char* message;
    };
    // Each target has one fallback: zero for numbers, empty text for strings and keywords, opaque
    // black for both colour kinds and the constant 0 for expressions. The messages of asColorPMA
    // also name the target simply as color.
    const std::vector<Failure> failures = {
      {"keyword to float", [&] { EXPECT_EQ(k.asFloat(), 0.0f); },
       "StyleValue::Component::asFloat # cannot convert keyword to float"},
      {"none to float", [&] { EXPECT_EQ(none.asFloat(), 0.0f); },
       "StyleValue::Component::asFloat # cannot convert none to float"},
      {"string to int", [&] { EXPECT_EQ(s.asInt(), 0); },
       "StyleValue::Component::asInt # cannot convert string to int"},
      {"float to string", [&] { EXPECT_EQ(f.asString(), QString()); },
       "StyleValue::Component::asString # cannot convert float to string"},
      {"color to keyword", [&] { EXPECT_EQ(c.asKeyword(), QByteArray()); },
       "StyleValue::Component::asKeyword # cannot convert color to keyword"},
      {"string to color", [&] { expectColor(s.asColor(), 0, 0, 0, 1); },
       "StyleValue::Component::asColor # cannot convert string to color"},
      {"unknown keyword to color", [&] { expectColor(Component(QByteArray("nocolour")).asColor(), 0, 0, 0, 1); },
       "StyleValue::Component::asColor # cannot convert keyword to color"},
      {"bad hex to premultiplied colour",
       [&] { expectColor(Component(QByteArray("#12345")).asColorPMA(), 0, 0, 0, 1); },
       "StyleValue::Component::asColorPMA # cannot convert keyword to color"},
      {"int to premultiplied colour", [&] { expectColor(i.asColorPMA(), 0, 0, 0, 1); },
       "StyleValue::Component::asColorPMA # cannot convert int to color"},
      {"float to expr", [&] { EXPECT_EQ(f.asExpr(), SimpleExpression(0.0f)); },
       "StyleValue::Component::asExpr # cannot convert float to expr"},
      {"expr to float", [&] { EXPECT_EQ(e.asFloat(), 0.0f); },
       "StyleValue::Component::asFloat # cannot convert expr to float"},
      {"color-pma to int", [&] { EXPECT_EQ(p.asInt(), 0); },
       "StyleValue::Component::asInt # cannot convert color-pma to int"},
    };
    for (const Failure& failure : failures)
    {
      SCOPED_TRACE(failure.name);
      // Cleared for each row, so that the comparison below demands exactly one message from this
      // conversion alone.
      log.clear();
      failure.convert();
      EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList{failure.message});
    }
  }

  // Floats beyond the int range do not convert into undefined values.
  TEST(StyleValueTest, AsIntClampsOutOfRangeFloats)
  {
    // Casting a float outside the int range is undefined in C++, so such values must be caught
    // before the cast. Large ones stop at the limits, and NaN, which has no nearest limit, gives
    // 0.
    EXPECT_EQ(Component(1e20f, Attribute::UNIT_NONE).asInt(), std::numeric_limits<int>::max());
    EXPECT_EQ(Component(-1e20f, Attribute::UNIT_NONE).asInt(), std::numeric_limits<int>::min());
    EXPECT_EQ(Component(std::nanf(""), Attribute::UNIT_NONE).asInt(), 0);
  }

  // The answer depends on the kind and not on the content. It is stricter than the conversions
  // themselves: the keyword red is refused as a colour here although asColor accepts it, and so is
  // a colour as a premultiplied one. A kind converts to itself, even none.
  TEST(StyleValueTest, CanConvert)
  {
    using T = StyleValue::ValueType;
    const struct
    {
      Component component;
      T target;
      bool can;
    } rows[] = {
      {Component(1.0f, Attribute::UNIT_NONE), StyleValue::TYPE_INT, true},
      {Component(1), StyleValue::TYPE_FLOAT, true},
      {Component(QString("s")), StyleValue::TYPE_KEYWORD, true},
      {Component(QByteArray("k")), StyleValue::TYPE_STRING, true},
      {Component(QByteArray("red")), StyleValue::TYPE_COLOR, false},
      {Component(Torvik::Color()), StyleValue::TYPE_COLOR_PMA, false},
      {Component(Torvik::Color()), StyleValue::TYPE_COLOR, true},
      {Component(1), StyleValue::TYPE_STRING, false},
      {Component(SimpleExpression(1.0f)), StyleValue::TYPE_EXPR, true},
      {Component(), StyleValue::TYPE_NONE, true},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(testing::Message() << row.component.typeName() << " to " << int(row.target));
      EXPECT_EQ(row.component.canConvert(row.target), row.can);
    }
  }

  TEST(StyleValueTest, KindsAndTypeNames)
  {
    const struct
    {
      Component component;
      StyleValue::ValueType type;
      const char* name;
    } rows[] = {
      {Component(), StyleValue::TYPE_NONE, "none"},
      {Component(1.0f, Attribute::UNIT_PX), StyleValue::TYPE_FLOAT, "float"},
      {Component(1), StyleValue::TYPE_INT, "int"},
      {Component(Torvik::Color()), StyleValue::TYPE_COLOR, "color"},
      {Component(Torvik::ColorPMA()), StyleValue::TYPE_COLOR_PMA, "color-pma"},
      {Component(QString()), StyleValue::TYPE_STRING, "string"},
      {Component(QByteArray()), StyleValue::TYPE_KEYWORD, "keyword"},
      {Component(SimpleExpression(0.0f)), StyleValue::TYPE_EXPR, "expr"},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(row.component.type(), row.type);
      EXPECT_STREQ(row.component.typeName(), row.name);
      EXPECT_EQ(row.component.isNumber(), row.type == StyleValue::TYPE_FLOAT || row.type == StyleValue::TYPE_INT);
      // A component built alone starts with a space, which is why appending without a separator
      // gives space-separated text.
      EXPECT_EQ(row.component.separator(), StyleValue::SEPARATOR_SPACE);
    }
    EXPECT_EQ(Component(1.0f, Attribute::UNIT_EM).unit(), Attribute::UNIT_EM);
    EXPECT_EQ(Component(1).unit(), Attribute::UNIT_NONE);

    StyleValue v(1.0f, Attribute::UNIT_PERCENT);
    v.append(Component(2));
    v.append(Component(3.0f, Attribute::UNIT_PX));
    // The list has one entry per component in order, with UNIT_NONE standing in for the integer,
    // so its indexes match those of the components.
    EXPECT_EQ(v.units(),
              (QList<Attribute::ValueUnit>{Attribute::UNIT_PERCENT, Attribute::UNIT_NONE, Attribute::UNIT_PX}));
    EXPECT_TRUE(v.isNumber(1));
    EXPECT_EQ(v.unit(2), Attribute::UNIT_PX);
    // The unit plays no part in the conversion: 3px gives 3.
    EXPECT_EQ(v.asInt(2), 3);
  }

  TEST(StyleValueTest, Equality)
  {
    EXPECT_EQ(Component(1.0f, Attribute::UNIT_PX), Component(1.0f, Attribute::UNIT_PX));
    EXPECT_NE(Component(1.0f, Attribute::UNIT_PX), Component(1.0f, Attribute::UNIT_EM));
    // Kinds must match too: a float 1 and an integer 1 are unequal although both are numbers and
    // print alike.
    EXPECT_NE(Component(1.0f, Attribute::UNIT_NONE), Component(1));
    EXPECT_EQ(Component(), Component());
    // Expressions compare their constants with a tolerance, so a difference of 0.000001 is
    // ignored.
    EXPECT_EQ(Component(SimpleExpression(1.000001f)), Component(SimpleExpression(1.0f)));
    EXPECT_EQ(Component(Torvik::Color(0.1f, 0.2f, 0.3f, 0.4f)), Component(Torvik::Color(0.1f, 0.2f, 0.3f, 0.4f)));
    EXPECT_NE(Component(Torvik::Color(0.1f, 0.2f, 0.3f, 0.4f)), Component(Torvik::Color(0.1f, 0.2f, 0.3f, 0.5f)));
    Component comma(2);
    comma.setSeparator(StyleValue::SEPARATOR_COMMA);
    // The separator is part of a component's identity, even though it would not be printed on a
    // leading one.
    EXPECT_NE(comma, Component(2));

    EXPECT_TRUE(Component(QByteArray("abc")) == QByteArray("abc"));
    // Comparison with a byte array uses the UTF-8 form of the text and works for strings and
    // keywords. Numbers are not turned into text for it, so 1 does not equal "1".
    EXPECT_TRUE(Component(QString::fromUtf8("\xc3\xa9")) == QByteArray("\xc3\xa9"));
    EXPECT_FALSE(Component(1) == QByteArray("1"));

    // Despite its name this value is not uniform, as it mixes a number with a keyword. Starting
    // from an empty value below must lead to the same components and the same flag.
    StyleValue uniform(1);
    uniform.append(Component(QByteArray("k")));
    StyleValue built;
    built.append(Component(1));
    built.append(Component(QByteArray("k")));
    EXPECT_EQ(uniform, built);
    EXPECT_NE(uniform, StyleValue(1));

    StyleValue copy = uniform;
    EXPECT_EQ(copy, uniform);
    StyleValue moved = std::move(copy);
    // The source of a move must end up empty; this use after the move is deliberate.
    EXPECT_TRUE(copy.isEmpty());
    EXPECT_EQ(moved, uniform);
  }

  // Two values with the same components but different uniform flags are
  // unequal. A value that lost its uniformity keeps the flag even after its
  // components were moved away, until it is assigned anew.
  TEST(StyleValueTest, UniformityTakesPartInEquality)
  {
    StyleValue mixed(1);
    mixed.append(Component(QString("s")));
    ASSERT_FALSE(mixed.isUniform());
    StyleValue taken = std::move(mixed);
    // The value is empty again but, unlike a newly built one, still carries the cleared flag.
    EXPECT_TRUE(mixed.isEmpty());
    mixed.append(Component(1));
    EXPECT_FALSE(mixed.isUniform());
    // Both values hold a single 1 and print the same text, so the flag alone makes them differ.
    EXPECT_NE(mixed, StyleValue(1));
    EXPECT_EQ(mixed.stringify(), StyleValue(1).stringify());
    // Assignment takes over the flag of the right-hand side, which is how a reused value becomes
    // uniform again.
    mixed = StyleValue(1);
    EXPECT_EQ(mixed, StyleValue(1));
  }

  TEST(StyleValueTest, IndexOutOfRangeIsGuarded)
  {
    TestSupport::LogCapture log;
    const StyleValue v(1);
    // An index past the end yields a none component in place of invalid memory; negative indexes
    // are caught in the same way.
    EXPECT_EQ(v[1].type(), StyleValue::TYPE_NONE);
    EXPECT_EQ(v.type(-1), StyleValue::TYPE_NONE);
    // This call logs twice: first the range error, then the failed conversion of the none
    // component it got instead. The expected list depends on that order.
    EXPECT_EQ(v.asFloat(5), 0.0f);
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              (QStringList{"StyleValue::operator[] # index 1 out of range (size 1)",
                           "StyleValue::type # index -1 out of range (size 1)",
                           "StyleValue::asFloat # index 5 out of range (size 1)",
                           "StyleValue::Component::asFloat # cannot convert none to float"}));
  }
}
