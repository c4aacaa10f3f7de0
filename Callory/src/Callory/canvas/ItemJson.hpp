// Callory/canvas/ItemJson.hpp - the JSON form of a canvas element: the one
// object in which the REST interface shows an item (every answer that returns
// one and every change notice), with the kind-specific members of notes,
// assets, browsers, anchors, tables and their cells, video streams,
// remote-desktop items, the canvas background and connectors, and the
// annotation objects with the text form of their strokes.
//
// Every writer reads the current values of the element's attributes when it
// is called and keeps no state; it runs on the thread that owns the replica.
// The data model's accessors are not const, so the writers take the elements
// by reference; they change nothing. QJsonObject keeps its keys sorted, so the
// text lists them in ascending order whatever order they are added in.
#pragma once

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <cstdint>
#include <vector>

class QByteArray;
class QColor;

namespace Attrix
{
  class Attribute;
}

namespace Fabrel
{
  class Anchor;
  class Annotation;
  class Asset;
  class AssetFile;
  class Browser;
  class CanvasBackground;
  class CanvasElement;
  class CanvasItem;
  class Connector;
  class Note;
  class PDFAsset;
  class RdpConnection;
  class SharedCanvas;
  class Table;
  class TableCell;
  class VideoAsset;
  class VideoOutputAnchor;
  class VideoStream;
} // namespace Fabrel

namespace Glimra
{
  struct BezierNode;
}

namespace Torvik
{
  class ColorPMA;
}

namespace Callory
{
  /// What an item's JSON needs besides the item: the model passes its own.
  struct ItemJsonContext
  {
    /// The server time the JSON is made at (`Callory::currentServerTime()`):
    /// a playing video's position is measured to it.
    Torvik::TimeStamp now;
    /// The canvas whose "anchor-ids" give each anchor's index; null gives
    /// every anchor the index -1.
    const Fabrel::SharedCanvas* canvas = nullptr;
    /// Set by appendCanvasElementJson when a text it wrote depends on `now`
    /// (a playing video's position): such a text is current only at `now`.
    mutable bool readClock = false;
    /// Set by appendCanvasElementJson when a text it wrote gives an
    /// anchor's index, which `canvas`'s "anchor-ids" decide.
    mutable bool readAnchorOrder = false;
  };

  /// The JSON object of any canvas element: "widget_type" and "state"
  /// ("normal"); for a canvas item "id", "parent_id" and the common item
  /// members, and the "annotations" array when `withAnnotations` is true;
  /// then the members of the element's kind (the first of note, image,
  /// browser, video, PDF, anchor, table cell, table, video output anchor, IP
  /// video, remote desktop, other asset, screen share, background, connector
  /// that it belongs to). Any other element has no kind members.
  [[nodiscard]] QJsonObject serializeCanvasElement(Fabrel::CanvasElement& element, const ItemJsonContext& context,
                                                   bool withAnnotations);

  /// Appends the compact JSON text of serializeCanvasElement's object for
  /// the same arguments to `out`: the bytes QJsonDocument writes for it
  /// (sorted keys, numbers and strings in its notation), without building the
  /// object. The item lists write their entries with it.
  void appendCanvasElementJson(QByteArray& out, Fabrel::CanvasElement& element, const ItemJsonContext& context,
                               bool withAnnotations);

  /// What an item list needs to know of an attribute's exact class; worked
  /// out once per class and thread.
  struct ItemListTraits
  {
    /// A `Tandel::Element`: the walk descends into it.
    bool isElement = false;
    /// A `Fabrel::CanvasElement`: a candidate entry.
    bool isCanvasElement = false;
    /// A `Fabrel::Folder`: nothing below it is listed.
    bool isFolder = false;
    /// isSupportedByWidgetsEndpoint holds.
    bool isWidget = false;
  };
  [[nodiscard]] ItemListTraits itemListTraits(const Attrix::Attribute& attribute);

