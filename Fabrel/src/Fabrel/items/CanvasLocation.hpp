// Fabrel/items/CanvasLocation.hpp - a canvas element with a position and a
// stacking depth.
#pragma once

#include <Fabrel/items/CanvasElement.hpp>

#include <memory>

namespace Attrix
{
  class AttributeLocation2f;
  template <typename T>
  class AttributeT;
}

namespace Tandel
{
  class Element;
}

namespace Fabrel
{
  class CanvasLocation : public CanvasElement
  {
  public:
    explicit CanvasLocation(uint32_t flags = 0);
    ~CanvasLocation() override;

    /// "location" (components "location-x", "location-y"), default (0, 0).
    Attrix::AttributeLocation2f& location();
    const Attrix::AttributeLocation2f& location() const;
    /// "depth", default 0: the stacking order among siblings.
    Attrix::AttributeT<float>& depth();
    const Attrix::AttributeT<float>& depth() const;

    bool copyValues(const CanvasElement& source) override;

    /// Renumbers the depths of the canvas locations below `root`, each
    /// parent's children apart: in depth order (ties keep their order), the
    /// first becomes 10 when its depth is not finite or below 1, and each
    /// later one is raised to one above the running depth when it is not
    /// finite or within 0.5 of it. New depths go to the user layer.
    static void normalizeDepth(Tandel::Element& root);

  private:
    struct D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Fabrel
