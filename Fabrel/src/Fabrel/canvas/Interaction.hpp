// Fabrel/canvas/Interaction.hpp - how a user currently interacts with a canvas, in
// its transient tree.
#pragma once

#include <Fabrel/items/CanvasElement.hpp>

#include <Attrix/AttributeT.hpp>

#include <memory>

namespace Attrix
{
  class AttributeLocation2f;
}

namespace Torvik
{
  class ColorPMA;
}

namespace Fabrel
{
  /// "tessary_interaction". The values of "interaction-type" are the display
  /// clients'; the model only stores them.
  class Interaction : public CanvasElement
  {
  public:
    Interaction();
    ~Interaction() override;

    /// "location", (0, 0).
    Attrix::AttributeLocation2f& location();
    /// "interaction-type", 0.
    Attrix::AttributeT<int>& interactionType();
    /// "interaction-color", opaque white.
    Attrix::AttributeT<Torvik::ColorPMA>& interactionColor();
    /// "interaction-text-color", opaque black.
    Attrix::AttributeT<Torvik::ColorPMA>& interactionTextColor();

  private:
    struct D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Fabrel
