// ColorTest.cpp - colour texts, hex printing, the named-colour table and the
// colour-space conversions.
#include <Torvik/formats/Color.hpp>

#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/formats/ColorUtils.hpp>

#include "support/TraceTestSupport.hpp"

#include <Geomi/Vector3T.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtGui/QColor>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

using Torvik::Color;
using Torvik::ColorUtils;
using Vec3f = Geomi::Vector3T<float>;

namespace
{
  class ColorTest : public ::testing::Test
  {
  protected:
    // Runs once before the first test of the suite, not before each one, so the trace support is
    // already set up when TextConstructors captures messages.
    static void SetUpTestSuite() { TraceTestSupport::initializeBare(); }
  };

  // Compares with EXPECT_FLOAT_EQ, which allows a few units in the last place and does not end the
  // test, so one call can report several wrong components. A failure names the lines in here, not
  // the caller's, which is why the table loops add a SCOPED_TRACE.
  void expectColor(const Color& c, float r, float g, float b, float a)
  {
    EXPECT_FLOAT_EQ(c.red(), r);
    EXPECT_FLOAT_EQ(c.green(), g);
    EXPECT_FLOAT_EQ(c.blue(), b);
    EXPECT_FLOAT_EQ(c.alpha(), a);
  }

  // The tolerance is absolute. Zero demands equal values, and a NaN component fails with any
  // tolerance.
  void expectNear(const Vec3f& v, float x, float y, float z, float tolerance)
  {
    EXPECT_NEAR(v.x, x, tolerance);
    EXPECT_NEAR(v.y, y, tolerance);
    EXPECT_NEAR(v.z, z, tolerance);
  }
} // namespace

TEST_F(ColorTest, DefaultAndConstructors)
{
  expectColor(Color(), 0, 0, 0, 1);
  // The casts select the byte constructor, which divides by 255: 51 / 255 = 0.2. The QColor below
  // holds the same bytes and must give the same floats.
  expectColor(Color(uint8_t(255), uint8_t(0), uint8_t(51), uint8_t(128)), 1, 0, 0.2f, 128 / 255.0f);
  expectColor(Color(QColor::fromRgb(255, 0, 51, 128)), 1, 0, 0.2f, 128 / 255.0f);
  // Components are kept as given, out of range too.
  expectColor(Color(2.0f, -1.0f, 0.5f, 3.0f), 2, -1, 0.5f, 3);
  // Four 4-byte floats and nothing else: another data member or a virtual method would stop the
  // build here.
  static_assert(sizeof(Color) == 16 && sizeof(Torvik::ColorPMA) == 16);
}

// Colour texts: 3, 4, 6 or 8 hex digits, or a name.
TEST_F(ColorTest, ParsesTexts)
{
  struct Row
  {
    const char* text;
    float r, g, b, a;
  };
  // A short form doubles each digit, so the 8 in "#0008" becomes 0x88 = 136. Without alpha digits
  // alpha is 1. "transparent" is white with alpha 0, not black.
  const Row rows[] = {
    {"#fff", 1, 1, 1, 1},
    {"#0008", 0, 0, 0, 136 / 255.0f},
    {"#abc", 0xaa / 255.0f, 0xbb / 255.0f, 0xcc / 255.0f, 1},
    {"#ABC", 0xaa / 255.0f, 0xbb / 255.0f, 0xcc / 255.0f, 1},
    {"#25242d", 37 / 255.0f, 36 / 255.0f, 45 / 255.0f, 1},
    {"#00000080", 0, 0, 0, 128 / 255.0f},
    {"#FfFfFf00", 1, 1, 1, 0},
    {"red", 1, 0, 0, 1},
    {"Red", 1, 0, 0, 1},
    {"RED", 1, 0, 0, 1},
    {"transparent", 1, 1, 1, 0},
    {"cornflowerblue", 0x64 / 255.0f, 0x95 / 255.0f, 0xed / 255.0f, 1},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.text);
    // No row expects 0.5, so a component that set() leaves unwritten makes the row fail.
    Color c(0.5f, 0.5f, 0.5f, 0.5f);
    EXPECT_TRUE(c.set(row.text));
    expectColor(c, row.r, row.g, row.b, row.a);
  }
}

// Bad texts fail and leave the colour as it was.
TEST_F(ColorTest, RefusesBadTexts)
{
  // The digit counts 0, 2, 5, 7 and 9 are all refused. "#-1-1-1" has six characters after the
  // hash, so a length check alone would let it through to a number parser that may accept signs. "
  // red" and "reds" show that names are neither trimmed nor matched by prefix.
  const char* const bad[] = {"#ab",     "#abcdef1", "#",    "#12345", "#ggg",      "#-1-1-1",
                             "#12345g", " red",     "reds", "",       "#fffffffff"};
  for (const char* text : bad)
  {
    SCOPED_TRACE(text);
    Color c;
    // Starts from a colour other than the default black, so a failed set() that reset the object
    // would be noticed.
    ASSERT_TRUE(c.set("#123456"));
    EXPECT_FALSE(c.set(text));
    EXPECT_EQ(c.toHex(), "#123456ff");
  }
}

