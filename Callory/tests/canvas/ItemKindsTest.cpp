// ItemKindsTest.cpp - the vocabulary of canvas element kinds: element type to
// class to REST type name, the filter's matching, the elements the all-items
// list shows, and the watched attributes per item class, checked against real
// data-model objects.
#include <Callory/canvas/ItemKinds.hpp>
#include <Callory/core/ElementTags.hpp>
#include <Callory/core/Filter.hpp>
#include <Callory/requests/ElementTypeIndex.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/canvas/View.hpp>
#include <Fabrel/documents/ClientState.hpp>
#include <Fabrel/documents/VideoInput.hpp>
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
#include <Fabrel/items/VideoOutputMap.hpp>
#include <Fabrel/items/VideoStream.hpp>
#include <Fabrel/serverindex/ServerIndexFolder.hpp>
#include <Torvik/platform/VersionString.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

namespace ItemKindsTestDetail
{
  // Wraps the typeid of T itself, so a row can name a class without making an object of it. The
  // index is exact: type<Fabrel::Asset>() and type<Fabrel::ImageAsset>() are unequal even where
  // one class derives from the other, and the filter rows below rely on that.
  template <typename T>
  std::type_index type()
  {
    return std::type_index(typeid(T));
  }

  /// The rule for classes outside the name table: the readable qualified
  /// name without any "Fabrel::".
  QString ruleName(const std::type_index& type)
  {
    // The demangling comes first because type_info::name() may give a mangled symbol, in which the
    // prefix would not be found. Only the namespace goes, and an enclosing class stays:
    // "Fabrel::Connector::LineTip" becomes "Connector::LineTip".
    return QString::fromUtf8(Torvik::StringUtils::demangle(type.name())).remove(QStringLiteral("Fabrel::"));
  }

  // Gives the expected lists the same type as the watched lists, so that one EXPECT_EQ compares
  // them name by name. The order of the names counts, and so does their number.
  std::vector<QByteArray> names(std::initializer_list<const char*> list)
  {
    std::vector<QByteArray> out;
    for (const char* name : list)
      out.emplace_back(name);
    return out;
  }

