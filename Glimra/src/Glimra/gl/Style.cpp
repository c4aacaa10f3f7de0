// Style.cpp - fill and stroke description; the maps are copied deep.
#include <Glimra/gl/Style.hpp>

#include <Glimra/render/ShaderUniform.hpp>
#include <Glimra/render/Texture.hpp>

namespace Glimra
{
  namespace
  {
    // Holds the value semantics and the less simple setters of a shape's fill and stroke. Maps are
    // owned by each style and stay null until a setter needs them, while programs and textures are
    // only pointed to. This helper keeps a null map null in the copy.
    template <typename T>
    std::unique_ptr<T> styleCopyOf(const std::unique_ptr<T>& map)
    {
      return map ? std::make_unique<T>(*map) : nullptr;
    }
  }

  Style::Style() = default;

  Style::Style(const Style& other)
    : m_fillColor(other.m_fillColor),
      m_fillProgram(other.m_fillProgram),
      m_textures(styleCopyOf(other.m_textures)),
      m_fillUniforms(styleCopyOf(other.m_fillUniforms)),
      m_translucent(other.m_translucent),
      m_strokeColor(other.m_strokeColor),
      m_strokeProgram(other.m_strokeProgram),
      m_strokeUniforms(styleCopyOf(other.m_strokeUniforms)),
      m_strokeWidth(other.m_strokeWidth)
  {
  }

  Style& Style::operator=(const Style& other)
  {
    if (this != &other)
    {
      // The copy is finished before anything is moved, so an exception while copying leaves this
      // style unchanged.
      Style copy(other);
      *this = std::move(copy);
    }
    return *this;
  }

  Style::Style(Style&& other) noexcept = default;
  Style& Style::operator=(Style&& other) noexcept = default;
  // Defined here because ShaderUniform is only declared in the header, and destroying the uniform
  // maps needs the full type.
  Style::~Style() = default;

  void Style::setTexture(const QByteArray& name, const Texture* texture)
  {
    if (!m_textures)
      m_textures = std::make_unique<TextureMap>();
    (*m_textures)[name] = texture;
    // Replacing a translucent texture with an opaque one leaves the flag true;
    // setTranslucent(false) resets it.
    m_translucent = m_translucent || (texture && texture->translucent());
  }

  void Style::setFillShaderUniform(const QByteArray& name, const ShaderUniform& value)
  {
    if (!m_fillUniforms)
      m_fillUniforms = std::make_unique<UniformMap>();
    (*m_fillUniforms)[name] = value;
  }

  void Style::setStrokeShaderUniform(const QByteArray& name, const ShaderUniform& value)
  {
    if (!m_strokeUniforms)
      m_strokeUniforms = std::make_unique<UniformMap>();
    (*m_strokeUniforms)[name] = value;
  }

  void Style::clearStroke()
  {
    m_strokeColor = Torvik::ColorPMA(0.0f, 0.0f, 0.0f, 0.0f);
    m_strokeProgram = nullptr;
    m_strokeUniforms.reset();
    m_strokeWidth = 0.0f;
  }

  bool Style::isVisible(const Torvik::ColorPMA& color)
  {
    // Alpha alone does not decide: premultiplied (0.2, 0, 0, 0) still adds light and counts as
    // visible.
    return color.red() != 0.0f || color.green() != 0.0f || color.blue() != 0.0f || color.alpha() != 0.0f;
  }
}
