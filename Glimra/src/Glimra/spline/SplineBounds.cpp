/*
 * Measures stroke paths by enclosing discs and cuts pieces out of them. A point's z is the
 * half-width, so x, y and width are evaluated and split together as one three-component cubic. The
 * bounds solve each segment for the parameters where x or y turns and add the discs there and at
 * the nodes; the approximation uses the control points instead. Extraction first moves its ends
 * off segment borders, then copies the nodes and trims the outer segments.
 */
#include <Glimra/spline/SplineBounds.hpp>

#include <cmath>

namespace Glimra
{
  namespace
  {
    using Vec3 = Geomi::Vector3f;

    /// Widens r by the disc at (x, y) with radius w.
    void boundsAddDisc(Geomi::Rectf& r, const Vec3& p)
    {
      r.expand(Geomi::Vector2f(p.x - p.z, p.y - p.z));
      r.expand(Geomi::Vector2f(p.x + p.z, p.y + p.z));
    }

    Vec3 boundsBernstein(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3, float t)
    {
      const float u = 1.0f - t;
      return p0 * (u * u * u) + p1 * (3.0f * u * u * t) + p2 * (3.0f * u * t * t) + p3 * (t * t * t);
    }

    /// The parameters in (0, 1) where the derivative of one coordinate vanishes.
    int boundsExtremes(float p0, float p1, float p2, float p3, float out[2])
    {
      // The derivative is c + b t + a2 t^2 / 2, hence the factor 2 in delta. Coordinates 0, 3, -2,
      // 1 give b = -48, a2 = 96, c = 9 and delta = 576, so f = 24 and the roots are 0.75 and 0.25.
      const float b = 6.0f * (p0 - 2.0f * p1 + p2);
      const float a2 = 6.0f * (3.0f * p1 - p0 - 3.0f * p2 + p3);
      const float c = 3.0f * (p1 - p0);
      const float delta = b * b - 2.0f * a2 * c;
      if (delta < 0.0f)
        return 0;
      const float f = std::sqrt(delta);
      float candidates[2];
      int count = 0;
      if (std::fabs(double(f) - double(b)) > 10000.0 * std::fabs(double(a2)))
      {
        candidates[count++] = -c / b;
      }
      else
      {
        candidates[count++] = (f - b) / a2;
        candidates[count++] = (-f - b) / a2;
      }
      // The ends 0 and 1 are left out because the caller adds the discs of both nodes itself.
      int inside = 0;
      for (int i = 0; i < count; ++i)
        if (candidates[i] > 0.0f && candidates[i] < 1.0f)
          out[inside++] = candidates[i];
      return inside;
    }

    /// De Casteljau in all three components.
    void boundsSplit(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3, float t, Vec3 left[4],
                     Vec3 right[4])
    {
      const float u = 1.0f - t;
      const Vec3 p01 = p0 * u + p1 * t;
      const Vec3 p12 = p1 * u + p2 * t;
      const Vec3 p23 = p2 * u + p3 * t;
      const Vec3 p012 = p01 * u + p12 * t;
      const Vec3 p123 = p12 * u + p23 * t;
      const Vec3 p0123 = p012 * u + p123 * t;
      left[0] = p0;
      left[1] = p01;
      left[2] = p012;
      left[3] = p0123;
      right[0] = p0123;
      right[1] = p123;
      right[2] = p23;
      right[3] = p3;
    }
  } // namespace

  Geomi::Rectf splineBounds2D(const std::vector<BezierNode>& path)
  {
    if (path.empty())
      return Geomi::Rectf();
    return splineBounds2D(path.data(), path.data() + path.size());
  }

