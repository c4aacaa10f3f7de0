// DerivedColors.cpp - HSLuv conversions and the colours derived from texts.
//
// The conversions follow the published HSLuv reference: its constants, its
// double-precision sRGB matrices and its gamut bound, so that a colour
// derived here matches the same colour derived by any other client.
#include <Tandel/base/DerivedColors.hpp>

#include <Geomi/RandomUniform.hpp>
#include <Torvik/formats/Blake3.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cfloat>
#include <cmath>
#include <cstdint>

namespace
{
  constexpr double Kappa = 903.2962962962963;      // 24389 / 27
  constexpr double Epsilon = 0.008856451679035631; // 216 / 24389
  constexpr double RefU = 0.19783000664283681;     // u' of the D65 white
  constexpr double RefV = 0.468319994938791;       // v' of the D65 white
  // The reference's own degree and radian factors.
  constexpr double DegToRad = 0.01745329251994329577;
  constexpr double RadToDeg = 57.29577951308232087680;

  // XYZ to linear sRGB.
  constexpr double M[3][3] = {
    {3.24096994190452134377, -1.53738317757009345794, -0.49861076029300328366},
    {-0.96924363628087982613, 1.87596750150772066772, 0.04155505740717561247},
    {0.05563007969699360846, -0.20397695888897656435, 1.05697151424287856072},
  };
  // Linear sRGB to XYZ.
  constexpr double MInv[3][3] = {
    {0.41239079926595948129, 0.35758433938387796373, 0.18048078840183428751},
    {0.21263900587151035754, 0.71516867876775592746, 0.07219231536073371500},
    {0.01933081871559185069, 0.11919477979462598791, 0.95053215224966058086},
  };

  /// A line v = slope * u + intercept in the (u, v) chroma plane.
  struct Line
  {
    double slope;
    double intercept;
  };

  /// The six lines that bound the sRGB gamut at lightness l: for each matrix
  /// row, where that channel is 0 and where it is 1.
  void gamutBounds(double l, Line bounds[6])
  {
    const double tl = l + 16.0;
    const double sub1 = (tl * tl * tl) / 1560896.0;
    const double sub2 = sub1 > Epsilon ? sub1 : l / Kappa;
    for (int channel = 0; channel < 3; ++channel)
    {
      const double m1 = M[channel][0];
      const double m2 = M[channel][1];
      const double m3 = M[channel][2];
      for (int t = 0; t < 2; ++t)
      {
        const double top1 = (284517.0 * m1 - 94839.0 * m3) * sub2;
        const double top2 = (838422.0 * m3 + 769860.0 * m2 + 731718.0 * m1) * l * sub2 - 769860.0 * t * l;
        const double bottom = (632260.0 * m3 - 126452.0 * m2) * sub2 + 126452.0 * t;
        bounds[channel * 2 + t] = Line{top1 / bottom, top2 / bottom};
      }
    }
  }

  /// The largest chroma inside the gamut at lightness l along hue h
  /// (degrees): the nearest non-negative crossing of the ray with a bound.
  double maxChroma(double l, double h)
  {
    const double hrad = h * DegToRad;
    Line bounds[6];
    gamutBounds(l, bounds);
    double minLength = DBL_MAX;
    for (const Line& line : bounds)
    {
      const double length = line.intercept / (std::sin(hrad) - line.slope * std::cos(hrad));
      if (length >= 0.0 && length < minLength)
        minLength = length;
    }
    return minLength;
  }

  double fromLinear(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }

  double toLinear(double c) { return c > 0.04045 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92; }

  double lightnessToY(double l)
  {
    if (l <= 8.0)
      return l / Kappa;
    const double x = (l + 16.0) / 116.0;
    return x * x * x;
  }

  double yToLightness(double y) { return y <= Epsilon ? y * Kappa : 116.0 * std::cbrt(y) - 16.0; }
} // namespace

