// Callory/canvas/ItemJson.cpp - the JSON form of canvas elements.
#include <Callory/canvas/ItemJson.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QtEndian>
#include <QtGui/QColor>

#include <Callory/canvas/ItemKinds.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>
#include <Attrix/AttributeVectorContainer.hpp>
#include <Attrix/EnumNames.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Enumerations.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/RemoteDesktop.hpp>
#include <Fabrel/items/Table.hpp>
#include <Fabrel/items/VideoOutputAnchor.hpp>
#include <Fabrel/items/VideoStream.hpp>
#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Glimra/BezierNode.hpp>
#include <Torvik/formats/Color.hpp>
#include <Torvik/formats/ColorPMA.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <typeindex>
#include <typeinfo>

namespace Callory
{
  namespace ItemJsonDetail
  {
    /// A single-precision value widened; QJsonDocument writes a non-finite
    /// one as null.
    QJsonValue number(float value) { return QJsonValue(double(value)); }

    QJsonObject point(const Geomi::Vector2T<float>& value)
    {
      // Widening to double is exact and shows the float's true value: 0.1f is written as
      // 0.10000000149011612.
      return QJsonObject{{QStringLiteral("x"), number(value.x)}, {QStringLiteral("y"), number(value.y)}};
    }

    QJsonObject size(const Geomi::SizeT<float>& value)
    {
      return QJsonObject{{QStringLiteral("width"), number(value.width)},
                         {QStringLiteral("height"), number(value.height)}};
    }

    /// The name of an enumeration value in its table; "" for a value without one.
    QString enumName(const Attrix::EnumNames& names, int value) { return QString::fromLatin1(names.name(value)); }

    // Appends the components in the order components() gives them, each low byte first. This is
    // the layout annotationPointsFromText cuts into nodes and the one appendFloat writes for array
    // input, so a change here has to be made there as well.
    void appendNode(QByteArray& bytes, const Glimra::BezierNode& node)
    {
      for (const float component : node.components())
      {
        uint32_t bits = 0;
        std::memcpy(&bits, &component, sizeof bits);
        const uint32_t little = qToLittleEndian(bits);
        bytes.append(reinterpret_cast<const char*>(&little), sizeof little);
      }
    }

    // Builds one end of a connector. Source and destination share it so that both carry the same
    // four keys. A tip value missing from the name table is written as an empty text.
    QJsonObject connectorEnd(Attrix::AttributeT<QString>& id, Attrix::AttributeLocation2f& relLocation,
                             Attrix::AttributeT<bool>& autoLocation,
                             Attrix::AttributeT<Fabrel::Connector::LineTip>& tip)
    {
      QJsonObject end;
      end.insert(QStringLiteral("id"), id.value());
      end.insert(QStringLiteral("rel_location"), point(relLocation.value()));
      end.insert(QStringLiteral("auto_location"), autoLocation.value());
      end.insert(QStringLiteral("tip"), enumName(Fabrel::EnumTables::lineTip(), int(tip.value())));
      return end;
    }
  } // namespace ItemJsonDetail

  namespace ItemJsonDetail
  {
    /// The colour with red, green and blue divided by alpha unless alpha is
    /// within the single-precision epsilon of 0.
    Torvik::Color unpremultiplied(const Torvik::ColorPMA& color)
    {
      // The channels are stored already multiplied by alpha, and the answers carry the plain
      // colour: red 0.25 at alpha 0.5 comes out as 0.5. Nothing is clamped here, so a channel
      // larger than its alpha ends above 1.
      const float alpha = color.alpha();
      float red = color.red();
      float green = color.green();
      float blue = color.blue();
      // Dividing by a zero alpha would give infinities or NaN, so a fully transparent colour keeps
      // its channels as stored.
      if (std::fabs(alpha) > std::numeric_limits<float>::epsilon())
      {
        red /= alpha;
        green /= alpha;
        blue /= alpha;
      }
      return Torvik::Color(red, green, blue, alpha);
    }
  } // namespace ItemJsonDetail