// The text constructors warn about a bad text and hold opaque black.
TEST_F(ColorTest, TextConstructors)
{
  // Must exist before the constructors run. The two good texts come first and must add no message,
  // so the count of 2 below belongs to the bad ones.
  TraceTestSupport::Capture capture;
  expectColor(Color("#ff000080"), 1, 0, 0, 128 / 255.0f);
  expectColor(Color(QByteArray("White")), 1, 1, 1, 1);
  expectColor(Color("Not A Colour"), 0, 0, 0, 1);
  expectColor(Color(QByteArray("#12")), 0, 0, 0, 1);
  const auto messages = capture.messages();
  // Fatal on purpose: the lines below index messages 0 and 1.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].severity, Torvik::Trace::WARNING);
  EXPECT_EQ(messages[0].text, "Color::Color # Failed to parse color 'Not A Colour'");
  EXPECT_EQ(messages[1].text, "Color::Color # Failed to parse color '#12'");
}

TEST_F(ColorTest, PrintsHex)
{
  struct Row
  {
    Color color;
    const char* hex;
  };
  // Components are clamped to 0..1 and rounded to the nearest byte: 0.5 * 255 = 127.5 prints as
  // 80, where truncation would give 7f. NaN prints as 00.
  const Row rows[] = {
    {Color(0.5f, 0.5f, 0.5f, 1.0f), "#808080ff"},
    {Color(2.0f, -1.0f, 0.5f, 1.0f), "#ff0080ff"},
    {Color("#25242d"), "#25242dff"},
    {Color(), "#000000ff"},
    {Color(NAN, 1.0f, 1.0f, NAN), "#00ffff00"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.hex);
    EXPECT_EQ(row.color.toHex(), row.hex);
  }
  // Eight hex digits print back as they were.
  for (const char* text : {"#0a1b2c3d", "#ffffff00", "#01020304", "#fedcba98"})
    EXPECT_EQ(Color(text).toHex(), text);

  // The same clamping applies here. The tolerance for green is tight enough to exclude a detour
  // through 8 bits, which would give 64 / 255 = 0.251.
  const QColor q = Color(1.5f, 0.25f, -2.0f, 1.0f).toQColor();
  EXPECT_DOUBLE_EQ(q.redF(), 1.0);
  EXPECT_NEAR(q.greenF(), 0.25, 1e-4);
  EXPECT_DOUBLE_EQ(q.blueF(), 0.0);
}

// The table holds the 147 keywords plus "transparent", in byte order, with
// the values Qt's own SVG colour names have.
TEST_F(ColorTest, NamedColorTable)
{
  const QByteArray names =
    "aliceblue antiquewhite aqua aquamarine azure beige bisque black blanchedalmond blue blueviolet brown "
    "burlywood cadetblue chartreuse chocolate coral cornflowerblue cornsilk crimson cyan darkblue darkcyan "
    "darkgoldenrod darkgray darkgreen darkgrey darkkhaki darkmagenta darkolivegreen darkorange darkorchid darkred "
    "darksalmon darkseagreen darkslateblue darkslategray darkslategrey darkturquoise darkviolet deeppink "
    "deepskyblue dimgray dimgrey dodgerblue firebrick floralwhite forestgreen fuchsia gainsboro ghostwhite gold "
    "goldenrod gray green greenyellow grey honeydew hotpink indianred indigo ivory khaki lavender lavenderblush "
    "lawngreen lemonchiffon lightblue lightcoral lightcyan lightgoldenrodyellow lightgray lightgreen lightgrey "
    "lightpink lightsalmon lightseagreen lightskyblue lightslategray lightslategrey lightsteelblue lightyellow lime "
    "limegreen linen magenta maroon mediumaquamarine mediumblue mediumorchid mediumpurple mediumseagreen "
    "mediumslateblue mediumspringgreen mediumturquoise mediumvioletred midnightblue mintcream mistyrose moccasin "
    "navajowhite navy oldlace olive olivedrab orange orangered orchid palegoldenrod palegreen paleturquoise "
    "palevioletred papayawhip peachpuff peru pink plum powderblue purple red rosybrown royalblue saddlebrown "
    "salmon sandybrown seagreen seashell sienna silver skyblue slateblue slategray slategrey snow springgreen "
    "steelblue tan teal thistle tomato transparent turquoise violet wheat white whitesmoke yellow yellowgreen";
  const QMap<QByteArray, Color>& table = Color::namedColors();
  // QMap returns its keys in ascending order, so the list above must stay sorted, with single
  // spaces between names. A new name also changes the count in NamedColorsFromManyThreads.
  EXPECT_EQ(table.keys(), names.split(' '));
  EXPECT_EQ(&table, &Color::namedColors());

  for (auto it = table.begin(); it != table.end(); ++it)
  {
    // Qt's own "transparent" is black with alpha 0, so it cannot serve as reference; the entry is
    // checked after the loop.
    if (it.key() == "transparent")
      continue;
    SCOPED_TRACE(it.key().constData());
    const QColor reference(QString::fromLatin1(it.key()));
    ASSERT_TRUE(reference.isValid());
    expectColor(it.value(), reference.red() / 255.0f, reference.green() / 255.0f, reference.blue() / 255.0f, 1);
  }
  expectColor(table.value("transparent"), 1, 1, 1, 0);
  EXPECT_EQ(table.value("aqua").toHex(), table.value("cyan").toHex());
  EXPECT_EQ(table.value("grey").toHex(), "#808080ff");
}

