// Glimra/spline/SplineManager.hpp - a whole drawing of ink strokes kept as
// chains of planar cubic curves by 64-bit id: live drawing point by point,
// finished strokes added, replaced and removed, circle and oriented-rectangle
// erasers that cut strokes into pieces, the text form of the drawing, and
// the update that lays all strokes out as triangle strips in batches over
// one vertex buffer.
//
// Drawing the batches needs a GL render context: render() is defined in the
// GL library and issues one triangle-strip command per batch of the last
// update.
#pragma once

#include <Torvik/formats/ColorPMA.hpp>

#include <Geomi/RectT.hpp>
#include <Geomi/Vector2T.hpp>

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <memory>
#include <vector>

namespace Geomi
{
  class Circle;
  class Rectangle;
}

namespace Glimra
{
  class VertexArray;
  class Buffer;
  class RenderContext;

  /// Driven by one thread at a time; it takes no locks.
  class SplineManager
  {
  public:
    struct SplineData
    {
      /// Full width, edge to edge.
      float width = 0.0f;
      /// Stored as given: red, green and blue already scaled by alpha.
      Torvik::ColorPMA color;
      /// Larger depths are drawn later (on top).
      float depth = 0.0f;
      /// Anchor, two inner controls, anchor, ...: curve k uses entries 3k ... 3k + 3.
      QList<Geomi::Vector2f> points;
    };

    struct SplineInfo
    {
      int64_t id = 0;
      float width = 0.0f;
      Torvik::ColorPMA color;
      float depth = 0.0f;
      QList<Geomi::Vector2f> points;
    };

    struct Vertex
    {
      Geomi::Vector2f position;
      Torvik::ColorPMA color;
    };

    /// A draw range over the vertices: one triangle strip.
    struct Batch
    {
      int32_t first = -1;
      int32_t count = 0;
      /// Finished strokes; false for live ones.
      bool complete = false;
    };

    SplineManager();
    virtual ~SplineManager();
    SplineManager(const SplineManager& other);
    SplineManager& operator=(const SplineManager& other);
    /// The moved-from manager keeps no data: only destruction, assignment
    /// and clear are valid on it.
    SplineManager(SplineManager&& other) noexcept;
    SplineManager& operator=(SplineManager&& other) noexcept;

    /// Starts a live stroke with one point under a new id.
    int64_t beginSpline(const Geomi::Vector2f& point, float width, const Torvik::ColorPMA& color, float depth);
    /// Starts a live stroke from `data` under `id` (a new id when negative).
    /// A finished stroke of that id becomes live again and drops its strip.
    int64_t beginSpline(const SplineData& data, int64_t id);
    /// Extends a live stroke to `point`: its last curve follows the pen until
    /// the pen is minDistance away from that curve's start, then a new curve
    /// begins. A missing id does nothing; a stroke whose list is not of the
    /// shape live drawing makes is left unchanged, with a warning.
    void continueSpline(int64_t id, const Geomi::Vector2f& point, float minDistance);
    /// Finishes a stroke and merges its nearly collinear curves.
    void endSpline(int64_t id);

    /// Adds a finished stroke under a new id.
    int64_t addSpline(const SplineData& data);
    /// Adds or replaces the finished stroke of info.id.
    void addSpline(const SplineInfo& info);
    void addSplines(const QList<SplineInfo>& infos);
    void addAndRemoveSplines(const QList<SplineInfo>& add, const QList<SplineInfo>& remove);
    void addAndRemoveSplines(const QList<SplineInfo>& add, const std::vector<int64_t>& remove);
    void removeSpline(int64_t id);
    void removeSplines(const QList<SplineInfo>& infos);

    /// Removes the ink under the circle: strokes under it whole are removed,
    /// crossed ones are replaced by their pieces outside it. The removed
    /// strokes and the added pieces are appended to the lists given. True.
    bool erase(const Geomi::Circle& circle, QList<SplineInfo>* removed, QList<SplineInfo>* added, QString* errorText);
    /// The same under an oriented rectangle; false, with "Failed to process
    /// eraser area", for a degenerate one.
    bool erase(const Geomi::Rectangle& rectangle, QList<SplineInfo>* removed, QList<SplineInfo>* added,
               QString* errorText);

    /// Every stroke, in ascending id order.
    QList<SplineInfo> allSplines() const;
    /// The stroke's data; empty values for a missing id.
    SplineData spline(int64_t id) const;
    /// The drawing's bounds as of the last update, half the widest stroke
    /// added on every side.
    Geomi::Rectf boundingBox() const;
    /// The stroke's control-point bounds (no width); empty for a missing id.
    Geomi::Rectf boundingBox(int64_t id) const;
    /// The largest depth of a stroke; 0 without strokes.
    float currentDepth() const;
    /// No vertex as of the last update.
    bool isEmpty() const;
    /// Removes every stroke and the geometry; leaves the update flag as it is.
    void clear();
    /// Rebuilds vertices and batches after a change; otherwise nothing.
    void update();

    /// What the last update made, for drawing: the strips of all strokes in
    /// one vector, the batches over it and whether some stroke is translucent.
    const std::vector<Vertex>& vertices() const;
    const std::vector<Batch>& batches() const;
    bool isTranslucent() const;
    /// The vertex buffer (client data: vertices()) bound with its layout.
    const VertexArray& vertexArray() const;
    const Buffer& buffer() const;
    /// One triangle-strip command per batch of the last update; nothing
    /// before the first update. Defined in the GL library (GlimraGL).
    void render(RenderContext& context) const;

    /// The text form of all strokes.
    QString serialize() const;
    /// Replaces all strokes by those of `text`.
    void deserialize(const QString& text);
    static QString serializeSpline(const SplineInfo& info);
    static SplineInfo deserializeSpline(const QStringList& lines, float defaultDepth);

  private:
    struct D;
    std::unique_ptr<D> d;
  };

  static_assert(sizeof(SplineManager::Vertex) == 24, "two position floats and four colour floats");
} // namespace Glimra
