// SpriteRenderer.cpp - particle sprites through the render context's command
// path, with the uniform block reserved in its shared uniform buffer.
#include <Glimra/gl/SpriteRenderer.hpp>

#include <Glimra/gl/RenderContext.hpp>
#include <Glimra/image/Image.hpp>
#include <Glimra/image/PixelFormat.hpp>
#include <Glimra/render/Buffer.hpp>
#include <Glimra/render/Program.hpp>
#include <Glimra/render/RenderCommand.hpp>
#include <Glimra/render/Shader.hpp>
#include <Glimra/render/Texture.hpp>
#include <Glimra/render/VertexArray.hpp>
#include <Glimra/render/VertexDescription.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>

namespace Glimra
{
  // Keeps a CPU list of sprites, copies it into one vertex buffer on uploadData(), and turns it
  // into a single point command in render(). All state sits in D, which the constructor fills with
  // the program, the vertex layout and a default spot image. Callers change sprites(), upload,
  // then render; the count drawn comes from the list and not from the buffer, so the two must
  // agree in size.
  static_assert(sizeof(SpriteRenderer::Sprite) == 40, "the sprite vertex is 40 bytes without gaps");

  namespace
  {
    // 34 floats: two 4x4 matrices (32), the velocity scale and the depth, so 34 * 4 = 136.
    constexpr size_t spriteBlockBytes = 136;

    // Writes 16 floats in transposed element order; `out` must have room for all of them.
    void writeSpriteMatrix(float* out, const Geomi::Matrix4f& m)
    {
      const Geomi::Matrix4f t = m.transposed();
      std::memcpy(out, t.data(), 16 * sizeof(float));
    }
  }

  struct SpriteRenderer::D
  {
    // Holds plain pointers; the entry "tex" points into `image` below, so it is taken again
    // whenever the image is replaced.
    std::map<QByteArray, const Texture*> textures;
    Image image;
    std::vector<Sprite> sprites;
    Program program;
    VertexArray vertexArray;
    Buffer buffer;
    BlendMode blendMode;
    DepthMode depthMode{DepthMode::FUNCTION_LESS_EQUAL};
    float velocityScale = 0.0f;
  };

  SpriteRenderer::SpriteRenderer() : m_d(std::make_unique<D>())
  {
    // Puts "tex" into the map from the start, so texture() finds an entry even when setImage() is
    // not called.
    createFuzzyTexture(64, 0.5f, 0.5f, 0.5f);
    const QString root = QStringLiteral("brimwork:Glimra/GLSL150/");
    m_d->program.loadShader(root + QStringLiteral("sprites.fs"), Shader::FRAGMENT);
    m_d->program.loadShader(root + QStringLiteral("sprites.vs"), Shader::VERTEX);
    m_d->program.loadShader(root + QStringLiteral("sprites.gs"), Shader::GEOMETRY);
    // The order and types must mirror Sprite: offsets 0, 8, 16, 32 and 36, ending at 40 bytes.
    VertexDescription description;
    description.addAttribute<Geomi::Vector2T<float>>(QStringLiteral("vertex_position"));
    description.addAttribute<Geomi::Vector2T<float>>(QStringLiteral("vertex_velocity"));
    description.addAttribute<Geomi::Vector4T<float>>(QStringLiteral("vertex_color"));
    description.addAttribute<float>(QStringLiteral("vertex_rotation"));
    description.addAttribute<float>(QStringLiteral("vertex_size"));
    m_d->program.setVertexDescription(description);
    m_d->vertexArray.addBinding(m_d->buffer, description);
    // Replaces the member's LESS_EQUAL default, so sprites pass the depth test whatever has been
    // drawn before them.
    m_d->depthMode.function = DepthMode::FUNCTION_ALWAYS;
  }

  SpriteRenderer::~SpriteRenderer() = default;

  std::vector<SpriteRenderer::Sprite>& SpriteRenderer::sprites() { return m_d->sprites; }
  size_t SpriteRenderer::spriteCount() const { return m_d->sprites.size(); }
  void SpriteRenderer::resize(size_t count) { m_d->sprites.resize(count); }

  void SpriteRenderer::uploadData()
  {
    m_d->buffer.setData(m_d->sprites.data(), m_d->sprites.size() * sizeof(Sprite), Buffer::USAGE_DYNAMIC_DRAW, 0);
  }

