// The render context's frames and stacks: what reaches the window buffer,
// the frame ring and which frame it presents, the stacks' values, clip masks
// through the stencil buffer and the flush before custom GL.
#include "gl/RenderContextFixture.hpp"

#include <Glimra/gl/CustomOpenGL.hpp>
#include <Glimra/gl/MaskGuard.hpp>
#include <Glimra/gl/Style.hpp>
#include <TestSupport/LogCapture.hpp>

#include <Geomi/Matrix4T.hpp>
#include <Geomi/RectT.hpp>
#include <Geomi/Vector2T.hpp>

#include <QtGui/QWindow>

#include <algorithm>
#include <utility>

namespace
{
  using GlimraGLTest::Rgba;

  constexpr int frameSide = GlimraGLTest::contextSide;

  class RenderContextFrame : public GlimraGLTest::RenderContextFixture
  {
  protected:
    // The window buffer is GL's default frame buffer: the back buffer of a
    // shown, exposed window (an off-screen surface's may hold one pixel).
    void SetUp() override
    {
      RenderContextFixture::SetUp();
      shown.setSurfaceType(QSurface::OpenGLSurface);
      shown.setFormat(GlimraGLTest::coreFormat());
      shown.resize(frameSide, frameSide);
      shown.show();
      ASSERT_TRUE(GlimraGLTest::processUntil([&] { return shown.isExposed(); }));
      ASSERT_TRUE(context.context().makeCurrent(&shown));
    }

    void TearDown() override
    {
      RenderContextFixture::TearDown();
      shown.hide();
    }

    /// Clears GL's default frame buffer (the window's) to `colour`.
    void clearWindow(const Rgba& colour)
    {
      gl().glBindFramebuffer(GL_FRAMEBUFFER, 0);
      state().currentReadFrameBuffer = 0;
      state().currentDrawFrameBuffer = 0;
      gl().glDisable(GL_SCISSOR_TEST);
      gl().glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
      gl().glClearColor(colour[0] / 255.0f, colour[1] / 255.0f, colour[2] / 255.0f, colour[3] / 255.0f);
      gl().glClear(GL_COLOR_BUFFER_BIT);
    }

    GlimraGLTest::Pixels readWindow()
    {
      GlimraGLTest::Pixels pixels;
      pixels.width = frameSide;
      pixels.height = frameSide;
      pixels.bytes.resize(size_t(frameSide) * frameSide * 4);
      gl().glFinish();
      gl().glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
      state().currentReadFrameBuffer = 0;
      gl().glReadBuffer(GL_BACK);
      gl().glPixelStorei(GL_PACK_ALIGNMENT, 1);
      gl().glReadPixels(0, 0, frameSide, frameSide, GL_RGBA, GL_UNSIGNED_BYTE, pixels.bytes.data());
      return pixels;
    }

    /// Draws frame `number` filled with `colour` into whatever frame buffer
    /// the frame starts with, and presents `present`.
    void fillFrame(unsigned number, unsigned present, const Rgba& colour)
    {
      Glimra::RenderContext& rc = *renderContext;
      rc.beginFrame(Torvik::TimeStamp(), number);
      rc.pushViewport(Geomi::RectT<int>(0, 0, frameSide, frameSide));
      rc.pushViewTransform(
        Geomi::Matrix4f(2.0f / frameSide, 0, 0, -1, 0, 2.0f / frameSide, 0, -1, 0, 0, 1, 0, 0, 0, 0, 1));
      Glimra::Style style;
      style.setFillColor(colour[0] / 255.0f, colour[1] / 255.0f, colour[2] / 255.0f, 1.0f);
      rc.drawRect(Geomi::Vector2T<float>(0, 0), Geomi::Vector2T<float>(frameSide, frameSide), style);
      rc.popViewTransform();
      rc.popViewport();
      rc.endFrame(present);
    }

    QWindow shown;

    static Rgba frameColour(unsigned number) { return {uint8_t(20 * number), uint8_t(255 - 10 * number), 0, 255}; }
  };

  // A direct window without filters draws straight into the window buffer.
  TEST_F(RenderContextFrame, DirectWindowDrawsIntoWindowBuffer)
  {
    setDirectRendering(true);
    Glimra::RenderContext& rc = makeContext();
    clearWindow({0, 0, 255, 255});
    fillFrame(1, 1, {255, 0, 0, 255});
    EXPECT_EQ(rc.presentedFrameBuffer(), nullptr);
    EXPECT_EQ(GlimraGLTest::countMismatches(readWindow(), Rgba{255, 0, 0, 255}, 0), 0);
  }

