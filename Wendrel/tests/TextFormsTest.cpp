/*
 * Checks the conversions between values and text against literal strings: numbers, vectors,
 * rectangles, matrices, colours and time stamps are written with toString, and texts are read back
 * with fromString. The reading cases go from complete texts to short and broken ones, which yield
 * defaults instead of errors, and then to round trips. The last test swaps the process-wide locale
 * and must put it back, since that state outlives the test.
 */
#include <Wendrel/TextForms.hpp>

#include <Geomi/Matrix2T.hpp>
#include <Geomi/Matrix3T.hpp>
#include <Geomi/Matrix4T.hpp>
#include <Geomi/RectT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include <Torvik/formats/Color.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <locale>

namespace
{
  using Wendrel::TextForms::fromString;
  using Wendrel::TextForms::toString;

  // Failed comparisons then print as plain text.
  std::string textFormsText(const QString& s) { return s.toStdString(); }

  // Stricter than ==, since 0.0f and -0.0f differ here. T must have no padding bytes, as those
  // would be compared too.
  template <typename T>
  bool textFormsSameBits(const T& a, const T& b)
  {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
  }

  TEST(TextForms, Numbers)
  {
    // Floats get six significant digits without trailing zeros; a seventh digit pushes 1234567
    // into exponent form, rounded to 1.23457e+06.
    EXPECT_EQ(textFormsText(toString(1.0f / 3.0f)), "0.333333");
    EXPECT_EQ(textFormsText(toString(1234567.0f)), "1.23457e+06");
    EXPECT_EQ(textFormsText(toString(100.0f)), "100");
    EXPECT_EQ(textFormsText(toString(0.00001f)), "1e-05");
    // A double is cut to six digits as well, so writing can lose precision.
    EXPECT_EQ(textFormsText(toString(0.1234567)), "0.123457");
    EXPECT_EQ(textFormsText(toString(-7)), "-7");
    EXPECT_EQ(textFormsText(toString(4294967295u)), "4294967295");
    // The minimum is written as a subtraction because 9223372036854775808 does not fit the signed
    // type.
    EXPECT_EQ(textFormsText(toString(int64_t(-9223372036854775807LL - 1))), "-9223372036854775808");
    EXPECT_EQ(textFormsText(toString(uint64_t(18446744073709551615ULL))), "18446744073709551615");
  }

  TEST(TextForms, WrittenForms)
  {
    EXPECT_EQ(textFormsText(toString(Geomi::Vector2f(0.5f, -2.0f))), "0.5 -2");
    EXPECT_EQ(textFormsText(toString(Geomi::Vector2i(-1, 2))), "-1 2");
    EXPECT_EQ(textFormsText(toString(Geomi::Vector3f(1.0f, 2.5f, 3.0f))), "1 2.5 3");
    EXPECT_EQ(textFormsText(toString(Geomi::Vector3i(1, 2, 3))), "1 2 3");
    EXPECT_EQ(textFormsText(toString(Geomi::Vector4f(1.0f, 2.0f, 3.0f, 0.25f))), "1 2 3 0.25");
    EXPECT_EQ(textFormsText(toString(Geomi::Vector4i(1, 2, 3, 4))), "1 2 3 4");
    EXPECT_EQ(textFormsText(toString(Geomi::Recti(1, 2, 3, 4))), "1 2 3 4");
    EXPECT_EQ(textFormsText(toString(Geomi::Rectf(0.5f, 2.0f, 3.0f, 4.0f))), "0.5 2 3 4");
    EXPECT_EQ(textFormsText(toString(Geomi::Rectd(0.1234567, 2.0, 3.0, 4.0))), "0.123457 2 3 4");
    // A default matrix is the identity. Rows are parted by line breaks and elements by single
    // blanks.
    EXPECT_EQ(textFormsText(toString(Geomi::Matrix2f())), "1 0\n0 1");
    EXPECT_EQ(textFormsText(toString(Geomi::Matrix3f())), "1 0 0\n0 1 0\n0 0 1");
    EXPECT_EQ(textFormsText(toString(Geomi::Matrix4f())), "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1");
    EXPECT_EQ(textFormsText(toString(Torvik::Color(1.0f, 0.5f, 0.0f, 1.0f))), "1 0.5 0 1");
    EXPECT_EQ(textFormsText(toString(Torvik::ColorPMA(0.25f, 0.5f, 0.0f, 0.5f))), "0.25 0.5 0 0.5");
    // 2^24 has eight digits and still appears in full, so a time stamp does not go through the
    // six-digit float form.
    EXPECT_EQ(textFormsText(toString(Torvik::TimeStamp(16777216))), "16777216");
    EXPECT_EQ(textFormsText(toString(Torvik::TimeStamp(-5))), "-5");
  }

