// Spline.cpp - the timed ink drawing: points, strip, erasers, undo and its
// text and stream forms.
#include "Spline.hpp"

#include "SplineRenderSteps.hpp"

#include <Glimra/gl/RenderContext.hpp>
#include <Glimra/render/Program.hpp>
#include <Glimra/render/RenderCommand.hpp>
#include <Glimra/render/VertexDescription.hpp>

#include <Geomi/Interpolating.hpp>
#include <Geomi/Rectangle.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QDataStream>
#include <QtCore/QStringList>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace Glimra
{
  namespace
  {
    /// Points read from a stream at a time, so that memory follows the
    /// bytes that really arrived.
    constexpr int64_t splineStreamChunk = 4096;
    // Erase time of ink that nobody has erased. It must not be zero, because undo marks a point by
    // flipping the sign of this value.
    constexpr float splineNeverErased = 10000.0f;

    // An empty rectangle is replaced rather than expanded, so its own corner never becomes part of
    // the ink's bounds.
    void splineGrow(Geomi::Rectf& bounds, const Geomi::Vector2f& p)
    {
      if (bounds.isEmpty())
        bounds = Geomi::Rectf(p, p);
      else
        bounds.expand(p);
    }
  }

  // The paths are the source data; vertices and timeIndex are derived from them by recalculate,
  // and the two are only valid together.
  struct Spline::D
  {
    struct Path
    {
      std::vector<Point> points;
      Geomi::Interpolating interpolating;
      Geomi::Rectf bounds;
    };

    // Maps a sample's time to the number of vertices in the strip up to and including that sample.
    std::map<float, size_t> timeIndex;
    std::vector<Vertex> vertices;
    std::vector<Path> paths;
    // Index of the path that takes new points; -1 makes the next point open a new path.
    int32_t currentPath = -1;
    // The undo cursor is a path and a point in it: undo works backwards from just before it, redo
    // forwards from it.
    int32_t undoPath = 0;
    int32_t undoPoint = 0;
    float endTime = 0.0f;
    float minDistance = 2.0f;
    float maxDistance = 3.0f;
    Geomi::Rectf bounds;
    // Switched off while ink is made transparent, so that no path moves and the collected index
    // pairs still address the same points.
    bool removeEmptyPaths = true;
    VertexDescription vertexDescription;
    /// Built at the first render: loading shader files belongs to drawing.
    mutable std::unique_ptr<Program> program;

    D()
    {
      // The attributes follow the field order of Vertex, which render copies as raw bytes.
      vertexDescription.addAttribute<Geomi::Vector2f>(QStringLiteral("vertex_position"));
      vertexDescription.addAttribute<Geomi::Vector2f>(QStringLiteral("vertex_range"));
      vertexDescription.addAttribute<Geomi::Vector4T<float>>(QStringLiteral("vertex_color"));
    }

    // Touches the source data only. The strip stays as it was until recalculate, which lets the
    // readers add many points and build once.
    void addPoint(const Point& point)
    {
      splineGrow(bounds, point.position);
      if (currentPath < 0 || size_t(currentPath) >= paths.size())
      {
        paths.emplace_back();
        currentPath = int32_t(paths.size() - 1);
      }
      Path& path = paths[size_t(currentPath)];
      path.points.push_back(point);
      path.interpolating.add(point.position);
      splineGrow(path.bounds, point.position);
      endTime = std::max(endTime, point.time);
      // New ink moves the undo cursor to the last path, so the next undo starts there and not
      // where an earlier one stopped.
      undoPath = int32_t(paths.size() - 1);
      undoPoint = int32_t(path.points.size());
    }

    void clear()
    {
      paths.clear();
      vertices.clear();
      currentPath = -1;
      undoPath = 0;
      undoPoint = 0;
      bounds = Geomi::Rectf({0, 0}, {0, 0});
    }

    void recalculate();
    void appendPath(const Path& path);
    bool eraseWalk(const Geomi::Rectangle& eraser, PointSet* set, const std::function<bool(const Point&)>& skip,
                   const std::function<bool(Point&)>& action);
  };

  namespace
  {
    // Blends everything but the position, which the caller takes from the interpolated curve.
    // Between a shown point (10000) and an undone one (-10000) the erase time crosses zero
    // halfway.
    Spline::Point splineLerp(const Spline::Point& a, const Spline::Point& b, float f)
    {
      const float g = 1.0f - f;
      Spline::Point s;
      s.time = a.time * g + b.time * f;
      s.eraseTime = a.eraseTime * g + b.eraseTime * f;
      s.color = Torvik::ColorPMA(a.color.red() * g + b.color.red() * f, a.color.green() * g + b.color.green() * f,
                                 a.color.blue() * g + b.color.blue() * f, a.color.alpha() * g + b.color.alpha() * f);
      s.width = a.width * g + b.width * f;
      return s;
    }

    // Both edges of the ribbon carry their sample's time and erase time, so visibility can be
    // decided while drawing without rebuilding the strip.
    Spline::Vertex splineVertex(const Spline::Point& s, const Geomi::Vector2f& position)
    {
      return Spline::Vertex{position, Geomi::Vector2f(s.time, s.eraseTime), s.color};
    }
  }

  // Turns one path into a ribbon: sample the curve, drop samples that add little, then push a left
  // and right vertex for each one kept. The path needs at least two points; with none, n - 1 would
  // wrap to a huge number.
  void Spline::D::appendPath(const Path& path)
  {
    const size_t n = path.points.size();
    // Sampling at tenths of a point interval, thinning as samples arrive.
    std::vector<Point> samples;
    const double minSqr = double(minDistance) * double(minDistance);
    const double maxSqr = double(maxDistance) * double(maxDistance);
    // The end is exclusive, which keeps k + 1 a valid point index. At a = 2.3 the sample lies 0.3
    // of the way from point 2 to point 3.
    for (float a = 0.0f; a < float(n - 1); a += 0.1f)
    {
      const size_t k = size_t(a);
      const float f = a - float(k);
      Point s = splineLerp(path.points[k], path.points[k + 1], f);
      s.position = path.interpolating.getPoint(k, f);
      const size_t m = samples.size();
      if (m >= 2)
      {
        // Decides whether the previous sample is still needed, by the distance from the one before
        // it to the new one. With the default distances 2 and 3, a gap of 1 always drops it, a gap
        // of 2.5 drops it only where the line bends by less than about 3 degrees, and a gap of 3
        // or more keeps it. The first sample is never dropped.
        const Geomi::Vector2f toPrev2 = s.position - samples[m - 2].position;
        const double g = double(toPrev2.lengthSqr());
        if (g < maxSqr)
        {
          const Geomi::Vector2f u = (s.position - samples[m - 1].position).normalized();
          const Geomi::Vector2f v = toPrev2.normalized();
          const double cosine = double(u.x) * double(v.x) + double(u.y) * double(v.y);
          if (cosine > 0.9986295347545738 || g < minSqr)
            samples.pop_back();
        }
      }
      samples.push_back(s);
    }
    if (samples.size() < 2)
    {
      // One sample cannot make a strip; it still marks its time.
      if (!samples.empty())
        timeIndex[samples.back().time] = vertices.size();
      return;
    }

    Geomi::Vector2f d = samples[1].position - samples[0].position;
    d.normalize();
    Geomi::Vector2f normal(-d.y, d.x);
    // Without a usable starting direction a fixed normal is taken, so the first two vertices still
    // stand one width apart.
    if (normal.length() < 1e-5f)
      normal = Geomi::Vector2f(1.0f, 0.0f);
    else
      normal.normalize();
    const float h0 = samples[0].width * 0.5f;
    // All paths share one triangle strip. Repeating the last vertex z and the new first vertex a
    // gives z, z, a, a, b, whose triangles all have zero area, so no ink shows between the paths.
    if (!vertices.empty())
    {
      const Vertex last = vertices.back();
      vertices.push_back(last);
      vertices.push_back(splineVertex(samples[0], samples[0].position - normal * h0));
    }
    vertices.push_back(splineVertex(samples[0], samples[0].position - normal * h0));
    vertices.push_back(splineVertex(samples[0], samples[0].position + normal * h0));
    for (size_t k = 1; k < samples.size(); ++k)
    {
      const Geomi::Vector2f p = samples[k].position;
      // The last sample has no successor, so the previous step is continued past it and the ribbon
      // ends square to its final direction.
      const Geomi::Vector2f q = k + 1 < samples.size() ? samples[k + 1].position : p * 2.0f - samples[k - 1].position;
      Geomi::Vector2f e = q - p;
      if (e.length() < 1e-5f)
        e = d;
      else
        e.normalize();
      // The normal of the summed incoming and outgoing directions splits the bend evenly between
      // both segments.
      Geomi::Vector2f m(-(d.y + e.y), d.x + e.x);
      m.normalize();
      // Dividing by the cosine of half the bend keeps the ribbon's width through a corner. For a
      // right angle and width 4, c is about 0.707 and each edge lies 2.83 from the centre instead
      // of 2. The lower limit of 0.7 stops sharp turns from growing long spikes.
      const float c = std::clamp(m.dot(Geomi::Vector2f(-d.y, d.x)), 0.7f, 1.0f);
      const float h = samples[k].width * 0.5f;
      vertices.push_back(splineVertex(samples[k], p - m * (h / c)));
      vertices.push_back(splineVertex(samples[k], p + m * (h / c)));
      d = e;
      // Vertices are added in pairs, so the count stays even and does reach multiples of 50. A
      // repeated time overwrites its entry with the larger count.
      if (vertices.size() % 50 == 0)
        timeIndex[samples[k].time] = vertices.size();
    }
    // Closes each path with its full count, so a time in its tail need not fall through to an
    // entry of a later path.
    timeIndex[samples.back().time] = vertices.size();
  }

  // Rebuilds the whole strip, since index entries are offsets into it and any changed path shifts
  // those behind it. Paths with a single point draw nothing.
  void Spline::D::recalculate()
  {
    vertices.clear();
    timeIndex.clear();
    for (const Path& path : paths)
    {
      if (path.points.size() >= 2)
        appendPath(path);
    }
  }

  // Shared walk of the three erasers. Points for which skip is true count as already gone; action
  // changes a point under the eraser and returns true if that leaves it gone. The result says
  // whether any point was acted on, so callers rebuild the strip only then.
  bool Spline::D::eraseWalk(const Geomi::Rectangle& eraser, PointSet* set,
                            const std::function<bool(const Point&)>& skip, const std::function<bool(Point&)>& action)
  {
    if (!eraser.intersects(Geomi::Rectangle(bounds)))
      return false;
    bool changed = false;
    size_t i = 0;
    while (i < paths.size())
    {
      Path& path = paths[i];
      // Bounds only grow while points are added and are not shrunk by erasing, so a miss here
      // proves that no point of the path can be hit.
      if (!eraser.intersects(Geomi::Rectangle(path.bounds)))
      {
        ++i;
        continue;
      }
      size_t remaining = 0;
      for (size_t k = 0; k < path.points.size(); ++k)
      {
        Point& point = path.points[k];
        if (skip(point))
          continue;
        if (!eraser.contains(point.position))
        {
          ++remaining;
          continue;
        }
        changed = true;
        if (!action(point))
          ++remaining;
        else if (set)
          set->insert({i, k});
      }
      // A strip needs two points. Of five points with two skipped, two erased now and one outside
      // the eraser, one remains and the path is dropped.
      if (remaining < 2 && removeEmptyPaths)
      {
        // The last path fills the gap, so path order can change. The removed path is compared
        // first: if it is both current and last, currentPath must become -1 and not i. With four
        // paths, removing 1 while 3 is current makes 1 current.
        const int32_t last = int32_t(paths.size() - 1);
        if (currentPath == int32_t(i))
          currentPath = -1;
        else if (currentPath == last)
          currentPath = int32_t(i);
        if (size_t(last) != i)
          paths[i] = std::move(paths[size_t(last)]);
        paths.pop_back();
        // Slot i now holds the moved path: walk it next.
        continue;
      }
      ++i;
    }
    return changed;
  }

  Spline::Spline() : d(std::make_unique<D>()) {}
  Spline::~Spline() = default;
  // Moving leaves the source with a null d. addControlPoint and operator>> then create a new one,
  // and clear accepts null.
  Spline::Spline(Spline&& other) noexcept = default;
  Spline& Spline::operator=(Spline&& other) noexcept = default;

  // Leaves out the open path, so the next point added to the copy starts a new one, and the
  // program, which the copy builds at its own first render.
  Spline Spline::clone() const
  {
    Spline copy;
    copy.d->timeIndex = d->timeIndex;
    copy.d->vertices = d->vertices;
    copy.d->paths = d->paths;
    copy.d->undoPath = d->undoPath;
    copy.d->undoPoint = d->undoPoint;
    copy.d->endTime = d->endTime;
    copy.d->minDistance = d->minDistance;
    copy.d->maxDistance = d->maxDistance;
    copy.d->bounds = d->bounds;
    copy.d->removeEmptyPaths = d->removeEmptyPaths;
    return copy;
  }

  // Negative times are raised to 0. Call endPath between strokes, and recalculate before the new
  // ink is to be drawn.
  void Spline::addControlPoint(const Geomi::Vector2f& position, const Torvik::ColorPMA& color, float width, float time)
  {
    if (!d)
      d = std::make_unique<D>();
    Point point;
    point.position = position;
    point.time = std::max(0.0f, time);
    point.eraseTime = splineNeverErased;
    point.color = color;
    point.width = width;
    d->addPoint(point);
  }

  void Spline::endPath() { d->currentPath = -1; }

  // Counts the open path only, so it is 0 after endPath.
  size_t Spline::controlPointCount() const
  {
    if (d->currentPath < 0 || size_t(d->currentPath) >= d->paths.size())
      return 0;
    return d->paths[size_t(d->currentPath)].points.size();
  }

  // Covers the control points added since the last clear, erased ones included, and takes no
  // account of stroke width.
  Geomi::Rectf Spline::controlPointBounds() const { return d->bounds; }

  float Spline::beginTime() const
  {
    if (d->paths.empty() || d->paths.front().points.empty())
      return 0.0f;
    return d->paths.front().points.front().time;
  }

  // The latest time of any point added; erasing does not lower it.
  float Spline::endTime() const { return d->endTime; }
  bool Spline::isEmpty() const { return d->paths.empty(); }

  void Spline::clear()
  {
    if (d)
      d->clear();
  }

  // Takes effect at the next recalculate. Both are lengths in the units of the point positions.
  void Spline::setCalculationParameters(float minDistance, float maxDistance)
  {
    d->minDistance = minDistance;
    d->maxDistance = maxDistance;
  }

  void Spline::recalculate() { d->recalculate(); }

  size_t Spline::vertexCountAt(float time) const
  {
    if (d->vertices.empty())
      return 0;
    // Before the first ink nothing shows. Index entries come every 50
    // vertices, so the entry at or after the time covers all ink made by
    // then; the program hides the vertices of later points in that prefix.
    if (time < d->vertices.front().range.x)
      return 0;
    // With entries 1.0 for 50 and 2.0 for 100, time 1.0 gives 50 and time 1.4 gives 100. A time
    // past the last entry shows the whole strip.
    const auto it = d->timeIndex.lower_bound(time);
    if (it == d->timeIndex.end())
      return d->vertices.size();
    return std::min(it->second, d->vertices.size());
  }

  void Spline::render(RenderContext& context, float time) const
  {
    const size_t count = vertexCountAt(time);
    if (count == 0)
      return;
    if (!d->program)
    {
      d->program = std::make_unique<Program>();
      d->program->loadShader(QStringLiteral("brimwork:Glimra/GLSL150/spline.fs"), Shader::FRAGMENT);
      d->program->loadShader(QStringLiteral("brimwork:Glimra/GLSL150/spline.vs"), Shader::VERTEX);
      d->program->setVertexDescription(d->vertexDescription);
      d->program->setTranslucency(true);
    }
    unsigned* indices = nullptr;
    void* vertexSpace = nullptr;
    void* uniforms = nullptr;
    float depth = 0.0f;
    // The command supplies the memory for vertices and uniforms as well as the depth, so these can
    // be filled in only after this call. With no indices the vertices are used in strip order.
    RenderCommand& command = context.createRenderCommand(d->program->translucent(), 0, int(count), sizeof(Vertex),
                                                         SplineRenderSteps::timedBlockBytes, indices, vertexSpace,
                                                         uniforms, depth, *d->program, nullptr, nullptr);
    command.primitiveType = PRIMITIVE_TRIANGLE_STRIP;
    command.primitiveSize = 1.0f;
    std::memcpy(vertexSpace, d->vertices.data(), count * sizeof(Vertex));
    SplineRenderSteps::writeTimedBlock(uniforms, context.viewTransform(), context.transform(), context.opacity(), depth,
                                       time);
  }

  // Erases from a moment on: the points keep their place, and drawing at an earlier time still
  // shows them.
  void Spline::erase(const Geomi::Rectangle& eraser, float time, PointSet* erased)
  {
    const bool changed = d->eraseWalk(
      eraser, erased, [](const Point&) { return false; },
      [time](Point& p) {
        // Only ink that exists at this time and is not yet erased takes the new time. A point
        // erased at 3 keeps 3 when the eraser passes again at 5.
        if (p.time <= time && time < p.eraseTime)
          p.eraseTime = time;
        // Gone means never visible at any time. A point made at 2 and erased at 5 remains in the
        // count; one erased at 2 does not.
        return p.time >= p.eraseTime;
      });
    if (changed)
      d->recalculate();
  }

  // An erase time of 0 hides the point at every time, and redo cannot restore it because zero has
  // no sign to flip. Undone points are negative, so they are skipped and keep their value.
  void Spline::erasePermanent(const Geomi::Rectangle& eraser, PointSet* erased)
  {
    const bool changed = d->eraseWalk(
      eraser, erased, [](const Point& p) { return p.eraseTime <= 0.0f; },
      [](Point& p) {
        p.eraseTime = 0.0f;
        return true;
      });
    if (changed)
      d->recalculate();
  }

  // Hides ink through alpha alone and leaves times and indices untouched, so the collected set can
  // be handed to makeOpaque to show it again.
  void Spline::eraseWithTransparency(const Geomi::Rectangle& eraser, PointSet* erased)
  {
    d->removeEmptyPaths = false;
    const bool changed = d->eraseWalk(
      eraser, erased, [](const Point& p) { return p.color.alpha() == 0.0f; },
      [](Point& p) {
        p.color.setAlpha(0.0f);
        return true;
      });
    d->removeEmptyPaths = true;
    if (changed)
      d->recalculate();
  }

  // Sets alpha to 1 whatever it was before. Pairs that no longer address a point are passed over.
  void Spline::makeOpaque(const PointSet& points)
  {
    for (const auto& [i, k] : points)
    {
      if (i < d->paths.size() && k < d->paths[i].points.size())
        d->paths[i].points[k].color.setAlpha(1.0f);
    }
    d->recalculate();
  }

  void Spline::makeTransparent(const PointSet& points)
  {
    for (const auto& [i, k] : points)
    {
      if (i < d->paths.size() && k < d->paths[i].points.size())
        d->paths[i].points[k].color.setAlpha(0.0f);
    }
    d->recalculate();
  }

  // Negative steps undo, positive steps redo, and the result is the number of points really
  // changed. With one path of five points, -3 hides points 2 to 4 and returns 3; a following 2
  // shows points 2 and 3 again.
  int32_t Spline::undoRedo(int32_t steps)
  {
    // Erasing may have removed paths since the cursor was set. Without any path the index becomes
    // -1 and there is nothing to do.
    d->undoPath = std::min(d->undoPath, int32_t(d->paths.size()) - 1);
    if (d->undoPath < 0)
      return 0;
    int32_t count = 0;
    while (steps < 0)
    {
      // At the start of a path the cursor jumps to the end of the one before; the jump itself uses
      // up no step.
      if (d->undoPoint <= 0)
      {
        if (d->undoPath == 0)
          break;
        --d->undoPath;
        d->undoPoint = int32_t(d->paths[size_t(d->undoPath)].points.size());
        continue;
      }
      std::vector<Point>& points = d->paths[size_t(d->undoPath)].points;
      // A shrunk path (erased points removed) keeps the cursor inside it.
      d->undoPoint = std::min(d->undoPoint, int32_t(points.size()));
      const int32_t m = std::min(-steps, d->undoPoint);
      // The sign hides the point while its size keeps the real erase time: 5 becomes -5 and redo
      // brings back 5.
      for (int32_t k = d->undoPoint - m; k < d->undoPoint; ++k)
        points[size_t(k)].eraseTime = -std::abs(points[size_t(k)].eraseTime);
      d->undoPoint -= m;
      steps += m;
      count += m;
    }
    while (steps > 0)
    {
      std::vector<Point>* points = &d->paths[size_t(d->undoPath)].points;
      if (d->undoPoint >= int32_t(points->size()))
      {
        if (size_t(d->undoPath) + 1 >= d->paths.size())
          break;
        ++d->undoPath;
        d->undoPoint = 0;
        continue;
      }
      const int32_t c = std::min(steps, int32_t(points->size()) - d->undoPoint);
      for (int32_t k = d->undoPoint; k < d->undoPoint + c; ++k)
        (*points)[size_t(k)].eraseTime = std::abs((*points)[size_t(k)].eraseTime);
      d->undoPoint += c;
      steps -= c;
      count += c;
    }
    if (count > 0)
      d->recalculate();
    return count;
  }

  // Writes the path count, then for each path its point count and one line of nine numbers per
  // point. %g keeps six significant digits, so 1234.5678 is stored as 1234.57. Undone points keep
  // their negative erase time.
  QString Spline::serialize() const
  {
    QString text = QString::number(d->paths.size()) + QLatin1Char('\n');
    for (const D::Path& path : d->paths)
    {
      text += QString::number(path.points.size()) + QLatin1Char('\n');
      for (const Point& p : path.points)
        text += QString::asprintf("%g %g %g %g %g %g %g %g %g\n", double(p.position.x), double(p.position.y),
                                  double(p.time), double(p.eraseTime), double(p.color.red()), double(p.color.green()),
                                  double(p.color.blue()), double(p.color.alpha()), double(p.width));
    }
    return text;
  }

  void Spline::deserialize(const QString& text)
  {
    clear();
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Text that is not a number reads as 0 and leaves the drawing empty.
    const long long declaredPaths = lines.value(0).toLongLong();
    qsizetype next = 1;
    for (long long path = 0; path < declaredPaths; ++path)
    {
      if (next >= lines.size())
        break;
      const long long declared = lines[next++].toLongLong();
      // Limits the declared count to the lines that exist: 100 points declared with 4 lines left
      // takes 4, and a negative count takes none.
      const qsizetype take = qsizetype(std::clamp<long long>(declared, 0, lines.size() - next));
      for (qsizetype l = 0; l < take; ++l)
      {
        const QStringList fields = lines[next + l].split(QLatin1Char(' '));
        // A malformed line is dropped but still counts as one of the path's lines, so the next
        // path's header is found in its place.
        if (fields.size() != 9)
          continue;
        float v[9];
        for (int f = 0; f < 9; ++f)
          v[f] = fields[f].toFloat();
        Point point;
        point.position = Geomi::Vector2f(v[0], v[1]);
        point.time = v[2];
        point.eraseTime = v[3];
        point.color = Torvik::ColorPMA(v[4], v[5], v[6], v[7]);
        point.width = v[8];
        d->addPoint(point);
      }
      next += take;
      d->currentPath = -1;
    }
    d->recalculate();
  }

  const std::vector<Spline::Vertex>& Spline::vertices() const { return d->vertices; }
  const std::map<float, size_t>& Spline::timeIndex() const { return d->timeIndex; }
  size_t Spline::pathCount() const { return d->paths.size(); }
  // An index out of range throws std::out_of_range.
  const std::vector<Spline::Point>& Spline::pathPoints(size_t path) const { return d->paths.at(path).points; }

  QDataStream& operator<<(QDataStream& stream, const Spline& spline)
  {
    // The reader skips the leading zero. These counts follow the stream's byte order, unlike the
    // floats below.
    stream << qint64(0) << qint64(spline.d->paths.size());
    for (const Spline::D::Path& path : spline.d->paths)
    {
      stream << qint64(path.points.size());
      for (const Spline::Point& p : path.points)
      {
        // Nine little-endian floats whatever the stream's byte order.
        float values[9] = {p.position.x,    p.position.y,   p.time,          p.eraseTime, p.color.red(),
                           p.color.green(), p.color.blue(), p.color.alpha(), p.width};
        char bytes[36];
        for (int i = 0; i < 9; ++i)
        {
          uint32_t bits;
          std::memcpy(&bits, &values[i], 4);
          // Lowest byte first: 1.0f, with the bits 3F800000, is written as 00 00 80 3F.
          for (int b = 0; b < 4; ++b)
            bytes[i * 4 + b] = char((bits >> (8 * b)) & 0xFF);
        }
        stream.writeRawData(bytes, 36);
      }
    }
    return stream;
  }

  // Replaces the drawing. On any failure the spline is left empty and the stream carries an error
  // status, so no partly read ink remains.
  QDataStream& operator>>(QDataStream& stream, Spline& spline)
  {
    spline.clear();
    if (!spline.d)
      spline.d = std::make_unique<Spline::D>();
    Spline::D& d = *spline.d;
    qint64 ignored = 0;
    qint64 pathCount = 0;
    stream >> ignored >> pathCount;
    if (stream.status() != QDataStream::Ok || pathCount < 0)
    {
      Torvik::Trace::error("Spline::operator>> # unreadable or negative path count");
      stream.setStatus(QDataStream::ReadCorruptData);
      d.clear();
      return stream;
    }
    // Every path needs its count: the loop ends with the stream.
    for (qint64 path = 0; path < pathCount; ++path)
    {
      qint64 count = -1;
      stream >> count;
      // The count is checked before any point is read, so a negative or oversized value never
      // reaches the loop.
      if (stream.status() != QDataStream::Ok || count < 0 || count > Spline::maxStreamPoints)
      {
        Torvik::Trace::error("Spline::operator>> # path %lld: unreadable point count %lld", (long long)path,
                             (long long)count);
        stream.setStatus(QDataStream::ReadCorruptData);
        d.clear();
        return stream;
      }
      std::vector<char> chunk;
      for (qint64 done = 0; done < count;)
      {
        // A path of 10000 points is read as 4096, 4096 and 1808.
        const qint64 n = std::min<qint64>(count - done, splineStreamChunk);
        chunk.resize(size_t(n) * 36);
        // A short read fails the stream before decoding, so leftover bytes in the chunk are never
        // taken for points.
        if (stream.readRawData(chunk.data(), int(chunk.size())) != int(chunk.size()))
          stream.setStatus(QDataStream::ReadPastEnd);
        if (stream.status() != QDataStream::Ok)
        {
          Torvik::Trace::error("Spline::operator>> # path %lld ends before its %lld points", (long long)path,
                               (long long)count);
          d.clear();
          return stream;
        }
        for (qint64 i = 0; i < n; ++i)
        {
          float v[9];
          for (int f = 0; f < 9; ++f)
          {
            uint32_t bits = 0;
            // The cast to uint8_t matters where char is signed: byte 80 would otherwise widen to
            // FFFFFF80 and overwrite the higher bytes.
            for (int b = 0; b < 4; ++b)
              bits |= uint32_t(uint8_t(chunk[size_t(i) * 36 + size_t(f) * 4 + size_t(b)])) << (8 * b);
            std::memcpy(&v[f], &bits, 4);
          }
          Spline::Point point;
          point.position = Geomi::Vector2f(v[0], v[1]);
          point.time = v[2];
          point.eraseTime = v[3];
          point.color = Torvik::ColorPMA(v[4], v[5], v[6], v[7]);
          point.width = v[8];
          d.addPoint(point);
        }
        done += n;
      }
      // Ends the path so that the next one read does not continue it. A path with a count of 0
      // adds nothing.
      d.currentPath = -1;
    }
    d.recalculate();
    return stream;
  }
} // namespace Glimra
