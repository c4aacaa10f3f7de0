// Glimra/gl/CustomOpenGL.hpp - a guard for code that calls GL directly.
//
// The constructor flushes the context, so every recorded command has run
// before the caller's own GL calls; with `reset` it also puts the pieces of
// GL state those calls usually assume back to GL's defaults, and the
// destructor lets the driver set its default state again.
#pragma once

namespace Glimra
{
  class RenderContext;

  class CustomOpenGL
  {
  public:
    CustomOpenGL(RenderContext& context, bool reset);
    CustomOpenGL(const CustomOpenGL&) = delete;
    CustomOpenGL& operator=(const CustomOpenGL&) = delete;
    ~CustomOpenGL();

  private:
    RenderContext& m_context;
    bool m_reset;
  };
}