  // Every element type of the front end gives its class, and that class its
  // REST type name; values outside 0..24 give the unknown class.
  TEST(ItemKinds, ElementTypeToClassToTypeName)
  {
    // One step of the chain per field: the number the front end passes, the class it must give,
    // and the name that class must give in turn.
    struct Row
    {
      GoElementType elementType;
      std::type_index itemClass;
      const char* typeName;
    };
    // The names cannot be turned back into classes: GCI_VIDEO_INPUT_WIDGET and GCI_VIDEO_INPUT
    // lead to two different classes, yet both are called "VideoInput". Callory's own classes keep
    // their namespace in the name, except Upload. The last three rows probe the range: -1 and 25
    // lie just outside its two ends, and 1 << 30 lies far beyond.
    const std::vector<Row> rows{
      {GCI_ANY_WIDGET, type<Fabrel::AnyWidget>(), "*"},
      {GCI_ANCHOR_WIDGET, type<Fabrel::Anchor>(), "Anchor"},
      {GCI_BROWSER_WIDGET, type<Fabrel::Browser>(), "Browser"},
      {GCI_NOTE_WIDGET, type<Fabrel::Note>(), "Note"},
      {GCI_IMAGE_WIDGET, type<Fabrel::ImageAsset>(), "Image"},
      {GCI_PDF_WIDGET, type<Fabrel::PDFAsset>(), "Pdf"},
      {GCI_VIDEO_WIDGET, type<Fabrel::VideoAsset>(), "Video"},
      {GCI_VIDEO_INPUT_WIDGET, type<Fabrel::ScreenShareStream>(), "VideoInput"},
      {GCI_CANVAS_BACKGROUND, type<Fabrel::CanvasBackground>(), "CanvasBackground"},
      {GCI_CONNECTOR, type<Fabrel::Connector>(), "Connector"},
      {GCI_CLIENT_STATE, type<Fabrel::ClientState>(), "ClientState"},
      {GCI_WORKSPACE, type<Fabrel::Workspace>(), "Workspace"},
      {GCI_VIDEO_OUTPUT, type<Fabrel::VideoOutputSink2>(), "VideoOutputSink2"},
      {GCI_VIDEO_INPUT, type<Fabrel::VideoInput>(), "VideoInput"},
      {GCI_SERVER_INDEX_FOLDER, type<Fabrel::ServerIndexFolder>(), "ServerIndexFolder"},
      {GCI_GROUP_MEMBER, type<Callory::GroupMember>(), "Callory::GroupMember"},
      {GCI_SERVER_CONFIG_SETTING, type<Callory::ServerConfigSetting>(), "Callory::ServerConfigSetting"},
      {GCI_API_TOKEN, type<Callory::ApiToken>(), "Callory::ApiToken"},
      {GCI_AUDIT_LOG_EVENT, type<Callory::AuditLogEvent>(), "Callory::AuditLogEvent"},
      {GCI_UPLOAD, type<Callory::Upload>(), "Upload"},
      {GCI_IP_VIDEO_WIDGET, type<Fabrel::IPVideoStream>(), "IpVideo"},
      {GCI_RDP_WIDGET, type<Fabrel::RdpConnection>(), "RdpConnection"},
      {GCI_TABLE_WIDGET, type<Fabrel::Table>(), "Table"},
      {GCI_TABLE_CELL, type<Fabrel::TableCell>(), "TableCell"},
      {GCI_ANNOTATION, type<Fabrel::Annotation>(), "Annotation"},
      {GoElementType(-1), type<Fabrel::BadWidget>(), "Unknown"},
      {GoElementType(25), type<Fabrel::BadWidget>(), "Unknown"},
      {GoElementType(1 << 30), type<Fabrel::BadWidget>(), "Unknown"},
    };
    for (const Row& row : rows)
    {
      // The rows carry no label, so the number of the element type is what tells a failing row
      // from the others.
      SCOPED_TRACE(row.elementType);
      // The class found here, not the expected one from the row, goes on to widgetTypeStr, so the
      // second check covers the two lookups as they are used together.
      const std::type_index itemClass = Callory::elementTypeIndex(row.elementType);
      EXPECT_EQ(itemClass, row.itemClass);
      EXPECT_EQ(Callory::widgetTypeStr(itemClass), QString::fromLatin1(row.typeName));
    }
  }

  // The names of the data model's classes outside the Part's own table are
  // those the rule gives (the fixed rows agree with it), so the root of a canvas
  // is "SharedCanvas"; a class of no table falls to the rule itself.
  TEST(ItemKinds, TypeNamesOfOtherClassesFollowTheRule)
  {
    struct Row
    {
      std::type_index itemClass;
      const char* typeName;
    };
    // Only classes whose REST name equals their C++ name without the namespace belong here.
    // Fabrel::ImageAsset could not be added, for instance: its name is "Image", while the rule
    // would give "ImageAsset".
    for (const Row& row : std::vector<Row>{{type<Fabrel::SharedCanvas>(), "SharedCanvas"},
                                           {type<Fabrel::Annotation>(), "Annotation"},
                                           {type<Fabrel::Asset>(), "Asset"},
                                           {type<Fabrel::AuxPcStream>(), "AuxPcStream"},
                                           {type<Fabrel::VideoStream>(), "VideoStream"},
                                           {type<Fabrel::CanvasLink>(), "CanvasLink"},
                                           {type<Fabrel::CanvasItem>(), "CanvasItem"},
                                           {type<Fabrel::View>(), "View"},
                                           {type<Fabrel::Folder>(), "Folder"},
                                           {type<Fabrel::FolderItem>(), "FolderItem"},
                                           {type<Fabrel::ConnectorContainer>(), "ConnectorContainer"},
                                           {type<Fabrel::Connector::LineTip>(), "Connector::LineTip"}})
    {
      SCOPED_TRACE(row.typeName);
      EXPECT_EQ(Callory::widgetTypeStr(row.itemClass), QString::fromLatin1(row.typeName));
      // The literal check before this one pins the text itself. This one ties it to the rule, so a
      // row whose literal and lookup agree on a name the rule does not give still fails.
      EXPECT_EQ(Callory::widgetTypeStr(row.itemClass), ruleName(row.itemClass));
    }
  }

