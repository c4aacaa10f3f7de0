// RenderContextBench.cpp - a frame of 10,000 rectangles and one of 10,000
// rounded rectangles through the render context (recording, flush and the GL
// work it queues), each beside QPainter drawing the same shapes on a
// QOpenGLPaintDevice.
#include "GLBenchDriver.hpp"

#include <Glimra/display/MultiHead.hpp>
#include <Glimra/gl/RenderContext.hpp>
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/Style.hpp>
#include <Glimra/image/PixelFormat.hpp>
#include <Glimra/render/FrameBuffer.hpp>
#include <Glimra/render/InitOpenGL.hpp>
#include <Glimra/render/RenderManager.hpp>

#include <Geomi/RectT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector4T.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QDir>
#include <QtGui/QOffscreenSurface>
#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLFramebufferObject>
#include <QtGui/QOpenGLFunctions>
#include <QtGui/QOpenGLFunctions_4_1_Core>
#include <QtGui/QOpenGLFunctions_4_5_Core>
#include <QtGui/QOpenGLPaintDevice>
#include <QtGui/QPainter>

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
  // 10,000 shapes fill the 100 x 100 grid of contextBenchRect exactly. Its last shape ends at x =
  // 99 * 5 + 4.5 = 499.5 and y = 99 * 5 + 4 = 499, inside the 512 pixel target, so no shape falls
  // outside the view.
  constexpr int contextBenchShapes = 10000;
  constexpr int contextBenchSide = 512;

  /// Where shape i lies: a grid of 100 x 100 small shapes.
  QRectF contextBenchRect(int i)
  {
    // The remainder picks the column and the integer division the row: i = 250 gives column 50 and
    // row 2, so x = 250 and y = 10. With a pitch of 5 and a size of 4.5 x 4, neighbours never
    // overlap.
    const qreal x = (i % 100) * 5.0;
    const qreal y = (i / 100) * 5.0;
    return QRectF(x, y, 4.5, 4.0);
  }

  // The view is built from bench, so bench has to be declared first; it is then also destroyed
  // last.
  struct ContextBenchSetup
  {
    GlimraBench::GLBenchDriver bench;
    GlimraBench::GLBenchFrame view{bench, contextBenchSide};

    // Records one whole frame around the shapes that draw adds. The render context is dereferenced
    // unchecked, so callers test view.renderContext before the first call. The same number has to
    // open and close the frame; the benchmarks count it up from 1.
    template <typename Draw>
    void frame(unsigned number, Draw&& draw)
    {
      Glimra::RenderContext& rc = *view.renderContext;
      rc.beginFrame(Torvik::TimeStamp(), number);
      rc.pushFrameBuffer(view.target);
      rc.clear(Glimra::CLEARMASK_ALL, Torvik::ColorPMA(0, 0, 0, 0), 1.0, 0);
      draw(rc);
      rc.popFrameBuffer();
      rc.endFrame(number);
      // Waits until GL has carried out the frame, so an iteration covers the drawing itself and
      // not just its submission. The QPainter frame ends the same way, which keeps the two
      // comparable.
      bench.gl->glFinish();
    }
  };

  // Member order matters: destruction runs backwards, so paint device and framebuffer object go
  // while the context and its surface still exist.
  struct PainterBenchSetup
  {
    QOffscreenSurface surface;
    QOpenGLContext context;
    std::unique_ptr<QOpenGLFramebufferObject> fbo;
    // Made last in the constructor, so a null device tells the benchmarks that no context could be
    // had.
    std::unique_ptr<QOpenGLPaintDevice> device;

    PainterBenchSetup()
    {
      surface.create();
      if (!context.create() || !context.makeCurrent(&surface))
        return;
      QOpenGLFramebufferObjectFormat format;
      // QPainter's GL engine fills complex paths and clips with the help of the stencil buffer, so
      // the framebuffer object needs one attached.
      format.setAttachment(QOpenGLFramebufferObject::CombinedDepthStencil);
      fbo = std::make_unique<QOpenGLFramebufferObject>(contextBenchSide, contextBenchSide, format);
      fbo->bind();
      device = std::make_unique<QOpenGLPaintDevice>(contextBenchSide, contextBenchSide);
    }

    template <typename Draw>
    void frame(Draw&& draw)
    {
      context.makeCurrent(&surface);
      fbo->bind();
      {
        // The inner scope ends the painter before glFinish. QPainter hands over its remaining
        // batched drawing when it ends, and that work would otherwise fall outside the wait.
        QPainter painter(device.get());
        painter.fillRect(QRect(0, 0, contextBenchSide, contextBenchSide), Qt::transparent);
        draw(painter);
      }
      context.functions()->glFinish();
    }
  };

  void BM_RenderContextRectangles(benchmark::State& state)
  {
    ContextBenchSetup setup;
    if (!setup.view.renderContext)
    {
      state.SkipWithError("no GL 4.1 core context");
      return;
    }
    Glimra::Style style;
    // The same colour as in the QPainter counterpart, so both sides fill alike.
    style.setFillColor(0.2f, 0.6f, 0.9f, 1.0f);
    unsigned number = 0;
    for (auto _ : state)
    {
      setup.frame(++number, [&](Glimra::RenderContext& rc) {
        for (int i = 0; i < contextBenchShapes; ++i)
        {
          const QRectF r = contextBenchRect(i);
          // The call takes two corners, not a corner and a size. QRectF::right() is x + width,
          // without the off-by-one of the integer QRect, so shape 0 runs from (0, 0) to (4.5, 4).
          rc.drawRect(Geomi::Vector2T<float>(float(r.left()), float(r.top())),
                      Geomi::Vector2T<float>(float(r.right()), float(r.bottom())), style);
        }
      });
    }
    // Counts shapes rather than frames, so the report gives a rate in rectangles: 20 iterations
    // count as 200,000 items.
    state.SetItemsProcessed(state.iterations() * contextBenchShapes);
  }
  BENCHMARK(BM_RenderContextRectangles)->Unit(benchmark::kMillisecond);

  void BM_QPainterRectangles(benchmark::State& state)
  {
    PainterBenchSetup setup;
    if (!setup.device)
    {
      state.SkipWithError("no GL context for QPainter");
      return;
    }
    const QColor colour = QColor::fromRgbF(0.2, 0.6, 0.9, 1.0);
    for (auto _ : state)
    {
      setup.frame([&](QPainter& painter) {
        for (int i = 0; i < contextBenchShapes; ++i)
          painter.fillRect(contextBenchRect(i), colour);
      });
    }
    state.SetItemsProcessed(state.iterations() * contextBenchShapes);
  }
  BENCHMARK(BM_QPainterRectangles)->Unit(benchmark::kMillisecond);

  void BM_RenderContextRoundedRectangles(benchmark::State& state)
  {
    ContextBenchSetup setup;
    if (!setup.view.renderContext)
    {
      state.SkipWithError("no GL 4.1 core context");
      return;
    }
    Glimra::Style style;
    style.setFillColor(0.2f, 0.6f, 0.9f, 1.0f);
    // One radius of 1.5 for all four corners, matching the 1.5 passed to QPainter::drawRoundedRect
    // below.
    const Geomi::Vector4T<float> radii(1.5f, 1.5f, 1.5f, 1.5f);
    unsigned number = 0;
    for (auto _ : state)
    {
      setup.frame(++number, [&](Glimra::RenderContext& rc) {
        for (int i = 0; i < contextBenchShapes; ++i)
        {
          const QRectF r = contextBenchRect(i);
          rc.drawRoundedRect(Geomi::RectT<float>(float(r.left()), float(r.top()), float(r.right()), float(r.bottom())),
                             radii, Geomi::Vector2T<float>(0.0f, 1000.0f), style);
        }
      });
    }
    state.SetItemsProcessed(state.iterations() * contextBenchShapes);
  }
  BENCHMARK(BM_RenderContextRoundedRectangles)->Unit(benchmark::kMillisecond);

  void BM_QPainterRoundedRectangles(benchmark::State& state)
  {
    PainterBenchSetup setup;
    if (!setup.device)
    {
      state.SkipWithError("no GL context for QPainter");
      return;
    }
    const QColor colour = QColor::fromRgbF(0.2, 0.6, 0.9, 1.0);
    for (auto _ : state)
    {
      setup.frame([&](QPainter& painter) {
        // Each frame has a new painter with default state, so hint, pen and brush are set again
        // every time, as part of the timed frame. Without NoPen the default pen would add an
        // outline that the other benchmark doesn't ask for.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        for (int i = 0; i < contextBenchShapes; ++i)
          painter.drawRoundedRect(contextBenchRect(i), 1.5, 1.5);
      });
    }
    state.SetItemsProcessed(state.iterations() * contextBenchShapes);
  }
  BENCHMARK(BM_QPainterRoundedRectangles)->Unit(benchmark::kMillisecond);
}