// Several threads asking for the table at once all see the same, full table.
TEST_F(ColorTest, NamedColorsFromManyThreads)
{
  std::vector<std::thread> threads;
  // Both vectors get their full size before any thread starts, and each thread writes only element
  // i, so no lock is needed. The joins make the results visible to the checks.
  std::vector<int> sizes(8, 0);
  std::vector<Color> reds(8);
  for (int i = 0; i < 8; ++i)
  {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      sizes[i] = Color::namedColors().size();
      reds[i].set("DarkRed");
    });
  }
  for (std::thread& t : threads)
    t.join();
  for (int i = 0; i < 8; ++i)
  {
    EXPECT_EQ(sizes[i], 148);
    EXPECT_EQ(reds[i].toHex(), "#8b0000ff");
  }
}

TEST_F(ColorTest, PremultipliedAlpha)
{
  // Colour components are multiplied by alpha, which itself stays: 0.25 * 0.5 = 0.125.
  const Torvik::ColorPMA pma(Color(1.0f, 0.5f, 0.25f, 0.5f));
  EXPECT_FLOAT_EQ(pma.red(), 0.5f);
  EXPECT_FLOAT_EQ(pma.green(), 0.25f);
  EXPECT_FLOAT_EQ(pma.blue(), 0.125f);
  EXPECT_FLOAT_EQ(pma.alpha(), 0.5f);
  const Torvik::ColorPMA black;
  EXPECT_FLOAT_EQ(black.red(), 0.0f);
  EXPECT_FLOAT_EQ(black.alpha(), 1.0f);
}

