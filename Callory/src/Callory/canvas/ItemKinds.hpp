// Callory/canvas/ItemKinds.hpp - the vocabulary of canvas element kinds that
// the canvas model shares with its clients: the REST type name of an element
// class ("widget_type"), the elements the all-items list may show, and the
// attributes whose changes are sent to subscribers, per item class. The
// tables are built when the library is loaded and never change.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <typeindex>
#include <vector>

namespace Fabrel
{
  class CanvasElement;
}

namespace Callory
{
  /// The REST type name of the exact class `type`: "Note", "Image", "Pdf",
  /// "Video", "IpVideo", "VideoInput" (screen share), "*" for the any-item
  /// class, "Unknown" for an unknown element type, and so on. Any other class
  /// is named by its qualified name without "Fabrel::" ("SharedCanvas",
  /// "Annotation"). The canvas root, annotations, the other item classes,
  /// folders and the connector container have these names in the table, so
  /// what is sent for a canvas's elements never depends on the compiler.
  [[nodiscard]] QString widgetTypeStr(const std::type_index& type);

  /// Whether the all-items list may show `element`: a canvas item of any
  /// class (the canvas root, table cells and video output anchors too), the
  /// canvas background or a connector. False for null, annotations, folders
  /// and the connector container.
  [[nodiscard]] bool isSupportedByWidgetsEndpoint(const Fabrel::CanvasElement* element);

  /// The attributes watched on every canvas item: "location", "depth",
  /// "size", "scale", "pinned".
  [[nodiscard]] const std::vector<QByteArray>& commonWatchedAttributes();
  /// The attributes watched on `element` for its class, besides the common
  /// ones of a canvas item: the list of the first class of the table that the
  /// element belongs to (a class and the classes derived from it). The canvas
  /// background and connectors, which are no canvas items, have a list that
  /// replaces the common one. Null for an element of no class of the table
  /// (the canvas root and other items are watched on the common list only).
  [[nodiscard]] const std::vector<QByteArray>* classWatchedAttributes(const Fabrel::CanvasElement& element);
} // namespace Callory
