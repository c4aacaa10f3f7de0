// Glimra/gl/spline/BezierSplineRenderer.hpp - many ink strokes drawn with one
// batched command per view and frame: strokes by 64-bit id, tessellated
// lazily per level of detail, packed into one vertex store per GL context,
// culled against the visible area and drawn in depth order. Views not drawn
// for 9 seconds are forgotten by a background cleaner.
#pragma once

#include <Glimra/BezierNode.hpp>
#include <Glimra/spline/SplineStyle.hpp>

#include <Geomi/RectT.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace Glimra
{
  class RenderContext;

  /// The stroke API is for the application thread between frames; render
  /// runs on the render threads, one per GL context.
  class BezierSplineRenderer
  {
  public:
    struct Stroke
    {
      /// 0 in addStroke asks for a new id.
      int64_t id = 0;
      /// Empty: computed from the path.
      Geomi::Rectf bounds;
      /// Owned by the caller; must live while the stroke is held.
      const std::vector<BezierNode>* path = nullptr;
      Torvik::ColorPMA color{1.0f, 1.0f, 1.0f, 1.0f};
      float depth = 0.0f;
      SplineStyle style{1, 1};
    };

    /// Counters that every render adds to.
    struct RenderStatistics
    {
      std::atomic<uint32_t> vertices{0};
      std::atomic<uint32_t> strokesDrawn{0};
      std::atomic<uint32_t> strokesHeld{0};
    };

    struct RenderOptions
    {
      float minScale = 0.001f;
      float maxScale = 10000.0f;
      /// Centre-line and outline tolerances at scale 1, in view units.
      float tolerance = 0.2f;
      float outlineTolerance = 0.2f;
      std::shared_ptr<RenderStatistics> statistics;
      /// A line strip instead of a triangle strip, to inspect outlines.
      bool drawLines = false;
      bool disableCulling = false;
    };

    BezierSplineRenderer();
    explicit BezierSplineRenderer(const RenderOptions& options);
    ~BezierSplineRenderer();
    BezierSplineRenderer(const BezierSplineRenderer&) = delete;
    BezierSplineRenderer& operator=(const BezierSplineRenderer&) = delete;

    RenderOptions renderOptions() const;
    void setRenderOptions(const RenderOptions& options);

    /// The stroke's id, or 0 for a null path or an id already held.
    int64_t addStroke(const Stroke& stroke);
    /// The default Stroke for an unknown id.
    Stroke stroke(int64_t id) const;
    Stroke takeStroke(int64_t id);
    void setStrokeColor(int64_t id, const Torvik::ColorPMA& color);
    void setStrokeDepth(int64_t id, float depth);
    /// Empty bounds are computed from the path.
    void setStrokePath(int64_t id, const std::vector<BezierNode>* path, const Geomi::Rectf& bounds);
    void setStrokeStyle(int64_t id, SplineStyle style);
    void clear();

    /// Draws the visible strokes for the context's current view.
    void render(RenderContext& context) const;

    /// Views of all contexts drawn since the last sweep.
    size_t viewCountForTesting() const;
    /// Tessellations made so far (one per stroke and level).
    uint64_t tessellationCountForTesting() const;
    /// The cleaner's sweep with `now` as the current time.
    void sweepViewsForTesting(const Torvik::TimeStamp& now);

    struct D;

  private:
    std::unique_ptr<D> d;
  };
} // namespace Glimra
