// Torvik/formats/ColorPMA.cpp - colours with pre-multiplied alpha.
#include <Torvik/formats/ColorPMA.hpp>

#include <Torvik/formats/Color.hpp>

namespace Torvik
{
  ColorPMA::ColorPMA(const Color& color)
    : m_red(color.red() * color.alpha()),
      m_green(color.green() * color.alpha()),
      m_blue(color.blue() * color.alpha()),
      m_alpha(color.alpha())
  {
  }

  // Both colour classes are stored as their four floats; tagged binary data
  // and the object model copy them as such.
  static_assert(sizeof(ColorPMA) == 4 * sizeof(float));
  static_assert(sizeof(Color) == 4 * sizeof(float));
} // namespace Torvik
