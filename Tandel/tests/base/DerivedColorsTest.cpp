// DerivedColorsTest.cpp - colours derived from texts and their HSLuv
// conversions.
#include <Tandel/base/DerivedColors.hpp>

#include <Geomi/RandomUniform.hpp>
#include <Torvik/formats/Blake3.hpp>

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <algorithm>
#include <cmath>

using Tandel::ColorTriple;

namespace
{
  ColorTriple hsluvOf(const Torvik::Color& c)
  {
    return Tandel::rgbToHsluv(double(c.red()), double(c.green()), double(c.blue()));
  }

  Torvik::Color fromHsluv(double h, double s, double l, float alpha = 1.0f)
  {
    const ColorTriple rgb = Tandel::hsluvToRgb(h, s, l);
    return Torvik::Color(float(rgb.a), float(rgb.b), float(rgb.c), alpha);
  }

  void expectSameBits(const Torvik::Color& a, const Torvik::Color& b)
  {
    EXPECT_EQ(a.red(), b.red());
    EXPECT_EQ(a.green(), b.green());
    EXPECT_EQ(a.blue(), b.blue());
    EXPECT_EQ(a.alpha(), b.alpha());
  }

  /// The float grey whose HSLuv lightness is the largest one not above
  /// `lightness`.
  float greyAtMost(double lightness)
  {
    const auto lightnessOf = [](float v) { return Tandel::rgbToHsluv(v, v, v).c; };
    float lo = 0.0f;
    float hi = 1.0f;
    for (int i = 0; i < 64; ++i)
    {
      const float mid = lo + (hi - lo) / 2.0f;
      if (mid == lo || mid == hi)
        break;
      (lightnessOf(mid) <= lightness ? lo : hi) = mid;
    }
    while (lightnessOf(std::nextafter(lo, 1.0f)) <= lightness)
      lo = std::nextafter(lo, 1.0f);
    return lo;
  }

  /// The distance of two hues on the circle.
  double hueDistance(double a, double b)
  {
    const double d = std::fmod(std::abs(a - b), 360.0);
    return std::min(d, 360.0 - d);
  }
} // namespace

// An empty avatar text gives the grey #999999; any other text a colour at
// saturation 100 and lightness 50, the same bits every time.
TEST(DerivedColors, AvatarColor)
{
  const Torvik::Color grey = Tandel::randomAvatarColor(QString());
  expectSameBits(grey, Torvik::Color(153.0f / 255.0f, 153.0f / 255.0f, 153.0f / 255.0f, 1.0f));
  expectSameBits(grey, Torvik::Color("#999999"));

  for (const QString& text : {QStringLiteral("a"), QStringLiteral("alice@example.com"), QStringLiteral("ü")})
  {
    SCOPED_TRACE(text.toStdString());
    const Torvik::Color c = Tandel::randomAvatarColor(text);
    const ColorTriple hsl = hsluvOf(c);
    EXPECT_NEAR(hsl.b, 100.0, 1e-3);
    EXPECT_NEAR(hsl.c, 50.0, 1e-4);
    EXPECT_EQ(c.alpha(), 1.0f);
    expectSameBits(Tandel::randomAvatarColor(text), c);
    // The avatar colour is randomColor of the UTF-8 bytes.
    expectSameBits(Tandel::randomColor(text.toUtf8(), {100.0f, 100.0f}, {50.0f, 50.0f}, 249.0f), c);
  }
}

// The seed is the first eight digest bytes, least significant first; the
// draws are hue, saturation, lightness in that order. Checked for the empty
// text, whose BLAKE3 digest starts af 13 49 b9 f5 f9 a1 a6 (so it is not the
// avatar grey).
TEST(DerivedColors, RandomColorOfEmptyText)
{
  ASSERT_EQ(Torvik::Blake3::hash(QByteArray()).left(8).toHex(), QByteArray("af1349b9f5f9a1a6"));
  Geomi::RandomUniform random(0xa6a1f9f5b94913afull);
  const float u = random.rand01();
  const float s = random.randMinMax(20.0f, 80.0f);
  const float l = random.randMinMax(30.0f, 70.0f);
  const float h1 = u + 90.0f / 360.0f;
  const float hue = (h1 - std::floor(h1)) * 360.0f;
  const Torvik::Color expected = fromHsluv(hue, s, l);

  const Torvik::Color c = Tandel::randomColor(QByteArray(), {20.0f, 80.0f}, {30.0f, 70.0f}, 90.0f);
  expectSameBits(c, expected);
  const ColorTriple hsl = hsluvOf(c);
  EXPECT_LT(hueDistance(hsl.a, hue), 1e-3);
  EXPECT_NEAR(hsl.b, s, 1e-3);
  EXPECT_NEAR(hsl.c, l, 1e-4);
}

// Texts that differ in one byte get unrelated hues; the hue offset turns the
// hue by that many degrees.
TEST(DerivedColors, HueFollowsTextAndOffset)
{
  const auto hueOf = [](const QByteArray& text, float offset) {
    return hsluvOf(Tandel::randomColor(text, {100.0f, 100.0f}, {60.0f, 60.0f}, offset)).a;
  };
  const double a = hueOf("document-1", 0.0f);
  const double b = hueOf("document-2", 0.0f);
  EXPECT_GT(std::abs(a - b), 1e-3);
  const double turned = hueOf("document-1", 100.0f);
  EXPECT_LT(hueDistance(a + 100.0, turned), 1e-2);
}