namespace Tandel
{
  ColorTriple hsluvToRgb(double hue, double saturation, double lightness)
  {
    // HSLuv to LCh(uv).
    const double chroma =
      (lightness > 99.9999999 || lightness < 1e-8) ? 0.0 : maxChroma(lightness, hue) / 100.0 * saturation;
    if (saturation < 1e-8)
      hue = 0.0;

    // LCh(uv) to Luv.
    const double hrad = hue * DegToRad;
    const double u = std::cos(hrad) * chroma;
    const double v = std::sin(hrad) * chroma;

    // Luv to XYZ; black would divide by zero.
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    if (lightness > 1e-8)
    {
      const double varU = u / (13.0 * lightness) + RefU;
      const double varV = v / (13.0 * lightness) + RefV;
      y = lightnessToY(lightness);
      x = -(9.0 * y * varU) / ((varU - 4.0) * varV - varU * varV);
      z = (9.0 * y - (15.0 * varV * y) - (varV * x)) / (3.0 * varV);
    }

    // XYZ to sRGB.
    ColorTriple rgb;
    rgb.a = fromLinear(M[0][0] * x + M[0][1] * y + M[0][2] * z);
    rgb.b = fromLinear(M[1][0] * x + M[1][1] * y + M[1][2] * z);
    rgb.c = fromLinear(M[2][0] * x + M[2][1] * y + M[2][2] * z);
    return rgb;
  }

  ColorTriple rgbToHsluv(double red, double green, double blue)
  {
    // sRGB to XYZ.
    const double lr = toLinear(red);
    const double lg = toLinear(green);
    const double lb = toLinear(blue);
    const double x = MInv[0][0] * lr + MInv[0][1] * lg + MInv[0][2] * lb;
    const double y = MInv[1][0] * lr + MInv[1][1] * lg + MInv[1][2] * lb;
    const double z = MInv[2][0] * lr + MInv[2][1] * lg + MInv[2][2] * lb;

    // XYZ to Luv.
    const double l = yToLightness(y);
    double u = 0.0;
    double v = 0.0;
    if (l >= 1e-8)
    {
      const double d = x + 15.0 * y + 3.0 * z;
      u = 13.0 * l * (4.0 * x / d - RefU);
      v = 13.0 * l * (9.0 * y / d - RefV);
    }

    // Luv to LCh(uv).
    const double c = std::sqrt(u * u + v * v);
    double hue = 0.0;
    if (c >= 1e-8)
    {
      hue = std::atan2(v, u) * RadToDeg;
      if (hue < 0.0)
        hue += 360.0;
    }

    // LCh(uv) to HSLuv.
    const double saturation = (l > 99.9999999 || l < 1e-8) ? 0.0 : c / maxChroma(l, hue) * 100.0;
    return ColorTriple{hue, saturation, l};
  }

  Torvik::Color randomColor(const QByteArray& text, Geomi::RangeT<float> saturation, Geomi::RangeT<float> lightness,
                            float hueOffset)
  {
    const QByteArray digest = Torvik::Blake3::hash(text);
    std::uint64_t seed = 0;
    for (int i = 7; i >= 0; --i)
      seed = (seed << 8) | std::uint8_t(digest[i]);

    Geomi::RandomUniform random(seed);
    const float u = random.rand01();
    const float s = random.randMinMax(saturation.minimum(), saturation.maximum());
    const float l = random.randMinMax(lightness.minimum(), lightness.maximum());

    const float h1 = u + hueOffset / 360.0f;
    const float hue = (h1 - std::floor(h1)) * 360.0f;

    const ColorTriple rgb = hsluvToRgb(double(hue), double(s), double(l));
    return Torvik::Color(float(rgb.a), float(rgb.b), float(rgb.c), 1.0f);
  }

  Torvik::Color randomAvatarColor(const QString& text)
  {
    if (text.isEmpty())
      return Torvik::Color("#999999");
    return randomColor(text.toUtf8(), Geomi::RangeT<float>(100.0f, 100.0f), Geomi::RangeT<float>(50.0f, 50.0f), 249.0f);
  }

  Torvik::Color highlightColor(const Torvik::Color& color, double amount)
  {
    const ColorTriple hsl = rgbToHsluv(double(color.red()), double(color.green()), double(color.blue()));
    const double lightness = hsl.c > 100.0 - amount ? hsl.c - amount : hsl.c + amount;
    const ColorTriple rgb = hsluvToRgb(hsl.a, hsl.b, lightness);
    return Torvik::Color(float(rgb.a), float(rgb.b), float(rgb.c), color.alpha());
  }
} // namespace Tandel
