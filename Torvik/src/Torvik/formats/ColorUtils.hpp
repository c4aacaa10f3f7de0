// Torvik/formats/ColorUtils.hpp - conversions between RGB, HSV, CIE XYZ and xyY.
//
// Static functions without state. Vectors hold their three components as x,
// y, z in the order the function names them.
#pragma once

#include <Geomi/Forward.hpp>

namespace Torvik
{
  class Color;
  class VideoImage;

  class ColorUtils
  {
  public:
    ColorUtils() = delete;

    /// Hue, saturation and value, each 0..1, of red, green and blue (0..1).
    /// A grey (and black) gives hue 0 and saturation 0.
    static void rgbTohsv(float r, float g, float b, float& h, float& s, float& v);
    static void rgbTohsv(const Geomi::Vector3T<float>& rgb, Geomi::Vector3T<float>& hsv);
    /// A colour whose red, green and blue hold h, s and v; alpha copied.
    static Color rgbTohsv(const Color& rgb);

    /// Red, green and blue of hue, saturation and value (0..1). A hue of 1 is
    /// the same as 0; a hue above 1 (beyond the sixth sector) gives black.
    static void hsvTorgb(float h, float s, float v, float& r, float& g, float& b);
    static void hsvTorgb(const Geomi::Vector3T<float>& hsv, Geomi::Vector3T<float>& rgb);
    /// The colour of h, s and v held in red, green and blue; alpha copied.
    static Color hsvTorgb(const Color& hsv);

    /// Linear RGB to CIE XYZ (sRGB primaries, D65 white; no transfer
    /// function). May be called in place.
    static void rgbToCIEXYZ(const Geomi::Vector3T<float>& rgb, Geomi::Vector3T<float>& xyz);
    /// The exact inverse of `rgbToCIEXYZ`. May be called in place.
    static void CIEXYZToRGB(const Geomi::Vector3T<float>& xyz, Geomi::Vector3T<float>& rgb);
    /// (X / S, Y / S, Y) with S = X + Y + Z; a zero sum gives non-finite
    /// results. `out` must not be `xyz`.
    static void CIEXYZtoCIEXYY(const Geomi::Vector3T<float>& xyz, Geomi::Vector3T<float>& out);
    /// (Y / y * x, Y, (1 - x - y) * Y / y); a zero y gives non-finite results.
    /// `out` must not be `xyY`.
    static void CIEXYYtoCIEXYZ(const Geomi::Vector3T<float>& xyY, Geomi::Vector3T<float>& out);

    /// Scales the first, second and third byte of each pixel of an RGB, BGR,
    /// RGBA or BGRA image by gains.x, .y and .z, truncated and clamped to
    /// 0..255 (alpha stays). Other formats are refused (logged). Defined with
    /// the image conversions.
    static void colorBalance(VideoImage& image, Geomi::Vector3T<float> gains);
  };
} // namespace Torvik
