// RenderContextFixture.hpp - a render context on a GL driver under the private
// X server: a window of the display layout, an off-screen target with depth
// and stencil, frames run as a render thread runs them, pixels read back.
#pragma once

#include "gl/DriverFixture.hpp"

#include <Glimra/display/MultiHead.hpp>
#include <Glimra/gl/FrameBufferGL.hpp>
#include <Glimra/gl/RenderContext.hpp>
#include <Glimra/image/PixelFormat.hpp>
#include <Glimra/render/FrameBuffer.hpp>

#include <Attrix/Attribute.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QDir>
#include <QtGui/QImage>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace GlimraGLTest
{
  using Rgba = std::array<uint8_t, 4>;

  /// Width x height RGBA pixels, row 0 at the bottom (GL's order).
  struct Pixels
  {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;

    Rgba at(int x, int y) const
    {
      const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 4;
      return {bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]};
    }
  };

  /// Pixels whose channels differ by more than `tolerance`, skipping those
  /// `ignore` names; each mismatch is reported with its place.
  inline int countMismatches(const Pixels& actual, const std::function<Rgba(int, int)>& expected, int tolerance,
                             const std::function<bool(int, int)>& ignore = {})
  {
    int mismatches = 0;
    for (int y = 0; y < actual.height; ++y)
    {
      for (int x = 0; x < actual.width; ++x)
      {
        if (ignore && ignore(x, y))
          continue;
        const Rgba a = actual.at(x, y);
        const Rgba e = expected(x, y);
        for (int c = 0; c < 4; ++c)
        {
          if (std::abs(int(a[c]) - int(e[c])) > tolerance)
          {
            if (mismatches < 5)
              ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int(a[0]) << "," << int(a[1]) << ","
                            << int(a[2]) << "," << int(a[3]) << " instead of " << int(e[0]) << "," << int(e[1]) << ","
                            << int(e[2]) << "," << int(e[3]);
            ++mismatches;
            break;
          }
        }
      }
    }
    return mismatches;
  }

  /// The same against one colour everywhere.
  inline int countMismatches(const Pixels& actual, Rgba expected, int tolerance)
  {
    const auto everywhere = [expected](int, int) { return expected; };
    return countMismatches(actual, everywhere, tolerance);
  }

  /// The side of the window and of the target.
  constexpr int contextSide = 16;

  class RenderContextFixture : public DriverFixture
  {
  protected:
    static constexpr int side = contextSide;

    void SetUp() override
    {
      DriverFixture::SetUp();
      QDir::addSearchPath(QStringLiteral("brimwork"), QStringLiteral(GLIMRA_DATA_DIR));
      window.setSize({side, side});
      auto area = std::make_unique<Glimra::MultiHead::Area>();
      area->setSize({side, side});
      window.addArea(std::move(area));
      makeTarget(target, side, side);
    }

    void TearDown() override
    {
      context.makeCurrent();
      renderContext.reset();
      DriverFixture::TearDown();
    }

    void setDirectRendering(bool direct)
    {
      window.attribute("direct-rendering")->set(direct ? 1 : 0);
      ASSERT_EQ(window.directRendering(), direct);
    }

    Glimra::RenderContext& makeContext()
    {
      renderContext = std::make_unique<Glimra::RenderContext>(*driver, &window);
      renderContext->initialize();
      return *renderContext;
    }

    /// RGBA colour texture and a depth-stencil render buffer.
    static void makeTarget(Glimra::FrameBuffer& frameBuffer, int width, int height)
    {
      frameBuffer.setSize({width, height});
      frameBuffer.createTextureAttachment(GL_COLOR_ATTACHMENT0, Glimra::PixelFormat::rgbaUByte(true));
      frameBuffer.createRenderBufferAttachment(Glimra::FrameBuffer::ATTACHMENT_DEPTH_STENCIL, GL_DEPTH24_STENCIL8);
    }

    /// Begins frame `number`, enters `target` cleared to transparent black
    /// with stencil 0, runs `draw`, leaves the target and ends the frame.
    void drawFrame(const std::function<void(Glimra::RenderContext&)>& draw, unsigned number = 1,
                   const Glimra::FrameBuffer* into = nullptr)
    {
      Glimra::RenderContext& rc = *renderContext;
      rc.beginFrame(Torvik::TimeStamp(), number);
      rc.pushFrameBuffer(into ? *into : target);
      rc.clear(Glimra::CLEARMASK_ALL, Torvik::ColorPMA(0.0f, 0.0f, 0.0f, 0.0f), 1.0, 0);
      draw(rc);
      rc.popFrameBuffer();
      rc.endFrame(number);
    }

    Pixels read(const Glimra::FrameBuffer& frameBuffer, GLenum attachment = GL_COLOR_ATTACHMENT0)
    {
      Pixels pixels;
      pixels.width = frameBuffer.size().width;
      pixels.height = frameBuffer.size().height;
      pixels.bytes.resize(size_t(pixels.width) * size_t(pixels.height) * 4);
      gl().glBindFramebuffer(GL_READ_FRAMEBUFFER, driver->handle(frameBuffer).handle());
      gl().glReadBuffer(attachment);
      gl().glPixelStorei(GL_PACK_ALIGNMENT, 1);
      gl().glReadPixels(0, 0, pixels.width, pixels.height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.bytes.data());
      gl().glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
      state().currentReadFrameBuffer = 0;
      return pixels;
    }

    /// Stencil values of the target, row 0 at the bottom.
    std::vector<uint8_t> readStencil(const Glimra::FrameBuffer& frameBuffer)
    {
      const int w = frameBuffer.size().width;
      const int h = frameBuffer.size().height;
      std::vector<uint8_t> values(size_t(w) * size_t(h));
      gl().glBindFramebuffer(GL_READ_FRAMEBUFFER, driver->handle(frameBuffer).handle());
      gl().glPixelStorei(GL_PACK_ALIGNMENT, 1);
      gl().glReadPixels(0, 0, w, h, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, values.data());
      gl().glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
      state().currentReadFrameBuffer = 0;
      return values;
    }

    Glimra::MultiHead::Window window;
    Glimra::FrameBuffer target{Glimra::FrameBuffer::FRAMEBUFFER_TYPE_NORMAL};
    std::unique_ptr<Glimra::RenderContext> renderContext;
  };
}
