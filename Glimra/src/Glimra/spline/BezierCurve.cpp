/*
 * Halves cubic curves until the pieces are flat or small enough, and collects either points along
 * the curve or the parameters where it meets a shape's border. Both recursions split with
 * subdivideCurve and visit the left half first, so results arrive in curve order, appended to
 * whatever the caller's container already holds. curveValue ends the flattening, bounds and size
 * steer the crossing search, and a depth limit ends either one. Setters and subdivision store
 * control points through set, which keeps them finite.
 */
#include <Glimra/spline/BezierCurve.hpp>

#include <Torvik/log/Trace.hpp>

#include <Geomi/Circle.hpp>

#include <QtCore/QList>

#include <cmath>
#include <stdexcept>

namespace Glimra
{
  namespace
  {
    using Point = BezierCurve::Point;

    bool bezierIsFinite(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

    Point bezierLerp(const Point& a, const Point& b, float t, float u) { return a * u + b * t; }

    // Adds only the end point of each flat piece. The left half ends where the right one starts,
    // so no joint appears twice, and a caller that needs P0 adds it itself.
    void flattenPoints(const BezierCurve& curve, QList<Point>& out, int depth)
    {
      // A cubic strays from its chord line by at most 3/4 of curveValue, so 0.05 keeps the piece
      // within 0.0375 of that line.
      if (BezierCurve::curveValue(curve) <= 0.05f || depth >= BezierCurve::maxFlattenDepth)
      {
        out.append(curve.points()[3]);
        return;
      }
      BezierCurve left;
      BezierCurve right;
      BezierCurve::subdivideCurve(curve, left, right, 0.5f);
      flattenPoints(left, out, depth + 1);
      flattenPoints(right, out, depth + 1);
    }

    void flattenParameters(const BezierCurve& curve, std::vector<std::pair<Point, float>>& out, float t0, float t1,
                           int depth)
    {
      if (BezierCurve::curveValue(curve) <= 0.05f || depth >= BezierCurve::maxFlattenDepth)
      {
        out.emplace_back(curve.points()[3], t1);
        return;
      }
      BezierCurve left;
      BezierCurve right;
      BezierCurve::subdivideCurve(curve, left, right, 0.5f);
      // Splitting at 0.5 halves the parameter range as well: a range of 2 to 3 split once yields
      // points at 2.5 and 3.
      const float tm = t0 + (t1 - t0) * 0.5f;
      flattenParameters(left, out, t0, tm, depth + 1);
      flattenParameters(right, out, tm, t1, depth + 1);
    }

    /// The crossing search shared by the rectangle and the circle: `reaches`
    /// says whether a piece's bounds touch the shape, `inside` whether they
    /// lie wholly within it.
    template <typename Reaches, typename Inside>
    void bezierCrossings(const BezierCurve& curve, std::vector<float>& out, float t, float minStep, float minSize,
                         int depth, const Reaches& reaches, const Inside& inside)
    {
      const Geomi::Rectf b = curve.bounds();
      // The curve lies within its control-polygon bounds, so a piece whose bounds miss the shape
      // or lie wholly inside it needs no further search.
      if (!reaches(b) || inside(b))
        return;
      const double half = std::pow(0.5, depth);
      // With t = 0.5, depth = 1 and minStep = 0.3, half is 0.5 and the curve is split; the pieces
      // at 0.25 and 0.75 have half = 0.25 and are reported. Only their bounds were tested, so one
      // crossing can yield several neighbouring parameters.
      if (minSize > curve.size() || double(minStep) > half || depth >= BezierCurve::maxIntersectionDepth)
      {
        out.push_back(t);
        return;
      }
      BezierCurve left;
      BezierCurve right;
      BezierCurve::subdivideCurve(curve, left, right, 0.5f);
      const double quarter = half * 0.5;
      bezierCrossings(left, out, float(double(t) - quarter), minStep, minSize, depth + 1, reaches, inside);
      bezierCrossings(right, out, float(double(t) + quarter), minStep, minSize, depth + 1, reaches, inside);
    }
  } // namespace

  BezierCurve::BezierCurve(const Points& points) { setPoints(points); }

  BezierCurve::Point BezierCurve::operator[](int index) const
  {
    if (index < 0 || index > 3)
      throw std::out_of_range("invalid array<T, N> subscript");
    return m_points[size_t(index)];
  }

  void BezierCurve::set(int index, const Point& p)
  {
    if (!bezierIsFinite(p))
    {
      Torvik::Trace::error("BezierCurve::set # Control point must be finite!");
      return;
    }
    m_points[size_t(index)] = p;
  }

  // Each point is judged alone: a refused one keeps its old value while the others are stored.
  void BezierCurve::setPoints(const Points& points)
  {
    for (int i = 0; i < 4; ++i)
      set(i, points[size_t(i)]);
  }

