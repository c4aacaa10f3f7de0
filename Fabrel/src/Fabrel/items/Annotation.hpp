// Fabrel/items/Annotation.hpp - one ink stroke drawn on an item of a canvas.
#pragma once

#include <Fabrel/items/CanvasLocation.hpp>

namespace Attrix
{
  template <typename T>
  class AttributeVectorContainer;
}

namespace Glimra
{
  struct BezierNode;
}

namespace Torvik
{
  class ColorPMA;
}

namespace Fabrel
{
  class Annotation : public CanvasLocation
  {
  public:
    /// Flag IGNORE_HOST_CHANGES; page -1, width 1, opaque white, no nodes.
    Annotation();
    ~Annotation() override;

    /// "annotation-page": the page of a paged item, -1 for none.
    Attrix::AttributeT<int>& annotationPage();
    Attrix::AttributeT<float>& lineWidth();
    Attrix::AttributeT<Torvik::ColorPMA>& lineColor();
    /// "points": the spline's nodes in drawing order; reading an archive
    /// replaces them.
    Attrix::AttributeVectorContainer<Glimra::BezierNode>& points();
    const Attrix::AttributeVectorContainer<Glimra::BezierNode>& points() const;

    /// Location and depth, the user-layer page, width and colour, and always
    /// the whole node list (one change of "points" unless both lists are
    /// empty).
    bool copyValues(const CanvasElement& source) override;

  private:
    struct D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Fabrel
