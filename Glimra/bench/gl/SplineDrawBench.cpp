// SplineDrawBench.cpp - CPU time of drawing 10,000 ink strokes per frame:
// the batched stroke renderer (culling, draw list, one multi-draw command)
// beside the stroke manager's batch drawing of the same strokes, each frame
// recorded and flushed through a real render context.
#include "GLBenchDriver.hpp"

#include <Glimra/display/MultiHead.hpp>
#include <Glimra/gl/RenderContext.hpp>
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/spline/BezierSplineRenderer.hpp>
#include <Glimra/image/PixelFormat.hpp>
#include <Glimra/render/FrameBuffer.hpp>
#include <Glimra/render/InitOpenGL.hpp>
#include <Glimra/render/RenderManager.hpp>
#include <Glimra/spline/SplineManager.hpp>

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QDir>
#include <QtGui/QOffscreenSurface>
#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLFunctions_4_1_Core>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace
{
  // The strokes lie 2.5 apart in 100 columns and are 2 long, so the last column ends at 99 * 2.5 +
  // 2 = 249.5, within the view's side of 256.
  constexpr int splineDrawStrokes = 10000;
  constexpr int splineDrawSide = 256;

  struct SplineDrawBenchContext
  {
    GlimraBench::GLBenchDriver bench;
    GlimraBench::GLBenchFrame view{bench, splineDrawSide, true};
    // Kept across calls, so the numbering runs on from the warm-up frame: that one is 1 and the
    // first timed frame is 2.
    unsigned frame = 0;

    // Starts nothing: it only tells whether a render context could be made. Each benchmark has to
    // ask before drawFrame, which dereferences that context.
    bool start() const { return view.renderContext != nullptr; }
    void makeCurrent() { bench.makeCurrent(); }

    // Calls draw exactly once per frame; the record-only benchmarks rely on this, as they report
    // their iteration time from inside it. There is no glFinish, because CPU time is wanted and
    // not the time until the GPU is done.
    template <typename Draw>
    void drawFrame(Draw&& draw)
    {
      ++frame;
      Glimra::RenderContext& rc = *view.renderContext;
      rc.beginFrame(Torvik::TimeStamp(), frame);
      rc.pushFrameBuffer(view.target);
      draw(rc);
      rc.popFrameBuffer();
      rc.flush();
      rc.endFrame(frame);
    }
  };

  /// Short strokes on a 100 x 100 grid over the view.
  std::vector<std::vector<Glimra::BezierNode>> splineDrawPaths()
  {
    std::vector<std::vector<Glimra::BezierNode>> paths;
    paths.reserve(splineDrawStrokes);
    for (int i = 0; i < splineDrawStrokes; ++i)
    {
      const float x = float(i % 100) * 2.5f;
      const float y = float(i / 100) * 2.5f;
      // The points of the two nodes are the four that the manager benchmarks give as data.points,
      // so both sides draw the same shape. For i = 205, column 5 and row 2 give x = 12.5 and y =
      // 5, and the stroke ends at (14.5, 5).
      paths.push_back({Glimra::BezierNode({x, y, 0.5f}, {x, y, 0.5f}, {x + 0.7f, y + 0.5f, 0.5f}),
                       Glimra::BezierNode({x + 1.3f, y - 0.5f, 0.5f}, {x + 2.0f, y, 0.5f}, {x + 2.0f, y, 0.5f})});
    }
    return paths;
  }

  void SplineDrawRenderer(benchmark::State& state)
  {
    SplineDrawBenchContext bench;
    if (!bench.start())
    {
      state.SkipWithError("no GL 4.1 context");
      return;
    }
    // Strokes refer to these paths by pointer. The vector is therefore declared outside the
    // renderer's scope, outlives it, and must not grow or change once strokes have been added.
    const auto paths = splineDrawPaths();
    {
      // The inner scope destroys the renderer while the context in bench is still alive.
      Glimra::BezierSplineRenderer renderer;
      for (const auto& path : paths)
      {
        Glimra::BezierSplineRenderer::Stroke stroke;
        stroke.path = &path;
        renderer.addStroke(stroke);
      }
      // The first frame tessellates and fills the store; measured are the
      // frames after it.
      bench.drawFrame([&](Glimra::RenderContext& rc) { renderer.render(rc); });
      for (auto _ : state)
        bench.drawFrame([&](Glimra::RenderContext& rc) { renderer.render(rc); });
      // Makes the context current for the renderer's destructor, which runs at the closing brace
      // just below.
      bench.makeCurrent();
    }
    state.SetItemsProcessed(state.iterations() * splineDrawStrokes);
  }
  // Counts CPU time of the whole process, so work done on other threads, such as those of a GL
  // driver, is included and not just that of the calling thread.
  BENCHMARK(SplineDrawRenderer)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

  void SplineDrawManager(benchmark::State& state)
  {
    SplineDrawBenchContext bench;
    if (!bench.start())
    {
      state.SkipWithError("no GL 4.1 context");
      return;
    }
    {
      // Scoped like the renderer above, so that the manager is gone before the context.
      Glimra::SplineManager manager;
      for (int i = 0; i < splineDrawStrokes; ++i)
      {
        const float x = float(i % 100) * 2.5f;
        const float y = float(i / 100) * 2.5f;
        Glimra::SplineManager::SplineData data;
        data.width = 1.0f;
        data.color = Torvik::ColorPMA(1, 1, 1, 1);
        // Gives each stroke a depth of its own, from 0 to 9999 in the order of adding.
        data.depth = float(i);
        data.points = {{x, y}, {x + 0.7f, y + 0.5f}, {x + 1.3f, y - 0.5f}, {x + 2.0f, y}};
        manager.addSpline(data);
      }
      // Called once, after all strokes are in and before the first render. The timed loop renders
      // an unchanged set and never updates again.
      manager.update();
      // An untimed first frame, so that one-time work of the first render stays out of the
      // measurement, as in the renderer benchmark.
      bench.drawFrame([&](Glimra::RenderContext& rc) { manager.render(rc); });
      for (auto _ : state)
        bench.drawFrame([&](Glimra::RenderContext& rc) { manager.render(rc); });
      bench.makeCurrent();
    }
    state.SetItemsProcessed(state.iterations() * splineDrawStrokes);
  }
  BENCHMARK(SplineDrawManager)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

  /// Only the renderer's render call (culling, draw list, store upload
  /// marks, the command), without the flush that rasterises. A fixed
  /// iteration count: each iteration still runs a whole frame.
  void SplineDrawRendererRecordOnly(benchmark::State& state)
  {
    SplineDrawBenchContext bench;
    if (!bench.start())
    {
      state.SkipWithError("no GL 4.1 context");
      return;
    }
    const auto paths = splineDrawPaths();
    {
      Glimra::BezierSplineRenderer renderer;
      for (const auto& path : paths)
      {
        Glimra::BezierSplineRenderer::Stroke stroke;
        stroke.path = &path;
        renderer.addStroke(stroke);
      }
      bench.drawFrame([&](Glimra::RenderContext& rc) { renderer.render(rc); });
      for (auto _ : state)
      {
        bench.drawFrame([&](Glimra::RenderContext& rc) {
          // Only the render call lies between the two clock reads. Beginning the frame, the
          // framebuffer push and the flush in drawFrame run in each iteration but are left out of
          // the reported time.
          const auto begin = std::chrono::steady_clock::now();
          renderer.render(rc);
          const auto end = std::chrono::steady_clock::now();
          state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
        });
      }
      bench.makeCurrent();
    }
    state.SetItemsProcessed(state.iterations() * splineDrawStrokes);
  }
  // With manual time the library would choose the iteration count from the short render times
  // alone, and the untimed rest of each frame would stretch the run far beyond that; hence the
  // fixed 100.
  BENCHMARK(SplineDrawRendererRecordOnly)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(100);

  // The manager's counterpart: the same strokes as in SplineDrawManager, but timed around
  // manager.render alone, so it compares directly with the renderer's record-only figure.
  void SplineDrawManagerRecordOnly(benchmark::State& state)
  {
    SplineDrawBenchContext bench;
    if (!bench.start())
    {
      state.SkipWithError("no GL 4.1 context");
      return;
    }
    {
      Glimra::SplineManager manager;
      for (int i = 0; i < splineDrawStrokes; ++i)
      {
        const float x = float(i % 100) * 2.5f;
        const float y = float(i / 100) * 2.5f;
        Glimra::SplineManager::SplineData data;
        data.width = 1.0f;
        data.color = Torvik::ColorPMA(1, 1, 1, 1);
        data.depth = float(i);
        data.points = {{x, y}, {x + 0.7f, y + 0.5f}, {x + 1.3f, y - 0.5f}, {x + 2.0f, y}};
        manager.addSpline(data);
      }
      manager.update();
      bench.drawFrame([&](Glimra::RenderContext& rc) { manager.render(rc); });
      for (auto _ : state)
      {
        bench.drawFrame([&](Glimra::RenderContext& rc) {
          const auto begin = std::chrono::steady_clock::now();
          manager.render(rc);
          const auto end = std::chrono::steady_clock::now();
          // Has to be set once in each iteration, since UseManualTime takes the iteration's time
          // from here and not from the library's own clock.
          state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
        });
      }
      bench.makeCurrent();
    }
    state.SetItemsProcessed(state.iterations() * splineDrawStrokes);
  }
  // The same unit, timing mode and count as for the renderer, so that the two results stand side
  // by side.
  BENCHMARK(SplineDrawManagerRecordOnly)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(100);
} // namespace
