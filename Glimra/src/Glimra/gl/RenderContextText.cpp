// The render context's text drawing: laid-out glyph quads drawn with the
// distance-field program in up to three passes (shadow, glow, text with
// outline), in batches of at most 1000 glyphs per command.
#include <Glimra/gl/RenderContext.hpp>

#include <Glimra/gl/RenderContextPrivate.hpp>
#include <Glimra/gl/TextStyle.hpp>
#include <Glimra/render/RenderCommand.hpp>
#include <Glimra/text/SimpleTextLayout.hpp>
#include <Glimra/text/TextLayout.hpp>

#include <Geomi/Matrix4T.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace Glimra
{
  namespace RenderContextTextDetail
  {
    /// Bytes of the text program's uniform block and the offsets in it.
    constexpr size_t fontBlockBytes = 196;
    // Two 4x4 float matrices fill bytes 0 to 127, so the colours start at 128. Each following
    // offset is the end of the block before it: two colours take 32 bytes, the clip 16 and the
    // edges 16, and the depth float ends the block at 192 + 4 = 196.
    constexpr size_t fontColorOffset = 128;
    constexpr size_t fontClipOffset = 160;
    constexpr size_t fontEdgeOffset = 176;
    constexpr size_t fontDepthOffset = 192;
    /// Glyphs per command; a strip of n glyphs takes 6n - 2 indices.
    constexpr int glyphsPerCommand = 1000;
    /// Distance-field units per unit of stroke width and thickness.
    constexpr float edgeUnits = 175.0f;

    void writeTextMatrix(float* out, const Geomi::Matrix4f& m)
    {
      // Row-major in memory; GLSL wants columns.
      const Geomi::Matrix4f t = m.transposed();
      std::memcpy(out, t.data(), 16 * sizeof(float));
    }

    // The colour is premultiplied, so fading it has to scale red, green and blue together with
    // alpha.
    Torvik::ColorPMA scaled(const Torvik::ColorPMA& c, float s)
    {
      return Torvik::ColorPMA(c.red() * s, c.green() * s, c.blue() * s, c.alpha() * s);
    }
  } // namespace RenderContextTextDetail

  using namespace RenderContextTextDetail;

  // The values one pass shares across its glyph groups. The edges are thresholds in distance-field
  // values, not pixels.
  struct RenderContext::TextPass
  {
    Torvik::ColorPMA color;
    Torvik::ColorPMA outlineColor;
    float lowerEdge = 0;
    float upperEdge = 0;
    float smoothing = 0;
    float outlineEdge = 0;
  };

  void RenderContext::drawText(const QString& text, const Geomi::RectT<float>& rect, const TextStyle& style,
                               TextFlags flags)
  {
    const Geomi::SizeT<float> size(rect.width(), rect.height());
    // The view starts at the origin because the position is passed separately as rect.low. Using
    // rect itself would have drawTextImpl subtract the position again.
    const Geomi::RectT<float> view(0, 0, size.width, size.height);
    if (flags == TEXT_USE_CACHE)
    {
      const SimpleTextLayout& layout = SimpleTextLayout::cachedLayout(text, size, style.font(), style.textOption());
      drawText(layout, rect.low, view, style, false);
      return;
    }
    SimpleTextLayout layout(text, size, style.font(), style.textOption());
    // The layout has to be generated before it is drawn, as the overload below reads its glyph
    // groups and atlas state.
    layout.generate();
    drawText(layout, rect.low, view, style, false);
  }

  void RenderContext::drawText(const TextLayout& layout, const Geomi::Vector2T<float>& location,
                               const Geomi::RectT<float>& viewRect, const TextStyle& style, bool ignoreVerticalAlign)
  {
    // Glyphs of an older atlas generation point into freed atlases.
    if (!layout.correctAtlas())
      return;
    const Geomi::Matrix4f textMatrix = transform();
    // A stroke width of 17.5 becomes 0.1 in field units. The cap keeps a very wide stroke within
    // the field's range of one.
    const float e = std::min(style.strokeWidth() / edgeUnits, 1.0f);
    // Thickness 0 leaves the glyph edge at 0.5, and thickness 17.5 moves it to 0.4.
    const float g = 0.5f - style.thickness() / edgeUnits;
    // The length of this row's x and y part is the scale of a uniformly scaled transform, whatever
    // its rotation. At scale 2 and sharpness 1 the smoothing is 0.5, so enlarged text gets a
    // narrower soft edge in field units.
    const float s = std::hypot(textMatrix(1, 0), textMatrix(1, 1));
    const float smoothing = 1.0f / (s * style.textSharpness());
    const float o = opacity();

    if (style.shadowColor().alpha() > 0)
    {
      TextPass pass;
      pass.color = pass.outlineColor = scaled(style.shadowColor(), o);
      // The blur band is centred on the outer edge of the stroke. With g 0.5, e 0.1 and blur 0.2
      // it runs from 0.3 to 0.5.
      pass.lowerEdge = g - style.shadowBlur() / 2 - e;
      pass.upperEdge = g + style.shadowBlur() / 2 - e;
      pass.smoothing = smoothing;
      drawTextImpl(layout, location, viewRect, style, textMatrix, pass, style.shadowOffset(), ignoreVerticalAlign);
    }
    if (style.glow() > 0)
    {
      TextPass pass;
      pass.color = pass.outlineColor = scaled(style.glowColor(), o);
      // A stronger glow reaches further down from the glyph edge: with g 0.5, a glow of 0.5 starts
      // at 0.25 and a glow of 1 at 0.
      pass.lowerEdge = (1 - style.glow()) * g;
      pass.upperEdge = g;
      pass.smoothing = smoothing;
      drawTextImpl(layout, location, viewRect, style, textMatrix, pass, Geomi::Vector2T<float>(0, 0),
                   ignoreVerticalAlign);
    }
    // The text itself comes last so that it blends over its shadow and glow.
    TextPass pass;
    pass.color = scaled(style.fillColor(), o);
    pass.outlineColor = scaled(style.strokeColor(), o);
    pass.lowerEdge = pass.upperEdge = g - e;
    pass.smoothing = smoothing;
    // With a stroke, g - e is the outer edge and g is passed as the inner one. A negligible stroke
    // passes 0 instead.
    pass.outlineEdge = e < 1e-6f ? 0.0f : g;
    drawTextImpl(layout, location, viewRect, style, textMatrix, pass, Geomi::Vector2T<float>(0, 0),
                 ignoreVerticalAlign);
  }

  void RenderContext::drawTextImpl(const TextLayout& layout, const Geomi::Vector2T<float>& location,
                                   const Geomi::RectT<float>& viewRect, const TextStyle& style,
                                   const Geomi::Matrix4f& textMatrix, const TextPass& pass,
                                   const Geomi::Vector2T<float>& offset, bool ignoreVerticalAlign)
  {
    // A copy, because the "tex" entry is replaced for each group and the style's own map must stay
    // as it is.
    Style::TextureMap textures = style.textures() ? *style.textures() : Style::TextureMap();
    // Subtracting the view's corner puts that corner at the location: with location x 100 and view
    // x 20, a glyph at 20 lands on 100.
    const float dx = offset.x - viewRect.low.x;
    const float dy = offset.y - viewRect.low.y + (ignoreVerticalAlign ? 0.0f : layout.verticalOffset());

    Geomi::Matrix4f translation;
    translation(0, 3) = location.x + dx;
    translation(1, 3) = location.y + dy;
    // The translation is applied before the text matrix, so a shadow offset turns and scales with
    // the text.
    const Geomi::Matrix4f model = textMatrix * translation;

    constexpr float infinity = std::numeric_limits<float>::infinity();
    // Infinite bounds let the same program run unclipped.
    float clip[4] = {-infinity, -infinity, infinity, infinity};
    if (style.clip() != 0)
    {
      const float shift = ignoreVerticalAlign ? location.y : layout.verticalOffset();
      clip[0] = viewRect.low.x;
      // For an aligned layout the bounds are moved back by the offset that the model matrix adds.
      // A view from y 0 to 50 with offset 10 gives -10 to 40.
      clip[1] = viewRect.low.y - shift;
      clip[2] = viewRect.high.x;
      clip[3] = viewRect.high.y - shift;
    }
    // Needed again because a group colour replaces pass.color, which already had the opacity
    // applied.
    const float p = opacity();

    for (int i = 0; i < layout.groupCount(); ++i)
    {
      textures["tex"] = layout.texture(i);
      const QColor& groupColour = layout.group(i).colour;
      Torvik::ColorPMA color = pass.color;
      if (groupColour.isValid())
      {
        // QColor is not premultiplied. Red 1 with alpha 0.5 and opacity 0.5 becomes red 0.25 and
        // alpha 0.25.
        const float a = float(groupColour.alphaF());
        color = Torvik::ColorPMA(float(groupColour.redF()) * a * p, float(groupColour.greenF()) * a * p,
                                 float(groupColour.blueF()) * a * p, a * p);
      }
      const std::vector<TextLayout::Item>& items = layout.items(i);
      // 2500 glyphs make commands of 1000, 1000 and 500. An empty group makes none, so n is at
      // least 1 and 6n - 2 stays positive.
      for (size_t first = 0; first < items.size(); first += glyphsPerCommand)
      {
        const int n = int(std::min(items.size() - first, size_t(glyphsPerCommand)));
        unsigned* indices = nullptr;
        void* vertices = nullptr;
        void* uniforms = nullptr;
        float depth = 0;
        // Each item holds the four vertices of one quad, so the vertex size is a quarter of the
        // item size. The call supplies the index, vertex and uniform memory that is filled below.
        RenderCommand& command =
          createRenderCommand(true, 6 * n - 2, 4 * n, sizeof(TextLayout::Item) / 4, fontBlockBytes, indices, vertices,
                              uniforms, depth, fontShader(), &textures, nullptr);
        command.primitiveType = PRIMITIVE_TRIANGLE_STRIP;
        command.primitiveSize = 1.0f;

        auto* block = static_cast<uint8_t*>(uniforms);
        writeTextMatrix(reinterpret_cast<float*>(block), m_d->viewTransform.transform());
        writeTextMatrix(reinterpret_cast<float*>(block) + 16, model);
        const float colours[8] = {color.red(),
                                  color.green(),
                                  color.blue(),
                                  color.alpha(),
                                  pass.outlineColor.red(),
                                  pass.outlineColor.green(),
                                  pass.outlineColor.blue(),
                                  pass.outlineColor.alpha()};
        std::memcpy(block + fontColorOffset, colours, sizeof colours);
        std::memcpy(block + fontClipOffset, clip, sizeof clip);
        const float edges[4] = {pass.lowerEdge, pass.upperEdge, pass.smoothing, pass.outlineEdge};
        std::memcpy(block + fontEdgeOffset, edges, sizeof edges);
        std::memcpy(block + fontDepthOffset, &depth, sizeof depth);

        std::memcpy(vertices, items.data() + first, size_t(n) * sizeof(TextLayout::Item));
        unsigned* out = indices;
        for (int k = 0; k < n; ++k)
        {
          // Repeating a quad's last index and the next quad's first joins them with zero-area
          // triangles. Two glyphs give 0 1 2 3 3 4 4 5 6 7, which is 10 indices. Numbering
          // restarts at 0 for each command.
          const unsigned v = unsigned(4 * k);
          if (k > 0)
            *out++ = v;
          *out++ = v;
          *out++ = v + 1;
          *out++ = v + 2;
          *out++ = v + 3;
          if (k < n - 1)
            *out++ = v + 3;
        }
      }
    }
  }
}
