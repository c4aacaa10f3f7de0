// RenderContextShapes.cpp - the render context's rectangles and quads, and the
// clip-mask rectangle. Each shape is one shape-family command per fill and
// per stroke: triangle strips in the model transform's local coordinates.
#include <Glimra/gl/RenderContext.hpp>

#include <Glimra/gl/RenderContextPrivate.hpp>
#include <Glimra/gl/Style.hpp>

#include <Geomi/RectT.hpp>
#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Torvik/formats/ColorPMA.hpp>

#include <cmath>

namespace Glimra
{
  namespace
  {
    // The basic block: projection, model, colour, then the depth at 144.
    constexpr size_t shapeBasicBlockBytes = 148;
    constexpr size_t shapeBasicDepthOffset = 144;

    struct ShapeVertexUv
    {
      float x, y, u, v;
    };

    Geomi::RectT<float> shapeGrown(const Geomi::RectT<float>& r, float d)
    {
      return Geomi::RectT<float>(r.low.x - d, r.low.y - d, r.high.x + d, r.high.y + d);
    }

    float shapeLength(const Geomi::Vector2T<float>& v) { return std::sqrt(v.x * v.x + v.y * v.y); }
  }

  const Program& RenderContext::fillProgramFor(const Style& style) const
  {
    if (style.fillProgram())
      return *style.fillProgram();
    return style.hasTextures() ? m_d->tex : m_d->basic;
  }

  void RenderContext::drawStrip(const Geomi::Vector2T<float>* points, const Geomi::Vector2T<float>* uvs, int count,
                                const Torvik::ColorPMA& color, const Program& program, const Style* style)
  {
    if (uvs)
    {
      auto* out =
        static_cast<ShapeVertexUv*>(createShapeCommand(PRIMITIVE_TRIANGLE_STRIP, count, sizeof(ShapeVertexUv), color,
                                                       program, style, shapeBasicBlockBytes, shapeBasicDepthOffset));
      for (int i = 0; i < count; ++i)
        out[i] = {points[i].x, points[i].y, uvs[i].x, uvs[i].y};
      return;
    }
    auto* out = static_cast<float*>(createShapeCommand(PRIMITIVE_TRIANGLE_STRIP, count, 2 * sizeof(float), color,
                                                       program, style, shapeBasicBlockBytes, shapeBasicDepthOffset));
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
      const Geomi::Vector2T<float> points[4] = {{low.x, low.y}, {high.x, low.y}, {low.x, high.y}, {high.x, high.y}};
      static const Geomi::Vector2T<float> uvs[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
      drawStrip(points, style.hasTextures() ? uvs : nullptr, 4, style.fillColor(), fillProgramFor(style), &style);
    }
    if (style.hasStroke())
    {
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
      const Style ring = strokeAsFill(style);
      drawRectWithHole(shapeGrown(area, h), shapeGrown(area, -h), ring);
      drawRectWithHole(shapeGrown(hole, h), shapeGrown(hole, -h), ring);
    }
  }

  void RenderContext::drawQuad(const Geomi::Vector2T<float>* corners, const Geomi::Vector2T<float>* uvs,
                               const Style& style)
  {
    if (style.hasFill())
    {
      static const Geomi::Vector2T<float> unit[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
      const Geomi::Vector2T<float>* coordinates = style.hasTextures() ? (uvs ? uvs : unit) : nullptr;
      drawStrip(corners, coordinates, 4, style.fillColor(), fillProgramFor(style), &style);
    }
    if (!style.hasStroke())
      return;
    Style edgeStyle;
    edgeStyle.setFillColor(style.strokeColor());
    edgeStyle.setFillProgram(style.strokeProgram());
    const float w = style.strokeWidth();
    static const int edges[4][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}};
    for (const auto& edge : edges)
    {
      const Geomi::Vector2T<float> a = corners[edge[0]];
      const Geomi::Vector2T<float> b = corners[edge[1]];
      Geomi::Vector2T<float> d(b.x - a.x, b.y - a.y);
      const float length = shapeLength(d);
      if (length > 0.0f)
        d = Geomi::Vector2T<float>(d.x / length, d.y / length);
      const Geomi::Vector2T<float> m(-d.y, d.x);
      const Geomi::Vector2T<float> quad[4] = {{a.x - w * d.x - w * m.x, a.y - w * d.y - w * m.y},
                                              {a.x - w * d.x + w * m.x, a.y - w * d.y + w * m.y},
                                              {b.x + w * d.x - w * m.x, b.y + w * d.y - w * m.y},
                                              {b.x + w * d.x + w * m.x, b.y + w * d.y + w * m.y}};
      drawQuad(quad, nullptr, edgeStyle);
    }
  }

  float RenderContext::approximateScaling() const
  {
    const Geomi::Matrix3f m = transform3();
    return std::sqrt(std::fabs(m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)));
  }

  Style RenderContext::strokeAsFill(const Style& style)
  {
    // The stroke of a rectangle is a fill of the ring around its edge with
    // the stroke's colour and program.
    Style ring(style);
    ring.setFillColor(style.strokeColor());
    ring.setFillProgram(style.strokeProgram());
    ring.clearStroke();
    return ring;
  }

  void RenderContext::renderMask(const Geomi::RectT<float>& rect)
  {
    const Geomi::Vector2T<float> points[4] = {
      {rect.low.x, rect.low.y}, {rect.high.x, rect.low.y}, {rect.low.x, rect.high.y}, {rect.high.x, rect.high.y}};
    drawStrip(points, nullptr, 4, Torvik::ColorPMA(1.0f, 1.0f, 1.0f, 1.0f), m_d->basic, nullptr);
  }
}
