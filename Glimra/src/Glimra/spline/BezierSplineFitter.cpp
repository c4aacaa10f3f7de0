/*
 * Works through a stack of sample ranges until each is covered by a cubic. fit seeds the stack
 * with the whole run; fitCubic either finishes a range or replaces it by two shorter ones. A
 * finished range writes its first handle into the last node of the output and appends one node for
 * its end, so ranges must be finished from left to right. Within a range, generateBezier fits
 * handles to fixed parameters and reparameterize then moves the parameters along that curve.
 */
#include <Glimra/spline/BezierSplineFitter.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace Glimra
{
  namespace
  {
    using Vec3 = Geomi::Vector3f;
    using Cubic = std::array<Vec3, 4>;

    /// v scaled to `length`; a zero vector stays zero.
    Vec3 fitterNormalize(Vec3 v, float length) { return v.normalize(length); }

    Vec3 fitterCubicAt(const Cubic& c, float t)
    {
      const float u = 1.0f - t;
      const Vec3 a = c[0] * u + c[1] * t;
      const Vec3 b = c[1] * u + c[2] * t;
      const Vec3 e = c[2] * u + c[3] * t;
      const Vec3 ab = a * u + b * t;
      const Vec3 be = b * u + e * t;
      return ab * u + be * t;
    }

    Vec3 fitterQuadraticAt(const std::array<Vec3, 3>& q, float t)
    {
      const float u = 1.0f - t;
      const Vec3 a = q[0] * u + q[1] * t;
      const Vec3 b = q[1] * u + q[2] * t;
      return a * u + b * t;
    }

    /// One range still to fit: samples first...last with the tangent at each end.
    struct FitterRange
    {
      uint64_t first;
      uint64_t last;
      Vec3 t1;
      Vec3 t2;
    };
  } // namespace

  struct BezierSplineFitter::D
  {
    /// The samples; owned by the caller.
    const Vec3* points = nullptr;
    uint64_t count = 0;

    void fitCubic(std::vector<BezierNode>& out, float tolerance, const FitterRange& range,
                  std::vector<FitterRange>& pending) const;
    Cubic generateBezier(uint64_t first, uint64_t last, const std::vector<float>& u, const Vec3& t1,
                         const Vec3& t2) const;
    bool reparameterize(uint64_t first, std::vector<float>& u, const Cubic& curve) const;
  };

  BezierSplineFitter::BezierSplineFitter(const Geomi::Vector3f* points, uint64_t count) : d(std::make_unique<D>())
  {
    d->points = points;
    d->count = count;
  }

  BezierSplineFitter::~BezierSplineFitter() = default;

  std::vector<BezierNode> BezierSplineFitter::fit(float tolerance, Geomi::Vector3f startTangent,
                                                  Geomi::Vector3f endTangent) const
  {
    std::vector<BezierNode> out;
    fit(out, tolerance, startTangent, endTangent);
    return out;
  }

  void BezierSplineFitter::fit(std::vector<BezierNode>& output, float tolerance, Geomi::Vector3f startTangent,
                               Geomi::Vector3f endTangent) const
  {
    const Vec3* p = d->points;
    const uint64_t n = d->count;
    if (n == 0)
      return;
    // Both handles rest on the point for now; the first finished range replaces controlOut. A
    // single sample stays this one collapsed node.
    output.emplace_back(p[0], p[0], p[0]);
    if (n < 2)
      return;
    const auto isZero = [](const Vec3& v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; };
    const Vec3 t1 = isZero(startTangent) ? p[1] - p[0] : startTangent;
    const Vec3 t2 = isZero(endTangent) ? p[n - 2] - p[n - 1] : endTangent;
    // The ranges are kept on a stack of their own rather than on the call
    // stack: a long run of splits would otherwise recurse once per sample.
    // The left range of a split is taken first, so nodes come out in order.
    std::vector<FitterRange> pending{{0, n - 1, t1, t2}};
    while (!pending.empty())
    {
      const FitterRange range = pending.back();
      pending.pop_back();
      d->fitCubic(output, tolerance, range, pending);
    }
  }

  void BezierSplineFitter::D::fitCubic(std::vector<BezierNode>& out, float tolerance, const FitterRange& range,
                                       std::vector<FitterRange>& pending) const
  {
    const uint64_t first = range.first;
    const uint64_t last = range.last;
    const Vec3* p = points;
    // With no sample in between to measure against, the handles take a third of the distance:
    // samples 9 apart get handles of length 3. This also ends the splitting.
    if (last - first == 1)
    {
      const float dist = (p[last] - p[first]).length() / 3.0f;
      out.back().controlOut = p[first] + fitterNormalize(range.t1, dist);
      out.emplace_back(p[last] + fitterNormalize(range.t2, dist), p[last], p[last]);
      return;
    }

    const uint64_t m = last - first;
    // A sample's starting parameter is its share of the length travelled, w counting as a third
    // coordinate: steps of 1 and 3 give 0, 0.25 and 1.
    std::vector<float> u(m + 1);
    u[0] = 0.0f;
    for (uint64_t k = 1; k <= m; ++k)
      u[k] = float(double(u[k - 1]) + double((p[first + k] - p[first + k - 1]).length()));
    const float total = u[m];
    for (uint64_t k = 1; k <= m; ++k)
      u[k] /= total;

    // Decides whether a missed first fit is worth refining. A tolerance of 4 gives 16, so an error
    // of 10 earns another pass; with 0.5 the limit is 0.5 and a miss is split at once. Later
    // passes must beat the error before them.
    float iterationError = std::max(tolerance * tolerance, tolerance);
    bool inOrder = true;
    // No split sample yet: when no error is a number (all samples of the
    // range coincide) the range is split in its middle.
    uint64_t split = first + m / 2;
    for (int pass = 0; pass < 5; ++pass)
    {
      const Cubic curve = generateBezier(first, last, u, range.t1, range.t2);
      float maxError = 0.0f;
      for (uint64_t i = first + 1; i < last; ++i)
      {
        const float error = (fitterCubicAt(curve, u[i - first]) - p[i]).lengthSqr();
        // On equal errors the later sample wins. The split is strictly inside the range, so both
        // halves are shorter and split - 1 and split + 1 exist.
        if (error >= maxError)
        {
          maxError = error;
          split = i;
        }
      }
      // A close curve is still refused while its parameters are out of order, since it would pass
      // the samples in the wrong sequence.
      if (tolerance > maxError && inOrder)
      {
        out.back().controlOut = curve[1];
        out.emplace_back(curve[2], curve[3], curve[3]);
        return;
      }
      if (maxError >= iterationError)
        break;
      inOrder = reparameterize(first, u, curve);
      iterationError = maxError;
    }

    // The direction across the split sample, pointing backwards. Both halves use it, negated for
    // the right one, so that their handles at the joint lie on one line.
    const Vec3 c = p[split - 1] - p[split + 1];
    pending.push_back({split, last, -c, range.t2});
    pending.push_back({first, split, range.t1, c});
  }

  // End points and handle directions are given, so only the two handle lengths are unknown.
  // Minimising the summed squared error gives a 2x2 linear system in alphaL and alphaR, solved by
  // Cramer's rule.
  Cubic BezierSplineFitter::D::generateBezier(uint64_t first, uint64_t last, const std::vector<float>& u,
                                              const Vec3& t1, const Vec3& t2) const
  {
    const Vec3 p0 = points[first];
    const Vec3 p3 = points[last];
    float c00 = 0.0f;
    float c01 = 0.0f;
    float c11 = 0.0f;
    float x0 = 0.0f;
    float x1 = 0.0f;
    for (uint64_t k = 0; k <= last - first; ++k)
    {
      const float s = u[k];
      const float r = 1.0f - s;
      const float b0 = r * r * r;
      const float b1 = 3.0f * s * r * r;
      const float b2 = 3.0f * s * s * r;
      const float b3 = s * s * s;
      const Vec3 a1 = fitterNormalize(t1, b1);
      const Vec3 a2 = fitterNormalize(t2, b2);
      const Vec3 e = points[first + k] - (p0 * (b0 + b1) + p3 * (b2 + b3));
      c00 += a1.dot(a1);
      c01 += a1.dot(a2);
      c11 += a2.dot(a2);
      x0 += a1.dot(e);
      x1 += a2.dot(e);
    }
    const float det = c00 * c11 - c01 * c01;
    float alphaL = 0.0f;
    float alphaR = 0.0f;
    // Parallel tangents can make the system singular. For samples at 0, 1 and 2 on a line, c00 and
    // c11 are 9/64 and c01 is -9/64: the determinant and both sums are zero, the lengths stay 0
    // and the fallback is used.
    if (std::fabs(det) > 1e-12f)
    {
      alphaL = (x0 * c11 - x1 * c01) / det;
      alphaR = (c00 * x1 - c01 * x0) / det;
    }
    else if (std::fabs(c00 + c01) > 1e-12f)
    {
      alphaL = alphaR = x0 / (c00 + c01);
    }
    else if (std::fabs(c01 + c11) > 1e-12f)
    {
      alphaL = alphaR = x1 / (c01 + c11);
    }

    const Vec3 line = p3 - p0;
    const float length = line.length();
    const auto fallback = [&]() {
      return Cubic{p0, p0 + fitterNormalize(t1, length / 3.0f), p3 + fitterNormalize(t2, length / 3.0f), p3};
    };
    if (alphaL < 1e-12f * length || alphaR < 1e-12f * length)
      return fallback();
    // On a chord of length 10, handles of 7 and 5 along it give 70 + 50 = 120, which is above 100,
    // so they are replaced by the fallback.
    const Vec3 h1 = fitterNormalize(t1, alphaL);
    const Vec3 h2 = fitterNormalize(t2, alphaR);
    // Handles that cross each other would loop the segment.
    if (h1.dot(line) - h2.dot(line) > length * length)
      return fallback();
    return Cubic{p0, p0 + h1, p3 + h2, p3};
  }

  // Takes one Newton step per sample towards the parameter where the offset from the curve is
  // perpendicular to its tangent. u keeps the new values even when the result is false; fitCubic
  // may then fit again but accepts nothing until the order is restored.
  bool BezierSplineFitter::D::reparameterize(uint64_t first, std::vector<float>& u, const Cubic& curve) const
  {
    const std::array<Vec3, 3> d1{(curve[1] - curve[0]) * 3.0f, (curve[2] - curve[1]) * 3.0f,
                                 (curve[3] - curve[2]) * 3.0f};
    const Vec3 d2a = (d1[1] - d1[0]) * 2.0f;
    const Vec3 d2b = (d1[2] - d1[1]) * 2.0f;
    for (size_t k = 0; k < u.size(); ++k)
    {
      const float s = u[k];
      const Vec3 diff = fitterCubicAt(curve, s) - points[first + k];
      const Vec3 q1 = fitterQuadraticAt(d1, s);
      const Vec3 q2 = d2a * (1.0f - s) + d2b * s;
      const float df = q1.dot(q1) + diff.dot(q2);
      // Dividing by a slope near zero would throw the parameter far off, so it stays where it is.
      if (df < -1e-12f || df > 1e-12f)
        u[k] = s - diff.dot(q1) / df;
    }
    for (size_t k = 1; k < u.size(); ++k)
      if (u[k - 1] >= u[k])
        return false;
    return true;
  }
} // namespace Glimra
