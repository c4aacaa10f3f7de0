// Callory/canvas/ItemKinds.cpp - the type-name and watched-attribute tables, and
// the filter's matching, which needs the data model's annotation class.
#include <Callory/canvas/ItemKinds.hpp>

#include <Callory/core/ElementTags.hpp>
#include <Callory/core/Filter.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/canvas/View.hpp>
#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/CanvasLink.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Folder.hpp>
#include <Fabrel/items/FolderItem.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/RemoteDesktop.hpp>
#include <Fabrel/items/Table.hpp>
#include <Fabrel/items/VideoOutputAnchor.hpp>
#include <Fabrel/items/VideoStream.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <map>
#include <typeinfo>

namespace Callory
{
  namespace ItemKindsDetail
  {
    using Names = std::vector<QByteArray>;

    // Rows are keyed by the exact dynamic class, so a class derived from a listed one does not
    // find its base's row; it needs a row of its own or gets its name from the fallback in
    // widgetTypeStr.
    const std::map<std::type_index, QString>& typeNames()
    {
      // A std::map built from a list keeps the first of two equal keys, so a second row for a
      // class already listed would be ignored without any error.
      static const std::map<std::type_index, QString> table{
        {typeid(Fabrel::Note), QStringLiteral("Note")},
        {typeid(Fabrel::ImageAsset), QStringLiteral("Image")},
        {typeid(Fabrel::Browser), QStringLiteral("Browser")},
        {typeid(Fabrel::VideoAsset), QStringLiteral("Video")},
        {typeid(Fabrel::PDFAsset), QStringLiteral("Pdf")},
        {typeid(Fabrel::Anchor), QStringLiteral("Anchor")},
        {typeid(Fabrel::Connector), QStringLiteral("Connector")},
        {typeid(Upload), QStringLiteral("Upload")},
        {typeid(Fabrel::ScreenShareStream), QStringLiteral("VideoInput")},
        {typeid(Fabrel::TableCell), QStringLiteral("TableCell")},
        {typeid(Fabrel::Table), QStringLiteral("Table")},
        {typeid(Fabrel::VideoOutputAnchor), QStringLiteral("VideoOutputAnchor")},
        {typeid(Fabrel::IPVideoStream), QStringLiteral("IpVideo")},
        {typeid(Fabrel::RdpConnection), QStringLiteral("RdpConnection")},
        {typeid(Fabrel::CanvasBackground), QStringLiteral("CanvasBackground")},
        {typeid(Fabrel::AnyWidget), QStringLiteral("*")},
        {typeid(Fabrel::BadWidget), QStringLiteral("Unknown")},
        // The other classes of a canvas's items, named as the rule for
        // classes outside the table names them (their qualified name without
        // "Fabrel::"), fixed here so that no sent name comes from the
        // demangler.
        {typeid(Fabrel::SharedCanvas), QStringLiteral("SharedCanvas")},
        {typeid(Fabrel::Annotation), QStringLiteral("Annotation")},
        {typeid(Fabrel::Asset), QStringLiteral("Asset")},
        {typeid(Fabrel::AuxPcStream), QStringLiteral("AuxPcStream")},
        {typeid(Fabrel::VideoStream), QStringLiteral("VideoStream")},
        {typeid(Fabrel::CanvasLink), QStringLiteral("CanvasLink")},
        {typeid(Fabrel::View), QStringLiteral("View")},
        {typeid(Fabrel::CanvasItem), QStringLiteral("CanvasItem")},
        {typeid(Fabrel::Folder), QStringLiteral("Folder")},
        {typeid(Fabrel::FolderItem), QStringLiteral("FolderItem")},
        {typeid(Fabrel::ConnectorContainer), QStringLiteral("ConnectorContainer")},
      };
      return table;
    }

    // These names are kept apart from the class rows: classWatchedAttributes never merges them in,
    // so a caller that wants both lists for an item has to read both.
    const Names& commonNames()
    {
      static const Names names{"location", "depth", "size", "scale", "pinned"};
      return names;
    }

    /// One row of the watched-attribute table: a class test and its names.
    struct WatchedRow
    {
      // A plain function pointer is enough because each test is an instance of belongsTo and
      // carries no state.
      bool (*belongs)(const Fabrel::CanvasElement&);
      Names names;
    };

    // Unlike the exact lookup in typeNames, this also accepts classes derived from T. The cast is
    // made on a pointer, so a mismatch gives null instead of throwing std::bad_cast.
    template <typename T>
    bool belongsTo(const Fabrel::CanvasElement& element)
    {
      return dynamic_cast<const T*>(&element) != nullptr;
    }

