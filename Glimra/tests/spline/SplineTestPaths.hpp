// Pen paths and path measures shared by the stroke geometry tests.
#pragma once

#include <Glimra/BezierNode.hpp>

#include <Geomi/Vector3T.hpp>

#include <cmath>
#include <random>
#include <vector>

namespace SplineTest
{
  using V3 = Geomi::Vector3f;

  inline V3 curveAt(const Glimra::BezierNode& a, const Glimra::BezierNode& b, float t)
  {
    const float u = 1.0f - t;
    return a.point * (u * u * u) + a.controlOut * (3 * u * u * t) + b.controlIn * (3 * u * t * t) +
           b.point * (t * t * t);
  }

  /// Squared distance (x, y, w alike) from p to the segment a-b.
  inline double segmentDistanceSqr(const V3& p, const V3& a, const V3& b)
  {
    const double dx = double(b.x) - a.x, dy = double(b.y) - a.y, dz = double(b.z) - a.z;
    const double px = double(p.x) - a.x, py = double(p.y) - a.y, pz = double(p.z) - a.z;
    const double len = dx * dx + dy * dy + dz * dz;
    double t = len > 0 ? (px * dx + py * dy + pz * dz) / len : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    const double ex = px - t * dx, ey = py - t * dy, ez = pz - t * dz;
    return ex * ex + ey * ey + ez * ez;
  }

  /// The path as a fine polyline, `pieces` per segment.
  inline std::vector<V3> polyline(const std::vector<Glimra::BezierNode>& path, int pieces)
  {
    std::vector<V3> out;
    if (path.empty())
      return out;
    out.push_back(path.front().point);
    for (size_t s = 0; s + 1 < path.size(); ++s)
      for (int k = 1; k <= pieces; ++k)
        out.push_back(curveAt(path[s], path[s + 1], float(k) / float(pieces)));
    return out;
  }

  inline double distanceSqrToPolyline(const V3& p, const std::vector<V3>& line)
  {
    double best = line.empty() ? INFINITY : (line.size() == 1 ? segmentDistanceSqr(p, line[0], line[0]) : INFINITY);
    for (size_t i = 0; i + 1 < line.size(); ++i)
      best = std::min(best, segmentDistanceSqr(p, line[i], line[i + 1]));
    return best;
  }

  /// A pen path: a wandering walk with a smoothly turning heading, varying
  /// speed and pressure, and now and then a sharp corner.
  inline std::vector<V3> penPath(std::mt19937& random, int samples, bool constantWidth = false)
  {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<V3> out;
    float x = 100.0f * unit(random), y = 100.0f * unit(random), heading = 6.2831853f * unit(random);
    float w = 1.0f + 3.0f * unit(random);
    float turn = 0.0f;
    for (int i = 0; i < samples; ++i)
    {
      out.emplace_back(x, y, w);
      turn += 0.08f * (unit(random) - 0.5f);
      turn = std::clamp(turn, -0.3f, 0.3f);
      heading += turn;
      if (unit(random) < 0.03f)
        heading += 2.0f * (unit(random) - 0.5f) * 2.5f;
      const float step = 0.3f + 2.5f * unit(random);
      x += step * std::cos(heading);
      y += step * std::sin(heading);
      if (!constantWidth)
        w = std::clamp(w + 0.3f * (unit(random) - 0.5f), 0.2f, 6.0f);
    }
    return out;
  }
} // namespace SplineTest
