/*
 * Keeps ink strokes by id in a map, orders them by depth through pointers into that map, and lays
 * them out as triangle strips in one shared vertex vector. Beginning, continuing, ending, adding,
 * removing and erasing strokes change the stroke data and set a dirty flag; update() then rebuilds
 * the batches and tells the buffer from which byte on it changed. Finished strokes lie first in
 * the vector and are reused where possible, live ones are laid out again behind them. The erasers
 * share split(), which cuts centre lines into pieces, and the text form writes and reads the same
 * stroke data.
 */
#include <Glimra/spline/SplineManager.hpp>

#include <Glimra/render/Buffer.hpp>
#include <Glimra/render/VertexArray.hpp>
#include <Glimra/render/VertexDescription.hpp>
#include <Glimra/spline/BezierCurve.hpp>

#include <Attrix/Node.hpp>

#include <Torvik/log/Trace.hpp>

#include <Geomi/Circle.hpp>
#include <Geomi/KeyStone.hpp>
#include <Geomi/Matrix3T.hpp>
#include <Geomi/Rectangle.hpp>
#include <Geomi/Vector4T.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

namespace Glimra
{
  namespace
  {
    using Vec2 = Geomi::Vector2f;

    /// Slack of the vertex buffer's allocation, so that a growing drawing is
    /// not respecified on every stroke.
    constexpr size_t managerBufferSlack = 16384;

    // The comparisons are strict, so boxes that merely share an edge or a corner are not disjoint
    // and still go on to the exact tests.
    bool managerDisjoint(const Geomi::Rectf& a, const Geomi::Rectf& b)
    {
      return a.low.x > b.high.x || b.low.x > a.high.x || a.low.y > b.high.y || b.low.y > a.high.y;
    }

    /// %g with precision 6, in the C locale whatever the process's locale is.
    void managerAppendNumber(QString& out, float value)
    {
      // Six significant digits with sign, point and exponent stay far below 32 characters, so the
      // conversion cannot run out of room. 0.1234567 is written as 0.123457.
      char buffer[32];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
      out += QLatin1String(buffer, int(result.ptr - buffer));
    }

    /// The whole field as a number; 0 when it does not parse.
    template <typename T>
    T managerParse(const QString& field)
    {
      const QByteArray bytes = field.toLatin1();
      T value{};
      const auto result = std::from_chars(bytes.constData(), bytes.constData() + bytes.size(), value);
      // A number followed by anything else is refused as a whole: "12x" gives 0, not 12. Empty and
      // out-of-range fields give 0 too.
      if (result.ec != std::errc() || result.ptr != bytes.constData() + bytes.size())
        return T{};
      return value;
    }
  } // namespace

  // Declared ahead because the entry stores an iterator into a multimap whose values point to
  // entries.
  struct SplineManagerEntry;
  using SplineManagerDepthOrder = std::multimap<float, SplineManagerEntry*>;

  // One stroke with everything derived from it. The points are the source; curves and bounds
  // follow from them and have to be kept in step by whoever changes the points.
  struct SplineManagerEntry
  {
    float width = 0.0f;
    Torvik::ColorPMA color;
    float depth = 0.0f;
    QList<Vec2> points;
    /// Control-point bounds of all curves and of the first anchor; no width.
    Geomi::Rectf bounds;
    std::vector<BezierCurve> curves;
    /// Added whole or ended; false while drawn live.
    bool complete = false;
    /// The stroke's own strip, kept for finished strokes.
    std::vector<SplineManager::Vertex> cachedVertices;
    /// The strip in the shared vertices is valid at [firstVertex, endVertex).
    bool cached = false;
    int32_t firstVertex = 0;
    int32_t endVertex = 0;
    std::optional<SplineManagerDepthOrder::iterator> depthPosition;

    // Derives curves and bounds from the points, one curve per step of three with the anchor
    // shared: 7 points give curves over 0..3 and 3..6. Points after the last whole curve are
    // ignored, and a single point gives bounds but no curve.
    void rebuildCurves()
    {
      bounds = Geomi::Rectf();
      curves.clear();
      for (qsizetype k = 0; k < points.size(); k += 3)
      {
        if (k == 0)
        {
          bounds.expand(points[0]);
          continue;
        }
        BezierCurve curve;
        for (int i = 0; i < 4; ++i)
          curve.set(i, points[k - 3 + i]);
        bounds = bounds.united(curve.bounds());
        curves.push_back(curve);
      }
    }
    // Needed before a stroke's geometry or colour is replaced, since tessellate() copies a
    // finished stroke's kept strip without comparing it with the points.
    void dropCache()
    {
      cachedVertices.clear();
      cached = false;
    }
    SplineManager::SplineInfo info(int64_t id) const { return {id, width, color, depth, points}; }
  };

  // Lives on the heap behind the manager's pointer, so moving a manager hands over the pointer and
  // leaves the entry addresses held by depthOrder intact.
  struct SplineManager::D
  {
    std::vector<Vertex> vertices;
    std::vector<Batch> batches;
    /// std::map keeps its values in place, so depthOrder may point at them.
    std::map<int64_t, SplineManagerEntry> splines;
    SplineManagerDepthOrder depthOrder;
    /// Bounds of the drawing as of the last update.
    Geomi::Rectf bounds;
    /// The last update's bounds widened by every stroke added or drawn
    /// since: the erasers' early out must see strokes the update has not
    /// laid out yet, or they could not be erased.
    Geomi::Rectf eraseBounds;
    Buffer buffer;
    VertexArray vertexArray;
    bool translucent = false;
    VertexDescription vertexDescription;
    bool dirty = true;

