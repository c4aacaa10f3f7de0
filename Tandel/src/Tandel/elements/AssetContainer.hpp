// Tandel/elements/AssetContainer.hpp - the element type "asset_container".
#pragma once

#include <Tandel/elements/Element.hpp>

namespace Tandel
{
  /// An element that only holds asset nodes; no members or behaviour of its own.
  class AssetContainer : public Element
  {
  public:
    AssetContainer();
    ~AssetContainer() override;
  };
} // namespace Tandel