  // The text form and the QColor form both start from the same divided colour; a change to that
  // step reaches every colour written in this namespace through either of them.
  QString colorText(const Torvik::ColorPMA& color) { return ItemJsonDetail::unpremultiplied(color).toHex(); }

  QColor colorComponents(const Torvik::ColorPMA& color) { return ItemJsonDetail::unpremultiplied(color).toQColor(); }

  // The zero-based place of the anchor in the canvas's own id list, found by a linear search. With
  // the ids 7, 3, 9, the id 3 gives 1 and the id 5 gives -1. A null canvas gives -1 too, and an id
  // listed twice gives its first place.
  int getAnchorIndex(const Fabrel::SharedCanvas* canvas, int64_t anchorId)
  {
    if (!canvas)
      return -1;
    const std::vector<int64_t>& ids = canvas->anchorIds.value();
    for (size_t i = 0; i < ids.size(); ++i)
      if (ids[i] == anchorId)
        return int(i);
    return -1;
  }

  // The position in seconds at the time `now`. Nothing updates a stored position during playback
  // here: it is worked out from the last seek. A seek to 12.5 made 3000 ms before `now` gives
  // 15.5; a seek time later than `now` gives a position before the seek position.
  float playbackPosition(Fabrel::VideoAsset& video, Torvik::TimeStamp now)
  {
    const float seekPosition = video.seekPosition().value();
    // In any other state time does not count, so the seek position is the answer as it stands.
    if (video.playbackState().value() != Fabrel::PlaybackState::Playing)
      return seekPosition;
    // The seek time comes from a peer: a span that does not fit 64 bits
    // saturates instead of overflowing.
    int64_t span = 0;
    // The built-in returns true on overflow. The sign of `now` then tells the direction: a
    // negative `now` can only have gone below the minimum, by subtracting a large positive time,
    // and a non-negative one only above the maximum, by subtracting a negative time.
    if (__builtin_sub_overflow(now.value(), video.seekTimestamp().value().value(), &span))
      span = now.value() < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    // The difference is in the unit of TimeStamp::value(), so it is wrapped in a TimeStamp again
    // to let milliseconds() convert it.
    const int64_t elapsed = Torvik::TimeStamp(span).milliseconds();
    // The division is done in floating point to keep the fraction: 1500 ms adds 1.5. A float holds
    // whole milliseconds exactly up to 16777216, about 4.6 hours; longer spans are rounded to
    // coarser steps.
    return float(elapsed) / 1000.0f + seekPosition;
  }

  // The inverse of annotationPointsFromText. Each node takes 48 characters, and an empty list
  // gives an empty text.
  QString serializeAnnotationPoints(const std::vector<Glimra::BezierNode>& points)
  {
    QByteArray bytes;
    // A list too long for one byte array fails in the append, not in an
    // overflowing reservation.
    if (const size_t total = points.size() * Glimra::BezierNode::wireSize;
        total <= size_t(std::numeric_limits<int>::max()))
      bytes.reserve(int(total));
    for (const Glimra::BezierNode& node : points)
      ItemJsonDetail::appendNode(bytes, node);
    return QString::fromLatin1(bytes.toBase64());
  }

  // Gives the same text as a list holding just this node. As 36 bytes divide evenly into Base64's
  // groups of three, there is no padding, and the texts of successive nodes joined together equal
  // the text of the whole list.
  QString serializeAnnotationPoint(const Glimra::BezierNode& point)
  {
    QByteArray bytes;
    ItemJsonDetail::appendNode(bytes, point);
    return QString::fromLatin1(bytes.toBase64());
  }

