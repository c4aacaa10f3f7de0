// Attrix/AttributeSpline.hpp - a curve y = f(x) through control points, drawn
// as a chain of cubic Bezier segments.
//
// The control points are kept sorted by x by `insert`; two Bezier handles per
// point are recomputed after every change of the points, and every change
// ends in at most one change notification. Besides the user's points the
// spline keeps the default points (`setAsDefaults`) and the points of the
// last change test; it has no other layers.
//
// Splines take no locks and belong to the thread that owns their host.
#pragma once

#include <Attrix/Attribute.hpp>

#include <Geomi/Vector2T.hpp>

#include <QtCore/QByteArray>

#include <vector>

namespace Attrix
{
  class AttributeSpline : public Attribute
  {
  public:
    using Points = std::vector<Geomi::Vector2f>;

    /// No host, empty name, no points.
    AttributeSpline();
    AttributeSpline(Node* host, const QByteArray& name);
    /// Moves all four point vectors and copies the change flag.
    AttributeSpline(AttributeSpline&& other);
    AttributeSpline& operator=(AttributeSpline&& other);
    ~AttributeSpline() override;

    /// The control points (x, y).
    const Points& points() const { return m_points; }
    /// Two handles per point: 2j enters point j, 2j + 1 leaves it.
    const Points& intermediatePoints() const { return m_intermediatePoints; }
    /// The points of the default layer.
    const Points& defaultPoints() const { return m_defaultPoints; }

    /// Inserts after the last point whose x is not greater than `x`; returns
    /// the new point's index. Notifies.
    int insert(float x, float y);
    /// The index must be valid. Notifies.
    void removeControlPoint(int index);
    /// Removes all points and handles. Notifies.
    void clear();
    /// Replaces the points by a copy in the given order (not sorted); notifies
    /// only when they differ from the points of the last change test.
    void setPoints(const Points& points);
    /// The index of the point whose x is nearest to `x`, copied to `point`;
    /// -1 (and `point` unchanged) without points. A tie goes to the later point.
    int nearestControlPoint(float x, Geomi::Vector2f& point) const;
    /// Adds (0, 0) and (1, 1) unless points lie within 1/256 of x = 0 and x = 1.
    void fixEdges();
    /// Adds `delta` to the y of every point and handle; notifies (also for 0).
    void changeUniform(float delta);
    /// Every point has x equal to y (within a relative 1e-5); true without points.
    bool isIdentity() const;
    /// The curve's y at `x`; `x` itself with fewer than two points.
    float value(float x) const;
    /// Sends the change notification.
    void changed();

    /// The point text form: "x y " per point, 3 significant digits each.
    QByteArray serialize() const;
    /// Reads the point text form (pairs of numbers up to the first that does
    /// not parse), then adds the edges; always true.
    bool deserialize(const QByteArray& text);

    // Attribute
    /// One "Vector2T" child per point ("x y", 6 significant digits), whatever
    /// the archive's layer options.
    ArchiveElement serialize(Archive& archive) const override;
    /// One point per child element, whatever its name; no edges are added.
    bool deserialize(const ArchiveElement& element) override;
    /// "spline".
    QByteArray type() const override;
    /// User to default: `setAsDefaults`; default to user: the default points
    /// become the points. Any other pair is refused with an error.
    void copyValueFromLayer(Layer from, Layer to) override;
    /// The points differ from the default points.
    bool isChanged() const override;
    void setAsDefaults() override;

    /// Equal within a relative tolerance of 1e-5; NaN equals nothing.
    static bool fuzzyEqual(float a, float b);
    static bool differ(const Points& a, const Points& b);

  private:
    /// Recomputes the handles and `m_changed`; notifies when `force` is set or
    /// the points differ from the last points.
    void update(bool force);

    Points m_points;
    Points m_intermediatePoints;
    Points m_defaultPoints;
    Points m_lastPoints;
    bool m_changed = false;
  };
}
