// The render context's frames, stacks and draw commands, read from the pixels
// they leave and from the commands they record.
#include "gl/RenderContextFixture.hpp"

#include <Glimra/gl/Style.hpp>

#include <Geomi/Vector2T.hpp>

namespace
{
  using GlimraGLTest::Rgba;

  class RenderContextDraw : public GlimraGLTest::RenderContextFixture
  {};

  // One opaque rectangle covers exactly the pixels whose centres lie in it.
  TEST_F(RenderContextDraw, RectangleCoversItsPixels)
  {
    setDirectRendering(true);
    Glimra::RenderContext& rc = makeContext();
    drawFrame([](Glimra::RenderContext& c) {
      Glimra::Style style;
      style.setFillColor(1.0f, 0.0f, 0.0f, 1.0f);
      c.drawRect(Geomi::Vector2T<float>(4, 4), Geomi::Vector2T<float>(12, 10), style);
    });
    EXPECT_EQ(rc.presentedFrameBuffer(), nullptr);
    const GlimraGLTest::Pixels pixels = read(target);
    EXPECT_EQ(GlimraGLTest::countMismatches(
                pixels,
                [](int x, int y) {
                  const bool inside = x >= 4 && x < 12 && y >= 4 && y < 10;
                  return inside ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 0, 0};
                },
                0),
              0);
  }
}