    D()
    {
      // The attributes follow the member order of Vertex: two position floats, then four colour
      // floats, 24 bytes in all. A change to Vertex has to be matched here.
      vertexDescription.addAttribute<Geomi::Vector2f>("vertex_position");
      vertexDescription.addAttribute<Geomi::Vector4T<float>>("vertex_color");
      vertexArray.addBinding(buffer, vertexDescription);
    }

    // Creates an empty entry when the id is missing; find() is the lookup that leaves the map as
    // it is.
    SplineManagerEntry& entry(int64_t id) { return splines[id]; }
    SplineManagerEntry* find(int64_t id)
    {
      auto it = splines.find(id);
      return it == splines.end() ? nullptr : &it->second;
    }
    // The hint from lower_bound puts the new element ahead of its equals, so among strokes of one
    // depth the latest inserted is drawn first and ends up below the others. The key is a copy of
    // e.depth: to change a stroke's depth, drop it from the order and insert it again.
    void insertDepth(SplineManagerEntry& e)
    {
      // Before the strokes of equal depth.
      e.depthPosition = depthOrder.insert(depthOrder.lower_bound(e.depth), {e.depth, &e});
    }
    // Does nothing for an entry that is not in the order, so it can be called on one just created.
    // It has to run before the entry is erased from the map, or depthOrder would keep a dangling
    // pointer.
    void dropDepth(SplineManagerEntry& e)
    {
      if (e.depthPosition)
        depthOrder.erase(*e.depthPosition);
      e.depthPosition.reset();
    }
    void noteAdded(const SplineManagerEntry& e)
    {
      if (e.bounds.isEmpty())
        return;
      // Half the width goes on each side: bounds (0, 0) to (10, 10) with width 4 widen the erase
      // bounds to cover (-2, -2) to (12, 12). A negative width counts as 0.
      const float h = std::max(e.width, 0.0f) * 0.5f;
      eraseBounds = eraseBounds.united(Geomi::Rectf(e.bounds.low - Vec2(h, h), e.bounds.high + Vec2(h, h)));
    }
    // An entry that already has a depth position is being replaced, so its place in the order and
    // its strip go first. The insertion comes after the new depth is set because that depth is the
    // key.
    void add(const SplineInfo& info)
    {
      SplineManagerEntry& e = entry(info.id);
      if (e.depthPosition)
      {
        dropDepth(e);
        e.dropCache();
      }
      e.width = info.width;
      e.color = info.color;
      e.depth = info.depth;
      e.points = info.points;
      e.rebuildCurves();
      insertDepth(e);
      e.complete = true;
      noteAdded(e);
      dirty = true;
    }
    void remove(int64_t id)
    {
      auto it = splines.find(id);
      if (it == splines.end())
        return;
      dropDepth(it->second);
      splines.erase(it);
      dirty = true;
    }
    // The map is copied by value, so the copied entries still hold iterators into the other
    // manager's order. Those are reset, not erased, and each entry is inserted into this manager's
    // own order.
    void copyFrom(const D& other)
    {
      splines = other.splines;
      depthOrder.clear();
      for (auto& [id, e] : splines)
      {
        e.depthPosition.reset();
        insertDepth(e);
      }
      bounds = other.bounds;
      eraseBounds = other.eraseBounds;
      vertices = other.vertices;
      batches = other.batches;
      translucent = other.translucent;
      dirty = true;
      // The copied vertices lie at another address than the source's, so the buffer has to be
      // pointed at them at once, even before the next update.
      upload(0);
    }

    void tessellate(SplineManagerEntry& e);
    void upload(size_t firstVertex);

    /// The shared part of both erasers; `map` takes a stroke point into
    /// eraser space, where R is the eraser region.
    struct Region
    {
      // Both erasers fill in the same operations, so split() need not know the eraser's shape. The
      // circle works in drawing space with an identity map, the rectangle in a square from -1 to
      // 1.
      std::function<Vec2(Vec2)> map;
      std::function<bool(Vec2)> containsPoint;
      std::function<bool(const Geomi::Rectf&)> containsBox;
      Geomi::Rectf box;
      std::function<void(const BezierCurve&, std::vector<float>&)> crossings;
    };
    bool split(int64_t id, const SplineManagerEntry& e, const Region& region, QList<SplineInfo>& pieces);
    void finishErase(const QList<SplineInfo>& removedHere, const QList<SplineInfo>& pieces, QList<SplineInfo>* removed,
                     QList<SplineInfo>* added);
  };

  SplineManager::SplineManager() : d(std::make_unique<D>()) {}

  SplineManager::~SplineManager() = default;

  SplineManager::SplineManager(const SplineManager& other) : d(std::make_unique<D>())
  {
    // A moved-from source has no data; its copy is an empty manager.
    if (other.d)
      d->copyFrom(*other.d);
  }