TEST_F(ColorTest, HsvConversions)
{
  struct Row
  {
    const char* name;
    float r, g, b, h, s, v;
  };
  // Hue is a fraction of a full turn, each sector being 1/6. For (1, 0, 0.5) the offset is (0 -
  // 0.5) / 1 = -0.5 sectors, or -1/12, which wraps to 11/12. Greys have no hue and expect 0.
  const Row rows[] = {
    {"grey", 0.4f, 0.4f, 0.4f, 0, 0, 0.4f},
    {"black", 0, 0, 0, 0, 0, 0},
    {"red", 1, 0, 0, 0, 1, 1},
    {"green", 0, 1, 0, 1 / 3.0f, 1, 1},
    {"blue", 0, 0, 1, 2 / 3.0f, 1, 1},
    {"magenta-ish (negative hue wraps)", 1, 0, 0.5f, 1 - 1 / 12.0f, 1, 1},
    {"dark orange", 0.5f, 0.25f, 0, 1 / 12.0f, 1, 0.5f},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    float h = -1, s = -1, v = -1;
    ColorUtils::rgbTohsv(row.r, row.g, row.b, h, s, v);
    EXPECT_NEAR(h, row.h, 1e-6);
    EXPECT_NEAR(s, row.s, 1e-6);
    EXPECT_NEAR(v, row.v, 1e-6);
    float r = -1, g = -1, b = -1;
    // Fed from the row, not from the result above, so errors in the two directions cannot cancel
    // out.
    ColorUtils::hsvTorgb(row.h, row.s, row.v, r, g, b);
    EXPECT_NEAR(r, row.r, 1e-6);
    EXPECT_NEAR(g, row.g, 1e-6);
    EXPECT_NEAR(b, row.b, 1e-6);
  }

  // A hue of 1 is a hue of 0; saturation 0 is grey; a hue beyond the sixth
  // sector is black.
  Vec3f rgb;
  ColorUtils::hsvTorgb(Vec3f(1.0f, 1.0f, 1.0f), rgb);
  expectNear(rgb, 1, 0, 0, 0);
  ColorUtils::hsvTorgb(Vec3f(0.7f, 0.0f, 0.3f), rgb);
  expectNear(rgb, 0.3f, 0.3f, 0.3f, 0);
  ColorUtils::hsvTorgb(Vec3f(1.2f, 1.0f, 1.0f), rgb);
  expectNear(rgb, 0, 0, 0, 0);
  ColorUtils::hsvTorgb(Vec3f(-0.5f, 1.0f, 1.0f), rgb);
  expectNear(rgb, 0, 0, 0, 0);
  // Hues in (-1/6, 0) truncate toward sector 0, f being negative.
  ColorUtils::hsvTorgb(Vec3f(-1 / 12.0f, 1.0f, 1.0f), rgb);
  // -1/12 * 6 = -0.5 truncates to sector 0 with f = -0.5, so green is 1 - 1 * (1 + 0.5) = -0.5:
  // the result is not clamped. With saturation 0.5 below, it is 1 - 0.5 * 1.5 = 0.25.
  expectNear(rgb, 1, -0.5f, 0, 1e-6f);
  ColorUtils::hsvTorgb(Vec3f(-1 / 12.0f, 0.5f, 1.0f), rgb);
  expectNear(rgb, 1, 0.25f, 0.5f, 1e-6f);
  // Just past -1/6 the product is about -1.006, which truncates to -1 and belongs to no sector.
  ColorUtils::hsvTorgb(Vec3f(-1 / 6.0f - 1e-3f, 1.0f, 1.0f), rgb);
  expectNear(rgb, 0, 0, 0, 0);
  // 1e30 does not fit an int, and converting such a float is undefined in C++. The expected result
  // is the same black as for other hues out of range.
  ColorUtils::hsvTorgb(Vec3f(1e30f, 1.0f, 1.0f), rgb);
  expectNear(rgb, 0, 0, 0, 0);

  Vec3f hsv;
  ColorUtils::rgbTohsv(Vec3f(0, 1, 0), hsv);
  expectNear(hsv, 1 / 3.0f, 1, 1, 1e-6f);

  // The colour forms carry alpha over.
  const Color asHsv = ColorUtils::rgbTohsv(Color(0.0f, 0.0f, 1.0f, 0.25f));
  // The returned Color holds hue, saturation and value in its red, green and blue components.
  expectColor(asHsv, 2 / 3.0f, 1, 1, 0.25f);
  const Color back = ColorUtils::hsvTorgb(asHsv);
  EXPECT_NEAR(back.blue(), 1.0f, 1e-6);
  EXPECT_FLOAT_EQ(back.alpha(), 0.25f);

  Color c;
  c.setHSVA(0.0f, 1.0f, 1.0f, 0.5f);
  EXPECT_EQ(c.toHex(), "#ff000080");
}

TEST_F(ColorTest, CieConversions)
{
  Vec3f xyz;
  ColorUtils::rgbToCIEXYZ(Vec3f(1, 1, 1), xyz);
  expectNear(xyz, 0.9505f, 1.0000f, 1.0890f, 1e-6f);
  Vec3f rgb;
  ColorUtils::CIEXYZToRGB(xyz, rgb);
  expectNear(rgb, 1, 1, 1, 1e-5f);

  // The matrix conversions read all of their input first: in place works.
  Vec3f v(0.2f, 0.5f, 0.9f);
  ColorUtils::rgbToCIEXYZ(v, v);
  ColorUtils::CIEXYZToRGB(v, v);
  expectNear(v, 0.2f, 0.5f, 0.9f, 1e-5f);

  Vec3f xyY;
  ColorUtils::CIEXYZtoCIEXYY(xyz, xyY);
  // x and y are X and Y divided by the sum 3.0395, about 0.3127 and 0.3290, while the third
  // component keeps Y. The way back multiplies by Y / y.
  const float sum = 0.9505f + 1.0f + 1.0890f;
  expectNear(xyY, 0.9505f / sum, 1.0f / sum, 1.0f, 1e-6f);
  Vec3f xyzBack;
  ColorUtils::CIEXYYtoCIEXYZ(xyY, xyzBack);
  expectNear(xyzBack, 0.9505f, 1.0f, 1.0890f, 1e-5f);

  // Unguarded divisions give non-finite results.
  ColorUtils::CIEXYZtoCIEXYY(Vec3f(0, 0, 0), xyY);
  // All components zero means 0 / 0, hence NaN. Below, y = 0 makes X a division of 0.3 by zero.
  EXPECT_TRUE(std::isnan(xyY.x));
  ColorUtils::CIEXYYtoCIEXYZ(Vec3f(0.3f, 0.0f, 1.0f), xyzBack);
  EXPECT_FALSE(std::isfinite(xyzBack.x));
}
