// SplineRenderSteps.cpp - the GL-free steps of stroke drawing.
#include "SplineRenderSteps.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace Glimra::SplineRenderSteps
{
  // Truncation goes toward zero, so a minScale below 1 rounds up to its level. With 0.1 and 8,
  // log2 gives -3.32 and 3, hence offset -3 and count 3 + 3 + 1 = 7.
  LevelRange levelRange(float minScale, float maxScale)
  {
    LevelRange range;
    range.offset = int(std::trunc(std::log2(double(minScale))));
    range.count = int(std::ceil(std::log2(double(maxScale)))) - range.offset + 1;
    // Options with maxScale below minScale still get one level.
    range.count = std::max(range.count, 1);
    return range;
  }

  int levelForScale(float scale, const LevelRange& range)
  {
    // The offset is subtracted before truncating, so the level counts from the range's start: at
    // offset -3, scale 0.3 gives trunc(-1.74 + 3) = 1.
    const double level = std::trunc(std::log2(double(scale)) - double(range.offset));
    // A NaN or zero scale gives the lowest level rather than an undefined cast.
    if (!(level > 0.0))
      return 0;
    // Clamping before the cast also keeps an infinite scale from reaching the int conversion.
    if (level >= double(range.count - 1))
      return range.count - 1;
    return int(level);
  }

  LevelChoice chooseLevel(float scale, int storedLevel, const LevelRange& range)
  {
    const int l1 = levelForScale(scale, range);
    // With offset -3, level 3 starts at scale 1. Stored level 3 survives 0.95, since 1.045 still
    // selects it, but at 0.9 the test value 0.99 selects level 2 and the view drops to it.
    const int l2 = levelForScale(scale * 1.1f, range);
    if (l2 == storedLevel)
      return {storedLevel, false};
    // Zooming in can land here without a change: at scale 1.9 the enlarged 2.09 selects level 4,
    // yet level 3 is kept until the scale itself reaches 2.
    return {l1, storedLevel != l1};
  }

  float levelFactor(const LevelRange& range, int level) { return float(1.0 / std::exp2(double(range.offset + level))); }

  Geomi::Rectf visibleArea(const Geomi::Rectf& clipBounds, const Geomi::Matrix3f& transform)
  {
    const Geomi::Matrix3f inverse = transform.inverse(nullptr, 1e-8f);
    const Geomi::Vector2f corners[4] = {
      clipBounds.low, {clipBounds.high.x, clipBounds.low.y}, clipBounds.high, {clipBounds.low.x, clipBounds.high.y}};
    Geomi::Rectf area;
    // Under rotation or shear any corner may hold an extreme, so two opposite ones would not do.
    for (const Geomi::Vector2f& corner : corners)
      area.expand(inverse.mapProjective(corner));
    return area;
  }

  Geomi::Rectf cullingRect(const Geomi::Rectf& visible)
  {
    const float dx = visible.width() * 0.1f;
    const float dy = visible.height() * 0.1f;
    return Geomi::Rectf({visible.low.x - dx, visible.low.y - dy}, {visible.high.x + dx, visible.high.y + dy});
  }

  bool isVisible(const Geomi::Rectf& bounds, const Geomi::Rectf& cull)
  {
    // Comparisons with NaN are false, so bounds holding NaN count as visible.
    return !(bounds.high.x < cull.low.x || bounds.low.x > cull.high.x || bounds.high.y < cull.low.y ||
             bounds.low.y > cull.high.y);
  }

  // The vertices must not be the store itself, as resizing or inserting can move its elements.
  Placement placeVertices(std::vector<Vertex>& store, DrawRecord& record, const std::vector<Vertex>& vertices)
  {
    const size_t oldCount = record.count;
    const size_t newCount = vertices.size();
    Placement placement;
    // A new record (0, 0) on an empty store also ends it, so its first vertices are reported as a
    // dirty range, not as appended.
    const bool endsStore = size_t(record.first) + oldCount == store.size();
    if (endsStore)
      store.resize(size_t(record.first) + newCount);
    else if (newCount > oldCount)
    {
      // The store's size must be read before the insert, while it is still the index of the first
      // new vertex.
      record.first = uint32_t(store.size());
      record.count = uint32_t(newCount);
      store.insert(store.end(), vertices.begin(), vertices.end());
      placement.appended = true;
      return placement;
    }
    std::copy(vertices.begin(), vertices.end(), store.begin() + std::ptrdiff_t(record.first));
    record.count = uint32_t(newCount);
    // With first 10 and 4 new vertices, bytes 240 to 336 are dirty. After shrinking inside the
    // store, leftover vertices stay there beyond the record's count.
    placement.dirtyBegin = size_t(record.first) * vertexBytes;
    placement.dirtyEnd = (size_t(record.first) + newCount) * vertexBytes;
    return placement;
  }

  bool isViewExpired(const Torvik::TimeStamp& lastUsed, const Torvik::TimeStamp& now)
  {
    // The comparison is strict: a view used exactly 9 seconds ago is kept.
    return lastUsed < now - Torvik::TimeStamp::createDHMS(0, 0, 0, viewExpirySeconds);
  }

  namespace
  {
    void writeColumns(uint8_t* out, const Geomi::Matrix4f& m)
    {
      // Row-major in memory; the program reads columns.
      const Geomi::Matrix4f t = m.transposed();
      std::memcpy(out, t.data(), 16 * sizeof(float));
    }
  }

  void writeStrokeBlock(void* out, const Geomi::Matrix4f& view, const Geomi::Matrix4f& model, float opacity,
                        float depth)
  {
    auto* bytes = static_cast<uint8_t*>(out);
    writeColumns(bytes, view);
    writeColumns(bytes + 64, model);
    const float factor[4] = {opacity, opacity, opacity, opacity};
    std::memcpy(bytes + 128, factor, sizeof(factor));
    std::memcpy(bytes + 144, &depth, sizeof(float));
  }

  void writeTimedBlock(void* out, const Geomi::Matrix4f& view, const Geomi::Matrix4f& model, float opacity, float depth,
                       float time)
  {
    // This must come first, because it fills bytes 128-143 with the plain opacity that is
    // overwritten below.
    writeStrokeBlock(out, view, model, opacity, depth);
    // Timed strokes fade their premultiplied colour with the square of the
    // opacity and their alpha with the opacity itself.
    const float square = opacity * opacity;
    // Opacity 0.5 gives (0.25, 0.25, 0.25, 0.5).
    const float factor[4] = {square, square, square, opacity};
    auto* bytes = static_cast<uint8_t*>(out);
    std::memcpy(bytes + 128, factor, sizeof(factor));
    std::memcpy(bytes + 148, &time, sizeof(float));
  }
} // namespace Glimra::SplineRenderSteps
