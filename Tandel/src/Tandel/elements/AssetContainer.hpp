// Tandel/elements/AssetContainer.hpp - the element type "asset_container".
#pragma once

#include <Tandel/elements/Element.hpp>

class QByteArray;

namespace Tandel
{
  class AssetNode;

  /// The child "assets" of a client document's root: it holds the document's
  /// asset nodes, each named by the lower-case hexadecimal text of the
  /// asset's public hash. No members or behaviour of its own.
  class AssetContainer : public Element
  {
  public:
    AssetContainer();
    /// Takes over the other container's node (its name and its asset nodes)
    /// and element fields.
    AssetContainer(AssetContainer&& other);
    ~AssetContainer() override;

    /// The child "assets" of `root` when it is an AssetContainer; null for no
    /// root, no such child or a child of another class.
    [[nodiscard]] static AssetContainer* of(const Attrix::Node* root);
    /// The child named by the lower-case hexadecimal text of `hash` (raw
    /// bytes), compared byte for byte, when it is an AssetNode; else null.
    [[nodiscard]] AssetNode* assetNode(const QByteArray& hash) const;
  };
} // namespace Tandel
