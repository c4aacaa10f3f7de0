// Glimra/gl/SpriteRenderer.hpp - particle sprites drawn with one command: each
// sprite is one point, and the program's geometry stage turns the points into
// textured quads.
#pragma once

#include <Glimra/render/RenderStates.hpp>

#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector4T.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace Glimra
{
  class Image;
  class RenderContext;
  class Texture;

  class SpriteRenderer
  {
  public:
    /// One vertex of the sprite buffer, 40 bytes.
    struct Sprite
    {
      Geomi::Vector2T<float> location{0.0f, 0.0f};
      Geomi::Vector2T<float> velocity{0.0f, 0.0f};
      Geomi::Vector4T<float> color{0.0f, 0.0f, 0.0f, 0.0f};
      float rotation = 0.0f;
      float size = 0.0f;
    };

    /// Loads the sprite program and makes the default fuzzy texture.
    SpriteRenderer();
    SpriteRenderer(const SpriteRenderer&) = delete;
    SpriteRenderer& operator=(const SpriteRenderer&) = delete;
    ~SpriteRenderer();

    std::vector<Sprite>& sprites();
    size_t spriteCount() const;
    /// New sprites are all zero.
    void resize(size_t count);
    /// Points the buffer at the sprites; call after changing them and keep
    /// the list unchanged until the frame has been flushed.
    void uploadData();
    /// One points command of every uploaded sprite; leaves the context's
    /// blend and depth modes at their defaults.
    void render(RenderContext& context) const;

    void setBlendMode(const BlendMode& mode);
    const BlendMode& blendMode() const;
    void setVelocityScale(float scale);
    float velocityScale() const;
    void setImage(const Image& image);
    /// A white spot: opaque inside `hotSpot`, falling off along a raised
    /// cosine to 0 at the edge, scaled by `maxAlpha`; premultiplied.
    void createFuzzyTexture(int size, float hotSpot, float maxAlpha, float power);
    const Image& image() const;
    const Texture& texture() const;

  private:
    struct D;
    std::unique_ptr<D> m_d;
  };
}