  QJsonObject serializeAnnotation(Fabrel::Annotation& annotation, bool withPoints)
  {
    QJsonObject json;
    json.insert(QStringLiteral("id"), QString::fromUtf8(annotation.name()));
    // A page of 0 or less leaves the key out, so a client has to treat "page" as optional.
    if (const int page = annotation.annotationPage().value(); page > 0)
      json.insert(QStringLiteral("page"), page);
    json.insert(QStringLiteral("line_color"), colorText(annotation.lineColor().value()));
    json.insert(QStringLiteral("depth"), ItemJsonDetail::number(annotation.depth().value()));
    // Without points the key is absent, which differs from the empty text of an annotation that
    // has no nodes.
    if (withPoints)
      json.insert(QStringLiteral("points"), serializeAnnotationPoints(annotation.points().value()));
    return json;
  }

  // Adds the keys shared by canvas items to the caller's object. QJsonObject::insert replaces an
  // existing key, so a writer that runs later and uses one of these names at the top level would
  // overwrite the value set here.
  void serializeCanvasItemProperties(Fabrel::CanvasItem& item, QJsonObject& json)
  {
    json.insert(QStringLiteral("size"), ItemJsonDetail::size(item.size().value()));
    json.insert(QStringLiteral("scale"), ItemJsonDetail::number(item.scale().value()));
    json.insert(QStringLiteral("pinned"), item.pinned().value());
    json.insert(QStringLiteral("location"), ItemJsonDetail::point(item.location().value()));
    json.insert(QStringLiteral("depth"), ItemJsonDetail::number(item.depth().value()));
  }

  // Annotations are found among the item's attributes by their class; other children are passed
  // over. The array follows the order of attributes(), carries the full points of each annotation,
  // and is written empty when there are none.
  void serializeAnnotations(Fabrel::CanvasItem& item, QJsonObject& json)
  {
    QJsonArray annotations;
    for (const auto& [name, child] : item.attributes())
      if (auto* annotation = dynamic_cast<Fabrel::Annotation*>(child))
        annotations.append(serializeAnnotation(*annotation, true));
    json.insert(QStringLiteral("annotations"), annotations);
  }

  // Images, videos, PDFs and plain assets all report their file through this function, which keeps
  // the key and the hash form the same for them.
  void serializeAssetHash(const Fabrel::AssetFile& assetFile, QJsonObject& json)
  {
    json.insert(QStringLiteral("hash"), assetFile.publicHashHex());
  }

  void serializeNoteWidgetProperties(Fabrel::Note& note, QJsonObject& json)
  {
    QString text = note.text().value();
    // Works on a local copy, so the note itself keeps its text. The replacement goes character by
    // character and leaves the length unchanged: a lone carriage return becomes a line feed, and a
    // "\r\n" pair becomes two.
    text.replace(QChar(u'\r'), QChar(u'\n'));
    json.insert(QStringLiteral("text"), text);
    json.insert(QStringLiteral("background_color"), colorText(note.backgroundColor().value()));
    json.insert(QStringLiteral("title"), note.title().value());
    json.insert(QStringLiteral("text_color"), colorText(note.textColor().value()));
    json.insert(QStringLiteral("auto_text_color"), note.autoTextColor().value());
  }

  // Serves image assets and, further down the chain in serializeCanvasElement, any asset that is
  // not an image, a video or a PDF. A key added here therefore appears for both.
  void serializeImageWidgetProperties(Fabrel::Asset& asset, QJsonObject& json)
  {
    json.insert(QStringLiteral("title"), asset.title().value());
    json.insert(QStringLiteral("original_filename"), asset.originalFilename().value());
    serializeAssetHash(asset.source(), json);
  }

  void serializeBrowserWidgetProperties(Fabrel::Browser& browser, QJsonObject& json)
  {
    json.insert(QStringLiteral("url"), browser.source.value());
    json.insert(QStringLiteral("title"), browser.title.value());
    json.insert(QStringLiteral("transparent_mode"), browser.transparentMode.value());
    json.insert(QStringLiteral("main_frame_scroll_offset"),
                ItemJsonDetail::point(browser.mainFrameScrollOffset.value()));
  }

