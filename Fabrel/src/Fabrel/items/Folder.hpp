// Fabrel/items/Folder.hpp - a named, ordered folder of a canvas or of a personal
// folder document.
#pragma once

#include <Fabrel/items/CanvasElement.hpp>

#include <Attrix/AttributeT.hpp>

#include <QtCore/QString>

namespace Fabrel
{
  /// "tessary_folder". Announces its end with the out event
  /// "folder-deleted", sent once from the destructor while its attributes
  /// still exist.
  class Folder : public CanvasElement
  {
  public:
    Folder();
    ~Folder() override;

    /// False for a source that is not a folder; otherwise "folder-name" and
    /// "order" when the source holds them on its user layer, and true.
    bool copyValues(const CanvasElement& source) override;

    Attrix::AttributeT<QString> folderName;
    /// The folder's place among its siblings.
    Attrix::AttributeT<float> order;
  };
} // namespace Fabrel
