// Tandel/elements/AssetContainer.cpp - the container element of asset nodes.
#include <Tandel/elements/AssetContainer.hpp>

#include <Tandel/elements/AssetNode.hpp>

#include <QtCore/QByteArray>

#include <utility>

namespace Tandel
{
  // Finds asset nodes in two steps, both by child name and checked cast: of() gets the container
  // from a root, then assetNode() gets one asset from it.
  AssetContainer::AssetContainer() = default;

  AssetContainer::AssetContainer(AssetContainer&& other) : Element(std::move(other)) {}

  AssetContainer::~AssetContainer() = default;

  AssetContainer* AssetContainer::of(const Attrix::Node* root)
  {
    if (!root)
      return nullptr;
    return dynamic_cast<AssetContainer*>(root->attribute(QByteArrayLiteral("assets")));
  }

  AssetNode* AssetContainer::assetNode(const QByteArray& hash) const
  {
    // toHex() writes two digits per byte, so a 32-byte hash looks up a 64-character name.
    return dynamic_cast<AssetNode*>(attribute(hash.toHex()));
  }
} // namespace Tandel