  /// "size", "scale", "pinned", "location", "depth".
  void serializeCanvasItemProperties(Fabrel::CanvasItem& item, QJsonObject& json);
  /// "annotations": the annotation objects (with points) of the item's
  /// annotation children, in child order.
  void serializeAnnotations(Fabrel::CanvasItem& item, QJsonObject& json);
  /// "hash": the public hash of the referenced asset as hexadecimal text; ""
  /// when there is none.
  void serializeAssetHash(const Fabrel::AssetFile& assetFile, QJsonObject& json);

  void serializeNoteWidgetProperties(Fabrel::Note& note, QJsonObject& json);
  /// Also the members of an asset that is neither a video nor a PDF.
  void serializeImageWidgetProperties(Fabrel::Asset& asset, QJsonObject& json);
  void serializeBrowserWidgetProperties(Fabrel::Browser& browser, QJsonObject& json);
  void serializeVideoWidgetProperties(Fabrel::VideoAsset& video, Torvik::TimeStamp now, QJsonObject& json);
  void serializePdfWidgetProperties(Fabrel::PDFAsset& pdf, QJsonObject& json);
  void serializeAnchorProperties(Fabrel::Anchor& anchor, const Fabrel::SharedCanvas* canvas, QJsonObject& json);
  void serializeTableCellProperties(Fabrel::TableCell& cell, QJsonObject& json);
  void serializeTableProperties(Fabrel::Table& table, QJsonObject& json);
  void serializeVideoOutputAnchorProperties(Fabrel::VideoOutputAnchor& anchor, QJsonObject& json);
  /// An IP video stream or a screen share.
  void serializeVideoInputProperties(Fabrel::VideoStream& stream, QJsonObject& json);
  void serializeRdpConnectionProperties(Fabrel::RdpConnection& connection, QJsonObject& json);
  /// "type", "background_color", "image" {"fit"}, "grid" {"visible",
  /// "color"}, "haze" {"color1", "color2", "speed", "scale"}.
  void serializeCanvasBackgroundProperties(Fabrel::CanvasBackground& background, QJsonObject& json);
  /// "id", "type", "line_width", "line_color", and the end objects "src" and
  /// "dst" ("id", "rel_location", "auto_location", "tip").
  void serializeConnectorProperties(Fabrel::Connector& connector, QJsonObject& json);

  /// The annotation object: "id", "page" (only when above 0), "line_color",
  /// "depth", and "points" when `withPoints` is true.
  [[nodiscard]] QJsonObject serializeAnnotation(Fabrel::Annotation& annotation, bool withPoints);
  /// The Base64 text of the nodes laid end to end, each nine little-endian
  /// single floats (36 bytes).
  [[nodiscard]] QString serializeAnnotationPoints(const std::vector<Glimra::BezierNode>& points);
  /// The same text of one node.
  [[nodiscard]] QString serializeAnnotationPoint(const Glimra::BezierNode& point);

  /// "#rrggbbaa" of a colour stored with red, green and blue scaled by
  /// alpha: they are divided by alpha first unless alpha is within the
  /// single-precision epsilon of 0; each component is clamped to 0..1.
  [[nodiscard]] QString colorText(const Torvik::ColorPMA& color);
  /// The components colorText writes, as a colour of 8-bit components.
  [[nodiscard]] QColor colorComponents(const Torvik::ColorPMA& color);
  /// The 0-based position of `anchorId` in the canvas's "anchor-ids"; -1 when
  /// it is not there or there is no canvas.
  [[nodiscard]] int getAnchorIndex(const Fabrel::SharedCanvas* canvas, int64_t anchorId);
  /// "seek-position", plus, while the video plays, the whole milliseconds
  /// from "seek-timestamp" to `now` (in single precision seconds).
  [[nodiscard]] float playbackPosition(Fabrel::VideoAsset& video, Torvik::TimeStamp now);
} // namespace Callory
