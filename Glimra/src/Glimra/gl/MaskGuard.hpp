// Glimra/gl/MaskGuard.hpp - restricts drawing to a rectangle through the
// stencil buffer while the guard lives.
//
// Nested guards intersect: each one increments the stencil where its
// rectangle lies and lets through only pixels at the new depth; destroying it
// decrements the same pixels and restores the stencil mode it found.
#pragma once

#include <Glimra/render/RenderStates.hpp>

#include <Geomi/RectT.hpp>

namespace Glimra
{
  class RenderContext;

  class MaskGuard
  {
  public:
    MaskGuard(RenderContext& context, const Geomi::RectT<float>& rectangle);
    /// The moved-from guard does nothing when destroyed.
    MaskGuard(MaskGuard&& other) noexcept;
    MaskGuard& operator=(MaskGuard&&) = delete;
    MaskGuard(const MaskGuard&) = delete;
    MaskGuard& operator=(const MaskGuard&) = delete;
    ~MaskGuard();

  private:
    RenderContext* m_context;
    Geomi::RectT<float> m_rectangle;
    StencilMode m_previousMode;
  };
}
