// GLBenchDriver.hpp - what the GL benchmarks start from: an offscreen GL 4.1
// core context with the GL render driver on it, and a render context drawing
// into a square colour and depth-stencil target.
#pragma once

#include <Glimra/display/MultiHead.hpp>
#include <Glimra/gl/RenderContext.hpp>
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/render/FrameBuffer.hpp>

#include <QtGui/QOffscreenSurface>
#include <QtGui/QOpenGLContext>

#include <memory>

class QOpenGLFunctions_4_1_Core;

namespace GlimraBench
{
  /// An offscreen GL 4.1 core context (24-bit depth, 8-bit stencil), made
  /// current, with the GL render driver initialised on it and set as the
  /// render manager's only driver. `driver` stays null when no such context
  /// can be made (the benchmark then skips). The destructor makes the
  /// context current and takes the driver down.
  struct GLBenchDriver
  {
    GLBenchDriver();
    ~GLBenchDriver();
    GLBenchDriver(const GLBenchDriver&) = delete;
    GLBenchDriver& operator=(const GLBenchDriver&) = delete;

    void makeCurrent() { context.makeCurrent(&surface); }

    QOffscreenSurface surface;
    QOpenGLContext context;
    QOpenGLFunctions_4_1_Core* gl = nullptr;
    std::unique_ptr<Glimra::RenderDriverGL> driver;
  };

  /// A render context of a `side` x `side` window (with one area of that
  /// size when `withArea`) and a target of that size to draw into; the
  /// render context stays null without a driver. The destructor makes the
  /// context current before the render context goes.
  struct GLBenchFrame
  {
    GLBenchFrame(GLBenchDriver& bench, int side, bool withArea = false);
    ~GLBenchFrame();
    GLBenchFrame(const GLBenchFrame&) = delete;
    GLBenchFrame& operator=(const GLBenchFrame&) = delete;

    GLBenchDriver& bench;
    Glimra::MultiHead::Window window;
    Glimra::FrameBuffer target{Glimra::FrameBuffer::FRAMEBUFFER_TYPE_NORMAL};
    std::unique_ptr<Glimra::RenderContext> renderContext;
  };
} // namespace GlimraBench