  // The filter's matching, as a table of filters and elements.
  TEST(ItemKinds, FilterMatch)
  {
    // The annotation flag has a setter and is no constructor argument, so the filters that need it
    // are prepared here and copied into their rows.
    Callory::Filter withAnnotations(type<Fabrel::AnyWidget>());
    withAnnotations.setIncludeAnnotations(true);
    // Carries both an id and the flag, to show that including annotations does not widen an id
    // filter: an annotation named "b" must still be refused when the id asked for is "a".
    Callory::Filter idWithAnnotations(type<Fabrel::AnyWidget>(), QStringLiteral("a"));
    idWithAnnotations.setIncludeAnnotations(true);
    // The filter takes its id as a QString while an element's id is raw bytes, so the rows also
    // settle the encoding in which the two are compared.
    struct Row
    {
      const char* what;
      Callory::Filter filter;
      QByteArray id;
      std::type_index elementClass;
      bool matches;
    };
    // With an id, the whole id must be equal and the class must be the same or AnyWidget; "ab"
    // does not match "a". Without an id the class alone decides, and it is compared exactly, so a
    // filter for Asset refuses an ImageAsset. Annotations are the exception: without an id they
    // match only the any-item filter with the flag set, and even a filter for Annotation itself
    // refuses them. In the encoding rows, the id ending in U+00E9 is five bytes in UTF-8 and four
    // in Latin-1, and only the five-byte form matches.
    const std::vector<Row> rows{
      {"id filter, same class", Callory::Filter(type<Fabrel::Note>(), "a"), "a", type<Fabrel::Note>(), true},
      {"id filter, other class", Callory::Filter(type<Fabrel::Note>(), "a"), "a", type<Fabrel::Browser>(), false},
      {"id filter, other id", Callory::Filter(type<Fabrel::Note>(), "a"), "b", type<Fabrel::Note>(), false},
      {"id filter, id prefix", Callory::Filter(type<Fabrel::Note>(), "a"), "ab", type<Fabrel::Note>(), false},
      {"any-item id filter, note", Callory::Filter(type<Fabrel::AnyWidget>(), "a"), "a", type<Fabrel::Note>(), true},
      {"any-item id filter, connector", Callory::Filter(type<Fabrel::AnyWidget>(), "a"), "a", type<Fabrel::Connector>(),
       true},
      {"any-item id filter, annotation", Callory::Filter(type<Fabrel::AnyWidget>(), "a"), "a",
       type<Fabrel::Annotation>(), true},
      {"any-item id filter with annotations, other id", idWithAnnotations, "b", type<Fabrel::Annotation>(), false},
      {"annotation id filter", Callory::Filter(type<Fabrel::Annotation>(), "a"), "a", type<Fabrel::Annotation>(), true},
      {"UTF-8 id", Callory::Filter(type<Fabrel::Note>(), QStringLiteral("caf\u00e9")), "caf\xc3\xa9",
       type<Fabrel::Note>(), true},
      {"Latin-1 bytes are not the UTF-8 id", Callory::Filter(type<Fabrel::Note>(), QStringLiteral("caf\u00e9")),
       "caf\xe9", type<Fabrel::Note>(), false},
      {"any items, note", Callory::Filter(type<Fabrel::AnyWidget>()), "x", type<Fabrel::Note>(), true},
      {"any items, canvas root", Callory::Filter(type<Fabrel::AnyWidget>()), "x", type<Fabrel::SharedCanvas>(), true},
      {"any items, background", Callory::Filter(type<Fabrel::AnyWidget>()), "background",
       type<Fabrel::CanvasBackground>(), true},
      {"any items, annotation", Callory::Filter(type<Fabrel::AnyWidget>()), "x", type<Fabrel::Annotation>(), false},
      {"any items with annotations, annotation", withAnnotations, "x", type<Fabrel::Annotation>(), true},
      {"any items with annotations, note", withAnnotations, "x", type<Fabrel::Note>(), true},
      {"annotation list, annotation", Callory::Filter(type<Fabrel::Annotation>()), "x", type<Fabrel::Annotation>(),
       false},
      {"note list, note", Callory::Filter(type<Fabrel::Note>()), "x", type<Fabrel::Note>(), true},
      {"image list, video", Callory::Filter(type<Fabrel::ImageAsset>()), "x", type<Fabrel::VideoAsset>(), false},
      {"image list, generic asset", Callory::Filter(type<Fabrel::ImageAsset>()), "x", type<Fabrel::Asset>(), false},
      {"asset class, image", Callory::Filter(type<Fabrel::Asset>()), "x", type<Fabrel::ImageAsset>(), false},
      {"upload list, note", Callory::Filter(type<Callory::Upload>()), "x", type<Fabrel::Note>(), false},
      {"unknown type, note", Callory::Filter(type<Fabrel::BadWidget>()), "x", type<Fabrel::Note>(), false},
      {"default filter, note", Callory::Filter(), "x", type<Fabrel::Note>(), false},
      {"default filter, annotation", Callory::Filter(), "x", type<Fabrel::Annotation>(), false},
      {"default filter, canvas root", Callory::Filter(), "x", type<Fabrel::SharedCanvas>(), false},
    };
    for (const Row& row : rows)
      EXPECT_EQ(row.filter.match(row.id, row.elementClass), row.matches) << row.what;
  }

