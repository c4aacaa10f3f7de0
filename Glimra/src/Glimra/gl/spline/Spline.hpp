// Glimra/gl/spline/Spline.hpp - a timed ink drawing: paths of pen points
// with a creation and an erase time each, interpolated, sampled, thinned and
// laid out as one triangle strip whose vertices carry their time window, so
// that the drawing can be played back to any time. Erasing from a time on,
// for good or by transparency, undo and redo by points, a text form and a
// stream form.
#pragma once

#include <Geomi/RectT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Torvik/formats/ColorPMA.hpp>

#include <QtCore/QString>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

class QDataStream;

namespace Geomi
{
  class Rectangle;
}

namespace Glimra
{
  class RenderContext;

  /// No threads and no locks: one thread changes and draws it at a time.
  class Spline
  {
  public:
    /// One pen point; these 36 bytes are also its stream image.
    struct Point
    {
      Geomi::Vector2f position;
      float time = 0.0f;
      /// Erased from this time on; 10000 when never, 0 for good, negated
      /// while undone.
      float eraseTime = 10000.0f;
      /// Red, green and blue already scaled by alpha.
      Torvik::ColorPMA color;
      /// Full width at this point.
      float width = 0.0f;
    };

    /// One strip vertex: visible while range.x <= T < range.y.
    struct Vertex
    {
      Geomi::Vector2f position;
      Geomi::Vector2f range;
      Torvik::ColorPMA color;
    };

    /// (path index, point index) pairs that the erasers report.
    using PointSet = std::set<std::pair<size_t, size_t>>;

    /// A stream path may hold at most this many points; a larger count is
    /// a failed read.
    static constexpr int64_t maxStreamPoints = int64_t(1) << 24;

    Spline();
    ~Spline();
    Spline(Spline&& other) noexcept;
    Spline& operator=(Spline&& other) noexcept;
    Spline clone() const;

    /// Appends a point to the current path (a new one after endPath); the
    /// time is stored as max(0, time). Call recalculate to show it.
    void addControlPoint(const Geomi::Vector2f& position, const Torvik::ColorPMA& color, float width, float time);
    void endPath();
    size_t controlPointCount() const;
    Geomi::Rectf controlPointBounds() const;
    float beginTime() const;
    float endTime() const;
    bool isEmpty() const;
    void clear();
    void setCalculationParameters(float minDistance, float maxDistance);
    void recalculate();

    /// Draws the drawing as seen at `time`.
    void render(RenderContext& context, float time) const;

    /// Inside points visible at `time` are erased from then on.
    void erase(const Geomi::Rectangle& eraser, float time, PointSet* erased);
    /// Inside points are erased for all times.
    void erasePermanent(const Geomi::Rectangle& eraser, PointSet* erased);
    /// Inside points become fully transparent; the path stays.
    void eraseWithTransparency(const Geomi::Rectangle& eraser, PointSet* erased);
    void makeOpaque(const PointSet& points);
    void makeTransparent(const PointSet& points);
    /// Undoes (negative) or redoes that many points; returns how many changed.
    int32_t undoRedo(int32_t steps);

    QString serialize() const;
    void deserialize(const QString& text);

    /// For tests and drawing: the strip and the time index.
    const std::vector<Vertex>& vertices() const;
    const std::map<float, size_t>& timeIndex() const;
    size_t pathCount() const;
    const std::vector<Point>& pathPoints(size_t path) const;
    /// How many leading vertices a render at `time` draws: none before the
    /// first point's time, else those up to the index entry at or after it.
    size_t vertexCountAt(float time) const;

  private:
    friend QDataStream& operator<<(QDataStream& stream, const Spline& spline);
    friend QDataStream& operator>>(QDataStream& stream, Spline& spline);
    struct D;
    std::unique_ptr<D> d;
  };

  static_assert(sizeof(Spline::Point) == 36, "the stream image of a point");
  static_assert(sizeof(Spline::Vertex) == 32, "position, time window and colour");

  QDataStream& operator<<(QDataStream& stream, const Spline& spline);
  QDataStream& operator>>(QDataStream& stream, Spline& spline);
} // namespace Glimra
