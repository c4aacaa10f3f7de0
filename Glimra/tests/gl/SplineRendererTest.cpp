// SplineRendererTest.cpp - the batched stroke renderer: its stroke table,
// and drawing through a real GL context under the private X server: pixels
// of a stroke, culling with its margin, levels of detail and their reuse,
// views forgotten after 9 seconds and rebuilt.
#include "gl/RenderContextFixture.hpp"

#include <Glimra/gl/spline/BezierSplineRenderer.hpp>
#include <Glimra/spline/SplineBounds.hpp>

#include <Geomi/Matrix3T.hpp>

namespace
{
  using Glimra::BezierSplineRenderer;
  using GlimraGLTest::Rgba;

  /// A straight path from (x0, y) to (x0 + 10, y) of half-width 1.
  std::vector<Glimra::BezierNode> rendererLine(float x0, float y)
  {
    return {Glimra::BezierNode({x0, y, 1}, {x0, y, 1}, {x0 + 10.0f / 3.0f, y, 1}),
            Glimra::BezierNode({x0 + 20.0f / 3.0f, y, 1}, {x0 + 10, y, 1}, {x0 + 10, y, 1})};
  }

  class SplineRenderer : public GlimraGLTest::RenderContextFixture
  {
  protected:
    static constexpr int width = 128;
    static constexpr int height = 64;

    void SetUp() override
    {
      RenderContextFixture::SetUp();
      makeContext();
      makeTarget(canvas, width, height);
    }

    GlimraGLTest::Pixels drawAt(const BezierSplineRenderer& renderer, float scale, float x, float y, unsigned frame = 1)
    {
      Geomi::Matrix3f m;
      m(0, 0) = scale;
      m(0, 2) = x;
      m(1, 1) = scale;
      m(1, 2) = y;
      drawFrame(
        [&](Glimra::RenderContext& rc) {
          rc.setBlendMode(Glimra::BlendMode());
          rc.setDepthMode(Glimra::DepthMode(Glimra::DepthMode::FUNCTION_LESS_EQUAL, Geomi::RangeT<float>(0.0f, 1.0f)));
          rc.pushTransformRightMul(m);
          renderer.render(rc);
          rc.popTransform();
        },
        frame, &canvas);
      return read(canvas);
    }

    Glimra::FrameBuffer canvas{Glimra::FrameBuffer::FRAMEBUFFER_TYPE_NORMAL};
  };

  TEST_F(SplineRenderer, StrokeTable)
  {
    BezierSplineRenderer renderer;
    const std::vector<Glimra::BezierNode> path = rendererLine(0, 0);
    BezierSplineRenderer::Stroke stroke;
    EXPECT_EQ(renderer.addStroke(stroke), 0) << "null path";
    stroke.path = &path;
    stroke.depth = 3.0f;
    const int64_t id = renderer.addStroke(stroke);
    EXPECT_NE(id, 0);
    EXPECT_EQ(renderer.stroke(id).depth, 3.0f);
    // Empty bounds come from the path.
    EXPECT_EQ(renderer.stroke(id).bounds, Glimra::splineBoundsApproximation2D(path));
    // A held id is refused and the held stroke stays.
    stroke.id = id;
    stroke.depth = 9.0f;
    EXPECT_EQ(renderer.addStroke(stroke), 0);
    EXPECT_EQ(renderer.stroke(id).depth, 3.0f);
    // An unknown id gives the default stroke.
    const BezierSplineRenderer::Stroke unknown = renderer.stroke(id + 1);
    EXPECT_EQ(unknown.id, 0);
    EXPECT_TRUE(unknown.bounds.isEmpty());
    EXPECT_EQ(unknown.path, nullptr);
    EXPECT_EQ(unknown.color.alpha(), 1.0f);
    EXPECT_EQ(unknown.style.beginCap, 1);
    EXPECT_EQ(unknown.style.endCap, 1);
    EXPECT_EQ(renderer.takeStroke(id).id, id);
    EXPECT_EQ(renderer.stroke(id).id, 0);
  }

  TEST_F(SplineRenderer, DrawsTheStrokeInPixels)
  {
    BezierSplineRenderer renderer;
    const std::vector<Glimra::BezierNode> path = rendererLine(0, 0);
    BezierSplineRenderer::Stroke stroke;
    stroke.path = &path;
    renderer.addStroke(stroke);
    // (0, 0)-(10, 0), half-width 1 at scale 8: a band of y 24...40 from
    // x 20 to 100, with round caps beyond.
    const GlimraGLTest::Pixels pixels = drawAt(renderer, 8.0f, 20.0f, 32.0f);
    for (int x = 22; x < 98; x += 4)
    {
      EXPECT_EQ(pixels.at(x, 32), (Rgba{255, 255, 255, 255})) << "x " << x;
      EXPECT_EQ(pixels.at(x, 26), (Rgba{255, 255, 255, 255})) << "x " << x;
      EXPECT_EQ(pixels.at(x, 41)[3], 0) << "x " << x;
      EXPECT_EQ(pixels.at(x, 22)[3], 0) << "x " << x;
    }
    EXPECT_EQ(pixels.at(110, 32)[3], 0);
  }

