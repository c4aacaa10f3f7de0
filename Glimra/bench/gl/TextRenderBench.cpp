// TextRenderBench.cpp - a frame of 100 laid-out paragraphs drawn through the
// render context (recording, flush and the GL work it queues) beside
// QPainter::drawText of the same paragraphs on a QOpenGLPaintDevice.
#include "GLBenchDriver.hpp"

#include <Glimra/display/MultiHead.hpp>
#include <Glimra/gl/RenderContext.hpp>
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/TextStyle.hpp>
#include <Glimra/image/PixelFormat.hpp>
#include <Glimra/render/FrameBuffer.hpp>
#include <Glimra/render/InitOpenGL.hpp>
#include <Glimra/render/RenderManager.hpp>
#include <Glimra/text/FontCache.hpp>
#include <Glimra/text/SimpleTextLayout.hpp>

#include <Attrix/Node.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtGui/QFontDatabase>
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
#include <thread>
#include <vector>

namespace
{
  // 100 paragraphs make 25 rows of 4. The last one ends at x = 768 + 240 = 1008 and y = 960 + 40 =
  // 1000, inside the 1024 pixel target.
  constexpr int textBenchParagraphs = 100;
  constexpr int textBenchSide = 1024;
  constexpr float textBenchWidth = 240;

  QString textBenchParagraph(int i)
  {
    // The number makes each text different, so no two paragraphs are the same string.
    return QStringLiteral("Paragraph %1: the quick brown fox jumps over the lazy dog, then rests a while.").arg(i);
  }

  // Columns are 256 apart and the text is 240 wide, which leaves a gap of 16. Paragraph 7 is in
  // column 3 and row 1, so it lies at (768, 40).
  QRectF textBenchRect(int i) { return QRectF((i % 4) * 256.0, (i / 4) * 40.0, textBenchWidth, 40); }

