// Torvik/formats/ColorUtils.cpp - colour-space conversions.
#include <Torvik/formats/ColorUtils.hpp>

#include <Torvik/formats/Color.hpp>

#include <Geomi/Vector3T.hpp>

#include <algorithm>

namespace Torvik
{
  namespace
  {
    // Linear RGB to CIE XYZ: the sRGB matrix (D65 white) with the
    // four-decimal coefficients of IEC 61966-2-1.
    constexpr float kRgbToXyz[3][3] = {
      {0.4124f, 0.3576f, 0.1805f},
      {0.2126f, 0.7152f, 0.0722f},
      {0.0193f, 0.1192f, 0.9505f},
    };

    struct Matrix3
    {
      float m[3][3];
    };

    // The exact inverse of kRgbToXyz from its cofactors and determinant,
    // computed in double once.
    Matrix3 computeXyzToRgb()
    {
      // The entries are widened to double before they are multiplied, so the differences of
      // products below keep their digits; rounding to float happens only once, when the quotient
      // is stored.
      const auto a = [](int r, int c) { return static_cast<double>(kRgbToXyz[r][c]); };
      // The signs of the cofactors are folded into the operand order: c01, for instance, is
      // already the negated minor, so no separate sign step follows.
      const double c00 = a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1);
      const double c01 = a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2);
      const double c02 = a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0);
      const double c10 = a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2);
      const double c11 = a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0);
      const double c12 = a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1);
      const double c20 = a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1);
      const double c21 = a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2);
      const double c22 = a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0);
      // Expansion along the first row, reusing its three cofactors. For these coefficients it is
      // about 0.207, so the division below is well defined.
      const double det = a(0, 0) * c00 + a(0, 1) * c01 + a(0, 2) * c02;
      // The inverse is the transposed cofactor matrix over the determinant.
      Matrix3 inv;
      // The transposition happens here, in the order of the names; the loop then copies index for
      // index.
      const double cof[3][3] = {{c00, c10, c20}, {c01, c11, c21}, {c02, c12, c22}};
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
          inv.m[r][c] = static_cast<float>(cof[r][c] / det);
      return inv;
    }

    const Matrix3& xyzToRgb()
    {
      // Initialised on the first call; the language guarantees that this happens once even when
      // several threads arrive together.
      static const Matrix3 inv = computeXyzToRgb();
      return inv;
    }

    // Reads all of `in` before writing, so `out` may be `in`.
    void multiply(const float (&m)[3][3], const Geomi::Vector3T<float>& in, Geomi::Vector3T<float>& out)
    {
      const float x = in.x, y = in.y, z = in.z;
      out.x = m[0][0] * x + m[0][1] * y + m[0][2] * z;
      out.y = m[1][0] * x + m[1][1] * y + m[1][2] * z;
      out.z = m[2][0] * x + m[2][1] * y + m[2][2] * z;
    }
  } // namespace

  void ColorUtils::rgbTohsv(float r, float g, float b, float& h, float& s, float& v)
  {
    const float max = std::max({r, g, b});
    const float min = std::min({r, g, b});
    const float delta = max - min;
    v = max;
    // The test keeps black from dividing 0 by 0.
    s = max != 0.0f ? delta / max : 0.0f;
    h = 0.0f;
    // For a grey, delta is 0 as well, so the hue divisions below must not be reached.
    if (s == 0.0f)
      return;
    // Each branch measures the hue in sixths of the circle from its own primary: red 0, green 2,
    // blue 4. For (0.2, 0.4, 0.6), blue is largest and delta is 0.4, so h = -0.2 / 0.4 + 4 = 3.5,
    // then 210 degrees, then 0.583. When two components tie for the maximum, both branches give
    // the same hue.
    if (r == max)
      h = (g - b) / delta;
    else if (g == max)
      h = (b - r) / delta + 2.0f;
    else if (b == max)
      h = (r - g) / delta + 4.0f;
    h *= 60.0f;
    // Only the red branch can go negative, when blue exceeds green: (1, 0, 0.5) gives -30 degrees,
    // which becomes 330.
    if (h < 0.0f)
      h += 360.0f;
    h /= 360.0f;
  }

  void ColorUtils::rgbTohsv(const Geomi::Vector3T<float>& rgb, Geomi::Vector3T<float>& hsv)
  {
    // The result is assigned only after the computation, so both parameters may be the same
    // vector.
    float h, s, v;
    rgbTohsv(rgb.x, rgb.y, rgb.z, h, s, v);
    hsv = Geomi::Vector3T<float>(h, s, v);
  }

  Color ColorUtils::rgbTohsv(const Color& rgb)
  {
    float h, s, v;
    rgbTohsv(rgb.red(), rgb.green(), rgb.blue(), h, s, v);
    return Color(h, s, v, rgb.alpha());
  }

  void ColorUtils::hsvTorgb(float h, float s, float v, float& r, float& g, float& b)
  {
    // This black is the result for a hue outside the six sectors, since the default case assigns
    // nothing.
    r = g = b = 0.0f;
    // Without saturation the hue is irrelevant, so even one out of range gives the grey v.
    if (s == 0.0f)
    {
      r = g = b = v;
      return;
    }
    // A hue of exactly 1 would otherwise land in sector 6 and turn black.
    const float h6 = h == 1.0f ? 0.0f : h * 6.0f;
    // The sector is h6 truncated toward zero, so hues in (-1/6, 0) fall in
    // sector 0 (with a negative f). Hues further out (and NaN) fall outside
    // the six sectors and give black; they are kept away from the integer
    // conversion.
    const int i = h6 > -1.0f && h6 < 8.0f ? static_cast<int>(h6) : -1;
    const float f = h6 - static_cast<float>(i);
    // p is the lowest component, q falls from v to p across a sector and t rises from p to v. With
    // h6 = 3.5, s = 2/3 and v = 0.6, sector 3 yields p = 0.2, q = 0.4 and v, that is (0.2, 0.4,
    // 0.6).
    const float p = (1.0f - s) * v;
    const float q = (1.0f - f * s) * v;
    const float t = (1.0f - (1.0f - f) * s) * v;
    switch (i)
    {
    case 0:
      r = v;
      g = t;
      b = p;
      break;
    case 1:
      r = q;
      g = v;
      b = p;
      break;
    case 2:
      r = p;
      g = v;
      b = t;
      break;
    case 3:
      r = p;
      g = q;
      b = v;
      break;
    case 4:
      r = t;
      g = p;
      b = v;
      break;
    case 5:
      r = v;
      g = p;
      b = q;
      break;
    default:
      break;
    }
  }

  void ColorUtils::hsvTorgb(const Geomi::Vector3T<float>& hsv, Geomi::Vector3T<float>& rgb)
  {
    float r, g, b;
    hsvTorgb(hsv.x, hsv.y, hsv.z, r, g, b);
    rgb = Geomi::Vector3T<float>(r, g, b);
  }

  Color ColorUtils::hsvTorgb(const Color& hsv)
  {
    float r, g, b;
    hsvTorgb(hsv.red(), hsv.green(), hsv.blue(), r, g, b);
    return Color(r, g, b, hsv.alpha());
  }

  void ColorUtils::rgbToCIEXYZ(const Geomi::Vector3T<float>& rgb, Geomi::Vector3T<float>& xyz)
  {
    multiply(kRgbToXyz, rgb, xyz);
  }

  // Nothing is clamped: an XYZ colour outside the RGB gamut comes back with negative components or
  // components above 1.
  void ColorUtils::CIEXYZToRGB(const Geomi::Vector3T<float>& xyz, Geomi::Vector3T<float>& rgb)
  {
    multiply(xyzToRgb().m, xyz, rgb);
  }

  void ColorUtils::CIEXYZtoCIEXYY(const Geomi::Vector3T<float>& xyz, Geomi::Vector3T<float>& out)
  {
    const float sum = xyz.x + xyz.y + xyz.z;
    out.x = xyz.x / sum;
    out.y = xyz.y / sum;
    // Reads xyz.y after out.y has been written; with one vector for both parameters this would
    // store the chromaticity instead of the luminance.
    out.z = xyz.y;
  }

  void ColorUtils::CIEXYYtoCIEXYZ(const Geomi::Vector3T<float>& xyY, Geomi::Vector3T<float>& out)
  {
    // For (0.25, 0.5, 1) this gives (0.5, 1, 0.5), whose sum of 2 leads back to the same
    // chromaticities.
    out.x = xyY.z / xyY.y * xyY.x;
    out.y = xyY.z;
    out.z = (1.0f - xyY.x - xyY.y) * xyY.z / xyY.y;
  }
} // namespace Torvik