  SplineManager& SplineManager::operator=(const SplineManager& other)
  {
    if (this == &other)
      return *this;
    // The copy is built completely before it replaces the old data, so an exception while copying
    // leaves this manager as it was.
    auto fresh = std::make_unique<D>();
    if (other.d)
      fresh->copyFrom(*other.d);
    d = std::move(fresh);
    return *this;
  }

  SplineManager::SplineManager(SplineManager&& other) noexcept = default;
  SplineManager& SplineManager::operator=(SplineManager&& other) noexcept = default;

  int64_t SplineManager::beginSpline(const Geomi::Vector2f& point, float width, const Torvik::ColorPMA& color,
                                     float depth)
  {
    SplineData data;
    data.width = width;
    data.color = color;
    data.depth = depth;
    data.points.append(point);
    return beginSpline(data, -1);
  }

  int64_t SplineManager::beginSpline(const SplineData& data, int64_t id)
  {
    // Only negative ids ask for a new one; 0 is kept as a given id.
    if (id < 0)
      id = Attrix::Node::generateId();
    SplineManagerEntry& e = d->entry(id);
    // Leaves the order while the old position is still known; the entry goes back in below, once
    // its new depth is set.
    d->dropDepth(e);
    // A finished stroke begun again is live: its strip is rebuilt at every update.
    e.complete = false;
    e.dropCache();
    e.width = data.width;
    e.color = data.color;
    e.depth = data.depth;
    e.points = data.points;
    e.rebuildCurves();
    d->insertDepth(e);
    d->noteAdded(e);
    d->dirty = true;
    return id;
  }

  void SplineManager::continueSpline(int64_t id, const Geomi::Vector2f& point, float minDistance)
  {
    SplineManagerEntry* e = d->find(id);
    if (!e)
      return;
    QList<Vec2>& points = e->points;
    const qsizetype n = points.size();
    // A stroke begun without points gets its first anchor here. There is no curve yet, so update()
    // passes over it.
    if (n == 0)
    {
      points.append(point);
      e->bounds = Geomi::Rectf(point, point);
      d->noteAdded(*e);
      d->dirty = true;
      return;
    }
    // Accepted are 1 point, or 4, 7, 10 and so on with curves present. The code below indexes n -
    // 4 and takes the last curve, which need this shape.
    if (n != 1 && (n < 4 || (n - 1) % 3 != 0 || e->curves.empty()))
    {
      Torvik::Trace::warning("SplineManager::continueSpline # stroke %lld holds %lld control points, not an anchor "
                             "and whole curves; left unchanged",
                             static_cast<long long>(id), static_cast<long long>(n));
      return;
    }
    // points[n - 4] is the start of the last curve. With minDistance 5 and a start at (0, 0), a
    // pen at (3, 0) moves the curve's end there; a pen then at (6, 0) is 6 away and opens a new
    // curve from (3, 0) to (6, 0).
    const bool reaim = n >= 4 && minDistance > (point - points[n - 4]).length();
    if (reaim)
    {
      BezierCurve& curve = e->curves.back();
      // The start stays and the end follows the pen. The inner controls are made anew, so they are
      // copied back to keep the point list equal to the curve.
      curve.setEndPoints(curve.points()[0], point);
      points[n - 3] = curve.points()[1];
      points[n - 2] = curve.points()[2];
      points[n - 1] = point;
      // Bounds only grow while drawing: places the curve's end has left stay included until the
      // curves are rebuilt, as endSpline() does.
      e->bounds = e->bounds.united(curve.bounds());
    }
    else
    {
      BezierCurve curve;
      // The new curve starts at the previous end point, which is already in the list, so only
      // three points are appended.
      curve.setEndPoints(points.back(), point);
      points.append(curve.points()[1]);
      points.append(curve.points()[2]);
      points.append(point);
      e->bounds = e->bounds.united(curve.bounds());
      e->curves.push_back(curve);
    }
    d->noteAdded(*e);
    d->dirty = true;
  }

  // Walks the inner anchors and drops those whose removal bends the line little enough, then
  // rebuilds the curves. A stroke of fewer than 4 points is only marked finished.
  void SplineManager::endSpline(int64_t id)
  {
    SplineManagerEntry* e = d->find(id);
    if (!e)
      return;
    e->complete = true;
    // The tolerance scales with the diagonal of the stroke's bounds: 300 by 400 gives a diagonal
    // of 500 and a tolerance of 0.25. It is read before the rebuild changes the bounds.
    const float tolerance =
      0.0005f * std::sqrt(e->bounds.width() * e->bounds.width() + e->bounds.height() * e->bounds.height());
    const QList<Vec2> old = e->points;
    if (old.size() >= 4)
    {
      // The first anchor and its outgoing control are always kept. With 7 points, dropping anchor
      // 3 leaves points 0, 1, 5 and 6, a single curve; keeping it leaves the list as it was.
      QList<Vec2> merged{old[0], old[1]};
      Vec2 start = old[0];
      float accumulated = 0.0f;
      qsizetype k = 3;
      for (; k + 3 < old.size(); k += 3)
      {
        // Measures a curve from the last kept anchor to the next one, with both inner controls on
        // the anchor in question.
        const float deviation = BezierCurve::curveValue(BezierCurve({start, old[k], old[k], old[k + 3]}));
        if (tolerance > deviation + accumulated)
        {
          // Half of each dropped deviation is carried on, so many small bends cannot add up
          // unnoticed. With tolerance 0.25 and deviations 0.1, 0.1 and 0.2, the first two anchors
          // go (carry 0.05, then 0.1), and the third stays because 0.2 + 0.1 exceeds 0.25.
          accumulated += deviation * 0.5f;
          continue;
        }
        // A kept anchor brings its incoming and outgoing controls along, which holds the list at
        // one anchor plus three points per curve.
        merged << old[k - 1] << old[k] << old[k + 1];
        start = old[k];
        accumulated = 0.0f;
      }
      // After the loop k is the last anchor, so the final curve is closed with its own incoming
      // control. With exactly 4 points the loop does not run and the same four come out.
      merged << old[k - 1] << old[k];
      e->points = merged;
      e->rebuildCurves();
    }
    d->dirty = true;
  }