  Geomi::Rectf splineBounds2D(const BezierNode* first, const BezierNode* last)
  {
    Geomi::Rectf r;
    if (first >= last)
      return r;
    // Added before the loop so that a single node still yields its box.
    boundsAddDisc(r, first->point);
    for (const BezierNode* node = first; node + 1 < last; ++node)
    {
      const Vec3& p0 = node->point;
      const Vec3& p1 = node->controlOut;
      const Vec3& p2 = (node + 1)->controlIn;
      const Vec3& p3 = (node + 1)->point;
      float ts[2];
      for (int n = boundsExtremes(p0.x, p1.x, p2.x, p3.x, ts), i = 0; i < n; ++i)
        boundsAddDisc(r, boundsBernstein(p0, p1, p2, p3, ts[i]));
      for (int n = boundsExtremes(p0.y, p1.y, p2.y, p3.y, ts), i = 0; i < n; ++i)
        boundsAddDisc(r, boundsBernstein(p0, p1, p2, p3, ts[i]));
      boundsAddDisc(r, p3);
    }
    return r;
  }

  // x - w and x + w are cubics with the same weights as the point. Within a segment those weights
  // are non-negative and sum to one, so neither value can leave the range of its control values.
  // The first controlIn and the last controlOut shape no segment and are skipped.
  Geomi::Rectf splineBoundsApproximation2D(const std::vector<BezierNode>& path)
  {
    Geomi::Rectf r;
    if (path.empty())
      return r;
    boundsAddDisc(r, path.front().point);
    if (path.size() == 1)
      return r;
    boundsAddDisc(r, path.front().controlOut);
    for (size_t i = 1; i + 1 < path.size(); ++i)
    {
      boundsAddDisc(r, path[i].controlIn);
      boundsAddDisc(r, path[i].point);
      boundsAddDisc(r, path[i].controlOut);
    }
    boundsAddDisc(r, path.back().controlIn);
    boundsAddDisc(r, path.back().point);
    return r;
  }

  std::vector<BezierNode> splineExtractRange(const std::vector<BezierNode>& path, SplineRange range)
  {
    // An end on a segment border moves to the neighbouring segment, so that no piece of zero
    // length is cut. From (0, 1) to (1, 0) becomes (1, 0) to (0, 1), which the order test below
    // rejects as empty.
    if (range.beginT == 1.0f)
    {
      ++range.beginSegment;
      range.beginT = 0.0f;
    }
    if (range.endT == 0.0f)
    {
      // The very start of the path: nothing lies before it.
      if (range.endSegment == 0)
        return {};
      --range.endSegment;
      range.endT = 1.0f;
    }
    if (range.endSegment < range.beginSegment || (range.endSegment == range.beginSegment && range.beginT >= range.endT))
      return {};
    // A range reaching beyond the path, or a path without segments, covers nothing of it.
    if (path.size() < 2 || range.endSegment > path.size() - 2)
      return {};

    // Segments b to e need nodes b to e + 1, so the exclusive end is e + 2: segments 1 to 2 copy
    // nodes 1, 2 and 3.
    std::vector<BezierNode> out(path.begin() + std::ptrdiff_t(range.beginSegment),
                                path.begin() + std::ptrdiff_t(range.endSegment) + 2);
    // Once the front is cut off, a shared segment starts at beginT and endT must be rescaled: 0.25
    // to 0.75 leaves (0.75 - 0.25) / 0.75 = 2/3.
    float endT = range.endT;
    if (range.beginT != 0.0f)
    {
      Vec3 left[4];
      Vec3 right[4];
      boundsSplit(out[0].point, out[0].controlOut, out[1].controlIn, out[1].point, range.beginT, left, right);
      out[0] = BezierNode(right[0], right[0], right[1]);
      out[1].controlIn = right[2];
      // Both ends in one segment: endT is a parameter of the uncut segment,
      // as it is when the ends lie in different segments.
      if (range.beginSegment == range.endSegment)
        endT = (endT - range.beginT) / (1.0f - range.beginT);
    }
    // Works on the nodes as trimmed above, so this cut has to come second.
    if (endT != 1.0f)
    {
      const size_t last = out.size() - 1;
      Vec3 left[4];
      Vec3 right[4];
      boundsSplit(out[last - 1].point, out[last - 1].controlOut, out[last].controlIn, out[last].point, endT, left,
                  right);
      out[last - 1].controlOut = left[1];
      out[last] = BezierNode(left[2], left[3], left[3]);
    }
    return out;
  }
} // namespace Glimra
