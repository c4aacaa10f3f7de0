// SplineBench.cpp - stroke geometry: the builder's cost per pen sample at
// several points along a 10,000-sample stroke (it must stay flat, since only
// the unfinished tail is refitted); tessellating 10,000 fitted strokes beside
// QPainterPathStroker::createStroke on the same paths; and the manager's
// update after one stroke is added on top of 10,000 beside the first update
// of all of them.
#include <Glimra/spline/BezierSplineBuilder.hpp>
#include <Glimra/spline/BezierSplineTessellator.hpp>
#include <Glimra/spline/SplineManager.hpp>

#include <QtGui/QPainterPath>
#include <QtGui/QPainterPathStroker>

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
  using V3 = Geomi::Vector3f;

  /// A wandering pen: smoothly turning heading, varying speed and pressure.
  std::vector<V3> splineBenchPen(std::mt19937& random, int samples)
  {
    // Subtracting 0.5 from these values below gives changes centred on zero, so turn and width
    // drift both ways.
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<V3> out;
    out.reserve(size_t(samples));
    float x = 0, y = 0, heading = 0, turn = 0, w = 2;
    for (int i = 0; i < samples; ++i)
    {
      // The sample is stored before the pen moves, so a stroke starts at (0, 0) with z, the width,
      // at 2.
      out.emplace_back(x, y, w);
      // The random value changes the turn rate and not the heading itself: at most 0.04 radians
      // per sample, with the rate held within 0.3. This is what keeps the curve smooth.
      turn = std::clamp(turn + 0.08f * (unit(random) - 0.5f), -0.3f, 0.3f);
      heading += turn;
      // Steps run from 0.3 to 2.8 units, so the spacing of samples varies as with a changing pen
      // speed.
      const float step = 0.3f + 2.5f * unit(random);
      x += step * std::cos(heading);
      y += step * std::sin(heading);
      w = std::clamp(w + 0.3f * (unit(random) - 0.5f), 0.5f, 5.0f);
    }
    return out;
  }

  const std::vector<V3>& splineBenchLongStroke()
  {
    static const std::vector<V3> stroke = [] {
      // The fixed seed gives every run and every stroke length the same samples, so a stroke of
      // 2000 is the start of the one of 3000.
      std::mt19937 random(10000);
      return splineBenchPen(random, 10000);
    }();
    return stroke;
  }

  const std::vector<std::vector<Glimra::BezierNode>>& splineBenchPaths()
  {
    static const std::vector<std::vector<Glimra::BezierNode>> paths = [] {
      // One generator runs through all the paths, so the strokes differ from each other while the
      // set as a whole repeats from run to run.
      std::mt19937 random(20000);
      std::vector<std::vector<Glimra::BezierNode>> out(10000);
      for (std::vector<Glimra::BezierNode>& path : out)
      {
        // The builder writes its nodes into `path` by reference, so the fitted nodes stay in `out`
        // when the builder goes out of scope.
        Glimra::BezierSplineBuilder builder(path, 1.0f);
        for (const V3& p : splineBenchPen(random, 40))
          builder.addPoint(p, 0.5f, 0.05f, 0.0f);
      }
      return out;
    }();
    return paths;
  }

  // The last 1000 samples of an N-sample stroke; the first N - 1000 are
  // added untimed.
  void BM_AddPointAlongAStroke(benchmark::State& state)
  {
    const std::vector<V3>& stroke = splineBenchLongStroke();
    const size_t end = size_t(state.range(0));
    // For N = 3000 the first 2000 samples are set-up and samples 2000 to 2999 are timed. N must be
    // at least 1000, or this unsigned subtraction wraps.
    const size_t timedFrom = end - 1000;
    for (auto _ : state)
    {
      // Each iteration needs a fresh path grown to the same length, and that growth must stay out
      // of the measured time.
      state.PauseTiming();
      std::vector<Glimra::BezierNode> path;
      Glimra::BezierSplineBuilder builder(path, 1.0f);
      for (size_t i = 0; i < timedFrom; ++i)
        builder.addPoint(stroke[i], 0.5f, 0.05f, 0.0f);
      state.ResumeTiming();
      for (size_t i = timedFrom; i < end; ++i)
        benchmark::DoNotOptimize(builder.addPoint(stroke[i], 0.5f, 0.05f, 0.0f));
      benchmark::DoNotOptimize(path.data());
    }
    // Every N times exactly 1000 samples, so the item rates of the ten lengths compare directly.
    state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
  }
  BENCHMARK(BM_AddPointAlongAStroke)->DenseRange(1000, 10000, 1000)->Unit(benchmark::kMicrosecond);

  void BM_TessellateTenThousandStrokes(benchmark::State& state)
  {
    const auto& paths = splineBenchPaths();
    std::vector<Glimra::BezierSplineTessellator::Vertex> out;
    // The tessellator is bound to `out` once and leaves each path's vertices there, so the size is
    // read after every call.
    Glimra::BezierSplineTessellator tessellator(out, 0.1f, 0.1f);
    size_t vertices = 0;
    for (auto _ : state)
    {
      // Cleared on each pass, so the counter reports the vertices of one pass and does not grow
      // with the iteration count.
      vertices = 0;
      for (const auto& path : paths)
      {
        tessellator.tessellate(path, Torvik::ColorPMA(), {1, 1});
        vertices += out.size();
      }
      benchmark::DoNotOptimize(out.data());
    }
    state.counters["vertices"] = double(vertices);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(paths.size()));
  }
  BENCHMARK(BM_TessellateTenThousandStrokes)->Unit(benchmark::kMillisecond);

  // The same centre lines as cubic paths, stroked at each path's first
  // width (the stroker has one width per path) with round caps and joins.
  void BM_PainterStrokerTenThousandStrokes(benchmark::State& state)
  {
    const auto& paths = splineBenchPaths();
    std::vector<QPainterPath> centres;
    std::vector<qreal> widths;
    for (const auto& path : paths)
    {
      // The centre lines are converted before timing starts. A segment takes the outgoing handle
      // of node i - 1 and the incoming handle of node i as its control points. Each path must have
      // at least one node, because path[0] is read unconditionally.
      QPainterPath centre(QPointF(path[0].point.x, path[0].point.y));
      for (size_t i = 1; i < path.size(); ++i)
        centre.cubicTo(path[i - 1].controlOut.x, path[i - 1].controlOut.y, path[i].controlIn.x, path[i].controlIn.y,
                       path[i].point.x, path[i].point.y);
      centres.push_back(centre);
      // z is treated as a half width, while the stroker expects the full width: a z of 2 becomes a
      // pen 4 wide.
      widths.push_back(2.0 * path[0].point.z);
    }
    QPainterPathStroker stroker;
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    stroker.setCurveThreshold(0.1);
    size_t elements = 0;
    for (auto _ : state)
    {
      elements = 0;
      for (size_t i = 0; i < centres.size(); ++i)
      {
        stroker.setWidth(widths[i]);
        const QPainterPath outline = stroker.createStroke(centres[i]);
        // Adding up the element counts uses every outline, so the work cannot be discarded, and
        // gives the size of one pass for the counter.
        elements += size_t(outline.elementCount());
      }
    }
    state.counters["elements"] = double(elements);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(paths.size()));
  }
  BENCHMARK(BM_PainterStrokerTenThousandStrokes)->Unit(benchmark::kMillisecond);

  QList<Geomi::Vector2f> splineBenchManagerPoints(const std::vector<Glimra::BezierNode>& path)
  {
    // The layout is the start point followed by three points per segment: outgoing handle,
    // incoming handle, end point. Four nodes give 1 + 3 * 3 = 10 points. The nodes' own widths are
    // dropped, since the manager takes one width per spline.
    QList<Geomi::Vector2f> points{Geomi::Vector2f(path[0].point.x, path[0].point.y)};
    for (size_t i = 1; i < path.size(); ++i)
      points << Geomi::Vector2f(path[i - 1].controlOut.x, path[i - 1].controlOut.y)
             << Geomi::Vector2f(path[i].controlIn.x, path[i].controlIn.y)
             << Geomi::Vector2f(path[i].point.x, path[i].point.y);
    return points;
  }

  void splineBenchFill(Glimra::SplineManager& manager)
  {
    const auto& paths = splineBenchPaths();
    // Ids run from 1 to 10,000 and the order values from 0 to 9999, which leaves id -1 and any
    // higher order value free for the extra stroke.
    for (size_t i = 0; i < paths.size(); ++i)
      manager.addSpline(Glimra::SplineManager::SplineInfo{int64_t(i + 1), 2.0f, Torvik::ColorPMA(), float(i),
                                                          splineBenchManagerPoints(paths[i])});
  }

  // The first update of 10,000 strokes: every strip is built.
  void BM_ManagerFirstUpdateOfTenThousand(benchmark::State& state)
  {
    for (auto _ : state)
    {
      state.PauseTiming();
      Glimra::SplineManager manager;
      splineBenchFill(manager);
      state.ResumeTiming();
      manager.update();
      benchmark::DoNotOptimize(manager.vertices().data());
    }
  }
  BENCHMARK(BM_ManagerFirstUpdateOfTenThousand)->Unit(benchmark::kMillisecond);

  // One stroke added on top of 10,000 and the update that follows.
  void BM_ManagerUpdateAfterOneMore(benchmark::State& state)
  {
    // The first update happens before the loop, so the timed updates start from a manager that has
    // already handled the 10,000 strokes.
    Glimra::SplineManager manager;
    splineBenchFill(manager);
    manager.update();
    // Converted once here so that the conversion is not part of the timed work.
    const QList<Geomi::Vector2f> top = splineBenchManagerPoints(splineBenchPaths()[0]);
    for (auto _ : state)
    {
      // Id -1 collides with none of the filled ids, and 1e9 lies far above the highest filled
      // order value, 9999.
      manager.addSpline(Glimra::SplineManager::SplineInfo{-1, 2.0f, Torvik::ColorPMA(), 1e9f, top});
      manager.update();
      benchmark::DoNotOptimize(manager.vertices().data());
      state.PauseTiming();
      // The stroke is taken out and the manager updated with the timer stopped. Without this
      // second update, the next timed one would have to handle the removal too.
      manager.removeSpline(-1);
      manager.update();
      state.ResumeTiming();
    }
  }
  BENCHMARK(BM_ManagerUpdateAfterOneMore)->Unit(benchmark::kMicrosecond);
} // namespace
