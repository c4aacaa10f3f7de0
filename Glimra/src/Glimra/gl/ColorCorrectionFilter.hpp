// Glimra/gl/ColorCorrectionFilter.hpp - an area's colour correction applied in
// software: each pixel looked up in the area's RGB cube ("lut").
#pragma once

#include <Glimra/gl/PostProcessFilter.hpp>

#include <memory>

namespace Glimra
{
  class ColorCorrectionFilter : public PostProcessFilter
  {
  public:
    ColorCorrectionFilter();
    ~ColorCorrectionFilter() override;

    /// With the current area's cube (its own, else its correction's), the
    /// lookup program; without one, the default drawing and a debug line.
    void filter(RenderContext& context, PostProcessContext& postContext, Style style) const override;

  private:
    struct D;
    std::unique_ptr<D> m_d;
  };
}
