// Tandel/elements/AssetContainer.cpp - the container element of asset nodes.
#include <Tandel/elements/AssetContainer.hpp>

namespace Tandel
{
  AssetContainer::AssetContainer() = default;

  AssetContainer::~AssetContainer() = default;
} // namespace Tandel
