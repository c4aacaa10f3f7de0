// Fabrel/canvas/SharedCanvas.hpp - the root of a canvas document ("zorv-tessary"):
// the canvas-wide values, the fixed children, and the identity of the
// document type with its element factory.
#pragma once

#include <Fabrel/items/CanvasItem.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeVectorContainer.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace Tandel
{
  class ElementFactory;
}

namespace Torvik
{
  class ColorPMA;
}

namespace Fabrel
{
  class CanvasBackground;
  class ConnectorContainer;
  class Folder;
  class PresentationContainer;

  /// "tessary_shared_canvas". Used only on the thread of its document
  /// connection; takes no lock.
  class SharedCanvas : public CanvasItem
  {
  public:
    /// The six own attributes with their defaults (the built-in note
    /// background list in "note-background-color-presets"), and a fresh UUID
    /// as the element's name.
    SharedCanvas();
    ~SharedCanvas() override;

    /// The fixed children; null when the child of that name is missing or
    /// of another class. The canvas keeps ownership.
    [[nodiscard]] CanvasBackground* background() const;
    [[nodiscard]] ConnectorContainer* connectors() const;
    [[nodiscard]] PresentationContainer* presentations() const;
    [[nodiscard]] Folder* uploadFolder() const;

    /// Drops the zero ids from "anchor-ids", keeping the order of the
    /// others; the attribute notifies once when something was dropped, and
    /// not at all otherwise.
    void removeNullAnchorIds();

    /// "zorv-tessary".
    static QByteArray documentType();
    /// "zorv_tessary".
    static QString defaultSqlSchemaName();
    /// ".zorvtessary" with the dot, "zorvtessary" without.
    static QString fileFormatSuffix(bool withDot);
    /// The built-in lists, built on first use (safe from any thread).
    static const std::vector<Torvik::ColorPMA>& annotationPresetsDefaults();
    static const std::vector<Torvik::ColorPMA>& noteBackgroundPresetsDefaults();
    /// The canvas element factory: built once per process on the first call
    /// (safe from any thread), the same object on every call, never changed
    /// afterwards.
    static std::shared_ptr<Tandel::ElementFactory> elementFactory();

    /// Ids of the canvas's anchors, in their order.
    Attrix::AttributeVectorContainer<int64_t> anchorIds;
    Attrix::AttributeVectorContainer<Torvik::ColorPMA> annotationColorPresets;
    Attrix::AttributeVectorContainer<Torvik::ColorPMA> noteBackgroundColorPresets;
    Attrix::AttributeVectorContainer<Torvik::ColorPMA> noteTextColorPresets;
    Attrix::AttributeVectorContainer<Torvik::ColorPMA> connectorColorPresets;
    /// A new non-zero value asks the server to reset the preset lists.
    Attrix::AttributeT<int> resetColorPresetsRequest;
  };
} // namespace Fabrel
