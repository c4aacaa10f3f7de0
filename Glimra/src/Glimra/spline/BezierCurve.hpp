// Glimra/spline/BezierCurve.hpp - a planar cubic Bezier curve with the
// operations the stroke eraser and the stroke manager need: checked setters,
// control-polygon bounds, flatness, subdivision, adaptive flattening and the
// search for the parameters where the curve crosses a rectangle or a circle.
#pragma once

#include <Geomi/RectT.hpp>
#include <Geomi/Vector2T.hpp>

#include <array>
#include <utility>
#include <vector>

template <typename T>
class QList;

namespace Geomi
{
  class Circle;
}

namespace Glimra
{
  /// B(t) = (1-t)^3 P0 + 3(1-t)^2 t P1 + 3(1-t) t^2 P2 + t^3 P3 for t in [0, 1].
  /// Invariant: every stored control point is finite; a setter refuses a
  /// non-finite point with one error line and keeps the old value.
  class BezierCurve
  {
  public:
    using Point = Geomi::Vector2f;
    using Points = std::array<Point, 4>;

    /// The flattening halves at most this often along one branch, so that a
    /// curve whose flatness cannot be measured (coordinate differences that
    /// overflow) still ends; 2^16 pieces are far more than any real stroke
    /// curve needs at the flatness threshold.
    static constexpr int maxFlattenDepth = 16;
    /// The crossing search goes at most this deep (pieces of 2^-30 of the
    /// curve), whatever minStep and minSize the caller passes.
    static constexpr int maxIntersectionDepth = 30;

    /// All four points at (0, 0).
    BezierCurve() = default;
    /// Starts at all zeros and applies setPoints.
    explicit BezierCurve(const Points& points);

    const Points& points() const { return m_points; }
    int count() const { return 4; }
    /// P_index; throws std::out_of_range outside 0...3.
    Point operator[](int index) const;

    /// Stores p as P_index (0...3, not checked) when both components are finite.
    void set(int index, const Point& p);
    /// set for P0, P1, P2, P3 in turn.
    void setPoints(const Points& points);
    /// The straight segment from a to b with its inner controls at one and two thirds.
    void setEndPoints(const Point& a, const Point& b);

    /// Bounds of the control polygon; never empty.
    Geomi::Rectf bounds() const;
    /// Length of the diagonal of bounds().
    float size() const;
    /// B'(t), not normalised.
    Point derivate(float t) const;

    /// The larger distance of P1 and P2 from the line through P0 and P3; 0
    /// when P0 and P3 coincide.
    static float curveValue(const BezierCurve& curve);
    static bool isFlat(const BezierCurve& curve, float tolerance);
    /// De Casteljau split at t; `curve` may be the same object as `right`.
    static void subdivideCurve(const BezierCurve& curve, BezierCurve& left, BezierCurve& right, float t);
    /// Appends the end points of flat pieces (never P0), in curve order.
    static void evaluateCurve(const BezierCurve& curve, QList<Point>& out);
    /// The same with each point's parameter, the piece spanning [t0, t1].
    static void evaluateCurve(const BezierCurve& curve, std::vector<std::pair<Point, float>>& out, float t0, float t1);
    /// Appends, in increasing order, the parameters where the curve crosses
    /// the border of `rect`; `t` is the middle of the piece and the piece
    /// spans t +- 0.5^depth (top-level call: t = 0.5, depth = 1).
    static void findIntersections(const BezierCurve& curve, const Geomi::Rectf& rect, std::vector<float>& out, float t,
                                  float minStep, float minSize, int depth);
    /// The same against a circle.
    static void findIntersections(const BezierCurve& curve, const Geomi::Circle& circle, std::vector<float>& out,
                                  float t, float minStep, float minSize, int depth);
    /// Leaves both curves unchanged.
    static void fitCurves(BezierCurve& first, BezierCurve& second);

  private:
    Points m_points{};
  };
} // namespace Glimra