  TEST_F(SplineRenderer, CullingWithItsMargin)
  {
    struct Row
    {
      const char* name;
      float x0;
      bool disableCulling;
      uint32_t drawn;
    };
    // The canvas at scale 1 shows x 0...128; the margin adds 12.8.
    const Row rows[] = {
      {"inside", 50.0f, false, 1},
      {"in the margin", 135.0f, false, 1},
      {"beyond the margin", 145.0f, false, 0},
      {"beyond, culling off", 145.0f, true, 1},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      BezierSplineRenderer::RenderOptions options;
      options.statistics = std::make_shared<BezierSplineRenderer::RenderStatistics>();
      options.disableCulling = row.disableCulling;
      BezierSplineRenderer renderer(options);
      const std::vector<Glimra::BezierNode> path = rendererLine(row.x0, 32.0f);
      BezierSplineRenderer::Stroke stroke;
      stroke.path = &path;
      renderer.addStroke(stroke);
      drawAt(renderer, 1.0f, 0.0f, 0.0f);
      EXPECT_EQ(options.statistics->strokesDrawn.load(), row.drawn);
      EXPECT_EQ(options.statistics->strokesHeld.load(), 1u);
      EXPECT_EQ(options.statistics->vertices.load() > 0, row.drawn > 0);
    }
  }

  TEST_F(SplineRenderer, LevelsAreTessellatedOnceAndKeptWhileZoomingOutSlightly)
  {
    BezierSplineRenderer renderer;
    const std::vector<Glimra::BezierNode> path = rendererLine(0, 0);
    BezierSplineRenderer::Stroke stroke;
    stroke.path = &path;
    const int64_t id = renderer.addStroke(stroke);
    drawAt(renderer, 1.0f, 10.0f, 32.0f, 1);
    EXPECT_EQ(renderer.tessellationCountForTesting(), 1u);
    // Between 1/1.1 and 1 the level stays; at 2 a new one is made, and
    // back at 1 the first is reused.
    drawAt(renderer, 0.95f, 10.0f, 32.0f, 2);
    EXPECT_EQ(renderer.tessellationCountForTesting(), 1u);
    drawAt(renderer, 2.0f, 10.0f, 32.0f, 3);
    EXPECT_EQ(renderer.tessellationCountForTesting(), 2u);
    drawAt(renderer, 1.0f, 10.0f, 32.0f, 4);
    EXPECT_EQ(renderer.tessellationCountForTesting(), 2u);
    // A colour change needs a new tessellation of the level in use; a depth
    // change does not.
    renderer.setStrokeDepth(id, 5.0f);
    drawAt(renderer, 1.0f, 10.0f, 32.0f, 5);
    EXPECT_EQ(renderer.tessellationCountForTesting(), 2u);
    renderer.setStrokeColor(id, Torvik::ColorPMA(1, 0, 0, 1));
    const GlimraGLTest::Pixels red = drawAt(renderer, 1.0f, 10.0f, 32.0f, 6);
    EXPECT_EQ(renderer.tessellationCountForTesting(), 3u);
    EXPECT_EQ(red.at(15, 32), (Rgba{255, 0, 0, 255}));
  }

  TEST_F(SplineRenderer, AViewUnusedForNineSecondsIsRebuilt)
  {
    BezierSplineRenderer::RenderOptions options;
    options.statistics = std::make_shared<BezierSplineRenderer::RenderStatistics>();
    BezierSplineRenderer renderer(options);
    const std::vector<Glimra::BezierNode> path = rendererLine(0, 0);
    BezierSplineRenderer::Stroke stroke;
    stroke.path = &path;
    renderer.addStroke(stroke);
    // The fixture's frames carry the time stamp 0.
    drawAt(renderer, 8.0f, 20.0f, 32.0f, 1);
    EXPECT_EQ(renderer.viewCountForTesting(), 1u);
    const Torvik::TimeStamp nine = Torvik::TimeStamp::createDHMS(0, 0, 0, 9);
    renderer.sweepViewsForTesting(nine);
    EXPECT_EQ(renderer.viewCountForTesting(), 1u);
    renderer.sweepViewsForTesting(nine + Torvik::TimeStamp::ticksPerSecond());
    EXPECT_EQ(renderer.viewCountForTesting(), 0u);
    const GlimraGLTest::Pixels pixels = drawAt(renderer, 8.0f, 20.0f, 32.0f, 2);
    EXPECT_EQ(renderer.viewCountForTesting(), 1u);
    EXPECT_EQ(options.statistics->strokesDrawn.load(), 2u);
    EXPECT_EQ(pixels.at(60, 32), (Rgba{255, 255, 255, 255}));
  }
} // namespace