    /// In the order in which the classes are tried: the first row the element
    /// belongs to gives its list.
    const std::vector<WatchedRow>& watchedRows()
    {
      // Lists are not combined: an element that passes several tests gets only the names of the
      // topmost row. A row for a class derived from a listed one must therefore stand above its
      // base's row, or it is never reached.
      static const std::vector<WatchedRow> rows{
        {belongsTo<Fabrel::Note>, {"text", "title", "text-color", "auto-text-color", "background-color"}},
        {belongsTo<Fabrel::ImageAsset>, {"original-filename", "source", "title"}},
        {belongsTo<Fabrel::Browser>, {"source", "title", "transparent-mode", "main-frame-scroll-offset"}},
        {belongsTo<Fabrel::VideoAsset>,
         {"original-filename", "source", "title", "seek-position", "seek-timestamp", "playback-state", "muted",
          "duration"}},
        {belongsTo<Fabrel::PDFAsset>, {"original-filename", "source", "title", "index"}},
        {belongsTo<Fabrel::Anchor>, {"anchor-name"}},
        {belongsTo<Fabrel::ScreenShareStream>, {"source", "host-site", "title"}},
        {belongsTo<Fabrel::TableCell>, {"cell-index"}},
        {belongsTo<Fabrel::Table>, {"title"}},
        {belongsTo<Fabrel::VideoOutputAnchor>, {"title"}},
        {belongsTo<Fabrel::IPVideoStream>, {"source", "host-site", "title"}},
        {belongsTo<Fabrel::RdpConnection>, {"connection-name", "host-site", "content-id", "title"}},
        {belongsTo<Fabrel::CanvasBackground>,
         {"background-type", "background-color", "background-image", "background-image-size", "grid-visible",
          "grid-color", "effect01-color1", "effect01-color2", "effect01-speed", "effect01-scale"}},
        {belongsTo<Fabrel::Connector>,
         {"src", "src-rel-location", "src-auto-location", "src-tip", "dst", "dst-rel-location", "dst-auto-location",
          "dst-tip", "line-color", "line-width"}},
      };
      // classWatchedAttributes hands out addresses of the lists inside these rows, so the vector
      // has to stay static and unmodified.
      return rows;
    }

    // Built when the library is loaded, so the first lookup neither builds
    // nor allocates.
    [[maybe_unused]] const bool tablesBuilt = (typeNames(), commonNames(), watchedRows(), true);
  } // namespace ItemKindsDetail

  QString widgetTypeStr(const std::type_index& type)
  {
    const auto& table = ItemKindsDetail::typeNames();
    if (const auto found = table.find(type); found != table.end())
      return found->second;
    // Only classes without a row get here. type.name() is implementation-defined, so a name made
    // this way can differ between compilers; a class whose name is sent to clients should have a
    // row.
    QString name = QString::fromUtf8(Torvik::StringUtils::demangle(type.name()));
    // Every occurrence goes, not just a leading one: "Fabrel::Box<Fabrel::Note>" would become
    // "Box<Note>". Qualifiers of other namespaces stay.
    name.remove(QStringLiteral("Fabrel::"), Qt::CaseSensitive);
    return name;
  }

  bool isSupportedByWidgetsEndpoint(const Fabrel::CanvasElement* element)
  {
    // A dynamic_cast of a null pointer gives null, so a null element fails all three tests and
    // needs no check of its own.
    return dynamic_cast<const Fabrel::CanvasItem*>(element) || dynamic_cast<const Fabrel::CanvasBackground*>(element) ||
           dynamic_cast<const Fabrel::Connector*>(element);
  }

  const std::vector<QByteArray>& commonWatchedAttributes() { return ItemKindsDetail::commonNames(); }

  const std::vector<QByteArray>* classWatchedAttributes(const Fabrel::CanvasElement& element)
  {
    // An element without a row costs one cast for each of the 14 rows before the loop ends.
    for (const ItemKindsDetail::WatchedRow& row : ItemKindsDetail::watchedRows())
      if (row.belongs(element))
        return &row.names;
    return nullptr;
  }

  // Classes are compared by exact identity, so a filter for a base class does not match elements
  // of its derived classes. The wildcard is the Fabrel::AnyWidget index, not an empty value.
  bool Filter::match(const QByteArray& id, const std::type_index& elementClass) const
  {
    const std::type_index anyWidget(typeid(Fabrel::AnyWidget));
    if (isIdFilter())
    {
      // A different id settles the answer before the class is looked at; with the right id the
      // class must still fit.
      if (QString::fromUtf8(id) != elementId)
        return false;
      // annotationsIncluded plays no part here: an annotation asked for by its id matches under
      // the wildcard even when the flag is off.
      return typeIndex == anyWidget || typeIndex == elementClass;
    }
    // Without an id, annotations pass only through the wildcard together with the flag. A filter
    // whose typeIndex is Annotation itself matches none of them, whatever the flag says.
    if (elementClass == std::type_index(typeid(Fabrel::Annotation)))
      return typeIndex == anyWidget && annotationsIncluded;
    return typeIndex == anyWidget || typeIndex == elementClass;
  }
} // namespace Callory