  // A one-buffer ring is drawn into, then each area's viewport is copied to
  // the window; outside the areas the window keeps its pixels.
  TEST_F(RenderContextFrame, RingCopiesEachAreaViewport)
  {
    setDirectRendering(false);
    window.deleteAreas();
    for (const auto& [x, w] : {std::pair{0, 4}, std::pair{8, 6}})
    {
      auto area = std::make_unique<Glimra::MultiHead::Area>();
      area->setLocation({x, 2});
      area->setSize({w, 10});
      window.addArea(std::move(area));
    }
    Glimra::RenderContext& rc = makeContext();
    clearWindow({0, 0, 255, 255});
    fillFrame(1, 1, {255, 0, 0, 255});
    EXPECT_EQ(rc.frameRingSize(), 1u);
    ASSERT_NE(rc.presentedFrameBuffer(), nullptr);
    EXPECT_EQ(GlimraGLTest::countMismatches(
                readWindow(),
                [](int x, int y) {
                  const bool rows = y >= 2 && y < 12;
                  const bool inside = rows && ((x >= 0 && x < 4) || (x >= 8 && x < 14));
                  return inside ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 255, 255};
                },
                0),
              0);
  }

  // Asking for an older frame than the ring holds grows the ring, keeps the
  // current frame's buffer at its new index and presents it.
  TEST_F(RenderContextFrame, OlderFrameGrowsRingToThree)
  {
    setDirectRendering(false);
    Glimra::RenderContext& rc = makeContext();
    clearWindow({0, 0, 255, 255});
    const unsigned c = 7;
    rc.beginFrame(Torvik::TimeStamp(), c);
    const Glimra::FrameBuffer* drawn = rc.currentFrameBuffer();
    rc.endFrame(c);
    fillFrame(c, c - 2, frameColour(c));
    EXPECT_EQ(rc.frameRingSize(), 3u);
    EXPECT_EQ(rc.presentedFrameBuffer(), drawn);
    EXPECT_EQ(GlimraGLTest::countMismatches(readWindow(), frameColour(c), 0), 0);
  }

  // With four buffers the oldest frame presented is c - 3; a newer frame than
  // the current warns and presents the current.
  TEST_F(RenderContextFrame, FourBufferRingPresentsLimitedFrames)
  {
    setDirectRendering(false);
    Glimra::RenderContext& rc = makeContext();
    clearWindow({0, 0, 255, 255});
    fillFrame(10, 7, frameColour(10));
    ASSERT_EQ(rc.frameRingSize(), 4u);
    for (unsigned n = 11; n <= 13; ++n)
      fillFrame(n, n, frameColour(n));
    fillFrame(14, 4, frameColour(14));
    EXPECT_EQ(GlimraGLTest::countMismatches(readWindow(), frameColour(11), 0), 0);

    TestSupport::LogCapture log;
    fillFrame(15, 16, frameColour(15));
    EXPECT_EQ(log.texts(Torvik::Trace::WARNING),
              QStringList{"RenderContext::endFrame # Tried to blit frame 16, but the latest frame is 15"});
    EXPECT_EQ(GlimraGLTest::countMismatches(readWindow(), frameColour(15), 0), 0);
  }

  // A virtual window is drawn but never presented.
  TEST_F(RenderContextFrame, VirtualWindowIsNeverPresented)
  {
    setDirectRendering(false);
    window.setVirtual(true);
    makeContext();
    clearWindow({0, 0, 255, 255});
    fillFrame(1, 1, {255, 0, 0, 255});
    EXPECT_EQ(GlimraGLTest::countMismatches(readWindow(), Rgba{0, 0, 255, 255}, 0), 0);
  }

  // The stacks' values, and the neutral values of empty stacks.
  TEST_F(RenderContextFrame, StackValues)
  {
    Glimra::RenderContext& rc = makeContext();
    EXPECT_FLOAT_EQ(rc.opacity(), 1.0f);
    rc.pushOpacity(0.5f);
    rc.pushOpacity(0.5f);
    EXPECT_FLOAT_EQ(rc.opacity(), 0.25f);
    rc.setOpacity(1.0f);
    EXPECT_FLOAT_EQ(rc.opacity(), 1.0f);
    rc.popOpacity();
    EXPECT_FLOAT_EQ(rc.opacity(), 0.5f);
    rc.popOpacity();

    rc.pushViewWidget(255);
    EXPECT_EQ(rc.viewWidgetPathId(), QByteArray("00000000000000ff"));
    rc.pushViewWidget(-1);
    EXPECT_EQ(rc.viewWidgetPathId(), QByteArray("00000000000000ffffffffffffffffff"));
    rc.popViewWidget();
    rc.popViewWidget();
    EXPECT_TRUE(rc.viewWidgetPathId().isEmpty());
    EXPECT_TRUE(rc.viewWidgetPath().empty());

    struct BlockRow
    {
      const char* name;
      bool replace;
      uint64_t mask;
    };
    for (const BlockRow& row : {BlockRow{"combined", false, 3}, BlockRow{"replaced", true, 2}})
    {
      SCOPED_TRACE(row.name);
      rc.pushBlockObjects(1, false);
      rc.pushBlockObjects(2, row.replace);
      EXPECT_EQ(rc.blockObjectMask(), row.mask);
      EXPECT_FALSE(rc.blockObject(4));
      EXPECT_TRUE(rc.blockObject(2));
      rc.popBlockObjects();
      rc.popBlockObjects();
    }

    EXPECT_EQ(rc.currentFrameBuffer(), nullptr);
    EXPECT_TRUE(rc.currentViewport().isEmpty());
    EXPECT_TRUE(rc.currentScissorArea().isEmpty());
    EXPECT_EQ(rc.currentClipMaskDepth(), 0u);
    EXPECT_EQ(rc.blockObjectMask(), 0u);
    EXPECT_FALSE(rc.blockObject(1));
    TestSupport::LogCapture log;
    rc.popViewport();
    rc.popOpacity();
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR), (QStringList{"RenderContext::popViewport # the viewport stack is empty",
                                                            "RenderContext::popOpacity # the opacity stack is empty"}));
    EXPECT_FLOAT_EQ(rc.opacity(), 1.0f);
  }

  // Nested masks let drawing through only where both rectangles overlap;
  // afterwards the stencil holds its former values and the mode is back.
  TEST_F(RenderContextFrame, NestedMasksDrawOnlyInTheOverlap)
  {
    setDirectRendering(true);
    makeContext();
    Glimra::StencilMode before;
    before.setFunction(Glimra::FACE_FRONT_AND_BACK, Glimra::StencilMode::FUNCTION_ALWAYS, 0, 0xFF);
    bool modeRestored = false;
    drawFrame([&](Glimra::RenderContext& rc) {
      rc.setStencilMode(before);
      {
        Glimra::MaskGuard outer(rc, Geomi::RectT<float>(2, 2, 10, 10));
        Glimra::MaskGuard inner(rc, Geomi::RectT<float>(6, 6, 14, 14));
        EXPECT_EQ(rc.currentClipMaskDepth(), 2u);
        Glimra::Style style;
        style.setFillColor(1.0f, 0.0f, 0.0f, 1.0f);
        rc.drawRect(Geomi::Vector2T<float>(0, 0), Geomi::Vector2T<float>(frameSide, frameSide), style);
      }
      modeRestored = rc.stencilMode().equal(before);
      EXPECT_EQ(rc.currentClipMaskDepth(), 0u);
    });
    EXPECT_TRUE(modeRestored);
    EXPECT_EQ(GlimraGLTest::countMismatches(
                read(target),
                [](int x, int y) {
                  const bool inside = x >= 6 && x < 10 && y >= 6 && y < 10;
                  return inside ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 0, 0};
                },
                0),
              0);
    const std::vector<uint8_t> stencil = readStencil(target);
    EXPECT_EQ(std::count(stencil.begin(), stencil.end(), 0), frameSide * frameSide);
  }

  // A custom-GL guard runs every recorded command before the caller's GL.
  TEST_F(RenderContextFrame, CustomOpenGLFlushesFirst)
  {
    setDirectRendering(true);
    makeContext();
    Rgba seen{};
    drawFrame([&](Glimra::RenderContext& rc) {
      Glimra::Style style;
      style.setFillColor(0.0f, 1.0f, 0.0f, 1.0f);
      rc.drawRect(Geomi::Vector2T<float>(0, 0), Geomi::Vector2T<float>(4, 4), style);
      Glimra::CustomOpenGL custom(rc, false);
      seen = read(target).at(1, 1);
    });
    EXPECT_EQ(seen, (Rgba{0, 255, 0, 255}));
  }
}
