// Fabrel/items/FolderItem.hpp - one entry of a folder: a name, an order, a preview
// and the canvas element it holds as its child "content".
#pragma once

#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/CanvasElement.hpp>

#include <Attrix/AttributeT.hpp>

#include <QtCore/QString>

#include <memory>

namespace Fabrel
{
  /// "tessary_folder_item".
  class FolderItem : public CanvasElement
  {
  public:
    FolderItem();
    ~FolderItem() override;

    /// The child "content" when it is a canvas element, else null.
    [[nodiscard]] CanvasElement* content() const;

    /// Binds the preview to the open document.
    void initialize(Tandel::DocumentConnection& connection) override;
    /// False for a source that is not a folder item; otherwise its name and
    /// order when it holds them on its user layer, and always the asset its
    /// preview refers to (none included), without waiting for the server.
    bool copyValues(const CanvasElement& source) override;
    /// A new entry made directly (the factory is not asked for this type)
    /// with the values of this one and clones of its canvas-element
    /// children; the clone of "content" keeps that name, the others take
    /// their new names. A child whose clone fails is left out.
    std::unique_ptr<CanvasElement> cloneElement(const std::shared_ptr<Tandel::ElementFactory>& factory) const override;

    Attrix::AttributeT<QString> folderItemName;
    Attrix::AttributeT<float> order;
    AssetFile preview;

  protected:
    bool hasOwnClone() const override { return true; }
  };
} // namespace Fabrel
