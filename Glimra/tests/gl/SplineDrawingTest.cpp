// SplineDrawingTest.cpp - strokes drawn through a real GL context under the
// private X server: the stroke manager's strip covers its band and nothing
// beyond a pixel outside, a translucent stroke blends over the one below,
// and the timed container drawn at a time shows only the ink made by then.
#include "gl/RenderContextFixture.hpp"

#include <Glimra/gl/spline/Spline.hpp>
#include <Glimra/spline/SplineManager.hpp>

#include <Geomi/Matrix3T.hpp>

#include <cmath>

namespace
{
  using GlimraGLTest::Rgba;

  constexpr int drawWidth = 128;
  constexpr int drawHeight = 64;

  Geomi::Matrix3f drawingTransform(float scale, float x, float y)
  {
    Geomi::Matrix3f m;
    m(0, 0) = scale;
    m(0, 2) = x;
    m(1, 1) = scale;
    m(1, 2) = y;
    return m;
  }

  Glimra::SplineManager::SplineData straightStroke(float y, float width, const Torvik::ColorPMA& color, float depth)
  {
    Glimra::SplineManager::SplineData data;
    data.width = width;
    data.color = color;
    data.depth = depth;
    data.points = {{0, y}, {10.0f / 3.0f, y}, {20.0f / 3.0f, y}, {10, y}};
    return data;
  }

  class SplineDrawing : public GlimraGLTest::RenderContextFixture
  {
  protected:
    void SetUp() override
    {
      RenderContextFixture::SetUp();
      makeContext();
      makeTarget(canvas, drawWidth, drawHeight);
    }

    GlimraGLTest::Pixels drawWith(const Geomi::Matrix3f& transform,
                                  const std::function<void(Glimra::RenderContext&)>& draw)
    {
      drawFrame(
        [&](Glimra::RenderContext& rc) {
          // The states a render thread sets for its frames: premultiplied
          // blending and the depth test.
          rc.setBlendMode(Glimra::BlendMode());
          rc.setDepthMode(Glimra::DepthMode(Glimra::DepthMode::FUNCTION_LESS_EQUAL, Geomi::RangeT<float>(0.0f, 1.0f)));
          rc.pushTransformRightMul(transform);
          draw(rc);
          rc.popTransform();
        },
        1, &canvas);
      return read(canvas);
    }

    Glimra::FrameBuffer canvas{Glimra::FrameBuffer::FRAMEBUFFER_TYPE_NORMAL};
  };

  TEST_F(SplineDrawing, StraightStrokeCoversItsBand)
  {
    Glimra::SplineManager manager;
    manager.addSpline(straightStroke(0.0f, 2.0f, Torvik::ColorPMA(1, 1, 1, 1), 1.0f));
    manager.update();
    // (0, 0)-(10, 0) of width 2 at scale 8: the band x 20...100, y 24...40.
    const GlimraGLTest::Pixels pixels =
      drawWith(drawingTransform(8.0f, 20.0f, 32.0f), [&](Glimra::RenderContext& rc) { manager.render(rc); });
    auto distanceOutside = [](int x, int y) {
      const float px = float(x) + 0.5f;
      const float py = float(y) + 0.5f;
      const float dx = std::max(20.0f - px, px - 100.0f);
      const float dy = std::max(24.0f - py, py - 40.0f);
      return std::max(dx, dy);
    };
    int covered = 0;
    const int mismatches = GlimraGLTest::countMismatches(
      pixels,
      [&](int x, int y) {
        if (distanceOutside(x, y) < 0.0f)
        {
          ++covered;
          return Rgba{255, 255, 255, 255};
        }
        return Rgba{0, 0, 0, 0};
      },
      2, [&](int x, int y) { return std::abs(distanceOutside(x, y)) < 1.0f; });
    EXPECT_EQ(mismatches, 0);
    // The band's inner pixels: 78 x 14.
    EXPECT_EQ(covered, 78 * 14);
  }

  TEST_F(SplineDrawing, NothingBeforeTheFirstUpdate)
  {
    Glimra::SplineManager manager;
    manager.addSpline(straightStroke(0.0f, 2.0f, Torvik::ColorPMA(1, 1, 1, 1), 1.0f));
    const GlimraGLTest::Pixels pixels =
      drawWith(drawingTransform(8.0f, 20.0f, 32.0f), [&](Glimra::RenderContext& rc) { manager.render(rc); });
    EXPECT_EQ(GlimraGLTest::countMismatches(pixels, Rgba{0, 0, 0, 0}, 0), 0);
  }

  TEST_F(SplineDrawing, TranslucentStrokeBlends)
  {
    Glimra::SplineManager manager;
    // Opaque red below, white at half alpha (premultiplied) above, both
    // across the middle of the canvas.
    manager.addSpline(straightStroke(0.0f, 2.0f, Torvik::ColorPMA(1, 0, 0, 1), 1.0f));
    manager.addSpline(straightStroke(0.0f, 2.0f, Torvik::ColorPMA(0.5f, 0.5f, 0.5f, 0.5f), 2.0f));
    manager.update();
    ASSERT_TRUE(manager.isTranslucent());
    const GlimraGLTest::Pixels pixels =
      drawWith(drawingTransform(8.0f, 20.0f, 32.0f), [&](Glimra::RenderContext& rc) { manager.render(rc); });
    const Rgba middle = pixels.at(60, 32);
    EXPECT_NEAR(middle[0], 255, 2);
    EXPECT_NEAR(middle[1], 128, 2);
    EXPECT_NEAR(middle[2], 128, 2);
    EXPECT_NEAR(middle[3], 255, 2);
    const Rgba outside = pixels.at(60, 8);
    EXPECT_EQ(outside, (Rgba{0, 0, 0, 0}));
  }

  TEST_F(SplineDrawing, ContainerAtATimeShowsOnlyInkMadeByThen)
  {
    Glimra::Spline spline;
    // Points 10 apart along the middle, point i made at time i.
    for (int i = 0; i <= 10; ++i)
      spline.addControlPoint({10.0f + 10.0f * float(i), 32.0f}, Torvik::ColorPMA(1, 1, 1, 1), 8.0f, float(i));
    spline.endPath();
    spline.recalculate();
    struct Row
    {
      float time;
      /// Ink ends about here (x of the point made at that time).
      float inkEnd;
    };
    const Row rows[] = {{5.0f, 60.0f}, {2.0f, 30.0f}, {20.0f, 110.0f}};
    for (const Row& row : rows)
    {
      SCOPED_TRACE(testing::Message() << "time " << row.time);
      const GlimraGLTest::Pixels pixels =
        drawWith(drawingTransform(1.0f, 0.0f, 0.0f), [&](Glimra::RenderContext& rc) { spline.render(rc, row.time); });
      // Along the centre row: inked from the start to the point made at
      // that time, and empty beyond (the thinned samples fade over at most
      // a few pixels).
      for (int x = 14; x < int(row.inkEnd) - 4; ++x)
        EXPECT_GT(int(pixels.at(x, 32)[3]), 200) << "x " << x;
      for (int x = int(row.inkEnd) + 5; x < drawWidth; ++x)
        EXPECT_EQ(int(pixels.at(x, 32)[3]), 0) << "x " << x;
    }
  }
} // namespace