  // What a filter says about itself, and that copies keep all three fields.
  TEST(ItemKinds, FilterKinds)
  {
    // A default filter counts as a type filter, since it has no id, but its class is BadWidget.
    // That is why it matches none of the elements tried in the table above.
    const Callory::Filter none;
    EXPECT_EQ(none.typeIndex, type<Fabrel::BadWidget>());
    EXPECT_TRUE(none.isTypeFilter());
    EXPECT_FALSE(none.isIdFilter());
    EXPECT_FALSE(none.isAnyWidgetFilter());
    EXPECT_FALSE(none.includeAnnotations());

    Callory::Filter any(type<Fabrel::AnyWidget>());
    EXPECT_TRUE(any.isAnyWidgetFilter());
    EXPECT_TRUE(any.isTypeFilter());
    any.setIncludeAnnotations(true);
    EXPECT_TRUE(any.includeAnnotations());
    // The copy is taken after the flag is set, so a copy that lost the flag would show up in the
    // checks below.
    const Callory::Filter copy = any;
    EXPECT_EQ(copy.typeIndex, type<Fabrel::AnyWidget>());
    EXPECT_TRUE(copy.includeAnnotations());
    // An annotation tells the most here: the any-item filter accepts one without an id only when
    // the flag is set, so this fails if either the class or the flag was not copied.
    EXPECT_TRUE(copy.match("x", type<Fabrel::Annotation>()));

    // The id takes precedence over the class: a filter for AnyWidget with an id is an id filter,
    // and isAnyWidgetFilter() is false for it. Code that treats the any-item list specially
    // therefore does not treat a request for a single element that way.
    const Callory::Filter one(type<Fabrel::AnyWidget>(), QStringLiteral("a"));
    EXPECT_TRUE(one.isIdFilter());
    EXPECT_FALSE(one.isTypeFilter());
    EXPECT_FALSE(one.isAnyWidgetFilter());
    // The move is made from a temporary copy, because `one` is const and could not be moved from.
    Callory::Filter moved = std::move(Callory::Filter(one));
    EXPECT_EQ(moved.elementId, QStringLiteral("a"));
    EXPECT_TRUE(moved.isIdFilter());
    // Assigning over a filter that holds an id must clear that id. If "a" were left behind,
    // isTypeFilter() would be false below although the class had changed.
    moved = none;
    EXPECT_TRUE(moved.isTypeFilter());
    EXPECT_EQ(moved.typeIndex, type<Fabrel::BadWidget>());
  }