  int64_t SplineManager::addSpline(const SplineData& data)
  {
    const int64_t id = Attrix::Node::generateId();
    d->add({id, data.width, data.color, data.depth, data.points});
    return id;
  }

  void SplineManager::addSpline(const SplineInfo& info) { d->add(info); }

  void SplineManager::addSplines(const QList<SplineInfo>& infos)
  {
    for (const SplineInfo& info : infos)
      d->add(info);
  }

  void SplineManager::addAndRemoveSplines(const QList<SplineInfo>& add, const QList<SplineInfo>& remove)
  {
    // Adding comes first, so an id named in both lists ends up removed.
    addSplines(add);
    removeSplines(remove);
  }

  void SplineManager::addAndRemoveSplines(const QList<SplineInfo>& add, const std::vector<int64_t>& remove)
  {
    addSplines(add);
    for (const int64_t id : remove)
      d->remove(id);
  }

  void SplineManager::removeSpline(int64_t id) { d->remove(id); }

  void SplineManager::removeSplines(const QList<SplineInfo>& infos)
  {
    for (const SplineInfo& info : infos)
      d->remove(info.id);
  }

  QList<SplineManager::SplineInfo> SplineManager::allSplines() const
  {
    QList<SplineInfo> out;
    for (const auto& [id, e] : d->splines)
      out.append(e.info(id));
    return out;
  }

  SplineManager::SplineData SplineManager::spline(int64_t id) const
  {
    const SplineManagerEntry* e = d->find(id);
    if (!e)
      return {};
    return {e->width, e->color, e->depth, e->points};
  }

  Geomi::Rectf SplineManager::boundingBox() const { return d->bounds; }

  Geomi::Rectf SplineManager::boundingBox(int64_t id) const
  {
    const SplineManagerEntry* e = d->find(id);
    return e ? e->bounds : Geomi::Rectf();
  }

  // The order is ascending, so its last key is the largest. Strokes without a curve count too,
  // though they are not drawn.
  float SplineManager::currentDepth() const { return d->depthOrder.empty() ? 0.0f : d->depthOrder.rbegin()->first; }

  bool SplineManager::isEmpty() const { return d->vertices.empty(); }

  void SplineManager::clear()
  {
    if (!d)
      return;
    d->depthOrder.clear();
    d->splines.clear();
    d->vertices.clear();
    d->batches.clear();
    d->bounds = Geomi::Rectf();
    d->eraseBounds = Geomi::Rectf();
    d->translucent = false;
  }

  const std::vector<SplineManager::Vertex>& SplineManager::vertices() const { return d->vertices; }
  const std::vector<SplineManager::Batch>& SplineManager::batches() const { return d->batches; }
  bool SplineManager::isTranslucent() const { return d->translucent; }
  const VertexArray& SplineManager::vertexArray() const { return d->vertexArray; }
  const Buffer& SplineManager::buffer() const { return d->buffer; }

