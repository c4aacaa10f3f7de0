// Tandel/base/DerivedColors.hpp - stable colours derived from texts, and lighter or
// darker variants of a colour, in the HSLuv colour space.
//
// HSLuv is the human-friendly HSL built on CIE LCh(uv) (D65 white, sRGB
// primaries): colours of equal HSLuv lightness look equally light. A derived
// colour depends only on its inputs; every call hashes and seeds afresh, so
// the functions are pure and any thread may call them.
#pragma once

#include <Geomi/RangeT.hpp>
#include <Torvik/formats/Color.hpp>

class QByteArray;
class QString;

namespace Tandel
{
  /// A colour that only the text bytes decide: BLAKE3 of the text seeds a
  /// generator whose draws give the hue (turned by hueOffset degrees), the
  /// HSLuv saturation within `saturation` and the lightness within
  /// `lightness`. Alpha is 1; the channels are not clamped.
  Torvik::Color randomColor(const QByteArray& text, Geomi::RangeT<float> saturation, Geomi::RangeT<float> lightness,
                            float hueOffset);

  /// A user's avatar colour: "#999999" for an empty text, else the colour of
  /// its UTF-8 bytes at HSLuv saturation 100 and lightness 50.
  Torvik::Color randomAvatarColor(const QString& text);

  /// The colour with its HSLuv lightness moved by `amount`: darker when the
  /// lightness is above 100 - amount, else lighter. Hue, saturation and alpha
  /// stay.
  Torvik::Color highlightColor(const Torvik::Color& color, double amount);

  /// An HSLuv colour: hue in degrees (0 to 360), saturation and lightness 0 to
  /// 100; or an sRGB colour with channels nominally 0 to 1.
  struct ColorTriple
  {
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
  };

  /// HSLuv (hue, saturation, lightness) to sRGB (red, green, blue). The
  /// conversions behind the functions above, public for their tests.
  ColorTriple hsluvToRgb(double hue, double saturation, double lightness);
  /// sRGB (red, green, blue) to HSLuv (hue, saturation, lightness).
  ColorTriple rgbToHsluv(double red, double green, double blue);
} // namespace Tandel