  // The all-items list shows canvas items of every class, the background and
  // connectors, and nothing else.
  TEST(ItemKinds, SupportedByTheWidgetsEndpoint)
  {
    // Each row holds a factory and not an element: the vector is filled from an initializer list,
    // which copies its rows, and a unique_ptr cannot be copied. The check needs real objects,
    // since isSupportedByWidgetsEndpoint takes an element and not a type index.
    struct Row
    {
      const char* what;
      std::function<std::unique_ptr<Fabrel::CanvasElement>()> make;
      bool supported;
    };
    // A connector is listed but the container that holds connectors is not, and a folder is left
    // out along with its folder items. The canvas root counts as an item and is listed.
    const std::vector<Row> rows{
      {"note", [] { return std::make_unique<Fabrel::Note>(); }, true},
      {"canvas root", [] { return std::make_unique<Fabrel::SharedCanvas>(); }, true},
      {"table cell", [] { return std::make_unique<Fabrel::TableCell>(); }, true},
      {"video output anchor", [] { return std::make_unique<Fabrel::VideoOutputAnchor>(); }, true},
      {"auxiliary PC stream", [] { return std::make_unique<Fabrel::AuxPcStream>(); }, true},
      {"generic asset", [] { return std::make_unique<Fabrel::Asset>(); }, true},
      {"background", [] { return std::make_unique<Fabrel::CanvasBackground>(); }, true},
      {"connector", [] { return std::make_unique<Fabrel::Connector>(); }, true},
      {"annotation", [] { return std::make_unique<Fabrel::Annotation>(); }, false},
      {"folder", [] { return std::make_unique<Fabrel::Folder>(); }, false},
      {"folder item", [] { return std::make_unique<Fabrel::FolderItem>(); }, false},
      {"connector container", [] { return std::make_unique<Fabrel::ConnectorContainer>(); }, false},
    };
    for (const Row& row : rows)
    {
      // The element lives for one turn of the loop, and the function under test gets only a plain
      // pointer to it.
      const auto element = row.make();
      EXPECT_EQ(Callory::isSupportedByWidgetsEndpoint(element.get()), row.supported) << row.what;
    }
    // A null element is answered with false, so a caller may pass the result of a failed cast
    // without testing it first.
    EXPECT_FALSE(Callory::isSupportedByWidgetsEndpoint(nullptr));
  }

