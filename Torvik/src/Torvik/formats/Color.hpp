// Torvik/formats/Color.hpp - the colour value of the toolkit: four floats RGBA.
//
// Components are stored unchanged, without clamping; clamping happens only
// when a colour becomes text (`toHex`) or a QColor. The memory image is the
// four floats red, green, blue, alpha in this order: tagged binary data and
// the object model rely on it.
#pragma once

#include <QtCore/qcontainerfwd.h>

#include <cstdint>

class QByteArray;
class QColor;
class QString;

namespace Torvik
{
  class Color
  {
  public:
    /// Opaque black (0, 0, 0, 1).
    Color() = default;
    Color(float red, float green, float blue, float alpha) : m_red(red), m_green(green), m_blue(blue), m_alpha(alpha) {}
    /// Each component divided by 255.
    Color(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);
    explicit Color(const QColor& color);
    /// Parses the text with `set`; when that fails it logs a warning and the
    /// colour is opaque black.
    explicit Color(const char* text);
    explicit Color(const QByteArray& text);

    float red() const { return m_red; }
    float green() const { return m_green; }
    float blue() const { return m_blue; }
    float alpha() const { return m_alpha; }
    void setRed(float v) { m_red = v; }
    void setGreen(float v) { m_green = v; }
    void setBlue(float v) { m_blue = v; }
    void setAlpha(float v) { m_alpha = v; }

    /// Parses "#" with 3, 4, 6 or 8 hexadecimal digits (red, green, blue,
    /// optional alpha; alpha 1 when not given), or a colour name (ASCII case
    /// ignored, not trimmed). False, and the colour unchanged, otherwise.
    bool set(const QByteArray& text);
    /// Red, green and blue from hue, saturation and value (each 0..1).
    void setHSVA(float h, float s, float v, float a);

    /// "#rrggbbaa" in lower case, each component clamped to 0..1 and
    /// converted to 8 bits as QColor does.
    QString toHex() const;
    /// The components clamped to 0..1.
    QColor toQColor() const;

    /// The 148 colour names (lower case) and their colours, built once.
    static const QMap<QByteArray, Color>& namedColors();

  private:
    float m_red = 0.0f;
    float m_green = 0.0f;
    float m_blue = 0.0f;
    float m_alpha = 1.0f;
  };
} // namespace Torvik
