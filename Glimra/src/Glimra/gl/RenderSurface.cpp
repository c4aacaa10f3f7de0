// Glimra/gl/RenderSurface.cpp - the render surface interface.
#include <Glimra/gl/RenderSurface.hpp>

namespace Glimra
{
  RenderSurface::~RenderSurface() = default;
}
