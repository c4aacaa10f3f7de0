// Glimra/gl/PostProcessFilter.hpp - an image filter run over a finished frame.
//
// A filter is a node that draws a full-window quad from its input texture
// ("tex"). Enabled filters run in ascending order; the render context keeps
// a `PostProcessContext` (frame buffer and input texture) for each.
#pragma once

#include <Glimra/gl/Style.hpp>

#include <Attrix/Node.hpp>

#include <cstdint>
#include <memory>

namespace Glimra
{
  class PostProcessContext;
  class RenderContext;

  class PostProcessFilter : public Attrix::Node
  {
  public:
    PostProcessFilter(Attrix::Node* host, const QByteArray& name);
    ~PostProcessFilter() override;

    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    uint32_t order() const { return m_order; }
    void setOrder(unsigned order) { m_order = order; }

    /// Called once when the filter's context is set up; empty here.
    virtual void initialize(RenderContext& context, PostProcessContext& postContext) const;
    /// Clears colour and depth and draws the input over the window with the
    /// style's program (the texture program when it has none).
    virtual void filter(RenderContext& context, PostProcessContext& postContext, Style style) const;

  private:
    bool m_enabled = true;
    uint32_t m_order = 0;
  };
}