  // Two passes: finished strokes are laid out in depth order, then live ones behind them, while
  // the batches keep the depth order of both. For finished A with 10 vertices, live L, then
  // finished B with 12, the vertices run A, B, L and the batches start at 0, 22 and 10. Drawing on
  // L thus leaves A and B in place.
  void SplineManager::update()
  {
    if (!d->dirty)
      return;
    d->batches.clear();
    d->translucent = false;
    d->bounds = Geomi::Rectf();
    bool prefixValid = true;
    int32_t next = 0;
    size_t firstChanged = 0;
    float maxWidth = 0.0f;
    // Holds batch indices, not pointers, because the batch vector may reallocate as it grows.
    std::vector<std::pair<SplineManagerEntry*, size_t>> live;
    // Neighbours in depth order with the same state share one batch, since their strips are joined
    // within the vertices.
    const auto lastIs = [this](bool complete) { return !d->batches.empty() && d->batches.back().complete == complete; };
    for (auto& [depth, e] : d->depthOrder)
    {
      if (e->curves.empty())
        continue;
      d->translucent = d->translucent || e->color.alpha() < 0.999f;
      if (!e->complete)
      {
        if (!lastIs(false))
          d->batches.push_back({-1, 0, false});
        // The batch is reserved now to hold its place in the drawing order; its start stays -1
        // until the second pass knows where the live vertices begin.
        live.emplace_back(e, d->batches.size() - 1);
        continue;
      }
      // A strip is reused only if it still begins exactly where the unchanged front part ends.
      // After a removal the next stroke starts too far back, fails this test and is laid out
      // again, as is every finished stroke after it.
      if (prefixValid && e->cached && e->firstVertex == next)
      {
        if (!lastIs(true))
          d->batches.push_back({next, 0, true});
        d->batches.back().count += e->endVertex - e->firstVertex;
        next = e->endVertex;
      }
      else
      {
        if (prefixValid)
        {
          // The first mismatch ends the reusable part for good. Cutting the vector here drops the
          // outdated finished strips and the old live ones behind them.
          prefixValid = false;
          firstChanged = size_t(next);
          d->vertices.resize(size_t(next));
        }
        const int32_t start = int32_t(d->vertices.size());
        d->tessellate(*e);
        if (!lastIs(true))
          d->batches.push_back({start, 0, true});
        d->batches.back().count += int32_t(d->vertices.size()) - start;
      }
      d->bounds = d->bounds.united(e->bounds);
      maxWidth = std::max(maxWidth, e->width);
    }
    if (prefixValid)
    {
      // All finished strokes were reused, so only the live tail of the last update is cut off.
      firstChanged = size_t(next);
      d->vertices.resize(size_t(next));
    }
    for (auto& [e, batch] : live)
    {
      const int32_t start = int32_t(d->vertices.size());
      d->tessellate(*e);
      Batch& b = d->batches[batch];
      // Only the first live stroke of a batch sets its start; further ones lie directly behind it
      // and add to the count.
      if (b.first < 0)
        b.first = start;
      b.count += int32_t(d->vertices.size()) - start;
      d->bounds = d->bounds.united(e->bounds);
      maxWidth = std::max(maxWidth, e->width);
    }
    if (!d->bounds.isEmpty())
    {
      // The widest stroke's half width is used on every side, so the box may be larger than the
      // ink where the outer strokes are thin.
      const float h = maxWidth * 0.5f;
      d->bounds = Geomi::Rectf(d->bounds.low - Vec2(h, h), d->bounds.high + Vec2(h, h));
    }
    // Everything is laid out now, so the growth noted since the last update can be dropped.
    d->eraseBounds = d->bounds;
    d->upload(firstChanged);
    d->dirty = false;
  }

  // Appends one stroke's strip to the shared vertices and records its range. The range includes
  // the two joining vertices, the kept strip does not, because those depend on what lies before
  // it. The stroke needs at least one curve.
  void SplineManager::D::tessellate(SplineManagerEntry& e)
  {
    e.firstVertex = int32_t(vertices.size());
    if (e.complete && !e.cachedVertices.empty())
    {
      if (!vertices.empty())
      {
        const Vertex last = vertices.back();
        // Repeating the last vertex and the next first vertex yields triangles without area, so
        // two strips draw as one. Adding two keeps the vertex count even, and with it the winding
        // of what follows.
        vertices.push_back(last);
        vertices.push_back(e.cachedVertices.front());
      }
      vertices.insert(vertices.end(), e.cachedVertices.begin(), e.cachedVertices.end());
      e.cached = true;
      e.endVertex = int32_t(vertices.size());
      return;
    }
    QList<Vec2> line{e.curves.front().points()[0]};
    for (const BezierCurve& curve : e.curves)
      BezierCurve::evaluateCurve(curve, line);

    const float h = e.width * 0.5f;
    const auto vertex = [&e](Vec2 p) { return Vertex{p, e.color}; };
    Vec2 dir = line[1] - line[0];
    dir.normalize();
    // The direction turned by a quarter: (1, 0) gives (0, 1). Every pair is pushed in the same
    // order, minus side before plus side, or the strip would cross itself.
    Vec2 normal(-dir.y, dir.x);
    if (normal.length() < 1e-5f)
      normal = Vec2(1.0f, 0.0f);
    else
      normal.normalize();
    const bool joins = !vertices.empty();
    if (joins)
    {
      const Vertex last = vertices.back();
      vertices.push_back(last);
      vertices.push_back(vertex(line[0] - normal * h));
    }
    const size_t stripStart = vertices.size();
    vertices.push_back(vertex(line[0] - normal * h));
    vertices.push_back(vertex(line[0] + normal * h));
    for (qsizetype k = 1; k < line.size(); ++k)
    {
      const Vec2 p = line[k];
      // The last point has no successor, so the line is extended straight on; the strip then ends
      // square to its last segment.
      const Vec2 q = k + 1 < line.size() ? line[k + 1] : p * 2.0f - line[k - 1];
      Vec2 e2 = q - p;
      // Nearly coinciding samples have no usable direction of their own, so the previous one is
      // carried on.
      if (e2.length() < 1e-5f)
        e2 = dir;
      else
        e2.normalize();
      // The sum of both segment normals points along the bisector of the joint. For a turn from
      // (1, 0) to (0, 1) the cosine against the first normal is 0.707, so a half width of 2 is
      // pushed out to 2.83, which keeps the edges parallel to the line.
      Vec2 m(-(dir.y + e2.y), dir.x + e2.x);
      m.normalize();
      // The mitre grows as 1 / cos of half the turn, at most to h / 0.7.
      const float c = std::clamp(m.dot(Vec2(-dir.y, dir.x)), 0.7f, 1.0f);
      vertices.push_back(vertex(p - m * (h / c)));
      vertices.push_back(vertex(p + m * (h / c)));
      dir = e2;
    }
    if (e.complete)
    {
      e.cachedVertices.assign(vertices.begin() + std::ptrdiff_t(stripStart), vertices.end());
      e.cached = true;
      e.endVertex = int32_t(vertices.size());
    }
    else
    {
      e.cached = false;
    }
  }

