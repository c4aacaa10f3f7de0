// The typed attributes of the geometry, colour and time-stamp values: fixed
// names, archive text, asString, the colour setters and interpolation.
#include <Wendrel/AttributeValueTypes.hpp>

#include <Attrix/ArchiveElement.hpp>
#include <Attrix/StyleValue.hpp>
#include <Attrix/XMLArchive.hpp>

#include <gtest/gtest.h>

#include <cstring>

namespace
{
  // Compares the stored bytes instead of using `==`, so the colour checks below allow no rounding
  // difference, and 0.0f and -0.0f would count as different.
  template <typename T>
  bool sameBits(const T& a, const T& b)
  {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
  }

  // Pins the type name and the tag of each value type. The two are separate texts: `Vector2i` has
  // the type "vector2:int", but its tag "Vector2T" doesn't name the component type.
  TEST(AttributeValueTypes, FixedNamesAndTags)
  {
    struct Row
    {
      QByteArray type;
      const char* expectedType;
      // Holds the tag the traits report, not the expected one; the expected texts are in `tags`
      // below.
      const char* expectedTag;
    };
    // The short name "color" belongs to the premultiplied `ColorPMA`, while the straight-alpha
    // `Color` goes by its full class name.
    const Row rows[] = {
      {Attrix::AttributeT<Geomi::Vector2i>().type(), "vector2:int", Attrix::AttributeTraits<Geomi::Vector2i>::tag()},
      {Attrix::AttributeT<Geomi::Vector3f>().type(), "vector3:float", Attrix::AttributeTraits<Geomi::Vector3f>::tag()},
      {Attrix::AttributeT<Geomi::Vector4f>().type(), "vector4:float", Attrix::AttributeTraits<Geomi::Vector4f>::tag()},
      {Attrix::AttributeT<Geomi::Rectd>().type(), "rect:double", Attrix::AttributeTraits<Geomi::Rectd>::tag()},
      {Attrix::AttributeT<Geomi::Matrix3f>().type(), "matrix3x3:float",
       Attrix::AttributeTraits<Geomi::Matrix3f>::tag()},
      {Attrix::AttributeT<Torvik::Color>().type(), "Torvik::Color", Attrix::AttributeTraits<Torvik::Color>::tag()},
      {Attrix::AttributeT<Torvik::ColorPMA>().type(), "color", Attrix::AttributeTraits<Torvik::ColorPMA>::tag()},
      {Attrix::AttributeT<Torvik::TimeStamp>().type(), "timestamp", Attrix::AttributeTraits<Torvik::TimeStamp>::tag()},
    };
    // Matched to `rows` by position alone, so a new row needs its tag at the same place here.
    const char* const tags[] = {"Vector2T", "Vector3T", "Vector4T", "RectT",
                                "Matrix3T", "Color",    "ColorPMA", "TimeStamp"};
    int i = 0;
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.expectedType);
      EXPECT_EQ(row.type, QByteArray(row.expectedType));
      EXPECT_STREQ(row.expectedTag, tags[i++]);
    }
  }

  // The archive element carries the text form, and reading it stores the
  // value on the user layer.
  TEST(AttributeValueTypes, ArchiveRoundTrip)
  {
    Attrix::AttributeT<Geomi::Matrix2f> matrix(nullptr, "m");
    matrix.setValue(Geomi::Matrix2f(1, 2, 3, 4), Attrix::Attribute::USER);
    Attrix::XMLArchive archive;
    const Attrix::ArchiveElement element = matrix.serialize(archive);
    ASSERT_FALSE(element.isNull());
    // The four numbers are written row by row, with a line break between the rows.
    EXPECT_EQ(element.get().toStdString(), "1 2\n3 4");
    EXPECT_EQ(element.get(QStringLiteral("type")).toStdString(), "matrix2x2:float");

    // Built without a value, so both the value and the layer checked below come from reading the
    // element.
    Attrix::AttributeT<Geomi::Matrix2f> restored(nullptr, "m");
    EXPECT_TRUE(restored.deserialize(element));
    EXPECT_TRUE(restored.value() == Geomi::Matrix2f(1, 2, 3, 4));
    EXPECT_EQ(restored.currentLayer(), Attrix::Attribute::USER);

    Attrix::AttributeT<Torvik::TimeStamp> stamp(nullptr, "t", Torvik::TimeStamp(-5));
    Attrix::XMLArchive all(15);
    // A time stamp is written as a plain signed number, and `asString` gives the same text.
    EXPECT_EQ(stamp.serialize(all).get().toStdString(), "-5");
    EXPECT_EQ(stamp.asString().toStdString(), "-5");
  }

  TEST(AttributeValueTypes, ColourText)
  {
    Attrix::AttributeT<Torvik::Color> color(nullptr, "c", Torvik::Color(1.0f, 0.5f, 0.1f, 0.3f));
    // Colour channels are scaled by 255 without rounding, so 0.5 becomes 127.5 and 0.1 becomes
    // 25.5; alpha stays on its scale of 0 to 1.
    EXPECT_EQ(color.asString().toStdString(), "rgba(255, 127.5, 25.5, 0.3)");
    Attrix::AttributeT<Torvik::ColorPMA> pma(nullptr, "p", Torvik::ColorPMA(0.5f, 0.25f, 0.0f, 0.5f));
    // Premultiplied channels are printed as stored: 0.25 gives 63.75 and isn't divided by the
    // alpha of 0.5 first.
    EXPECT_EQ(pma.asString().toStdString(), "rgba_pma(127.5, 63.75, 0, 0.5)");

    EXPECT_TRUE(color.set(QStringLiteral("#ff000080")));
    // The last pair of digits is alpha: 80 in hexadecimal is 128, hence 128 / 255.
    EXPECT_TRUE(sameBits(color.value(), Torvik::Color(1.0f, 0.0f, 0.0f, 128.0f / 255.0f)));
    EXPECT_FALSE(color.set(QStringLiteral("not a colour")));
    EXPECT_TRUE(color.set(Attrix::StyleValue(QByteArray("blue"))));
    EXPECT_TRUE(sameBits(color.value(), Torvik::Color(0.0f, 0.0f, 1.0f, 1.0f)));
    // Storing a premultiplied colour in a straight one divides by alpha: red 0.5 / 0.5 becomes 1,
    // and alpha stays 0.5.
    EXPECT_TRUE(color.set(Attrix::StyleValue(Torvik::ColorPMA(0.5f, 0.0f, 0.0f, 0.5f))));
    EXPECT_TRUE(sameBits(color.value(), Torvik::Color(1.0f, 0.0f, 0.0f, 0.5f)));
    // A style value holding a number is refused, unlike one holding a colour or a colour's name.
    EXPECT_FALSE(color.set(Attrix::StyleValue(3)));
  }

  // Geometry values change only beyond the tolerance of their components: a
  // write within it is no change, so nothing is notified (or sent).
  TEST(AttributeValueTypes, ChangeTestUsesTheTolerance)
  {
    Attrix::AttributeT<Geomi::Vector2f> point(nullptr, "p", Geomi::Vector2f(1.0f, 1.0f));
    // One counter serves all the listeners in this test, so the expected numbers are running
    // totals.
    int changes = 0;
    point.addListener([&] { ++changes; });
    point.setValue(Geomi::Vector2f(1.0f, 1.0f), Attrix::Attribute::DEFAULT);
    // As a float this is one step above 1 (about 1.00000012), which still lies within the
    // tolerance. The write is dropped whole: `y` remains exactly 1 and is what the next write is
    // compared with.
    point.setValue(Geomi::Vector2f(1.0f, 1.0000001f), Attrix::Attribute::DEFAULT);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(point.value().y, 1.0f);
    // This literal rounds to three float steps above 1, which is beyond the tolerance.
    point.setValue(Geomi::Vector2f(1.0f, 1.0000003f), Attrix::Attribute::DEFAULT);
    EXPECT_EQ(changes, 1);

    Attrix::AttributeT<Geomi::Rectd> rect(nullptr, "r", Geomi::Rectd(0, 0, 1, 1));
    rect.addListener([&] { ++changes; });
    // One double step above 1. Naming the USER layer doesn't turn an equal value into a change, as
    // `isChanged` shows.
    rect.setValue(Geomi::Rectd(0, 0, 1, 1 + 0x1p-52), Attrix::Attribute::USER);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(rect.isChanged());
    // Four double steps above 1, enough to count as a change.
    rect.setValue(Geomi::Rectd(0, 0, 1, 1 + 0x1p-50), Attrix::Attribute::USER);
    EXPECT_EQ(changes, 2);

    // Integer vectors compare exactly; colours compare their bytes.
    Attrix::AttributeT<Geomi::Vector2i> cell(nullptr, "c", Geomi::Vector2i(1, 1));
    cell.addListener([&] { ++changes; });
    cell.setValue(Geomi::Vector2i(1, 2), Attrix::Attribute::USER);
    EXPECT_EQ(changes, 3);
    Attrix::AttributeT<Torvik::Color> color(nullptr, "k", Torvik::Color(1.0f, 1.0f, 1.0f, 1.0f));
    color.addListener([&] { ++changes; });
    // The same single float step that the vector ignored is a change for a colour.
    color.setValue(Torvik::Color(1.0f, 1.0f, 1.0f, 1.0000001f), Attrix::Attribute::USER);
    EXPECT_EQ(changes, 4);
  }

  TEST(AttributeValueTypes, Interpolation)
  {
    using Vi = Attrix::AttributeT<Geomi::Vector2i>;
    // Halfway gives 1.5 and -1.5; integer components round halves away from zero, to 2 and -2.
    EXPECT_TRUE(Vi::interpolate(Geomi::Vector2i(0, 0), Geomi::Vector2i(3, -3), 0.5f) == Geomi::Vector2i(2, -2));
    using Vf = Attrix::AttributeT<Geomi::Vector3f>;
    // Each component is blended by itself: a quarter of the way to 2, 4 and 8 is 0.5, 1 and 2.
    EXPECT_TRUE(Vf::interpolate(Geomi::Vector3f(0, 0, 0), Geomi::Vector3f(2, 4, 8), 0.25f) ==
                Geomi::Vector3f(0.5f, 1, 2));
    using M = Attrix::AttributeT<Geomi::Matrix2f>;
    // Matrices aren't blended: the first one holds below 0.5, and the second takes over at exactly
    // 0.5.
    EXPECT_TRUE(M::interpolate(Geomi::Matrix2f(), Geomi::Matrix2f(2, 0, 0, 2), 0.49f) == Geomi::Matrix2f());
    EXPECT_TRUE(M::interpolate(Geomi::Matrix2f(), Geomi::Matrix2f(2, 0, 0, 2), 0.5f) == Geomi::Matrix2f(2, 0, 0, 2));
    using T = Attrix::AttributeT<Torvik::TimeStamp>;
    // Halfway between 0 and 3 is 1.5, which rounds to 2.
    EXPECT_EQ(T::interpolate(Torvik::TimeStamp(0), Torvik::TimeStamp(3), 0.5f).value(), 2);
    using C = Attrix::AttributeT<Torvik::Color>;
    EXPECT_TRUE(
      sameBits(C::interpolate(Torvik::Color(0.0f, 0.0f, 0.0f, 1.0f), Torvik::Color(1.0f, 1.0f, 1.0f, 1.0f), 0.5f),
               Torvik::Color(0.5f, 0.5f, 0.5f, 1.0f)));
  }
}
