// Fabrel/items/FolderItem.cpp - folder entries.
#include <Fabrel/items/FolderItem.hpp>

#include <Fabrel/items/CopyRules.hpp>

namespace Fabrel
{
  namespace
  {
    // content() looks the child up by this name and cloneElement keeps it, so both must use the
    // same constant.
    const QByteArray ContentName = QByteArrayLiteral("content");
  } // namespace

  FolderItem::FolderItem()
    : CanvasElement(0),
      folderItemName(this, "folder-item-name", QString()),
      order(this, "order", 0.0f),
      preview(*this, "preview")
  {
  }

  FolderItem::~FolderItem() = default;

  // A missing child and a child of another type both end as null, because dynamic_cast passes a
  // null pointer through.
  CanvasElement* FolderItem::content() const { return dynamic_cast<CanvasElement*>(attribute(ContentName)); }

  void FolderItem::initialize(Tandel::DocumentConnection& connection) { preview.initialize(connection); }

  bool FolderItem::copyValues(const CanvasElement& element)
  {
    const auto* other = dynamic_cast<const FolderItem*>(&element);
    if (!other)
      return false;
    CopyRules::copyUserValue(folderItemName, other->folderItemName);
    CopyRules::copyUserValue(order, other->order);
    // The set runs on its own; its outcome is the preview's business.
    preview.setAsset(other->preview.item());
    return true;
  }

  std::unique_ptr<CanvasElement> FolderItem::cloneElement(const std::shared_ptr<Tandel::ElementFactory>& factory) const
  {
    auto clone = std::make_unique<FolderItem>();
    // The clone gets a name of its own first; copyValues below does not carry the source's name
    // over.
    clone->initName();
    clone->copyValues(*this);
    for (const auto& [name, child] : attributes())
    {
      // Plain attributes such as folderItemName and order are in the same list; they fail this
      // cast and were already handled by copyValues.
      const auto* canvasChild = dynamic_cast<const CanvasElement*>(child);
      if (!canvasChild)
        continue;
      std::unique_ptr<CanvasElement> childClone = canvasChild->cloneElement(factory);
      if (!childClone)
        continue;
      // Released only after the null check and before the child is attached; otherwise childClone
      // would delete the child at the end of this pass while the clone still refers to it.
      CanvasElement* raw = childClone.release();
      clone->addAttribute(name == ContentName ? ContentName : raw->name(), raw);
    }
    return clone;
  }
} // namespace Fabrel
