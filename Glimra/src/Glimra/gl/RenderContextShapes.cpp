// RenderContextShapes.cpp - the render context's rectangles and quads, and the
// clip-mask rectangle. Each shape is one shape-family command per fill and
// per stroke: triangle strips in the model transform's local coordinates.
#include <Glimra/gl/RenderContext.hpp>

#include <Glimra/gl/RenderContextPrivate.hpp>
#include <Glimra/gl/Style.hpp>
#include <Glimra/image/Image.hpp>
#include <Glimra/image/PixelFormat.hpp>

#include <Geomi/RectT.hpp>
#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector4T.hpp>
#include <Torvik/formats/ColorPMA.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace Glimra
{
  namespace
  {
    // The basic block: projection, model, colour, then the depth at 144.
    constexpr size_t shapeBasicBlockBytes = 148;
    // The 144 bytes ahead of the depth are two 4x4 float matrices (128) and a four-float colour
    // (16); the depth's own 4 bytes make the block 148.
    constexpr size_t shapeBasicDepthOffset = 144;

    // Written straight into the vertex memory that createShapeCommand hands back, so its size is
    // the stride and its field order is the vertex layout: four floats, 16 bytes.
    struct ShapeVertexUv
    {
      float x, y, u, v;
    };

    // Moves each side outward by d, or inward when d is negative, so the width changes by 2d: 10
    // wide with d = -1 becomes 8.
    Geomi::RectT<float> shapeGrown(const Geomi::RectT<float>& r, float d)
    {
      return Geomi::RectT<float>(r.low.x - d, r.low.y - d, r.high.x + d, r.high.y + d);
    }

    float shapeLength(const Geomi::Vector2T<float>& v) { return std::sqrt(v.x * v.x + v.y * v.y); }

    // The rounded-rect block: the basic block's first 144 bytes, radii,
    // band, half the aspect ratio, depth.
    constexpr size_t shapeRoundedBlockBytes = 176;
    // Counts on from 144: radii take 16 bytes (to 160), band 8 (to 168), half the aspect ratio 4
    // (to 172), then the depth. Moving any of them means changing the float indices in
    // drawRoundedRect too.
    constexpr size_t shapeRoundedDepthOffset = 172;

    /// A corner's distance from the edge where its rounding (and the band)
    /// leaves the inside whole.
    float shapeCornerInset(float radius, float band)
    {
      // 0.2929 is 1 - 1/√2 and 0.7071 is 1/√2, which gives the 45° point of the inner arc of
      // radius minus band. Radius 10 and band 2 give 2.93 + 1.41 = 4.34. When the radius is
      // smaller than the band, the straight band reaches further in, and the max picks it.
      return std::max(radius * 0.29289323f + band * 0.70710677f, band);
    }

    // Rotates about the origin first and translates after, so (1, 0) lands at t + (cos, sin). The
    // arguments are in row order, with the translation in the fourth column.
    Geomi::Matrix4f shapeTranslateRotate(const Geomi::Vector2T<float>& t, float angle)
    {
      const float c = std::cos(angle);
      const float s = std::sin(angle);
      return Geomi::Matrix4f(c, -s, 0, t.x, s, c, 0, t.y, 0, 0, 1, 0, 0, 0, 0, 1);
    }
  }

  const Program& RenderContext::fillProgramFor(const Style& style) const
  {
    // An explicit program wins even over textures, so it has to suit the vertex layout the caller
    // picks; drawStrip adds uvs only when it is given some.
    if (style.fillProgram())
      return *style.fillProgram();
    return style.hasTextures() ? m_d->tex : m_d->basic;
  }

  // Reserves the command first, then fills the returned vertex memory in place. A null uvs selects
  // the 8-byte position-only layout instead of the 16-byte one, so program must match that choice.
  // Callers drawing a stroke directly pass a null style.
  void RenderContext::drawStrip(const Geomi::Vector2T<float>* points, const Geomi::Vector2T<float>* uvs, int count,
                                const Torvik::ColorPMA& color, const Program& program, const Style* style,
                                PrimitiveType type)
  {
    if (uvs)
    {
      auto* out = static_cast<ShapeVertexUv*>(createShapeCommand(type, count, sizeof(ShapeVertexUv), color, program,
                                                                 style, shapeBasicBlockBytes, shapeBasicDepthOffset));
      for (int i = 0; i < count; ++i)
        out[i] = {points[i].x, points[i].y, uvs[i].x, uvs[i].y};
      return;
    }
    auto* out = static_cast<float*>(createShapeCommand(type, count, 2 * sizeof(float), color, program, style,
                                                       shapeBasicBlockBytes, shapeBasicDepthOffset));
    for (int i = 0; i < count; ++i)
    {
      out[2 * i] = points[i].x;
      out[2 * i + 1] = points[i].y;
    }
  }

  void RenderContext::drawRect(const Geomi::Vector2T<float>& low, const Geomi::Vector2T<float>& high,
                               const Style& style)
  {
    if (style.hasFill())
    {
      // Strip order goes row by row, not round the outline; the two triangles share the diagonal
      // from (high.x, low.y) to (low.x, high.y).
      const Geomi::Vector2T<float> points[4] = {{low.x, low.y}, {high.x, low.y}, {low.x, high.y}, {high.x, high.y}};
      static const Geomi::Vector2T<float> uvs[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
      drawStrip(points, style.hasTextures() ? uvs : nullptr, 4, style.fillColor(), fillProgramFor(style), &style);
    }
    if (style.hasStroke())
    {
      // The stroke is centred on the edge: for a rectangle from 0 to 10 and width 4, the ring runs
      // from -2 to 12 outside, with a hole from 2 to 8.
      const float h = style.strokeWidth() / 2.0f;
      const Geomi::RectT<float> rect(low, high);
      drawRectWithHole(shapeGrown(rect, h), shapeGrown(rect, -h), strokeAsFill(style));
    }
  }

  void RenderContext::drawRect(const Geomi::Vector2T<float>& low, const Geomi::SizeT<float>& size, const Style& style)
  {
    drawRect(low, Geomi::Vector2T<float>(low.x + size.width, low.y + size.height), style);
  }

  void RenderContext::drawRect(const Geomi::RectT<float>& rect, const Style& style)
  {
    drawRect(rect.low, rect.high, style);
  }

  void RenderContext::drawRectWithHole(const Geomi::RectT<float>& area, const Geomi::RectT<float>& hole,
                                       const Style& style)
  {
    if (style.hasFill())
    {
      // Hole and area corners alternate, and the last pair repeats the first to close the ring.
      // Ten vertices make eight triangles, two for each side.
      const Geomi::Vector2T<float> points[10] = {
        {hole.low.x, hole.low.y},   {area.low.x, area.low.y},   {hole.high.x, hole.low.y}, {area.high.x, area.low.y},
        {hole.high.x, hole.high.y}, {area.high.x, area.high.y}, {hole.low.x, hole.high.y}, {area.low.x, area.high.y},
        {hole.low.x, hole.low.y},   {area.low.x, area.low.y}};
      static const Geomi::Vector2T<float> uvs[10] = {{0, 0}, {0, 0}, {0, 0}, {1, 0}, {0, 0},
                                                     {1, 1}, {0, 0}, {0, 1}, {0, 0}, {0, 0}};
      drawStrip(points, style.hasTextures() ? uvs : nullptr, 10, style.fillColor(), fillProgramFor(style), &style);
    }
    if (style.hasStroke())
    {
      const float h = style.strokeWidth() / 2.0f;
      // strokeAsFill clears the stroke, so the two calls below only fill and the recursion stops
      // after one level. Both the outer edge and the hole's edge get a ring.
      const Style ring = strokeAsFill(style);
      drawRectWithHole(shapeGrown(area, h), shapeGrown(area, -h), ring);
      drawRectWithHole(shapeGrown(hole, h), shapeGrown(hole, -h), ring);
    }
  }

  // The four corners are in strip order, as in drawRect: 0 and 1 on one side, 2 and 3 on the
  // opposite side in the same direction. Corners listed round the outline would make the strip
  // cross itself.
  void RenderContext::drawQuad(const Geomi::Vector2T<float>* corners, const Geomi::Vector2T<float>* uvs,
                               const Style& style)
  {
    if (style.hasFill())
    {
      static const Geomi::Vector2T<float> unit[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
      // The caller's uvs count only when the style has textures; without them the unit square is
      // used, and an untextured fill passes null to get the position-only layout.
      const Geomi::Vector2T<float>* coordinates = style.hasTextures() ? (uvs ? uvs : unit) : nullptr;
      drawStrip(corners, coordinates, 4, style.fillColor(), fillProgramFor(style), &style);
    }
    if (!style.hasStroke())
      return;
    // Starts from a default Style rather than a copy, so the fill's textures don't reach the
    // edges. The recursive call below ends only because this style has no stroke of its own.
    Style edgeStyle;
    edgeStyle.setFillColor(style.strokeColor());
    edgeStyle.setFillProgram(style.strokeProgram());
    const float w = style.strokeWidth();
    // Walks the outline of strip-ordered corners, hence 0, 1, 3, 2 and back to 0.
    static const int edges[4][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}};
    for (const auto& edge : edges)
    {
      const Geomi::Vector2T<float> a = corners[edge[0]];
      const Geomi::Vector2T<float> b = corners[edge[1]];
      Geomi::Vector2T<float> d(b.x - a.x, b.y - a.y);
      const float length = shapeLength(d);
      // Two equal corners leave d at zero, so the edge's quad collapses to a point instead of
      // dividing by zero.
      if (length > 0.0f)
        d = Geomi::Vector2T<float>(d.x / length, d.y / length);
      const Geomi::Vector2T<float> m(-d.y, d.x);
      // Each edge also runs w past both ends, so neighbouring edges overlap at the corner and
      // leave no notch. With a = (0, 0), b = (10, 0) and w = 1, the quad spans (-1, -1) to (11,
      // 1).
      const Geomi::Vector2T<float> quad[4] = {{a.x - w * d.x - w * m.x, a.y - w * d.y - w * m.y},
                                              {a.x - w * d.x + w * m.x, a.y - w * d.y + w * m.y},
                                              {b.x + w * d.x - w * m.x, b.y + w * d.y - w * m.y},
                                              {b.x + w * d.x + w * m.x, b.y + w * d.y + w * m.y}};
      drawQuad(quad, nullptr, edgeStyle);
    }
  }

  // Draws only a frame of triangles wide enough to hold the band and the roundings; the program
  // gets the exact shape from the uvs and the extra block values. Both width and height are
  // divisors here, so neither may be zero.
  void RenderContext::drawRoundedRect(const Geomi::RectT<float>& rect, const Geomi::Vector4T<float>& radii,
                                      const Geomi::Vector2T<float>& band, const Style& style)
  {
    const float x0 = rect.low.x, y0 = rect.low.y, x1 = rect.high.x, y1 = rect.high.y;
    // Half a unit of the transformed space, in local units: at scale 2 this is 0.25. It widens the
    // frame slightly beyond the computed inset.
    const float t = 0.5f / approximateScaling();
    const float w = x1 - x0;
    const float e = (y1 - y0) / w;
    // Each side takes the larger radius of its two corners. That fixes the order of radii: x is
    // low-x/low-y, y is high-x/low-y, z is high-x/high-y and w is low-x/high-y.
    const float left = x0 + shapeCornerInset(std::max(radii.x, radii.w), band.y) + t;
    const float top = y0 + shapeCornerInset(std::max(radii.x, radii.y), band.y) + t;
    const float right = x1 - shapeCornerInset(std::max(radii.y, radii.z), band.y) - t;
    const float bottom = y1 - shapeCornerInset(std::max(radii.z, radii.w), band.y) - t;

    const Program& program = style.fillProgram() ? *style.fillProgram() : m_d->roundedRect;
    // When the insets meet, no opening is left and a plain four-vertex rectangle is drawn. Radius
    // 10, band 2 and scale 1 give an inset of about 4.84: a 100 by 50 rectangle keeps its opening,
    // an 8 by 8 one does not.
    const bool whole = left > right || top > bottom;
    const int count = whole ? 4 : 10;
    void* block = nullptr;
    auto* out = static_cast<ShapeVertexUv*>(
      createShapeCommand(PRIMITIVE_TRIANGLE_STRIP, count, sizeof(ShapeVertexUv), style.fillColor(), program, &style,
                         shapeRoundedBlockBytes, shapeRoundedDepthOffset, &block));
    // Both axes are measured in widths, so a circle stays round in uv space. For 100 by 50, e is
    // 0.5 and the far corner gets (1, 0.5).
    auto put = [&](int i, float x, float y) { out[i] = {x, y, (x - x0) / w, (y - y0) / (y1 - y0) * e}; };
    if (whole)
    {
      put(0, x0, y0);
      put(1, x1, y0);
      put(2, x0, y1);
      put(3, x1, y1);
    }
    else
    {
      put(0, left, top);
      put(1, x0, y0);
      put(2, right, top);
      put(3, x1, y0);
      put(4, right, bottom);
      put(5, x1, y1);
      put(6, left, bottom);
      put(7, x0, y1);
      put(8, left, top);
      put(9, x0, y0);
    }
    // The seven floats fill bytes 144 to 171 and stop just short of the depth at 172. Lengths are
    // divided by w to match the uvs, so radius 10 on width 100 is stored as 0.1.
    auto* extras = reinterpret_cast<float*>(static_cast<uint8_t*>(block) + 144);
    extras[0] = radii.x / w;
    extras[1] = radii.y / w;
    extras[2] = radii.z / w;
    extras[3] = radii.w / w;
    extras[4] = band.x / w;
    extras[5] = band.y / w;
    extras[6] = 0.5f * e;
  }

  void RenderContext::drawCircle(const Geomi::Vector2T<float>& center, float radius, const Style& style,
                                 unsigned lineSegments, float fromRadians, float toRadians)
  {
    unsigned n = lineSegments;
    if (n == 0)
    {
      // Keeps each chord within a quarter unit of the true arc after scaling: R(1 - cos a) = 0.25,
      // where a is half a segment's angle, so a full circle needs pi / a segments. R = 100 gives a
      // = 0.0707 and 44 segments. R includes half the stroke width, as the outer edge is the
      // longest.
      const float argument = 1.0f - 0.25f / ((style.strokeWidth() / 2.0f + radius) * approximateScaling());
      n = 16;
      // Below a scaled radius of 0.125 the argument drops under -1, where acos has no result; the
      // count then stays at 16.
      if (argument >= -1.0f && argument <= 1.0f)
      {
        const float a = std::acos(argument);
        // For a huge radius the argument rounds to 1 and a to 0, so the division is skipped and 16
        // stays.
        if (a > 0.0f)
          n = unsigned(std::max(int(std::numbers::pi_v<float> / a), 16));
      }
    }
    if (style.hasFill())
    {
      // The centre plus n + 1 rim points, both ends included; on a full turn the last rim point
      // repeats the first and closes the fan.
      std::vector<Geomi::Vector2T<float>> points(n + 2);
      points[0] = center;
      const float step = (toRadians - fromRadians) / float(n);
      for (unsigned i = 0; i <= n; ++i)
      {
        const float theta = fromRadians + step * float(i);
        points[i + 1] =
          Geomi::Vector2T<float>(center.x + radius * std::cos(theta), center.y + radius * std::sin(theta));
      }
      // The fan carries no uvs, so the default is basic even for a textured style, which is why
      // fillProgramFor isn't used.
      const Program& program = style.fillProgram() ? *style.fillProgram() : m_d->basic;
      drawStrip(points.data(), nullptr, int(points.size()), style.fillColor(), program, &style, PRIMITIVE_TRIANGLE_FAN);
    }
    if (style.hasStroke())
      drawDonut(center, Geomi::Vector2T<float>(radius, 0.0f), radius, style.strokeWidth(), strokeAsFill(style), n,
                fromRadians, toRadians, TEXTURE_MAPPING_PLANAR);
  }

  void RenderContext::drawDonut(const Geomi::Vector2T<float>& center, Geomi::Vector2T<float> axis,
                                float otherAxisLength, float lineWidth, const Style& style, unsigned lineSegments,
                                float fromRadians, float toRadians, TextureMappingMode mode)
  {
    unsigned n = lineSegments;
    if (n == 0)
      n = unsigned(std::max(int(0.4f * std::max(axis.x, axis.y)), 16));
    // The angle step divides by n - 1, so at least two points are needed.
    n = std::max(n, 2u);
    // Puts the ellipse at the origin with axis along local x, so the loops below need only the two
    // lengths. Paired with popTransform at the end; an early return in between would leave the
    // transform pushed.
    pushTransformRightMul(shapeTranslateRotate(center, std::atan2(axis.y, axis.x)));
    const float a = shapeLength(axis);
    const float b = otherAxisLength;
    const float h = lineWidth / 2.0f;
    // Without a hole the band's inner edge passes the centre, so its outline is left out below.
    // Half-axes 10 and 3 with lineWidth 8 give 3 - 4 < 0: no hole.
    const bool hasHole = std::min(a, b) - h > 0.0f;
    const float m = std::max(a, b);
    std::vector<Geomi::Vector2T<float>> positions(n), normals(n);
    std::vector<float> angles(n);
    for (unsigned i = 0; i < n; ++i)
    {
      const float t = fromRadians + float(i) * (toRadians - fromRadians) / float(n - 1);
      angles[i] = t;
      positions[i] = Geomi::Vector2T<float>(a * std::cos(t), b * std::sin(t));
      // The ellipse's normal swaps the two lengths; scaling the position vector would only be
      // right for a circle. Normalising it makes the band equally thick all round.
      Geomi::Vector2T<float> normal(b * std::cos(t), a * std::sin(t));
      const float length = shapeLength(normal);
      normals[i] = length > 0.0f ? Geomi::Vector2T<float>(normal.x / length, normal.y / length)
                                 : Geomi::Vector2T<float>(0.0f, 0.0f);
    }
    auto offset = [](const Geomi::Vector2T<float>& p, const Geomi::Vector2T<float>& d, float k) {
      return Geomi::Vector2T<float>(p.x + k * d.x, p.y + k * d.y);
    };
    if (style.hasFill())
    {
      std::vector<Geomi::Vector2T<float>> points(2 * n), uvs(2 * n);
      for (unsigned i = 0; i < n; ++i)
      {
        points[2 * i] = offset(positions[i], normals[i], -h);
        points[2 * i + 1] = offset(positions[i], normals[i], h);
        // Tangential mapping runs u along the ring as a fraction of a full turn (a quarter turn is
        // 0.25) and v from 0 at the inner edge to 1 at the outer.
        if (mode == TEXTURE_MAPPING_TANGENTIAL)
        {
          const float u = float(double(angles[i]) / (2.0 * std::numbers::pi));
          uvs[2 * i] = Geomi::Vector2T<float>(u, 0.0f);
          uvs[2 * i + 1] = Geomi::Vector2T<float>(u, 1.0f);
        }
        else
        {
          for (unsigned k = 2 * i; k < 2 * i + 2; ++k)
            uvs[k] = Geomi::Vector2T<float>((points[k].x - m) / lineWidth, (points[k].y - m) / lineWidth);
        }
      }
      drawStrip(points.data(), style.hasTextures() ? uvs.data() : nullptr, int(2 * n), style.fillColor(),
                fillProgramFor(style), &style);
    }
    if (style.hasStroke())
    {
      const float w2 = style.strokeWidth() / 2.0f;
      const Program& program = style.strokeProgram() ? *style.strokeProgram() : m_d->basic;
      std::vector<Geomi::Vector2T<float>> points(2 * n);
      // Outlines the band itself: one strip centred on the inner edge and one on the outer, each
      // offset along the same normals.
      for (const float side : {-h, h})
      {
        if (side < 0.0f && !hasHole)
          continue;
        for (unsigned i = 0; i < n; ++i)
        {
          const Geomi::Vector2T<float> edge = offset(positions[i], normals[i], side);
          points[2 * i] = offset(edge, normals[i], -w2);
          points[2 * i + 1] = offset(edge, normals[i], w2);
        }
        drawStrip(points.data(), nullptr, int(2 * n), style.strokeColor(), program, nullptr);
      }
    }
    popTransform();
  }

  void RenderContext::drawEllipse(Geomi::Vector2T<float> center, Geomi::Vector2T<float> axis, float otherAxisLength,
                                  const Style& style, unsigned lineSegments, float fromRadians, float toRadians)
  {
    const float length = shapeLength(axis);
    // Scales the perpendicular of axis to otherAxisLength: axis (3, 4) and length 10 give k = 2
    // and second = (-8, 6). A zero axis gets k = 1 to avoid the division.
    const float k = length > 0.0f ? otherAxisLength / length : 1.0f;
    const Geomi::Vector2T<float> second(-axis.y * k, axis.x * k);
    // Maps the unit circle onto the ellipse: (1, 0) goes to center + axis and (0, 1) to center +
    // second.
    pushTransformRightMul(
      Geomi::Matrix4f(axis.x, second.x, 0, center.x, axis.y, second.y, 0, center.y, 0, 0, 1, 0, 0, 0, 0, 1));
    Style fill(style);
    // Under this matrix a stroke would be stretched with the circle, so it is left out here and
    // drawn as a donut after the pop, in the caller's own units.
    fill.clearStroke();
    drawCircle(Geomi::Vector2T<float>(0.0f, 0.0f), 1.0f, fill, lineSegments, fromRadians, toRadians);
    popTransform();
    if (style.hasStroke())
    {
      Style ring(style);
      ring.clearStroke();
      ring.setFillColor(style.strokeColor());
      drawDonut(center, axis, otherAxisLength, style.strokeWidth(), ring, lineSegments, fromRadians, toRadians,
                TEXTURE_MAPPING_PLANAR);
    }
  }

  void RenderContext::drawArc(const Geomi::Vector2T<float>& center, float radius, float fromRadians, float toRadians,
                              const Style& style, unsigned lineSegments)
  {
    const unsigned n = lineSegments == 0 ? 32 : lineSegments;
    const float w = style.strokeWidth();
    // An inner and an outer point at each of the n + 1 angles, alternating for the strip.
    std::vector<Geomi::Vector2T<float>> points(2 * n + 2);
    const float step = (toRadians - fromRadians) / float(n);
    float theta = fromRadians;
    for (unsigned i = 0; i <= n; ++i)
    {
      const float c = std::cos(theta), s = std::sin(theta);
      points[2 * i] = Geomi::Vector2T<float>(center.x + (radius - w) * c, center.y + (radius - w) * s);
      points[2 * i + 1] = Geomi::Vector2T<float>(center.x + (radius + w) * c, center.y + (radius + w) * s);
      theta += step;
    }
    const Program& program = style.strokeProgram() ? *style.strokeProgram() : m_d->basic;
    drawStrip(points.data(), nullptr, int(points.size()), style.strokeColor(), program, nullptr);
  }

  void RenderContext::drawLine(const Geomi::Vector2T<float>& p0, const Geomi::Vector2T<float>& p1, const Style& style)
  {
    const Geomi::Vector2T<float> v(p1.x - p0.x, p1.y - p0.y);
    const float length = shapeLength(v);
    // Half the stroke width divided by the length turns v into an offset of the right size in one
    // step. From (0, 0) to (10, 0) with width 2, k is 0.1 and d is (0, 1). A line of zero length
    // gives d = 0 and four equal points.
    const float k = style.strokeWidth() / 2.0f / (length > 0.0f ? length : 1.0f);
    const Geomi::Vector2T<float> d(-v.y * k, v.x * k);
    const Geomi::Vector2T<float> points[4] = {
      {p0.x + d.x, p0.y + d.y}, {p0.x - d.x, p0.y - d.y}, {p1.x + d.x, p1.y + d.y}, {p1.x - d.x, p1.y - d.y}};
    const Program& program = style.strokeProgram() ? *style.strokeProgram() : m_d->basic;
    drawStrip(points, nullptr, 4, style.strokeColor(), program, nullptr);
  }

  const Texture& RenderContext::dashedLineTexture(float fraction)
  {
    // Rounds up to one of 129 steps, so a tiny positive fraction still gets one lit pixel: 0.5
    // gives 64, 0.3 gives 39. The clamp keeps the array index valid.
    const int k = std::clamp(int(std::ceil(fraction * 128.0f)), 0, 128);
    std::unique_ptr<Image>& image = m_d->dashedLines[size_t(k)];
    // Made once per step and then kept in m_d, which owns the image, so the returned reference
    // outlives this call.
    if (!image)
    {
      image = std::make_unique<Image>();
      image->allocate(128, 128, PixelFormat(PixelFormat::LAYOUT_BGRA, PixelFormat::TYPE_UBYTE, true));
      // Sets a k by k block at the start of the image to full colour and alpha, four bytes a
      // pixel. With the repeat wrap below, coordinates past 1 continue the pattern.
      for (int row = 0; row < k; ++row)
        std::memset(image->data() + size_t(row) * 128 * 4, 0xFF, size_t(k) * 4);
      Texture& texture = image->texture();
      texture.setWrap(Texture::WRAP_REPEAT, Texture::WRAP_REPEAT, Texture::WRAP_REPEAT);
      texture.setMagFilter(Texture::Filter(0x2600));
    }
    return image->constTexture();
  }

  float RenderContext::approximateScaling() const
  {
    const Geomi::Matrix3f m = transform3();
    // The square root of the area scale, so it is the geometric mean of the two axes: scales 2 and
    // 8 give 4. Rotation doesn't change it, and fabs covers mirrored transforms.
    return std::sqrt(std::fabs(m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)));
  }

  Style RenderContext::strokeAsFill(const Style& style)
  {
    // The stroke of a rectangle is a fill of the ring around its edge with
    // the stroke's colour and program.
    Style ring(style);
    ring.setFillColor(style.strokeColor());
    // With no stroke program set, fillProgramFor falls back to its default choice for the ring.
    ring.setFillProgram(style.strokeProgram());
    // Needed to end the recursion: drawRectWithHole strokes through this method, and a ring that
    // kept its stroke would be stroked again without end.
    ring.clearStroke();
    return ring;
  }

  // Takes no Style, so the basic program and the position-only layout are fixed. The corners use
  // drawRect's strip order.
  void RenderContext::renderMask(const Geomi::RectT<float>& rect)
  {
    const Geomi::Vector2T<float> points[4] = {
      {rect.low.x, rect.low.y}, {rect.high.x, rect.low.y}, {rect.low.x, rect.high.y}, {rect.high.x, rect.high.y}};
    drawStrip(points, nullptr, 4, Torvik::ColorPMA(1.0f, 1.0f, 1.0f, 1.0f), m_d->basic, nullptr);
  }
}
