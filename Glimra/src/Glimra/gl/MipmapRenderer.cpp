/*
 * Picks the mipmap level that fits a rectangle under the context's current transform and draws it
 * with one texture, or with two blended ones when the size falls between levels. Both entry points
 * ask the mipmap for the same level and blend factor; one draws with whatever is loaded, the other
 * reports whether the exact levels are there. The blended draw bypasses drawRect and fills its own
 * strip and uniform block.
 */
#include <Glimra/gl/MipmapRenderer.hpp>

#include <Glimra/gl/RenderContext.hpp>
#include <Glimra/gl/Style.hpp>
#include <Glimra/mipmap/Mipmap.hpp>

#include <cstring>

namespace Glimra
{
  /// The context's shape factory, for the trilinear strip.
  class MipmapRendererAccess
  {
  public:
    /// Bytes of the trilinear block and the blend factor's offset in it.
    static constexpr size_t blockBytes = 152;
    static constexpr size_t depthOffset = 144;
    // The blend factor is the last float of the block: 148 + 4 = 152 bytes.
    static constexpr size_t blendOffset = 148;

    static void drawTrilinear(RenderContext& context, const Geomi::RectT<float>& rect, const Style& style, float blend)
    {
      void* block = nullptr;
      auto* out = static_cast<float*>(context.createShapeCommand(PRIMITIVE_TRIANGLE_STRIP, 4, 4 * sizeof(float),
                                                                 style.fillColor(), context.trilinearTexShader(),
                                                                 &style, blockBytes, depthOffset, &block));
      // Each vertex is x, y, u, v, which makes the stride of 4 floats; the corner order low-low,
      // high-low, low-high, high-high lets four vertices form the two triangles of a strip.
      const float vertices[16] = {rect.low.x, rect.low.y,  0, 0, rect.high.x, rect.low.y,  1, 0,
                                  rect.low.x, rect.high.y, 0, 1, rect.high.x, rect.high.y, 1, 1};
      std::memcpy(out, vertices, sizeof vertices);
      std::memcpy(static_cast<uint8_t*>(block) + blendOffset, &blend, sizeof blend);
    }
  };

  namespace MipmapRendererDetail
  {
    /// Blends below this count as none.
    constexpr float noBlend = 1e-4f;
  } // namespace MipmapRendererDetail

  void MipmapRenderer::render(RenderContext& context, Style& style, const Geomi::RectT<float>& rect, Mipmap& mipmap)
  {
    const Geomi::SizeT<float> size(rect.width(), rect.height());
    float blend = 0;
    const unsigned level = mipmap.level(context.transform(), size, context.maxTextureSize(), &blend);
    unsigned loaded = 0;
    Texture* texture = mipmap.texture(level, &loaded, 0);
    if (!texture)
      return;
    // Blending needs both exact levels. For level 2 with blend 0.3 that means 2 and 3; if the
    // mipmap hands back level 4 instead of 2, or 3 is not loaded, the first texture is drawn
    // alone.
    if (loaded == level && blend > MipmapRendererDetail::noBlend)
    {
      unsigned loaded2 = 0;
      Texture* texture2 = mipmap.texture(level + 1, &loaded2, 0);
      if (texture2 && loaded2 == level + 1)
      {
        style.setFillProgram(&context.trilinearTexShader());
        style.setTexture("tex[0]", texture);
        style.setTexture("tex[1]", texture2);
        MipmapRendererAccess::drawTrilinear(context, rect, style, blend);
        return;
      }
    }
    style.setTexture("tex", texture);
    context.drawRect(rect, style);
  }

  bool MipmapRenderer::checkMipmaps(RenderContext& context, const Geomi::RectT<float>& rect, Mipmap& mipmap)
  {
    const Geomi::SizeT<float> size(rect.width(), rect.height());
    float blend = 0;
    const unsigned level = mipmap.level(context.transform(), size, context.maxTextureSize(), &blend);
    unsigned loaded = 0;
    // Stricter than render, which accepts a substitute level. Level + 1 is not requested until
    // this level is loaded.
    if (!mipmap.texture(level, &loaded, 0) || loaded != level)
      return false;
    if (blend > MipmapRendererDetail::noBlend)
    {
      unsigned loaded2 = 0;
      if (!mipmap.texture(level + 1, &loaded2, 0) || loaded2 != level + 1)
        return false;
    }
    return true;
  }
}