// With amount 10: lightness 95 becomes 85, 30 becomes 40, and 90 (exactly
// 100 - amount) becomes 100; hue, saturation and alpha stay.
TEST(DerivedColors, HighlightColor)
{
  struct Case
  {
    double lightness;
    double expected;
  };
  for (const Case& k : {Case{95.0, 85.0}, Case{30.0, 40.0}, Case{50.0, 60.0}, Case{5.0, 15.0}})
  {
    SCOPED_TRACE(k.lightness);
    const Torvik::Color c = fromHsluv(200.0, 70.0, k.lightness, 0.25f);
    const ColorTriple before = hsluvOf(c);
    const Torvik::Color h = Tandel::highlightColor(c, 10.0);
    const ColorTriple after = hsluvOf(h);
    EXPECT_NEAR(after.c, k.expected, 1e-4);
    EXPECT_LT(hueDistance(after.a, before.a), 1e-3);
    EXPECT_NEAR(after.b, before.b, 1e-2);
    EXPECT_EQ(h.alpha(), 0.25f);
  }

  // The comparison is strict: a colour at lightness 90 (at most) gets lighter,
  // to 100 (white); one just above 90 gets darker.
  const float g = greyAtMost(90.0);
  ASSERT_LE(Tandel::rgbToHsluv(g, g, g).c, 90.0);
  const Torvik::Color lighter = Tandel::highlightColor(Torvik::Color(g, g, g, 1.0f), 10.0);
  EXPECT_NEAR(hsluvOf(lighter).c, 100.0, 1e-4);
  EXPECT_NEAR(lighter.red(), 1.0f, 1e-5f);
  const float above = std::nextafter(g, 1.0f);
  ASSERT_GT(Tandel::rgbToHsluv(above, above, above).c, 90.0);
  EXPECT_NEAR(hsluvOf(Tandel::highlightColor(Torvik::Color(above, above, above, 1.0f), 10.0)).c, 80.0, 1e-4);
}

// White and black have saturation 0; greys have hue 0 and saturation near 0.
// Known reference values: sRGB red is HSLuv (12.177, 100, 53.237).
TEST(DerivedColors, HsluvReferencePoints)
{
  const ColorTriple white = Tandel::rgbToHsluv(1.0, 1.0, 1.0);
  EXPECT_EQ(white.b, 0.0);
  EXPECT_NEAR(white.c, 100.0, 1e-6);
  const ColorTriple black = Tandel::rgbToHsluv(0.0, 0.0, 0.0);
  EXPECT_EQ(black.a, 0.0);
  EXPECT_EQ(black.b, 0.0);
  EXPECT_EQ(black.c, 0.0);
  for (double v : {0.1, 0.5, 0.6})
  {
    const ColorTriple grey = Tandel::rgbToHsluv(v, v, v);
    EXPECT_EQ(grey.a, 0.0) << v;
    EXPECT_NEAR(grey.b, 0.0, 1e-6) << v;
  }
  const ColorTriple red = Tandel::rgbToHsluv(1.0, 0.0, 0.0);
  EXPECT_NEAR(red.a, 12.177, 1e-3);
  EXPECT_NEAR(red.b, 100.0, 1e-6);
  EXPECT_NEAR(red.c, 53.237, 1e-3);

  const ColorTriple black2 = Tandel::hsluvToRgb(123.0, 50.0, 0.0);
  EXPECT_EQ(black2.a, 0.0);
  EXPECT_EQ(black2.b, 0.0);
  EXPECT_EQ(black2.c, 0.0);
  const ColorTriple white2 = Tandel::hsluvToRgb(123.0, 50.0, 100.0);
  EXPECT_NEAR(white2.a, 1.0, 1e-9);
  EXPECT_NEAR(white2.b, 1.0, 1e-9);
  EXPECT_NEAR(white2.c, 1.0, 1e-9);
}

// HSLuv to sRGB and back gives the same values across the hue circle, the
// saturation and lightness ranges; each channel stays (nearly) in the gamut.
TEST(DerivedColors, HsluvRoundTrip)
{
  for (double h = 0.0; h < 360.0; h += 7.5)
    for (double s : {1.0, 25.0, 50.0, 99.0, 100.0})
      for (double l : {1.0, 10.0, 33.3, 50.0, 75.0, 99.0})
      {
        const ColorTriple rgb = Tandel::hsluvToRgb(h, s, l);
        for (double c : {rgb.a, rgb.b, rgb.c})
        {
          EXPECT_GE(c, -1e-9);
          EXPECT_LE(c, 1.0 + 1e-9);
        }
        const ColorTriple back = Tandel::rgbToHsluv(rgb.a, rgb.b, rgb.c);
        EXPECT_LT(hueDistance(back.a, h), 1e-6 * 360.0 / s) << h << " " << s << " " << l;
        EXPECT_NEAR(back.b, s, 1e-6) << h << " " << s << " " << l;
        EXPECT_NEAR(back.c, l, 1e-8) << h << " " << s << " " << l;
      }

  for (double r : {0.0, 0.2, 0.7, 1.0})
    for (double g : {0.05, 0.5, 1.0})
      for (double b : {0.0, 0.33, 0.9})
      {
        const ColorTriple hsl = Tandel::rgbToHsluv(r, g, b);
        const ColorTriple back = Tandel::hsluvToRgb(hsl.a, hsl.b, hsl.c);
        EXPECT_NEAR(back.a, r, 1e-9);
        EXPECT_NEAR(back.b, g, 1e-9);
        EXPECT_NEAR(back.c, b, 1e-9);
      }
}
