// Tandel/AssetContainer.cpp - the container element of asset nodes.
#include <Tandel/AssetContainer.hpp>

namespace Tandel
{
  AssetContainer::AssetContainer() = default;

  AssetContainer::~AssetContainer() = default;
} // namespace Tandel