  void SplineManager::D::upload(size_t firstVertex)
  {
    const size_t bytes = vertices.size() * sizeof(Vertex);
    // The allocation is kept while the vector's address is the same and the size fits. Room made
    // for 1000 vertices is 24000 + 16384 bytes, which serves 1000 to 1682 vertices; beyond either
    // end it is specified again.
    if (buffer.data() != static_cast<const void*>(vertices.data()) || buffer.bufferSize() < bytes ||
        buffer.bufferSize() > bytes + managerBufferSlack)
    {
      buffer.setData(vertices.data(), bytes, Buffer::USAGE_DYNAMIC_DRAW, bytes + managerBufferSlack);
      return;
    }
    const size_t from = std::min(firstVertex * sizeof(Vertex), bytes);
    // Vertices before the first changed one are already in the buffer, so only the tail is marked
    // for renewal.
    buffer.invalidateRegion(from, bytes - from);
  }

  bool SplineManager::erase(const Geomi::Circle& circle, QList<SplineInfo>* removed, QList<SplineInfo>* added, QString*)
  {
    const Geomi::Rectf box = circle.boundingBox();
    // Nothing within reach is a success with nothing erased; the lists are left untouched.
    if (managerDisjoint(box, d->eraseBounds))
      return true;
    D::Region region;
    region.map = [](Vec2 p) { return p; };
    // The circle is captured by reference, which holds because the region does not outlive this
    // call.
    region.containsPoint = [&circle](Vec2 p) { return circle.contains(p); };
    region.containsBox = [&circle](const Geomi::Rectf& b) { return circle.contains(b); };
    region.box = box;
    region.crossings = [&circle](const BezierCurve& curve, std::vector<float>& ts) {
      BezierCurve::findIntersections(curve, circle, ts, 0.5f, 0.01f, 0.3f, 1);
    };
    std::vector<int64_t> ids;
    for (const auto& [id, e] : d->splines)
      ids.push_back(id);
    QList<SplineInfo> removedHere;
    QList<SplineInfo> pieces;
    for (const int64_t id : ids)
    {
      const SplineManagerEntry& e = d->splines.at(id);
      if (managerDisjoint(e.bounds, box))
        continue;
      // Whole only when the circle itself holds the stroke's bounds: its
      // bounding square would also hold ink in its corners that the circle
      // never touches.
      if (circle.contains(e.bounds) || d->split(id, e, region, pieces))
        removedHere.append(e.info(id));
    }
    // Changes are applied after the loop, so the map is not altered while strokes are still being
    // looked at.
    d->finishErase(removedHere, pieces, removed, added);
    return true;
  }

  bool SplineManager::erase(const Geomi::Rectangle& rectangle, QList<SplineInfo>* removed, QList<SplineInfo>* added,
                            QString* errorText)
  {
    const Geomi::Rectf box = rectangle.boundingBox();
    if (managerDisjoint(box, d->eraseBounds))
      return true;
    const std::array<Vec2, 4> corners = rectangle.computeCorners();
    const Geomi::Matrix3f toEraser = Geomi::KeyStone::projectionMatrix(corners.data());
    // Written as a negated comparison so that a determinant that is not a number is refused as
    // well.
    if (!(std::fabs(toEraser.determinant()) > 1e-8f))
    {
      if (errorText)
        *errorText = QStringLiteral("Failed to process eraser area");
      return false;
    }
    const Vec2 square[4] = {Vec2(-1, -1), Vec2(1, -1), Vec2(1, 1), Vec2(-1, 1)};
    // Takes the rectangle's corners to the corners of the square in the same order, so a turned
    // eraser can be tested as an axis-aligned box.
    const Geomi::Matrix3f m = Geomi::KeyStone::projectionMatrix(square) * toEraser.inverse();
    const Geomi::Rectf unit(-1.0f, -1.0f, 1.0f, 1.0f);
    D::Region region;
    region.map = [m](Vec2 p) {
      const Vec2 q = m.mapProjective(p);
      if (std::isfinite(q.x) && std::isfinite(q.y))
        return q;
      Torvik::Trace::error("BezierCurve::set # Control point must be finite!");
      return p;
    };
    region.containsPoint = [unit](Vec2 p) { return unit.contains(p); };
    region.containsBox = [unit](const Geomi::Rectf& b) {
      return b.low.x >= unit.low.x && b.low.y >= unit.low.y && b.high.x <= unit.high.x && b.high.y <= unit.high.y;
    };
    region.box = unit;
    region.crossings = [unit](const BezierCurve& curve, std::vector<float>& ts) {
      BezierCurve::findIntersections(curve, unit, ts, 0.5f, 0.01f, 0.3f, 1);
    };
    QList<SplineInfo> removedHere;
    QList<SplineInfo> pieces;
    for (const auto& [id, e] : d->splines)
    {
      // This test uses the stroke's box in drawing space, hence the rectangle's own bounding box
      // and not the unit square.
      if (managerDisjoint(e.bounds, box))
        continue;
      if (rectangle.contains(Geomi::Rectangle(e.bounds)) || d->split(id, e, region, pieces))
        removedHere.append(e.info(id));
    }
    d->finishErase(removedHere, pieces, removed, added);
    return true;
  }