  // Each class's watched list, the first class of the table winning; every
  // watched name is an attribute of a new element of that class (a note made
  // for a current server, which attaches its text colours).
  TEST(ItemKinds, WatchedAttributesPerClass)
  {
    // These names are kept apart from the lists of the classes, so the rows below leave them out,
    // even for a note or an image.
    EXPECT_EQ(Callory::commonWatchedAttributes(), names({"location", "depth", "size", "scale", "pinned"}));
    const auto videoNames = names({"original-filename", "source", "title", "seek-position", "seek-timestamp",
                                   "playback-state", "muted", "duration"});
    // `hasList` is separate from `expected` because a class without a list of its own gives a null
    // pointer, which is not the same answer as an empty list.
    struct Row
    {
      const char* what;
      std::function<std::unique_ptr<Fabrel::CanvasElement>()> make;
      std::vector<QByteArray> expected;
      bool hasList;
    };
    // A derived class does not simply take over what its base has: ImageAsset, VideoAsset and
    // PDFAsset have lists while a plain Asset has none. A video output anchor watches "title" and
    // not the "anchor-name" of an Anchor.
    const std::vector<Row> rows{
      {"note",
       [] {
         auto note = std::make_unique<Fabrel::Note>();
         // This has to happen before the element is handed over. The list depends on the class,
         // but the lookup of each name further down needs the attributes to be present on this
         // very object.
         note->attachForServerVersion(Torvik::VersionString("26.09.5"));
         return note;
       },
       names({"text", "title", "text-color", "auto-text-color", "background-color"}), true},
      {"image", [] { return std::make_unique<Fabrel::ImageAsset>(); }, names({"original-filename", "source", "title"}),
       true},
      {"browser", [] { return std::make_unique<Fabrel::Browser>(); },
       names({"source", "title", "transparent-mode", "main-frame-scroll-offset"}), true},
      {"video", [] { return std::make_unique<Fabrel::VideoAsset>(); }, videoNames, true},
      {"pdf", [] { return std::make_unique<Fabrel::PDFAsset>(); },
       names({"original-filename", "source", "title", "index"}), true},
      {"anchor", [] { return std::make_unique<Fabrel::Anchor>(); }, names({"anchor-name"}), true},
      {"screen share", [] { return std::make_unique<Fabrel::ScreenShareStream>(); },
       names({"source", "host-site", "title"}), true},
      {"table cell", [] { return std::make_unique<Fabrel::TableCell>(); }, names({"cell-index"}), true},
      {"table", [] { return std::make_unique<Fabrel::Table>(); }, names({"title"}), true},
      {"video output anchor", [] { return std::make_unique<Fabrel::VideoOutputAnchor>(); }, names({"title"}), true},
      {"IP video", [] { return std::make_unique<Fabrel::IPVideoStream>(); }, names({"source", "host-site", "title"}),
       true},
      {"remote desktop", [] { return std::make_unique<Fabrel::RdpConnection>(); },
       names({"connection-name", "host-site", "content-id", "title"}), true},
      {"background", [] { return std::make_unique<Fabrel::CanvasBackground>(); },
       names({"background-type", "background-color", "background-image", "background-image-size", "grid-visible",
              "grid-color", "effect01-color1", "effect01-color2", "effect01-speed", "effect01-scale"}),
       true},
      {"connector", [] { return std::make_unique<Fabrel::Connector>(); },
       names({"src", "src-rel-location", "src-auto-location", "src-tip", "dst", "dst-rel-location", "dst-auto-location",
              "dst-tip", "line-color", "line-width"}),
       true},
      // Common list only.
      {"canvas root", [] { return std::make_unique<Fabrel::SharedCanvas>(); }, {}, false},
      {"generic asset", [] { return std::make_unique<Fabrel::Asset>(); }, {}, false},
      {"auxiliary PC stream", [] { return std::make_unique<Fabrel::AuxPcStream>(); }, {}, false},
      {"annotation", [] { return std::make_unique<Fabrel::Annotation>(); }, {}, false},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.what);
      const auto element = row.make();
      const std::vector<QByteArray>* list = Callory::classWatchedAttributes(*element);
      // An ASSERT and not an EXPECT, because the pointer is dereferenced below. Past this line it
      // is null only for rows that expect no list, and those leave at the next test.
      ASSERT_EQ(list != nullptr, row.hasList);
      if (!list)
        continue;
      EXPECT_EQ(*list, row.expected);
      // Comparing two lists of strings would not notice a name that no attribute bears. Looking
      // each one up on a real element does, for instance after an attribute of the data model was
      // renamed.
      for (const QByteArray& name : *list)
        EXPECT_NE(element->attribute(name), nullptr) << name.constData();
      // The common names are required only of a CanvasItem; other elements are done once their own
      // list has been checked. Rows without a list of their own have already left the loop, so the
      // common names are not looked up for them.
      if (!dynamic_cast<Fabrel::CanvasItem*>(element.get()))
        continue;
      for (const QByteArray& name : Callory::commonWatchedAttributes())
        EXPECT_NE(element->attribute(name), nullptr) << name.constData();
    }
  }
} // namespace ItemKindsTestDetail
