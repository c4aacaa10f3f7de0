// Glimra/gl/TextStyle.hpp - how text is drawn: the style's fill colour is the
// text colour, its stroke colour and width the outline's, its textures are
// bound beside the glyph atlas; plus thickness, glow, shadow, font, text
// option and clipping.
#pragma once

#include <Glimra/gl/Style.hpp>

#include <Geomi/Vector2T.hpp>

#include <QtGui/QFont>
#include <QtGui/QTextOption>

#include <cstdint>

namespace Glimra
{
  class TextStyle : public Style
  {
  public:
    /// Grows the glyphs: the edge moves from 0.5 to 0.5 - thickness / 175.
    float thickness() const { return m_thickness; }
    void setThickness(float thickness) { m_thickness = thickness; }
    /// 0 or less: no glow pass.
    float glow() const { return m_glow; }
    void setGlow(float glow) { m_glow = glow; }
    const Torvik::ColorPMA& glowColor() const { return m_glowColor; }
    void setGlowColor(const Torvik::ColorPMA& color) { m_glowColor = color; }
    /// Divides the edge-smoothing factor.
    float textSharpness() const { return m_textSharpness; }
    void setTextSharpness(float sharpness) { m_textSharpness = sharpness; }
    /// Width of the shadow's soft edge in distance-field units.
    float shadowBlur() const { return m_shadowBlur; }
    void setShadowBlur(float blur) { m_shadowBlur = blur; }
    /// An alpha of 0 or less: no shadow pass.
    const Torvik::ColorPMA& shadowColor() const { return m_shadowColor; }
    void setShadowColor(const Torvik::ColorPMA& color) { m_shadowColor = color; }
    const Geomi::Vector2T<float>& shadowOffset() const { return m_shadowOffset; }
    void setShadowOffset(const Geomi::Vector2T<float>& offset) { m_shadowOffset = offset; }
    const QFont& font() const { return m_font; }
    void setFont(const QFont& font) { m_font = font; }
    const QTextOption& textOption() const { return m_textOption; }
    void setTextOption(const QTextOption& option) { m_textOption = option; }
    /// Non-zero: glyphs are clipped to the view rectangle.
    int32_t clip() const { return m_clip; }
    void setClip(int32_t clip) { m_clip = clip; }

  private:
    float m_thickness = 0.0f;
    float m_glow = 0.0f;
    Torvik::ColorPMA m_glowColor{0.0f, 0.0f, 0.0f, 0.0f};
    float m_textSharpness = 1.0f;
    float m_shadowBlur = 0.0f;
    Torvik::ColorPMA m_shadowColor{0.0f, 0.0f, 0.0f, 0.0f};
    Geomi::Vector2T<float> m_shadowOffset;
    QFont m_font;
    QTextOption m_textOption;
    int32_t m_clip = 0;
  };
}