  // The caller passes the time in, so several videos serialized with the same `now` report
  // positions for the same moment.
  void serializeVideoWidgetProperties(Fabrel::VideoAsset& video, Torvik::TimeStamp now, QJsonObject& json)
  {
    json.insert(QStringLiteral("title"), video.title().value());
    json.insert(QStringLiteral("original_filename"), video.originalFilename().value());
    serializeAssetHash(video.source(), json);
    json.insert(QStringLiteral("muted"), video.muted().value());
    json.insert(QStringLiteral("duration"), ItemJsonDetail::number(video.duration().value()));
    QString state;
    switch (video.playbackState().value())
    {
    case Fabrel::PlaybackState::Stopped:
      state = QStringLiteral("STOPPED");
      break;
    case Fabrel::PlaybackState::Playing:
      state = QStringLiteral("PLAYING");
      break;
    case Fabrel::PlaybackState::Paused:
      state = QStringLiteral("PAUSED");
      break;
    default:
      // The attribute takes any integer.
      state = QStringLiteral("UNKNOWN");
      break;
    }
    json.insert(QStringLiteral("playback_state"), state);
    // The position goes with the state above: for "PLAYING" it has advanced to `now`, while for
    // the other states, "UNKNOWN" included, it is the stored seek position.
    json.insert(QStringLiteral("playback_position"), ItemJsonDetail::number(playbackPosition(video, now)));
  }

  void serializePdfWidgetProperties(Fabrel::PDFAsset& pdf, QJsonObject& json)
  {
    json.insert(QStringLiteral("title"), pdf.title().value());
    json.insert(QStringLiteral("original_filename"), pdf.originalFilename().value());
    serializeAssetHash(pdf.source(), json);
    json.insert(QStringLiteral("index"), ItemJsonDetail::number(pdf.index().value()));
  }

  void serializeAnchorProperties(Fabrel::Anchor& anchor, const Fabrel::SharedCanvas* canvas, QJsonObject& json)
  {
    json.insert(QStringLiteral("anchor_name"), anchor.anchorName().value());
    // The index is looked up in the canvas's list at each call and is not a property of the
    // anchor, so it changes when that list is reordered. It is -1 when no canvas is given or the
    // anchor is not listed.
    json.insert(QStringLiteral("anchor_index"), getAnchorIndex(canvas, anchor.anchorId().value()));
  }

  void serializeTableCellProperties(Fabrel::TableCell& cell, QJsonObject& json)
  {
    // x is the column and y the row, in line with the grid size of the table, where the width
    // counts columns and the height counts rows.
    const Geomi::Vector2T<int> index = cell.cellIndex.value();
    json.insert(QStringLiteral("column"), index.x);
    json.insert(QStringLiteral("row"), index.y);
  }

  void serializeTableProperties(Fabrel::Table& table, QJsonObject& json)
  {
    json.insert(QStringLiteral("title"), table.title.value());
    const Geomi::SizeT<int> grid = table.gridSize.value();
    json.insert(QStringLiteral("grid_size"),
                QJsonObject{{QStringLiteral("columns"), grid.width}, {QStringLiteral("rows"), grid.height}});
  }

  void serializeVideoOutputAnchorProperties(Fabrel::VideoOutputAnchor& anchor, QJsonObject& json)
  {
    json.insert(QStringLiteral("title"), anchor.title.value());
  }

  // Takes the common stream class because IP video streams and screen shares are both written
  // through it. "host-id" has a hyphen, unlike the underscores of most other keys; clients match
  // the exact spelling, so it must not be evened out.
  void serializeVideoInputProperties(Fabrel::VideoStream& stream, QJsonObject& json)
  {
    json.insert(QStringLiteral("source"), stream.source.value());
    json.insert(QStringLiteral("host-id"), stream.hostSite.value());
    json.insert(QStringLiteral("title"), stream.title.value());
  }