  void SpriteRenderer::render(RenderContext& r) const
  {
    if (m_d->sprites.empty())
      return;
    r.setBlendMode(m_d->blendMode);
    r.setDepthMode(m_d->depthMode);
    // A missing entry or a null texture counts as opaque.
    const auto tex = m_d->textures.find("tex");
    const bool translucent = tex != m_d->textures.end() && tex->second && tex->second->dataFormat().hasAlpha();
    const size_t uniformSize = r.alignUniform(spriteBlockBytes);
    unsigned blockIndex = 0;
    auto [bytes, block] = r.sharedBuffer(uniformSize, 1, Buffer::BUFFER_UNIFORM, blockIndex);
    float depth = 0.0f;
    RenderCommand& command =
      r.createRenderCommand(translucent, m_d->vertexArray, block->buffer, depth, m_d->program, &m_d->textures, nullptr);
    command.primitiveType = PRIMITIVE_POINT;
    command.primitiveSize = 1.0f;
    command.primitiveCount = m_d->sprites.size();
    // Both NullId and 0 mean that the vertex array has no index buffer.
    command.indexed = m_d->vertexArray.indexBuffer() != RenderResource::NullId && m_d->vertexArray.indexBuffer() != 0;
    command.offset = 0;
    // Blocks are spaced by the aligned size, not by 136: with an aligned size of 256, block 3
    // starts at byte 768.
    command.uniformOffsetBytes = uint32_t(uniformSize * blockIndex);
    command.uniformSizeBytes = uint32_t(uniformSize);
    auto* out = static_cast<float*>(bytes);
    // Float positions in the block: view transform 0 to 15, transform 16 to 31, velocity scale 32,
    // depth 33.
    writeSpriteMatrix(out, r.viewTransform());
    writeSpriteMatrix(out + 16, r.transform());
    out[32] = m_d->velocityScale;
    out[33] = depth;
    r.setBlendMode(BlendMode());
    r.setDepthMode(DepthMode(DepthMode::FUNCTION_LESS_EQUAL));
  }

  void SpriteRenderer::setBlendMode(const BlendMode& mode) { m_d->blendMode = mode; }
  const BlendMode& SpriteRenderer::blendMode() const { return m_d->blendMode; }
  void SpriteRenderer::setVelocityScale(float scale) { m_d->velocityScale = scale; }
  float SpriteRenderer::velocityScale() const { return m_d->velocityScale; }

  void SpriteRenderer::setImage(const Image& image)
  {
    m_d->image = image;
    // Points at the texture of the member copy, so the caller's image may go away afterwards.
    m_d->textures["tex"] = &m_d->image.constTexture();
  }

  void SpriteRenderer::createFuzzyTexture(int size, float hotSpot, float maxAlpha, float power)
  {
    // The straight white spot, premultiplied as it is written: (a, a, a, a).
    m_d->image.allocate(size, size, PixelFormat::rgbaUByte(true));
    const float c = float(size) * 0.5f;
    // Slightly above maxAlpha * 255, with the cap at 255.1: 0.5 gives 127.75.
    const float m = std::clamp(maxAlpha * 255.5f, 0.0f, 255.1f);
    unsigned char* pixels = m_d->image.data();
    for (int y = 0; y < size; ++y)
    {
      for (int x = 0; x < size; ++x)
      {
        const float dx = float(x) - c;
        const float dy = float(y) - c;
        // Distance from the centre in units of the half size, so 1 is the edge. With size 64,
        // pixel (48, 32) has dx 16, dy 0 and d = 0.5.
        const float d = std::sqrt(dx * dx + dy * dy) / c;
        float alpha = 0.0f;
        if (d >= 1.0f)
          alpha = 0.0f;
        else if (hotSpot > d)
          alpha = 1.0f;
        else
          alpha = std::pow(float(std::cos(double(d) * std::numbers::pi)) * 0.5f + 0.5f, power) * m / 255.0f;
        // Rounds to the nearest byte. For d = 0.5, maxAlpha 0.5 and power 0.5 the cosine term is
        // 0.5, its root 0.707, times 127.75 / 255 gives 0.354, stored as 90.
        const auto value = (unsigned char)(std::clamp(alpha, 0.0f, 1.0f) * 255.0f + 0.5f);
        std::memset(pixels + (size_t(y) * size_t(size) + size_t(x)) * 4, value, 4);
      }
    }
    m_d->image.changed();
    m_d->textures["tex"] = &m_d->image.constTexture();
  }

  const Image& SpriteRenderer::image() const { return m_d->image; }
  const Texture& SpriteRenderer::texture() const { return *m_d->textures.at("tex"); }
}
