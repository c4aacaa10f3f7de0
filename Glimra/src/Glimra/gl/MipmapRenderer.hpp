// Glimra/gl/MipmapRenderer.hpp - images stored as mipmaps, drawn from the level
// that suits their on-screen size and blended between two levels when the
// size lies between them.
#pragma once

#include <Geomi/RectT.hpp>

namespace Glimra
{
  class Mipmap;
  class RenderContext;
  class Style;

  namespace MipmapRenderer
  {
    /// Draws the mipmap into `rect`; sets the style's program and textures.
    /// Draws nothing while no level is loaded.
    void render(RenderContext& context, Style& style, const Geomi::RectT<float>& rect, Mipmap& mipmap);
    /// Whether the levels `render` wants are loaded; the requests start
    /// loading the missing ones.
    bool checkMipmaps(RenderContext& context, const Geomi::RectT<float>& rect, Mipmap& mipmap);
  } // namespace MipmapRenderer
}