  void serializeRdpConnectionProperties(Fabrel::RdpConnection& connection, QJsonObject& json)
  {
    json.insert(QStringLiteral("connection-name"), connection.connectionName.value());
    json.insert(QStringLiteral("host-id"), connection.hostSite.value());
    json.insert(QStringLiteral("content-id"), connection.contentId.value());
    json.insert(QStringLiteral("title"), connection.title.value());
  }

  // Writes the settings of every background kind, whichever is active: a solid background still
  // carries its "image", "grid" and "haze" objects. A client has to look at "type" to know which
  // of them applies.
  void serializeCanvasBackgroundProperties(Fabrel::CanvasBackground& background, QJsonObject& json)
  {
    using Background = Fabrel::CanvasBackground;
    switch (background.backgroundType().value())
    {
    case Background::Type::Solid:
      json.insert(QStringLiteral("type"), QStringLiteral("solid_color"));
      break;
    case Background::Type::Image:
      json.insert(QStringLiteral("type"), QStringLiteral("image"));
      break;
    case Background::Type::Effect01:
      json.insert(QStringLiteral("type"), QStringLiteral("haze"));
      break;
    default:
      // Another stored value has no REST name: no "type".
      break;
    }
    json.insert(QStringLiteral("background_color"), colorText(background.backgroundColor().value()));
    // Filled before it is inserted, because insert stores a copy of the object. A fit value
    // without a name leaves it empty, and the answer then holds "image": {} instead of lacking the
    // key.
    QJsonObject image;
    switch (background.backgroundImageSize().value())
    {
    case Background::FitType::Fill:
      image.insert(QStringLiteral("fit"), QStringLiteral("fill"));
      break;
    case Background::FitType::Fit:
      image.insert(QStringLiteral("fit"), QStringLiteral("fit"));
      break;
    case Background::FitType::Stretch:
      image.insert(QStringLiteral("fit"), QStringLiteral("stretch"));
      break;
    case Background::FitType::Tile:
      image.insert(QStringLiteral("fit"), QStringLiteral("tile"));
      break;
    default:
      break;
    }
    json.insert(QStringLiteral("image"), image);
    json.insert(QStringLiteral("grid"),
                QJsonObject{{QStringLiteral("visible"), background.gridVisible().value()},
                            {QStringLiteral("color"), colorText(background.gridColor().value())}});
    // Being nested, this "scale" cannot collide with the top-level "scale" that
    // serializeCanvasItemProperties writes.
    json.insert(QStringLiteral("haze"),
                QJsonObject{{QStringLiteral("color1"), colorText(background.effect01Color1().value())},
                            {QStringLiteral("color2"), colorText(background.effect01Color2().value())},
                            {QStringLiteral("speed"), ItemJsonDetail::number(background.effect01Speed().value())},
                            {QStringLiteral("scale"), ItemJsonDetail::number(background.effect01Scale().value())}});
  }

  void serializeConnectorProperties(Fabrel::Connector& connector, QJsonObject& json)
  {
    // The id is written here because serializeCanvasElement sets one only for elements that are
    // canvas items. Should both run, the second insert replaces the first with the same name.
    json.insert(QStringLiteral("id"), QString::fromUtf8(connector.name()));
    // A connector type missing from the name table gives an empty text; the key itself stays.
    json.insert(QStringLiteral("type"),
                ItemJsonDetail::enumName(Fabrel::EnumTables::connectorType(), int(connector.connectorType().value())));
    json.insert(QStringLiteral("line_width"), ItemJsonDetail::number(connector.lineWidth().value()));
    json.insert(QStringLiteral("line_color"), colorText(connector.lineColor().value()));
    json.insert(QStringLiteral("src"), ItemJsonDetail::connectorEnd(connector.src(), connector.srcRelLocation(),
                                                                    connector.srcAutoLocation(), connector.srcTip()));
    json.insert(QStringLiteral("dst"), ItemJsonDetail::connectorEnd(connector.dst(), connector.dstRelLocation(),
                                                                    connector.dstAutoLocation(), connector.dstTip()));
  }

