// Glimra/gl/spline/SplineRenderSteps.hpp - the steps of stroke drawing that
// need no GL context: levels of detail with their hysteresis, the visible
// area and its culling margin, placing a stroke's vertices in a per-context
// vertex store with the dirty byte range that follows, the expiry of unused
// views and the uniform blocks of the stroke programs.
#pragma once

#include <Glimra/spline/BezierSplineTessellator.hpp>

#include <Geomi/Matrix3T.hpp>
#include <Geomi/Matrix4T.hpp>
#include <Geomi/RectT.hpp>

#include <Torvik/time/TimeStamp.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Glimra::SplineRenderSteps
{
  using Vertex = BezierSplineTessellator::Vertex;

  /// Bytes of one stored vertex: two position floats and four colour floats.
  constexpr size_t vertexBytes = sizeof(Vertex);
  static_assert(vertexBytes == 24);
  /// Bytes of the uniform block of the stroke program: view and model
  /// matrices, the colour factor and the depth.
  constexpr size_t strokeBlockBytes = 148;
  /// The timed program's block adds the time of the frame.
  constexpr size_t timedBlockBytes = 152;
  /// A view not drawn for this long loses its draw list.
  constexpr int viewExpirySeconds = 9;

  /// Levels of detail for view scales minScale ... maxScale: level L covers
  /// scales around 2^(offset + L).
  struct LevelRange
  {
    int offset = 0;
    int count = 1;
    bool operator==(const LevelRange&) const = default;
  };

  LevelRange levelRange(float minScale, float maxScale);
  /// clamp(trunc(log2(scale) - offset), 0, count - 1).
  int levelForScale(float scale, const LevelRange& range);

  struct LevelChoice
  {
    int level = 0;
    /// The view's culling rectangle must be rebuilt: its level changed.
    bool resetRect = false;
  };
  /// The stored level stays while scale x 1.1 still selects it, so that
  /// zooming out slowly does not flicker between two levels.
  LevelChoice chooseLevel(float scale, int storedLevel, const LevelRange& range);
  /// 1 / 2^(offset + level): the tessellation tolerances at that level are
  /// the option values times this.
  float levelFactor(const LevelRange& range, int level);

  /// The clip bounds mapped into stroke coordinates through the inverse of
  /// the model transform (its adjugate alone when the determinant is at most
  /// 1e-8 in magnitude): the bounds of the four mapped corners.
  Geomi::Rectf visibleArea(const Geomi::Rectf& clipBounds, const Geomi::Matrix3f& transform);
  /// The visible area grown by 10 % of its width left and right and 10 % of
  /// its height above and below.
  Geomi::Rectf cullingRect(const Geomi::Rectf& visible);
  /// False only when the bounds lie wholly on one side of the culling
  /// rectangle; touching counts as visible.
  bool isVisible(const Geomi::Rectf& bounds, const Geomi::Rectf& cull);

  /// Where one stroke's vertices of one level lie in a vertex store.
  struct DrawRecord
  {
    float depth = 0.0f;
    int64_t id = 0;
    uint32_t first = 0;
    uint32_t count = 0;
    uint64_t version = 0;
  };

  struct Placement
  {
    /// The vertices went to the end of the store; its old range is unused.
    bool appended = false;
    /// Bytes written in place, to be marked dirty; empty when appended.
    size_t dirtyBegin = 0;
    size_t dirtyEnd = 0;
  };
  /// Writes `vertices` over the record's range when the range ends the store
  /// (the store is resized to fit) or when they fit in it; otherwise appends
  /// them and moves the record there. The record's count becomes theirs.
  Placement placeVertices(std::vector<Vertex>& store, DrawRecord& record, const std::vector<Vertex>& vertices);

  /// True when a view last drawn at `lastUsed` is older than the expiry at
  /// `now`.
  bool isViewExpired(const Torvik::TimeStamp& lastUsed, const Torvik::TimeStamp& now);

  /// The 148-byte block: bytes 0-63 the view matrix and 64-127 the model
  /// matrix, each written column by column, 128-143 the opacity four times,
  /// 144-147 the depth.
  void writeStrokeBlock(void* out, const Geomi::Matrix4f& view, const Geomi::Matrix4f& model, float opacity,
                        float depth);
  /// The 152-byte block of timed strokes: as the stroke block but with the
  /// colour factor (o^2, o^2, o^2, o), followed at byte 148 by the time up to
  /// which points are shown.
  void writeTimedBlock(void* out, const Geomi::Matrix4f& view, const Geomi::Matrix4f& model, float opacity, float depth,
                       float time);
} // namespace Glimra::SplineRenderSteps