  // Removes the cut strokes before adding the pieces. The caller's lists may be null, and are
  // appended to, so one list can collect several erase calls.
  void SplineManager::D::finishErase(const QList<SplineInfo>& removedHere, const QList<SplineInfo>& pieces,
                                     QList<SplineInfo>* removed, QList<SplineInfo>* added)
  {
    for (const SplineInfo& info : removedHere)
      remove(info.id);
    for (const SplineInfo& piece : pieces)
      add(piece);
    if (removed)
      removed->append(removedHere);
    if (added)
      added->append(pieces);
    if (!removedHere.isEmpty() || !pieces.isEmpty())
      dirty = true;
  }

  // Walks the curves in order and gathers what survives. A piece can consist of the rest of an
  // earlier cut curve, a run of untouched curves and the start of the next cut one. If the middle
  // of three curves is covered, points 0..3 and 6..9 become pieces. Returns false, with no piece
  // made, when no curve was cut or covered.
  bool SplineManager::D::split(int64_t, const SplineManagerEntry& e, const Region& region, QList<SplineInfo>& pieces)
  {
    const QList<Vec2>& points = e.points;
    // Joins opening, points a to b and closing; a negative b means up to the end, a negative a
    // means no run. Neighbouring parts share an anchor, so one copy is dropped: an opening of 4
    // points before a run of 4 gives 7.
    const auto makePiece = [&](qsizetype a, qsizetype b, const QList<Vec2>& opening, const QList<Vec2>& closing) {
      QList<Vec2> list;
      if (a >= 0)
        list = points.mid(a, b < 0 ? -1 : b - a + 1);
      if (!opening.isEmpty())
      {
        if (!list.isEmpty())
          list.removeFirst();
        list = opening + list;
      }
      if (!closing.isEmpty())
      {
        if (!list.isEmpty())
          list.removeLast();
        list += closing;
      }
      pieces.append({Attrix::Node::generateId(), e.width, e.color, e.depth, list});
    };
    const auto curvePoints = [](const BezierCurve& c) {
      return QList<Vec2>{c.points()[0], c.points()[1], c.points()[2], c.points()[3]};
    };

    // First and last point index of the current untouched run, both -1 when there is none.
    qsizetype first = -1;
    qsizetype last = -1;
    // The surviving rest of the last cut curve, held until it is known what follows it.
    QList<Vec2> lead;
    QList<Vec2> opening;
    QList<Vec2> closing;
    bool erased = false;
    for (size_t index = 0; index < e.curves.size(); ++index)
    {
      const qsizetype k = qsizetype(3 * index);
      const BezierCurve& curve = e.curves[index];
      // A mapped point that is not finite keeps its unmapped value.
      BezierCurve mapped = curve;
      for (int i = 0; i < 4; ++i)
        mapped.set(i, region.map(curve.points()[size_t(i)]));
      const Geomi::Rectf b = mapped.bounds();
      const auto untouched = [&]() {
        if (first < 0)
          first = k;
        last = k + 3;
      };
      if (managerDisjoint(b, region.box))
      {
        untouched();
        continue;
      }
      if (region.containsBox(b))
      {
        opening = lead;
        lead.clear();
      }
      else
      {
        std::vector<float> ts;
        region.crossings(mapped, ts);
        if (ts.empty())
        {
          untouched();
          continue;
        }
        opening = lead;
        lead.clear();
        BezierCurve left;
        BezierCurve right;
        // The parameters come from the mapped curve but cut the unmapped one, so pieces stay in
        // drawing space. Turning, scaling and shifting a Bezier curve keeps its parameters.
        BezierCurve::subdivideCurve(curve, left, right, ts[0]);
        bool outside = true;
        // With the start outside, the part up to the first crossing closes the current piece and
        // the next section lies inside. With the start inside, that part is dropped and the next
        // section is the outside one.
        if (!region.containsPoint(mapped.points()[0]))
        {
          closing += curvePoints(left);
          outside = false;
        }
        for (size_t i = 1; i < ts.size(); ++i)
        {
          // The remaining curve starts at the previous crossing, so the parameter is rescaled: for
          // crossings 0.2 and 0.6 the second cut is at 0.4 / 0.8 = 0.5. This needs the crossings
          // in ascending order.
          BezierCurve::subdivideCurve(right, left, right, (ts[i] - ts[i - 1]) / (1.0f - ts[i - 1]));
          if (outside)
          {
            // A section between two crossings becomes a piece of its own. Its points are stored in
            // reverse, which is the same curve run from the other end.
            QList<Vec2> reversed = curvePoints(left);
            std::reverse(reversed.begin(), reversed.end());
            pieces.append({Attrix::Node::generateId(), e.width, e.color, e.depth, reversed});
          }
          outside = !outside;
        }
        // The part after the last crossing may continue into the next curve, so it is held back as
        // lead.
        if (!region.containsPoint(mapped.points()[3]))
          lead += curvePoints(right);
      }
      erased = true;
      // Nothing to store when a cut curve follows another directly and neither left a rest between
      // them.
      if (!((first < 0 || last < 0) && opening.isEmpty() && closing.isEmpty()))
        makePiece(first, last, opening, closing);
      first = last = -1;
      closing.clear();
    }
    // A run that starts at 0 here means no curve was erased, so the stroke itself stays and no
    // piece is made. After a cut, a run can only start at 3 or later.
    if ((first > 0 && last > 0) || !lead.isEmpty())
      makePiece(first, -1, lead, closing);
    return erased;
  }

