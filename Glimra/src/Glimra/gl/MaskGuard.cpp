// MaskGuard.cpp - stencil clip masks.
#include <Glimra/gl/MaskGuard.hpp>

#include <Glimra/gl/RenderContext.hpp>

namespace Glimra
{
  // Saves the stencil mode in m_previousMode before anything changes it, then marks the rectangle
  // and leaves a test in force that passes only marked pixels. With d = 0 the covered pixels go
  // from 0 to 1 and the test wants 1. A second guard inside it has d = 1: pixels in both
  // rectangles go to 2 and pass, while pixels in the inner rectangle alone reach only 1 and fail.
  MaskGuard::MaskGuard(RenderContext& context, const Geomi::RectT<float>& rectangle)
    : m_context(&context), m_rectangle(rectangle), m_previousMode(context.stencilMode())
  {
    const int d = int(context.currentClipMaskDepth());
    context.pushClipMaskStack(size_t(d) + 1);
    context.setRenderBuffers(false, false, true);
    // Every covered pixel is incremented; only those that were at d (inside
    // the enclosing mask) reach d + 1.
    StencilMode mark;
    // FUNCTION_NEVER makes each covered pixel fail the stencil test, so the first operation, the
    // one for a stencil failure, runs on all of them whatever value they hold.
    mark.setFunction(FACE_FRONT_AND_BACK, StencilMode::FUNCTION_NEVER, d, 0xFF);
    mark.setOperation(FACE_FRONT_AND_BACK, StencilMode::OPERATION_INCREMENT, StencilMode::OPERATION_KEEP,
                      StencilMode::OPERATION_KEEP);
    context.setStencilMode(mark);
    context.renderMask(rectangle);
    context.setRenderBuffers(true, true, true);
    StencilMode test;
    test.setFunction(FACE_FRONT_AND_BACK, StencilMode::FUNCTION_EQUAL, d + 1, 0xFF);
    test.setOperation(FACE_FRONT_AND_BACK, StencilMode::OPERATION_KEEP, StencilMode::OPERATION_KEEP,
                      StencilMode::OPERATION_KEEP);
    context.setStencilMode(test);
  }

  MaskGuard::MaskGuard(MaskGuard&& other) noexcept
    : m_context(other.m_context), m_rectangle(other.m_rectangle), m_previousMode(other.m_previousMode)
  {
    // A null context marks the guard as empty, so the decrement and the stack pop happen once, in
    // the guard that took over.
    other.m_context = nullptr;
  }

  MaskGuard::~MaskGuard()
  {
    if (!m_context)
      return;
    RenderContext& context = *m_context;
    // The pop comes first so that d is the depth of the enclosing mask again. Nested guards must
    // therefore end in reverse order of their creation.
    context.popClipMaskStack();
    const int d = int(context.currentClipMaskDepth());
    context.setRenderBuffers(false, false, true);
    StencilMode unmark;
    unmark.setFunction(FACE_FRONT_AND_BACK, StencilMode::FUNCTION_NEVER, d, 0xFF);
    unmark.setOperation(FACE_FRONT_AND_BACK, StencilMode::OPERATION_DECREMENT, StencilMode::OPERATION_KEEP,
                        StencilMode::OPERATION_KEEP);
    context.setStencilMode(unmark);
    // Must cover the same pixels as the constructor's pass, since a pixel missed here would keep a
    // count one too high for later masks.
    context.renderMask(m_rectangle);
    context.setRenderBuffers(true, true, true);
    context.setStencilMode(m_previousMode);
  }
}
