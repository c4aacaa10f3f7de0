// Fabrel/items/Folder.cpp - folders.
#include <Fabrel/items/Folder.hpp>

#include <Fabrel/items/CopyRules.hpp>

namespace Fabrel
{
  namespace
  {
    const QByteArray FolderDeleted = QByteArrayLiteral("folder-deleted");
  } // namespace

  Folder::Folder() : CanvasElement(0), folderName(this, "folder-name", QString()), order(this, "order", 0.0f)
  {
    // Declared with the same constant the destructor sends, so the two names cannot drift apart.
    eventAddOut(FolderDeleted);
  }

  // The body runs before folderName and order are destroyed, but after the parts of a derived
  // class are gone.
  Folder::~Folder() { eventSend(FolderDeleted); }

  bool Folder::copyValues(const CanvasElement& element)
  {
    const auto* other = dynamic_cast<const Folder*>(&element);
    if (!other)
      return false;
    // Written directly to the attributes; the element's own name is left alone.
    CopyRules::copyUserValue(folderName, other->folderName);
    CopyRules::copyUserValue(order, other->order);
    return true;
  }
} // namespace Fabrel