  // Builds the object in layers: the keys every element has, then those of canvas items, then
  // those of one specific class. All layers write into the same object, so on an equal key the
  // later one wins. A new element class needs a branch in the chain below, placed before any of
  // its base classes.
  QJsonObject serializeCanvasElement(Fabrel::CanvasElement& element, const ItemJsonContext& context,
                                     bool withAnnotations)
  {
    QJsonObject json;
    // typeid names the element's exact class, while the casts below also accept derived classes. A
    // class derived from Note would get the note's properties, but its "widget_type" is looked up
    // for the derived class itself.
    json.insert(QStringLiteral("widget_type"), widgetTypeStr(typeid(element)));
    json.insert(QStringLiteral("state"), QStringLiteral("normal"));
    if (auto* item = dynamic_cast<Fabrel::CanvasItem*>(&element))
    {
      json.insert(QStringLiteral("id"), QString::fromUtf8(item->name()));
      // The host of a document's root is no element: the root has no parent.
      const auto* parent = dynamic_cast<const Tandel::Element*>(item->host());
      // The key is present for every canvas item; a root has an empty text here, so clients can
      // test for that instead of for a missing key.
      json.insert(QStringLiteral("parent_id"), parent ? QString::fromUtf8(parent->name()) : QString(""));
      serializeCanvasItemProperties(*item, json);
      // Concerns canvas items alone: for other elements the flag has no effect. When it is off,
      // "annotations" is absent, which is not the same as the empty array of an item without any.
      if (withAnnotations)
        serializeAnnotations(*item, json);
    }
    // The first class of this order that the element belongs to; the derived
    // classes come before their bases.
    if (auto* note = dynamic_cast<Fabrel::Note*>(&element))
      serializeNoteWidgetProperties(*note, json);
    else if (auto* image = dynamic_cast<Fabrel::ImageAsset*>(&element))
      serializeImageWidgetProperties(*image, json);
    else if (auto* browser = dynamic_cast<Fabrel::Browser*>(&element))
      serializeBrowserWidgetProperties(*browser, json);
    else if (auto* video = dynamic_cast<Fabrel::VideoAsset*>(&element))
      serializeVideoWidgetProperties(*video, context.now, json);
    else if (auto* pdf = dynamic_cast<Fabrel::PDFAsset*>(&element))
      serializePdfWidgetProperties(*pdf, json);
    else if (auto* anchor = dynamic_cast<Fabrel::Anchor*>(&element))
      serializeAnchorProperties(*anchor, context.canvas, json);
    else if (auto* cell = dynamic_cast<Fabrel::TableCell*>(&element))
      serializeTableCellProperties(*cell, json);
    else if (auto* table = dynamic_cast<Fabrel::Table*>(&element))
      serializeTableProperties(*table, json);
    else if (auto* output = dynamic_cast<Fabrel::VideoOutputAnchor*>(&element))
      serializeVideoOutputAnchorProperties(*output, json);
    else if (auto* ipVideo = dynamic_cast<Fabrel::IPVideoStream*>(&element))
      serializeVideoInputProperties(*ipVideo, json);
    else if (auto* rdp = dynamic_cast<Fabrel::RdpConnection*>(&element))
      serializeRdpConnectionProperties(*rdp, json);
    else if (auto* asset = dynamic_cast<Fabrel::Asset*>(&element))
      serializeImageWidgetProperties(*asset, json);
    else if (auto* screenShare = dynamic_cast<Fabrel::ScreenShareStream*>(&element))
      serializeVideoInputProperties(*screenShare, json);
    else if (auto* background = dynamic_cast<Fabrel::CanvasBackground*>(&element))
      serializeCanvasBackgroundProperties(*background, json);
    else if (auto* connector = dynamic_cast<Fabrel::Connector*>(&element))
      serializeConnectorProperties(*connector, json);
    // An element that matched none of the classes is no error: it is returned with the shared keys
    // written so far.
    return json;
  }
} // namespace Callory
