#include <Glimra/spline/BezierSplineTessellator.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace Glimra
{
  namespace
  {
    using Vec2 = Geomi::Vector2f;
    using Vec3 = Geomi::Vector3f;
    using Cubic = std::array<Vec3, 4>;

    constexpr float tessellatorEpsilon = 1.1920929e-7f;
    constexpr double tessellatorPi = 3.14159265358979323846;

    struct TessellatorSample
    {
      float x;
      float y;
      float w;
      float dx;
      float dy;
    };

    Vec2 tessellatorUnit(Vec2 v) { return v.normalize(); }

    /// Round-cap vertex count for half-width w: 0 when the cap needs no vertex.
    int tessellatorCapCount(float w, float outlineTolerance)
    {
      const double step = std::acos(double(1.0f - outlineTolerance / w));
      const double count = std::floor(tessellatorPi / (2.0 * step) + 1.0);
      if (!(count >= 2.0))
        return 0;
      return int(std::min(count, double(BezierSplineTessellator::maxCapCount)));
    }

    bool tessellatorFinite(const Cubic& c)
    {
      for (const Vec3& p : c)
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
          return false;
      return true;
    }
  } // namespace

  struct BezierSplineTessellator::D
  {
    std::vector<Vertex>* output = nullptr;
    float tolerance = 0.0f;
    float outlineTolerance = 0.0f;
    /// The samples of the segment being processed; kept to reuse its capacity.
    std::vector<TessellatorSample> samples;

    // The running state of one tessellate call.
    Torvik::ColorPMA color;
    bool hasPrevious = false;
    Vec2 previousPosition;
    float previousWidth = 0.0f;
    Vec2 previousDirection;
    Vec2 chord;
    /// Cosine of half the segment's turn limit (-1 without a limit).
    float halfTurnLimit = -1.0f;

    void flatten(const Cubic& c, float toleranceSqr, float turnLimit, Vec2 previous, int depth);
    void append(const Vec3& p, const Vec2& dir) { samples.push_back({p.x, p.y, p.z, dir.x, dir.y}); }
    void emitSample(const TessellatorSample& sample, const SplineStyle& style);
    void add(const Vec2& p) { output->push_back(Vertex{p, color}); }
    void startCap(const Vec2& p, const Vec2& dir, float w);
    void endCap();
  };

  BezierSplineTessellator::BezierSplineTessellator(std::vector<Vertex>& output, float tolerance, float outlineTolerance)
    : d(std::make_unique<D>())
  {
    d->output = &output;
    d->tolerance = tolerance;
    d->outlineTolerance = outlineTolerance;
  }

  BezierSplineTessellator::~BezierSplineTessellator() = default;

  void BezierSplineTessellator::tessellate(const std::vector<BezierNode>& path, const Torvik::ColorPMA& color,
                                           SplineStyle style)
  {
    d->output->clear();
    d->hasPrevious = false;
    d->color = color;
    if (path.size() < 2)
      return;
    const float t = std::max(1e-4f, d->tolerance);
    const float o = d->outlineTolerance;
    for (size_t i = 1; i < path.size(); ++i)
    {
      const Cubic c{path[i - 1].point, path[i - 1].controlOut, path[i].controlIn, path[i].point};
      d->samples.clear();
      const Vec2 startDirection((c[1].x - c[0].x) * 3.0f, (c[1].y - c[0].y) * 3.0f);
      if (i == 1)
        d->samples.push_back({c[0].x, c[0].y, c[0].z, startDirection.x, startDirection.y});
      const float ratio = 1.0f - o / c[0].z;
      float turnLimit = 2.0f * ratio * ratio - 1.0f;
      // Outside [-1, 1] (or not a number) the half-width imposes no turn limit.
      if (!(turnLimit >= -1.0f && turnLimit <= 1.0f))
        turnLimit = -1.0f;
      // cos(a / 2) = |1 - o/w| where cos a = 2 (1 - o/w)^2 - 1.
      d->halfTurnLimit = turnLimit > -1.0f ? std::fabs(ratio) : -1.0f;
      float m = 0.0f;
      for (const Vec3& p : c)
        m = std::max({m, std::fabs(p.x), std::fabs(p.y)});
      // Five float steps above the largest coordinate: below that the
      // flattening cannot get any flatter.
      const float e = std::bit_cast<float>(std::bit_cast<uint32_t>(m) + 5u) - m;
      const float floor = std::max(t, e);
      d->chord = Vec2(c[3].x - c[0].x, c[3].y - c[0].y);
      d->flatten(c, floor * floor, turnLimit, tessellatorUnit(startDirection), 0);
      for (const TessellatorSample& sample : d->samples)
        d->emitSample(sample, style);
    }
    if (style.endCap == 1)
      d->endCap();
  }

  void BezierSplineTessellator::D::flatten(const Cubic& c, float toleranceSqr, float turnLimit, Vec2 previous,
                                           int depth)
  {
    const Vec2 g((c[3].x - c[2].x) * 3.0f, (c[3].y - c[2].y) * 3.0f);
    // A damaged piece (not finite) cannot get flatter by halving, and the
    // depth limit ends pieces whose flatness overflows.
    if (depth >= maxFlattenDepth || !tessellatorFinite(c))
    {
      append(c[3], tessellatorUnit(g));
      return;
    }
    const Vec3 chord3 = c[3] - c[0];
    const double inverse = 1.0 / double(chord3.lengthSqr());
    const auto distanceSqr = [&](const Vec3& p) {
      return float(double((p - c[0]).cross(p - c[3]).lengthSqr()) * inverse);
    };
    const float flatness = std::max(distanceSqr(c[1]), distanceSqr(c[2]));
    if (toleranceSqr >= flatness)
    {
      const Vec2 chord = tessellatorUnit(Vec2(chord3.x, chord3.y));
      if (toleranceSqr > g.lengthSqr())
      {
        // An end derivative shorter than the tolerance says nothing about
        // the piece (at a hook it points anywhere) and would set the pair
        // across the band: the straight piece's own direction stands in.
        append(c[3], chord.lengthSqr() > 0.0f ? chord : g);
        return;
      }
      const Vec2 unit = tessellatorUnit(g);
      // The strip sets each pair across the curve's direction, so a flat
      // piece must also keep both end directions within half the turn limit
      // of its chord: a turn gathered at one end (a hook) would otherwise cut
      // into the band by up to w (1 - cos turn), more than the outline
      // tolerance allows.
      if (unit.dot(previous) > turnLimit && unit.dot(chord) >= halfTurnLimit && previous.dot(chord) >= halfTurnLimit)
      {
        append(c[3], unit);
        return;
      }
    }
    if (toleranceSqr > chord3.lengthSqr())
    {
      append(c[3], tessellatorUnit(g));
      return;
    }
    const Vec3 p01 = (c[0] + c[1]) * 0.5f;
    const Vec3 p12 = (c[1] + c[2]) * 0.5f;
    const Vec3 p23 = (c[2] + c[3]) * 0.5f;
    const Vec3 p012 = (p01 + p12) * 0.5f;
    const Vec3 p123 = (p12 + p23) * 0.5f;
    const Vec3 mid = (p012 + p123) * 0.5f;
    const Vec3 tangent = (c[1] - c[0]) * 0.75f + (c[2] - c[1]) * 1.5f + (c[3] - c[2]) * 0.75f;
    flatten(Cubic{c[0], p01, p012, mid}, toleranceSqr, turnLimit, previous, depth + 1);
    flatten(Cubic{mid, p123, p23, c[3]}, toleranceSqr, turnLimit, tessellatorUnit(Vec2(tangent.x, tangent.y)),
            depth + 1);
  }

  void BezierSplineTessellator::D::emitSample(const TessellatorSample& sample, const SplineStyle& style)
  {
    const Vec2 p(sample.x, sample.y);
    const float w = sample.w;
    Vec2 dir(sample.dx, sample.dy);
    if (dir.length() <= tessellatorEpsilon)
    {
      dir = chord;
      if (dir.length() <= tessellatorEpsilon && hasPrevious)
        dir = previousDirection;
    }
    dir.normalize();
    // A stroke that begins with a zero-length segment has no direction yet;
    // any unit vector keeps its vertices finite.
    if (dir.x == 0.0f && dir.y == 0.0f)
      dir = Vec2(1.0f, 0.0f);
    const Vec2 n = Vec2(-dir.y, dir.x) * w;

    if (!hasPrevious)
    {
      if (style.beginCap == 1)
        startCap(p, dir, w);
    }
    else
    {
      const float ratio = 1.0f - outlineTolerance / w;
      const float k = 2.0f * ratio * ratio - 1.0f;
      const float cosine = dir.dot(previousDirection);
      if (cosine < k && k >= -1.0f && k < 1.0f)
      {
        const float theta = std::acos(cosine);
        if (std::isfinite(theta))
        {
          const float s = std::acos(k);
          const int count = int(std::min(std::floor(theta / s), float(maxCapCount)));
          if (count > 0)
          {
            const float turn = previousDirection.x * dir.y - previousDirection.y * dir.x;
            const float delta = (turn > 0.0f ? theta : -theta) / float(count + 1);
            const float cd = std::cos(delta);
            const float sd = std::sin(delta);
            Vec2 m = Vec2(-previousDirection.y, previousDirection.x) * previousWidth;
            for (int i = 0; i < count; ++i)
            {
              m = Vec2(m.x * cd - m.y * sd, m.x * sd + m.y * cd);
              add(previousPosition - m);
              add(previousPosition + m);
            }
          }
        }
      }
    }
    add(p - n);
    add(p + n);
    hasPrevious = true;
    previousPosition = p;
    previousWidth = w;
    previousDirection = dir;
  }

  void BezierSplineTessellator::D::startCap(const Vec2& p, const Vec2& dir, float w)
  {
    const int count = tessellatorCapCount(w, outlineTolerance);
    if (count < 2)
      return;
    const double step = tessellatorPi / count;
    // Two offsets turning away from the back point (180 degrees) in opposite
    // senses; the strip alternates between them.
    const float cs = float(std::cos(step));
    const float ss = float(std::sin(step));
    const Vec2 side(-dir.y, dir.x);
    const auto offset = [&](double angle) {
      return (dir * float(std::cos(angle)) + side * float(std::sin(angle))) * w;
    };
    const bool odd = count % 2 == 1;
    Vec2 up = offset(tessellatorPi + (odd ? step * 0.5 : step));
    Vec2 down = offset(tessellatorPi - (odd ? step * 0.5 : step));
    int k = 0;
    if (!odd)
    {
      add(p - dir * w);
      ++k;
    }
    for (; k < count - 1; ++k)
    {
      const bool upward = odd ? k % 2 == 0 : k % 2 == 1;
      if (upward)
      {
        add(p + up);
        up = Vec2(up.x * cs - up.y * ss, up.x * ss + up.y * cs);
      }
      else
      {
        add(p + down);
        down = Vec2(down.x * cs + down.y * ss, -down.x * ss + down.y * cs);
      }
    }
  }

  void BezierSplineTessellator::D::endCap()
  {
    if (!hasPrevious)
      return;
    const float w = previousWidth;
    const int count = tessellatorCapCount(w, outlineTolerance);
    if (count < 2)
      return;
    const double step = tessellatorPi / count;
    const float cs = float(std::cos(step));
    const float ss = float(std::sin(step));
    const Vec2& p = previousPosition;
    const Vec2& dir = previousDirection;
    const Vec2 side(-dir.y, dir.x);
    // From the right edge (270 degrees) counter-clockwise and from the left
    // edge (90 degrees) clockwise, meeting at the front.
    Vec2 right = -side * w;
    Vec2 left = side * w;
    for (int k = 0; k < count - 1; ++k)
    {
      if (k % 2 == 0)
      {
        right = Vec2(right.x * cs - right.y * ss, right.x * ss + right.y * cs);
        add(p + right);
      }
      else
      {
        left = Vec2(left.x * cs + left.y * ss, -left.x * ss + left.y * cs);
        add(p + left);
      }
    }
  }
} // namespace Glimra