  TEST(TextForms, ReadForms)
  {
    EXPECT_TRUE(fromString<Geomi::Vector2f>("0.5 -2") == Geomi::Vector2f(0.5f, -2.0f));
    // Any white space separates; leading white space and trailing text are ignored.
    EXPECT_TRUE(fromString<Geomi::Vector3i>(" \t\n1\n\n2\r 3 4 word") == Geomi::Vector3i(1, 2, 3));
    // Row breaks are not needed for reading; the elements simply follow one another.
    EXPECT_TRUE(fromString<Geomi::Matrix2f>("1 0 0 1") == Geomi::Matrix2f());
    EXPECT_TRUE(fromString<Geomi::Matrix3f>("1 0 0\n0 1 0\n0 0 1") == Geomi::Matrix3f());
    EXPECT_TRUE(fromString<Geomi::Recti>("1 2 3 4") == Geomi::Recti(1, 2, 3, 4));
    EXPECT_TRUE(fromString<Geomi::Rectd>("-1.5e2 2 3 4") == Geomi::Rectd(-150.0, 2.0, 3.0, 4.0));
    // A missing alpha becomes 1, not 0, so a text with three numbers gives an opaque colour.
    EXPECT_TRUE(textFormsSameBits(fromString<Torvik::Color>("1 0.5 0"), Torvik::Color(1.0f, 0.5f, 0.0f, 1.0f)));
    EXPECT_TRUE(textFormsSameBits(fromString<Torvik::Color>("1,0,0,1"), Torvik::Color(1.0f, 0.0f, 0.0f, 1.0f)));
    EXPECT_TRUE(textFormsSameBits(fromString<Torvik::ColorPMA>(""), Torvik::ColorPMA(0.0f, 0.0f, 0.0f, 1.0f)));
    EXPECT_EQ(fromString<Torvik::TimeStamp>("16777216").value(), 16777216);
    EXPECT_EQ(fromString<Torvik::TimeStamp>("  -3 7").value(), -3);
    // A text without a number gives 0 and raises nothing.
    EXPECT_EQ(fromString<Torvik::TimeStamp>("abc").value(), 0);
    EXPECT_EQ(fromString<Torvik::TimeStamp>("").value(), 0);
  }

  // Components that the text does not reach, or whose number fails, are 0 for
  // vectors, rectangles and matrices (not the identity, not the empty rectangle).
  TEST(TextForms, ShortTextsLeaveZeros)
  {
    EXPECT_TRUE(fromString<Geomi::Vector4f>("1 2") == Geomi::Vector4f(1.0f, 2.0f, 0.0f, 0.0f));
    // The comma is no white space, so the second number fails and stays 0.
    EXPECT_TRUE(fromString<Geomi::Vector2i>("7,8") == Geomi::Vector2i(7, 0));
    EXPECT_TRUE(fromString<Geomi::Recti>("") == Geomi::Recti(0, 0, 0, 0));
    // The failure at "x" ends the reading: the two fives behind it are not moved up into the free
    // elements.
    const Geomi::Matrix2f m = fromString<Geomi::Matrix2f>("2 x 5 5");
    EXPECT_TRUE(m == Geomi::Matrix2f(2.0f, 0.0f, 0.0f, 0.0f));
    // The text ends at its first zero byte.
    EXPECT_TRUE(fromString<Geomi::Vector2i>(QByteArray("1\0 2", 4)) == Geomi::Vector2i(1, 0));
  }

  TEST(TextForms, RoundTripThroughText)
  {
    // The sixteen elements all differ, so a swapped row and column would show. Each fits into six
    // digits and therefore survives the text unchanged.
    const Geomi::Matrix4f m(1.5f, -2.0f, 3.25f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f, 13.0f, 14.0f,
                            15.0f, -16.0f);
    EXPECT_TRUE(fromString<Geomi::Matrix4f>(toString(m).toUtf8()) == m);
    const Geomi::Vector4i v(-2147483647 - 1, 2147483647, 0, -1);
    EXPECT_TRUE(fromString<Geomi::Vector4i>(toString(v).toUtf8()) == v);
    const Torvik::TimeStamp t(INT64_MIN);
    EXPECT_EQ(fromString<Torvik::TimeStamp>(toString(t).toUtf8()).value(), INT64_MIN);
  }

  // A process locale with a decimal comma changes nothing: the forms use the
  // classic locale.
  TEST(TextForms, IgnoreTheProcessLocale)
  {
    // A stream using this facet would write 0.5 as "0,5" and 1234567 as "1.234.567".
    struct CommaPoint : std::numpunct<char>
    {
      char do_decimal_point() const override { return ','; }
      char do_thousands_sep() const override { return '.'; }
      std::string do_grouping() const override { return "\3"; }
    };
    // The locale takes ownership of the facet, so nothing deletes it here. The call returns the
    // locale that was in force before.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
    EXPECT_EQ(textFormsText(toString(0.5f)), "0.5");
    EXPECT_EQ(textFormsText(toString(1234567)), "1234567");
    EXPECT_EQ(textFormsText(toString(Geomi::Vector2f(1.5f, 2.25f))), "1.5 2.25");
    EXPECT_TRUE(fromString<Geomi::Vector2f>("1.5 2.25") == Geomi::Vector2f(1.5f, 2.25f));
    // The checks above are EXPECT, which carry on after a failure, so this line is reached. An
    // ASSERT could leave the comma locale in place for later tests.
    std::locale::global(previous);
  }
}
