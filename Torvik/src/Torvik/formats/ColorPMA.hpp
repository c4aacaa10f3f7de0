// Torvik/formats/ColorPMA.hpp - a colour whose red, green and blue are pre-scaled by alpha.
//
// The memory image is the four floats red, green, blue, alpha in this order,
// as for Color.
#pragma once

namespace Torvik
{
  class Color;

  class ColorPMA
  {
  public:
    /// Opaque black (0, 0, 0, 1).
    ColorPMA() = default;
    /// Components that are already scaled by alpha, taken unchanged.
    ColorPMA(float red, float green, float blue, float alpha) : m_red(red), m_green(green), m_blue(blue), m_alpha(alpha)
    {
    }
    /// Red, green and blue of `color` scaled by its alpha; alpha kept.
    ColorPMA(const Color& color);

    float red() const { return m_red; }
    float green() const { return m_green; }
    float blue() const { return m_blue; }
    float alpha() const { return m_alpha; }
    void setRed(float v) { m_red = v; }
    void setGreen(float v) { m_green = v; }
    void setBlue(float v) { m_blue = v; }
    void setAlpha(float v) { m_alpha = v; }

  private:
    float m_red = 0.0f;
    float m_green = 0.0f;
    float m_blue = 0.0f;
    float m_alpha = 1.0f;
  };
} // namespace Torvik