  void BezierCurve::setEndPoints(const Point& a, const Point& b)
  {
    set(0, a);
    set(3, b);
    // Reading back the stored ends makes the inner controls follow the kept point when a or b was
    // refused. From (0, 0) to (3, 0) they become (1, 0) and (2, 0).
    const Point& p0 = m_points[0];
    const Point& p3 = m_points[3];
    // P2 follows from the computed P1 even when storing P1 is refused.
    const Point p1 = p0 + (p3 - p0) * 0.33333334f;
    const Point p2 = (p1 + p3) * 0.5f;
    set(1, p1);
    set(2, p2);
  }

  Geomi::Rectf BezierCurve::bounds() const
  {
    Geomi::Rectf r;
    for (const Point& p : m_points)
      r.expand(p);
    return r;
  }

  float BezierCurve::size() const
  {
    const Geomi::Rectf b = bounds();
    return std::sqrt(b.width() * b.width() + b.height() * b.height());
  }

  BezierCurve::Point BezierCurve::derivate(float t) const
  {
    const float u = 1.0f - t;
    const Points& p = m_points;
    return (p[1] - p[0]) * (3.0f * u * u) + (p[2] - p[1]) * (6.0f * u * t) + (p[3] - p[2]) * (3.0f * t * t);
  }

  float BezierCurve::curveValue(const BezierCurve& curve)
  {
    const Points& p = curve.m_points;
    const Point d = p[3] - p[0];
    // The length in double precision: squaring a chord beyond 1.8e19 would
    // overflow in float and make every curve of that size look flat.
    const double length = std::sqrt(double(d.x) * double(d.x) + double(d.y) * double(d.y));
    // For P0 = (0, 0), P3 = (3, 4) and P1 = (0, 5), n becomes (0.6, -0.8) and P1 lies |5 * 0.6 - 0
    // * 0.8| = 3 from the line. When P0 and P3 coincide, n stays zero and so do both distances.
    Point n(d.x, -d.y);
    if (length != 0.0)
      n = Point(float(double(d.x) / length), float(double(-d.y) / length));
    const auto distance = [&](const Point& q) { return std::fabs((q.y - p[0].y) * n.x + (q.x - p[0].x) * n.y); };
    return std::max(distance(p[1]), distance(p[2]));
  }

  bool BezierCurve::isFlat(const BezierCurve& curve, float tolerance) { return tolerance >= curveValue(curve); }

  void BezierCurve::subdivideCurve(const BezierCurve& curve, BezierCurve& left, BezierCurve& right, float t)
  {
    // Everything is read before either output is written: callers split a
    // curve in place by passing it as `right`.
    const Points p = curve.m_points;
    const float u = 1.0f - t;
    const Point p01 = bezierLerp(p[0], p[1], t, u);
    const Point p12 = bezierLerp(p[1], p[2], t, u);
    const Point p23 = bezierLerp(p[2], p[3], t, u);
    const Point p012 = bezierLerp(p01, p12, t, u);
    const Point p123 = bezierLerp(p12, p23, t, u);
    const Point p0123 = bezierLerp(p012, p123, t, u);
    // For (0, 0), (0, 4), (4, 4), (4, 0) at t = 0.5 the halves meet at (2, 3): left gets (0, 0),
    // (0, 2), (1, 3), (2, 3) and right gets (2, 3), (3, 3), (4, 2), (4, 0).
    left.setPoints({p[0], p01, p012, p0123});
    right.setPoints({p0123, p123, p23, p[3]});
  }

  void BezierCurve::evaluateCurve(const BezierCurve& curve, QList<Point>& out) { flattenPoints(curve, out, 0); }

  void BezierCurve::evaluateCurve(const BezierCurve& curve, std::vector<std::pair<Point, float>>& out, float t0,
                                  float t1)
  {
    flattenParameters(curve, out, t0, t1, 0);
  }

  void BezierCurve::findIntersections(const BezierCurve& curve, const Geomi::Rectf& rect, std::vector<float>& out,
                                      float t, float minStep, float minSize, int depth)
  {
    // Touching edges count as overlapping.
    const auto reaches = [&rect](const Geomi::Rectf& b) {
      return !(b.low.x > rect.high.x || rect.low.x > b.high.x || b.low.y > rect.high.y || rect.low.y > b.high.y);
    };
    // Inclusive, so a piece that touches the border from within counts as inside and reports
    // nothing.
    const auto inside = [&rect](const Geomi::Rectf& b) {
      return b.low.x >= rect.low.x && b.low.y >= rect.low.y && b.high.x <= rect.high.x && b.high.y <= rect.high.y;
    };
    bezierCrossings(curve, out, t, minStep, minSize, depth, reaches, inside);
  }

  void BezierCurve::findIntersections(const BezierCurve& curve, const Geomi::Circle& circle, std::vector<float>& out,
                                      float t, float minStep, float minSize, int depth)
  {
    const auto reaches = [&circle](const Geomi::Rectf& b) { return circle.intersects(b); };
    const auto inside = [&circle](const Geomi::Rectf& b) { return circle.contains(b); };
    bezierCrossings(curve, out, t, minStep, minSize, depth, reaches, inside);
  }

  void BezierCurve::fitCurves(BezierCurve&, BezierCurve&) {}
} // namespace Glimra
