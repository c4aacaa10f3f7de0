/*
 * Grows a fitted path sample by sample while refitting only its tail. Each addPoint filters the
 * sample into D::points, cuts the last two nodes off the caller's vector, fits the samples from
 * the second to last node onward again and appends the result. Nodes before those two are final,
 * so stableBounds can grow by union alone. The caller's vector carries state between calls and
 * must stay alive and unedited while samples are added.
 */
#include <Glimra/spline/BezierSplineBuilder.hpp>

#include <Glimra/spline/BezierSplineFitter.hpp>
#include <Glimra/spline/SplineBounds.hpp>

#include <algorithm>
#include <cmath>

namespace Glimra
{
  namespace
  {
    using Vec3 = Geomi::Vector3f;

    float builderPlanarDistanceSqr(const Vec3& a, const Vec3& b)
    {
      const float dx = a.x - b.x;
      const float dy = a.y - b.y;
      return dx * dx + dy * dy;
    }

    // The tolerance is absolute, so for coordinates above 2 only equal floats match.
    bool builderSamePoint(const Vec3& a, const Vec3& b)
    {
      constexpr float epsilon = 1.1920929e-7f;
      return std::fabs(a.x - b.x) <= epsilon && std::fabs(a.y - b.y) <= epsilon && std::fabs(a.z - b.z) <= epsilon;
    }
  } // namespace

  struct BezierSplineBuilder::D
  {
    /// Every accepted sample of the stroke, after filtering.
    std::vector<Vec3> points;
    /// The caller's path.
    std::vector<BezierNode>* output = nullptr;
    /// The refitted tail before it is appended; kept to reuse its capacity.
    std::vector<BezierNode> scratch;
    /// Bounds of the nodes that can no longer change.
    Geomi::Rectf stableBounds;
    /// stableBounds with the last three nodes.
    Geomi::Rectf bounds;
    float maxWidthSlope = 0.0f;

    void filter(Vec3 point, float minDistance);
  };

  BezierSplineBuilder::BezierSplineBuilder(std::vector<BezierNode>& output, float maxWidthSlope)
    : d(std::make_unique<D>())
  {
    d->output = &output;
    d->maxWidthSlope = maxWidthSlope;
  }

  BezierSplineBuilder::~BezierSplineBuilder() = default;

  const Geomi::Rectf& BezierSplineBuilder::bounds() const { return d->bounds; }

  void BezierSplineBuilder::D::filter(Vec3 point, float minDistance)
  {
    const size_t n = points.size();
    // With minDistance 3, a settled sample at (0, 0) and the tip at (1, 0), a point at (2, 0)
    // moves the tip, while one at (4, 0) is appended.
    if (minDistance > 0.0f && n >= 2 && minDistance > std::sqrt(builderPlanarDistanceSqr(point, points[n - 2])))
    {
      // The last sample is the pen's moving tip until the pen has moved
      // minDistance away from the settled sample before it.
      Vec3& tip = points[n - 1];
      tip.x = point.x;
      tip.y = point.y;
      tip.z = std::max(point.z, tip.z);
      return;
    }
    if (n > 0)
    {
      const Vec3& last = points[n - 1];
      const float distanceSqr = builderPlanarDistanceSqr(point, last);
      const float dw = point.z - last.z;
      // Limits growth and shrinkage alike: with slope 0.5, last z 1 and a point 2 away with z 5, z
      // becomes 1 + 0.5 * 2 = 2.
      if (dw * dw > maxWidthSlope * maxWidthSlope * distanceSqr)
        point.z = last.z + std::copysign(maxWidthSlope * std::sqrt(distanceSqr), dw);
    }
    points.push_back(point);
  }

  uint64_t BezierSplineBuilder::addPoint(Geomi::Vector3f point, float minDistance, float tolerance, float referenceStep)
  {
    d->filter(point, minDistance);
    std::vector<BezierNode>& out = *d->output;
    const std::vector<Vec3>& points = d->points;
    size_t e = 0;
    if (out.size() > 2)
    {
      out.pop_back();
      const BezierNode k = out.back();
      size_t j = 0;
      // Searching backwards picks the latest match when the stroke revisits a point; without a
      // match the fit starts at sample 0.
      for (size_t i = points.size() - 1; i >= 1; --i)
      {
        if (builderSamePoint(points[i], k.point))
        {
          j = i;
          break;
        }
      }
      if (referenceStep > 0.0f && points.size() >= 2)
      {
        const float step = std::sqrt(builderPlanarDistanceSqr(points[points.size() - 1], points[points.size() - 2]));
        // A step of 6 against a reference of 2 gives scale 3 and nine times the tolerance; shorter
        // steps never tighten it.
        const float scale = std::max(step / referenceStep, 1.0f);
        tolerance *= scale * scale;
      }
      d->scratch.clear();
      BezierSplineFitter(points.data() + j, points.size() - j)
        .fit(d->scratch, tolerance, k.point - k.controlIn, Vec3(0.0f, 0.0f, 0.0f));
      // The junction keeps the handle with which the path arrives at it.
      d->scratch.front().controlIn = k.controlIn;
      out.pop_back();
      e = out.size();
      out.insert(out.end(), d->scratch.begin(), d->scratch.end());
    }
    else
    {
      out.clear();
      BezierSplineFitter(points.data(), points.size()).fit(out, tolerance, Vec3(), Vec3());
    }

    const size_t n = out.size();
    // Starts one node before the refitted part to include the joining segment: e = 3 and n = 6 add
    // nodes 2 and 3.
    const size_t from = std::max<size_t>(e, 1) - 1;
    const size_t to = n - std::min<size_t>(n, 2);
    if (from < to)
      d->stableBounds = d->stableBounds.united(splineBounds2D(out.data() + from, out.data() + to));
    d->bounds = d->stableBounds.united(splineBounds2D(out.data() + (n - std::min<size_t>(n, 3)), out.data() + n));
    // The number of leading nodes that later calls leave alone, 4 of 6 for example; the max keeps
    // the unsigned subtraction from wrapping below two nodes.
    return std::max<size_t>(n, 2) - 2;
  }
} // namespace Glimra
