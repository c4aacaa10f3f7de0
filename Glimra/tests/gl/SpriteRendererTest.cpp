// The sprite renderer: the fuzzy texture, the points command it records, the
// sprites it draws where they are, and the blend and depth modes it leaves.
#include "gl/RenderContextFixture.hpp"

#include <Glimra/gl/CommandBuffersGL.hpp>
#include <Glimra/gl/RenderDriverGLPrivate.hpp>
#include <Glimra/gl/SpriteRenderer.hpp>
#include <Glimra/image/Image.hpp>
#include <Glimra/render/RenderCommand.hpp>

#include <algorithm>
#include <cmath>

namespace
{
  using GlimraGLTest::Rgba;

  constexpr int spriteTargetSide = 64;
  constexpr float spriteSize = 16.0f;

  class SpriteRendering : public GlimraGLTest::RenderContextFixture
  {
  protected:
    void SetUp() override
    {
      RenderContextFixture::SetUp();
      setDirectRendering(true);
      makeContext();
      makeTarget(big, spriteTargetSide, spriteTargetSide);
    }

    Glimra::CommandBuffersGL& commands() { return *driver->d().commands; }

    Glimra::FrameBuffer big{Glimra::FrameBuffer::FRAMEBUFFER_TYPE_NORMAL};
  };

  int spriteAlphaAt(const Glimra::Image& image, int x, int y) { return image.data()[(y * image.width() + x) * 4 + 3]; }

  // A new renderer: no sprites, velocity scale 0, the fuzzy spot, nothing drawn.
  TEST_F(SpriteRendering, NewRendererDrawsNothing)
  {
    Glimra::SpriteRenderer sprites;
    EXPECT_EQ(sprites.spriteCount(), 0u);
    EXPECT_EQ(sprites.velocityScale(), 0.0f);
    const Glimra::Image& image = sprites.image();
    ASSERT_EQ(image.width(), 64);
    ASSERT_EQ(image.height(), 64);
    EXPECT_EQ(spriteAlphaAt(image, 32, 32), 255);
    EXPECT_EQ(image.data()[(32 * 64 + 32) * 4], 255);
    EXPECT_EQ(spriteAlphaAt(image, 0, 0), 0);
    EXPECT_EQ(spriteAlphaAt(image, 63, 63), 0);
    size_t recorded = 99;
    drawFrame([&](Glimra::RenderContext& rc) {
      sprites.render(rc);
      recorded = commands().renderCommands.size();
    });
    EXPECT_EQ(recorded, 0u);
  }

  // The fuzzy spot's edge cases: opaque centre, nothing two pixels away.
  TEST_F(SpriteRendering, SmallFuzzyTexture)
  {
    Glimra::SpriteRenderer sprites;
    sprites.createFuzzyTexture(4, 0.0f, 1.0f, 1.0f);
    const Glimra::Image& image = sprites.image();
    EXPECT_EQ(spriteAlphaAt(image, 2, 2), 255);
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{0, 2}, std::pair{2, 0}, std::pair{0, 3}})
      EXPECT_EQ(spriteAlphaAt(image, x, y), 0) << x << ", " << y;
  }

  // Ten sprites make one points command of 10 primitives and cover the
  // fuzzy texture's pixels at their places; translucency follows the image.
  TEST_F(SpriteRendering, TenSpritesAtTheirPlaces)
  {
    Glimra::SpriteRenderer sprites;
    sprites.resize(10);
    std::vector<Geomi::Vector2T<float>> centres;
    for (int i = 0; i < 10; ++i)
    {
      Glimra::SpriteRenderer::Sprite& sprite = sprites.sprites()[size_t(i)];
      sprite.location = Geomi::Vector2T<float>(8.0f + float(i % 4) * 16.0f, 8.0f + float(i / 4) * 16.0f);
      sprite.color = Geomi::Vector4T<float>(1, 1, 1, 1);
      sprite.size = spriteSize;
      centres.push_back(sprite.location);
    }
    sprites.uploadData();
    Glimra::RenderCommand recorded;
    size_t translucent = 0;
    drawFrame(
      [&](Glimra::RenderContext& rc) {
        sprites.render(rc);
        recorded = commands().renderCommands.back();
        translucent = commands().translucent.size();
      },
      1, &big);
    EXPECT_EQ(recorded.primitiveType, Glimra::PRIMITIVE_POINT);
    EXPECT_EQ(recorded.primitiveCount, 10u);
    EXPECT_EQ(translucent, 1u);

    const Glimra::Image& image = sprites.image();
    // Linear sampling at a pixel's centre: the mean of the two texels on each
    // side of it (a pixel spans 4 texels, its centre lies on a texel edge).
    auto expected = [&](int x, int y) -> Rgba {
      for (const auto& c : centres)
      {
        const float u = (float(x) + 0.5f - (c.x - spriteSize / 2)) / spriteSize;
        const float v = (float(y) + 0.5f - (c.y - spriteSize / 2)) / spriteSize;
        if (u < 0 || v < 0 || u >= 1 || v >= 1)
          continue;
        const int tx = std::clamp(int(u * 64.0f), 1, 63);
        const int ty = std::clamp(int(v * 64.0f), 1, 63);
        const int sum = spriteAlphaAt(image, tx - 1, ty - 1) + spriteAlphaAt(image, tx, ty - 1) +
                        spriteAlphaAt(image, tx - 1, ty) + spriteAlphaAt(image, tx, ty);
        const auto a = uint8_t((sum + 2) / 4);
        return Rgba{a, a, a, a};
      }
      return Rgba{0, 0, 0, 0};
    };
    const GlimraGLTest::Pixels pixels = read(big);
    EXPECT_EQ(GlimraGLTest::countMismatches(pixels, expected, 3), 0);
    for (const auto& c : centres)
      EXPECT_EQ(pixels.at(int(c.x), int(c.y)), (Rgba{255, 255, 255, 255}));

    Glimra::Image rgb;
    ASSERT_TRUE(
      rgb.allocate(4, 4, Glimra::PixelFormat(Glimra::PixelFormat::LAYOUT_RGB, Glimra::PixelFormat::TYPE_UBYTE, false)));
    sprites.setImage(rgb);
    drawFrame([&](Glimra::RenderContext& rc) {
      sprites.render(rc);
      translucent = commands().translucent.size();
    });
    EXPECT_EQ(translucent, 0u);
  }

  // After render the blend and depth modes are the defaults, whatever the
  // caller had set.
  TEST_F(SpriteRendering, RenderLeavesDefaultModes)
  {
    Glimra::SpriteRenderer sprites;
    sprites.resize(1);
    sprites.sprites()[0].size = 4;
    sprites.uploadData();
    GLint depthFunction = 0;
    GLint blendDestination = 0;
    drawFrame([&](Glimra::RenderContext& rc) {
      rc.setBlendMode(Glimra::BlendMode::Additive());
      rc.setDepthMode(Glimra::DepthMode(Glimra::DepthMode::FUNCTION_GREATER));
      sprites.render(rc);
      rc.flush();
      gl().glGetIntegerv(GL_DEPTH_FUNC, &depthFunction);
      gl().glGetIntegerv(GL_BLEND_DST_RGB, &blendDestination);
    });
    EXPECT_EQ(depthFunction, GL_LEQUAL);
    EXPECT_EQ(blendDestination, GL_ONE_MINUS_SRC_ALPHA);
  }
}
