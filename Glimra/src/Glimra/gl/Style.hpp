// Glimra/gl/Style.hpp - how a shape is filled and stroked: colours, programs,
// textures and extra uniforms.
//
// A colour is visible when any of its four premultiplied components differs
// from 0; a stroke width of 0 or less draws no stroke. The maps are made on
// first use and copied deep with the style.
#pragma once

#include <Torvik/formats/ColorPMA.hpp>

#include <QtCore/QByteArray>

#include <map>
#include <memory>

namespace Glimra
{
  class Program;
  class ShaderUniform;
  class Texture;

  class Style
  {
  public:
    using TextureMap = std::map<QByteArray, const Texture*>;
    using UniformMap = std::map<QByteArray, ShaderUniform>;

    /// No fill, no stroke, no program, not translucent.
    Style();
    Style(const Style& other);
    Style& operator=(const Style& other);
    Style(Style&& other) noexcept;
    Style& operator=(Style&& other) noexcept;
    virtual ~Style();

    const Torvik::ColorPMA& fillColor() const { return m_fillColor; }
    void setFillColor(const Torvik::ColorPMA& color) { m_fillColor = color; }
    void setFillColor(float r, float g, float b, float a) { m_fillColor = Torvik::ColorPMA(r, g, b, a); }
    /// Null: the draw call picks a built-in program.
    const Program* fillProgram() const { return m_fillProgram; }
    void setFillProgram(const Program* program) { m_fillProgram = program; }

    /// Inserts or replaces the sampler `name`; a translucent texture makes
    /// the style translucent (it never clears the flag).
    void setTexture(const QByteArray& name, const Texture* texture);
    /// Null until the first setTexture.
    const TextureMap* textures() const { return m_textures.get(); }
    bool hasTextures() const { return m_textures && !m_textures->empty(); }

    void setFillShaderUniform(const QByteArray& name, const ShaderUniform& value);
    /// Null until the first setFillShaderUniform.
    const UniformMap* fillShaderUniforms() const { return m_fillUniforms.get(); }

    void setStrokeShaderUniform(const QByteArray& name, const ShaderUniform& value);
    const UniformMap* strokeShaderUniforms() const { return m_strokeUniforms.get(); }

    bool translucent() const { return m_translucent; }
    void setTranslucent(bool translucent) { m_translucent = translucent; }

    const Torvik::ColorPMA& strokeColor() const { return m_strokeColor; }
    void setStrokeColor(const Torvik::ColorPMA& color) { m_strokeColor = color; }
    void setStrokeColor(float r, float g, float b, float a) { m_strokeColor = Torvik::ColorPMA(r, g, b, a); }
    /// Null: the basic program.
    const Program* strokeProgram() const { return m_strokeProgram; }
    void setStrokeProgram(const Program* program) { m_strokeProgram = program; }
    float strokeWidth() const { return m_strokeWidth; }
    void setStrokeWidth(float width) { m_strokeWidth = width; }

    /// Clears the stroke: colour all 0, no program, no uniforms, width 0.
    void clearStroke();

    /// True when any component differs from 0.
    static bool isVisible(const Torvik::ColorPMA& color);
    bool hasFill() const { return isVisible(m_fillColor); }
    bool hasStroke() const { return m_strokeWidth > 0.0f && isVisible(m_strokeColor); }

  private:
    Torvik::ColorPMA m_fillColor{0.0f, 0.0f, 0.0f, 0.0f};
    const Program* m_fillProgram = nullptr;
    std::unique_ptr<TextureMap> m_textures;
    std::unique_ptr<UniformMap> m_fillUniforms;
    bool m_translucent = false;
    Torvik::ColorPMA m_strokeColor{0.0f, 0.0f, 0.0f, 0.0f};
    const Program* m_strokeProgram = nullptr;
    std::unique_ptr<UniformMap> m_strokeUniforms;
    float m_strokeWidth = 0.0f;
  };
}