  QString SplineManager::serialize() const
  {
    QString out = QString::number(qulonglong(d->splines.size())) + QLatin1Char('\n');
    for (const auto& [id, e] : d->splines)
      out += serializeSpline(e.info(id));
    return out;
  }

  QString SplineManager::serializeSpline(const SplineInfo& info)
  {
    // The count covers the header and the point-count line as well: a stroke of 4 points announces
    // 6 lines.
    QString out = QString::number(qlonglong(info.points.size()) + 2) + QLatin1Char('\n');
    for (const float value : {info.color.red(), info.color.green(), info.color.blue(), info.color.alpha(), info.width})
    {
      managerAppendNumber(out, value);
      out += QLatin1Char(' ');
    }
    out += QString::number(qlonglong(info.id)) + QLatin1Char(' ');
    managerAppendNumber(out, info.depth);
    out += QLatin1Char('\n') + QString::number(qlonglong(info.points.size())) + QLatin1Char('\n');
    for (const Vec2& p : info.points)
    {
      managerAppendNumber(out, p.x);
      out += QLatin1Char(' ');
      managerAppendNumber(out, p.y);
      out += QLatin1Char('\n');
    }
    return out;
  }

  // Each record is stepped over by its announced line count, so a damaged record does not shift
  // the ones after it. Records without points are passed over, and a repeated id replaces the
  // earlier stroke.
  void SplineManager::deserialize(const QString& text)
  {
    clear();
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Splitting yields at least one line even for an empty text, so this index is valid; an
    // unreadable count gives 0 and an empty drawing.
    const int64_t count = managerParse<int64_t>(lines[0]);
    qsizetype cursor = 1;
    for (int64_t i = 0; i < count; ++i)
    {
      if (cursor >= lines.size())
      {
        Torvik::Trace::warning("Spline::deserialize # was expecting more data, some strokes may be missing!");
        break;
      }
      // A negative line count would move the cursor back: the record then
      // holds no line.
      const int64_t declared = std::max<int64_t>(managerParse<int64_t>(lines[cursor]), 0);
      const qsizetype available = lines.size() - cursor - 1;
      const qsizetype taken = qsizetype(std::min<int64_t>(declared, available));
      // Used only by records without a depth. Each is then placed 0.1 above the highest stroke so
      // far, which keeps the order of the text.
      const float defaultDepth = d->depthOrder.empty() ? 0.1f : currentDepth() + 0.1f;
      const SplineInfo info = deserializeSpline(lines.mid(cursor + 1, taken), defaultDepth);
      if (!info.points.isEmpty())
        d->add(info);
      cursor += taken + 1;
    }
    // clear() leaves the flag alone and a text without strokes adds nothing, so it is set here for
    // update() to run.
    d->dirty = true;
  }

  SplineManager::SplineInfo SplineManager::deserializeSpline(const QStringList& lines, float defaultDepth)
  {
    SplineInfo info;
    if (lines.isEmpty())
      return info;
    const QStringList header = lines[0].split(QLatin1Char(' '));
    // Six fields are colour, width and id; the seventh, the depth, may be absent.
    if (header.size() < 6)
    {
      Torvik::Trace::warning("Spline::dezerializeStroke # Failed to deserialize stroke, wrong number of parameters.");
      return SplineInfo();
    }
    // The components are taken as they were stored (already scaled by
    // alpha), so that a written stroke reads back unchanged.
    info.color = Torvik::ColorPMA(managerParse<float>(header[0]), managerParse<float>(header[1]),
                                  managerParse<float>(header[2]), managerParse<float>(header[3]));
    info.width = managerParse<float>(header[4]);
    info.id = managerParse<int64_t>(header[5]);
    info.depth = header.size() > 6 ? managerParse<float>(header[6]) : defaultDepth;
    // Without a count line the record has no points.
    if (lines.size() < 2)
      return info;
    // Limited to the lines present, so a count that is too large cannot index past the list; a
    // negative one reads no points.
    const int64_t count = std::min<int64_t>(managerParse<int64_t>(lines[1]), lines.size() - 2);
    for (int64_t i = 0; i < count; ++i)
    {
      const QStringList fields = lines[qsizetype(i) + 2].split(QLatin1Char(' '));
      // Lines without exactly two fields are skipped, so fewer points than announced may come
      // back.
      if (fields.size() == 2)
        info.points.append(Vec2(managerParse<float>(fields[0]), managerParse<float>(fields[1])));
    }
    return info;
  }
} // namespace Glimra