  QFont textBenchFont()
  {
    // Being static, this registers the font file on the first call only, however often the font is
    // asked for. The id isn't checked: if the file can't be loaded, Qt picks a font by the family
    // name below, and both benchmarks still share the result.
    static const int id = QFontDatabase::addApplicationFont("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    (void)id;
    QFont font(QStringLiteral("DejaVu Sans"));
    // A size in pixels doesn't depend on the resolution of the screen or paint device, so both
    // sides draw text of the same size.
    font.setPixelSize(12);
    return font;
  }

  // Prepares everything the timed frames need, and takes it down in a fixed order: first the
  // destructor body, then the members from last to first, with the scheduler at the end.
  struct TextBenchSetup
  {
    /// Declared first, so the scheduler stops after everything else went.
    struct SchedulerStop
    {
      std::shared_ptr<Torvik::BGThread> scheduler = Torvik::BGThread::instance();
      ~SchedulerStop() { scheduler->shutdown(); }
    } stop;
    GlimraBench::GLBenchDriver bench;
    GlimraBench::GLBenchFrame view{bench, textBenchSide};
    // Outlives the font cache that writes under it: the destructor body deinitializes the cache
    // before this member removes the directory.
    QTemporaryDir cache;
    std::vector<std::unique_ptr<Glimra::SimpleTextLayout>> layouts;

    TextBenchSetup()
    {
      // Without a context no layouts are made. The benchmark has to test the render context too,
      // before it indexes them.
      if (!view.renderContext)
        return;

      // Glyphs are made before timing: the frame draws complete layouts.
      if (stop.scheduler->threads() == 0)
        stop.scheduler->run(2);
      // The font cache is configured before the first layout exists, so all glyphs made here fall
      // under the same settings.
      Glimra::FontCache::setCachePath(cache.path());
      Glimra::FontCache::setGlyphPersistenceEnabled(false);
      Glimra::FontCache::setMaximumGlyphHighResSize(1024);
      for (int i = 0; i < textBenchParagraphs; ++i)
        layouts.push_back(std::make_unique<Glimra::SimpleTextLayout>(
          textBenchParagraph(i), Geomi::SizeT<float>(textBenchWidth, 40), textBenchFont(), QTextOption()));
      QElapsedTimer timer;
      timer.start();
      // Polls until a full pass finds every layout complete, but for no longer than about 120
      // seconds. After that the setup goes on with whatever is finished, so a stalled glyph can't
      // hang the run.
      for (bool complete = false; !complete && timer.elapsed() < 120000;)
      {
        complete = true;
        for (auto& layout : layouts)
        {
          layout->generate();
          // generate() is called for every layout in each pass, even after one was found
          // incomplete; only the isComplete() test is cut short.
          complete = complete && layout->isComplete();
        }
        if (!complete)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // The queue is processed once here, after the wait and ahead of the first frame; the timed
      // loop doesn't process it.
      Attrix::Node::processQueue();
    }

    ~TextBenchSetup()
    {
      // The context is made current before anything is released, and the layouts go before the
      // font cache is shut down, so no layout outlives the cache its glyphs came from.
      bench.makeCurrent();
      layouts.clear();
      Glimra::FontCache::deinitialize();
    }
  };

  void BM_RenderContextParagraphs(benchmark::State& state)
  {
    TextBenchSetup setup;
    if (!setup.view.renderContext)
    {
      state.SkipWithError("no GL 4.1 core context");
      return;
    }
    Glimra::TextStyle style;
    style.setFillColor(1, 1, 1, 1);
    // The same font that the layouts were built with.
    style.setFont(textBenchFont());
    unsigned number = 0;
    for (auto _ : state)
    {
      ++number;
      Glimra::RenderContext& rc = *setup.view.renderContext;
      rc.beginFrame(Torvik::TimeStamp(), number);
      rc.pushFrameBuffer(setup.view.target);
      rc.clear(Glimra::CLEARMASK_ALL, Torvik::ColorPMA(0, 0, 0, 0), 1.0, 0);
      for (int i = 0; i < textBenchParagraphs; ++i)
      {
        const QRectF r = textBenchRect(i);
        // Position and extent are passed apart: the rectangle starts at (0, 0) and holds only the
        // size. Paragraph 5 is drawn at (256, 40) with a rectangle of 240 x 40.
        rc.drawText(*setup.layouts[size_t(i)], Geomi::Vector2T<float>(float(r.x()), float(r.y())),
                    Geomi::RectT<float>(0, 0, float(r.width()), float(r.height())), style, false);
      }
      rc.popFrameBuffer();
      rc.endFrame(number);
      // Brings the GL work of the frame into the iteration, as the QPainter loop does with its own
      // glFinish.
      setup.bench.gl->glFinish();
    }
    state.SetItemsProcessed(state.iterations() * textBenchParagraphs);
  }
  BENCHMARK(BM_RenderContextParagraphs)->Unit(benchmark::kMillisecond);

  // The locals are ordered for their destruction: device and framebuffer object go first, then the
  // context, then the surface.
  void BM_QPainterParagraphs(benchmark::State& state)
  {
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (!context.create() || !context.makeCurrent(&surface))
    {
      state.SkipWithError("no GL context for QPainter");
      return;
    }
    QOpenGLFramebufferObjectFormat format;
    format.setAttachment(QOpenGLFramebufferObject::CombinedDepthStencil);
    QOpenGLFramebufferObject fbo(textBenchSide, textBenchSide, format);
    fbo.bind();
    QOpenGLPaintDevice device(textBenchSide, textBenchSide);
    const QFont font = textBenchFont();
    // Built before the loop, so that formatting the strings isn't timed. Laying out the text is:
    // drawText breaks the lines anew in every frame, while the render context draws layouts that
    // were finished beforehand.
    std::vector<QString> texts;
    for (int i = 0; i < textBenchParagraphs; ++i)
      texts.push_back(textBenchParagraph(i));
    for (auto _ : state)
    {
      {
        // The painter ends with this scope, so its batched drawing is submitted before glFinish
        // waits for it.
        QPainter painter(&device);
        painter.fillRect(QRect(0, 0, textBenchSide, textBenchSide), Qt::transparent);
        painter.setFont(font);
        painter.setPen(Qt::white);
        for (int i = 0; i < textBenchParagraphs; ++i)
          painter.drawText(textBenchRect(i), Qt::TextWordWrap, texts[size_t(i)]);
      }
      context.functions()->glFinish();
    }
    // Counts paragraphs, as the render context benchmark does, so the two rates can be compared
    // directly.
    state.SetItemsProcessed(state.iterations() * textBenchParagraphs);
  }
  BENCHMARK(BM_QPainterParagraphs)->Unit(benchmark::kMillisecond);
} // namespace
