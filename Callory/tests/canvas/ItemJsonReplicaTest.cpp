// ItemJsonReplicaTest.cpp - the JSON form of items in a real canvas replica:
// the canvas model opened by the REST object on a real engine server (both
// storage modes), items added through a node transaction of the model's
// document, an image whose asset the server stored from the replica's upload,
// and the JSON read back from the replica's elements.
#include "support/ModelTestSupport.hpp"

#include <Callory/base/Request.hpp>
#include <Callory/canvas/ItemJson.hpp>
#include <Callory/canvas/ItemKinds.hpp>
#include <Callory/canvas/WidgetTreeModel.hpp>
#include <Callory/core/ElementTags.hpp>
#include <Callory/core/Filter.hpp>
#include <Callory/core/ForEachElement.hpp>
#include <Callory/core/WidgetTags.hpp>

#include <QtCore/QJsonDocument>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>
#include <Attrix/AttributeVectorContainer.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Folder.hpp>
#include <Fabrel/items/FolderItem.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/Table.hpp>
#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Torvik/formats/ColorPMA.hpp>

#include <set>
#include <string>
#include <utility>

using namespace CalloryModelTest;

namespace ItemJsonReplicaTestDetail
{
  // QJsonObject keeps its keys sorted and the compact form adds no white space, so equal objects
  // give equal text and the tests can compare whole strings.
  std::string compact(const QJsonObject& json)
  {
    return QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString();
  }

  /// The REST object with its real models.
  class ItemJsonReplicaTest : public ModelTest
  {
  protected:
    // Runs before each test body, so the tests here open canvases through the real model class and
    // can cast to WidgetTreeModel.
    void SetUp() override
    {
      ModelTest::SetUp();
      // A fatal assertion in the base's SetUp leaves only that function. Without this check the
      // models would be remade on a half-built fixture.
      if (HasFatalFailure())
        return;
      remakeWithRealModels();
    }

    /// Places `item` at (10, 20), 300 x 200, scale 1, depth 4.
    static void place(Fabrel::CanvasItem& item)
    {
      // Whole numbers and 1.0 are exact in single precision, so the golden texts show 10 or 300
      // without the digits a widened 0.1 would bring. "pinned" is left alone and shows its
      // default, false.
      item.location() = Geomi::Vector2T<float>(10.0f, 20.0f);
      item.size() = Geomi::SizeT<float>(300.0f, 200.0f);
      item.scale() = 1.0f;
      item.depth() = 4.0f;
    }
  };

  TEST_P(ItemJsonReplicaTest, ItemsOfARealCanvasReplica)
  {
    const Tandel::User user = addUser(true);
    const QString canvasId = QString::fromUtf8(addCanvas(user.id, QStringLiteral("None")));
    const auto owner = ownerFor(tokenOf(user), "10.9.0.1");
    // The cast gives null when the canvas was opened with another model class, and the assertion
    // below then ends the test before the model is used.
    auto model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(document(owner, user, canvasId, GCI_CANVAS));
    ASSERT_TRUE(model);
    const auto replica = model->document();
    auto* canvas = dynamic_cast<Fabrel::SharedCanvas*>(&replica->documentRoot());
    ASSERT_TRUE(canvas);
    // The root's name is only known at run time, so the golden texts carry a mark for it.
    const std::string root = canvas->name().toStdString();

    // The items are built and filled in while still detached. They join the canvas together in the
    // transaction further down.
    auto* note = new Fabrel::Note();
    note->initName();
    place(*note);
    // CR and LF each become one LF in the JSON, so this CR LF pair shows as two:
    // "first\n\nsecond".
    note->text() = QStringLiteral("first\r\nsecond");
    note->title() = QStringLiteral("Idea");
    // The components are premultiplied: 0.5 / 0.5 gives 1.0, written ff, and the alpha 0.5 gives
    // 80, hence "#ffffff80". The text colour below has alpha 0, where nothing is divided and the
    // stored zeros are written.
    note->backgroundColor() = Torvik::ColorPMA(0.5f, 0.5f, 0.5f, 0.5f);
    note->autoTextColor() = false;
    note->textColor() = Torvik::ColorPMA(0.0f, 0.0f, 0.0f, 0.0f);
    auto* anchor = new Fabrel::Anchor();
    anchor->initName();
    place(*anchor);
    anchor->anchorName() = QStringLiteral("Start");
    auto* image = new Fabrel::ImageAsset();
    image->initName();
    place(*image);
    image->title() = QStringLiteral("Picture");
    // The bytes need not decode as a picture, since the test only compares their hash.
    const QByteArray data = QByteArrayLiteral("not really a picture, but bytes the store keeps");
    // Waits until the image has joined the canvas, then uploads to the
    // server's store.
    const Fabrel::AssetFile::SetAssetFuture upload =
      image->source().setAssetFromBuffer(data, QStringLiteral("picture.png"));
    // The size is columns by rows: width 3 becomes "columns" and height 2 becomes "rows".
    auto* table = new Fabrel::Table(Geomi::SizeT<int>(3, 2));
    table->initName();
    // The cells must hang below the table before the commit: only the table is passed to addNode,
    // and the end of the test expects its cells in the replica.
    table->createCells();
    place(*table);
    // The names are copied now because the checks after the commit find the elements in the
    // replica by name instead of using these pointers.
    const QByteArray noteId = note->name();
    const QByteArray anchorId = anchor->name();
    const QByteArray imageId = image->name();
    const QByteArray tableId = table->name();
    // Declared outside the block, so the future outlives the transaction that hands it out.
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*replica);
      // The list spells out the base type because the four pointers have different types, from
      // which no common element type could be deduced.
      for (Tandel::Element* item : std::initializer_list<Tandel::Element*>{note, anchor, image, table})
        transaction.addNode(*item, *canvas);
      committed = transaction.commit();
    }
    ASSERT_TRUE(settle(committed));
    ASSERT_EQ(outcomeOf(committed), "ok");
    // This wait has to follow the commit: the upload does not start until the image has joined the
    // canvas.
    ASSERT_TRUE(settle(upload.done));
    ASSERT_EQ(outcomeOf(upload.done), "ok");
    // The expected hash is worked out from the same bytes, first the private hash and then the
    // public one made from it, so it does not depend on what the server reports.
    const QString hash =
      QString::fromLatin1(Tandel::AssetStorage::publicHash(Tandel::AssetStorage::privateHashData(data)).toHex());
    auto* inReplica = dynamic_cast<Fabrel::ImageAsset*>(replica->findFirstElementByName(imageId));
    ASSERT_TRUE(inReplica);
    // The finished upload and the new value of the replica's source attribute are separate events,
    // so the test pumps until the hash shows up instead of comparing at once.
    ASSERT_TRUE(pump([&] { return inReplica->source().publicHashHex() == hash; }))
      << inReplica->source().publicHashHex().toStdString();
    // The anchor's place in the canvas's order: second, after an id of no
    // anchor.
    auto* anchorInReplica = dynamic_cast<Fabrel::Anchor*>(replica->findFirstElementByName(anchorId));
    ASSERT_TRUE(anchorInReplica);
    // With an anchor id of 5 the order becomes 6, 5, so the index is 1. That differs both from the
    // first place, 0, and from -1, the answer for an id missing from the order.
    canvas->anchorIds.assign(
      std::vector<int64_t>{anchorInReplica->anchorId().value() + 1, anchorInReplica->anchorId().value()});

    // The canvas is needed for the anchor's index. The time only matters to a playing video, and
    // there is none here, so the current time cannot change the golden texts.
    const Callory::ItemJsonContext context{Torvik::TimeStamp::currentTime(), canvas};
    // An unknown id records a failure and gives an empty text, so the comparisons of the other
    // items still run. ASSERT_TRUE cannot be used in a lambda that returns a value.
    auto json = [&](const QByteArray& id) {
      auto* element = dynamic_cast<Fabrel::CanvasElement*>(replica->findFirstElementByName(id));
      EXPECT_TRUE(element) << id.constData();
      return element ? compact(Callory::serializeCanvasElement(*element, context, false)) : std::string();
    };
    // "@ID@", "@ROOT@" and "@HASH@" stand for the item's id, the root's and
    // the image's asset hash.
    auto golden = [&](std::string text, const QByteArray& id) {
      // Each search starts again at the front of the text, so repeated marks are all replaced. A
      // value must not contain its own mark, or the inner loop would not end.
      for (const auto& [mark, value] : {std::pair<std::string, std::string>{"@ID@", id.toStdString()},
                                        {"@ROOT@", root},
                                        {"@HASH@", hash.toStdString()}})
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
          text.replace(at, mark.size(), value);
      return text;
    };
    EXPECT_EQ(json(noteId), golden(R"({"auto_text_color":false,"background_color":"#ffffff80","depth":4,"id":"@ID@",)"
                                   R"("location":{"x":10,"y":20},"parent_id":"@ROOT@","pinned":false,"scale":1,)"
                                   R"("size":{"height":200,"width":300},"state":"normal","text":"first\n\nsecond",)"
                                   R"("text_color":"#00000000","title":"Idea","widget_type":"Note"})",
                                   noteId));
    // The index 1 is the anchor's place in the order assigned above, not its id.
    EXPECT_EQ(json(anchorId), golden(R"({"anchor_index":1,"anchor_name":"Start","depth":4,"id":"@ID@",)"
                                     R"("location":{"x":10,"y":20},"parent_id":"@ROOT@","pinned":false,"scale":1,)"
                                     R"("size":{"height":200,"width":300},"state":"normal","widget_type":"Anchor"})",
                                     anchorId));
    // "original_filename" is expected to be empty: the name "picture.png" went to the upload, and
    // the item's own file name attribute was not set.
    EXPECT_EQ(json(imageId), golden(R"({"depth":4,"hash":"@HASH@","id":"@ID@","location":{"x":10,"y":20},)"
                                    R"("original_filename":"","parent_id":"@ROOT@","pinned":false,"scale":1,)"
                                    R"("size":{"height":200,"width":300},"state":"normal","title":"Picture",)"
                                    R"("widget_type":"Image"})",
                                    imageId));
    EXPECT_EQ(json(tableId), golden(R"({"depth":4,"grid_size":{"columns":3,"rows":2},"id":"@ID@",)"
                                    R"("location":{"x":10,"y":20},"parent_id":"@ROOT@","pinned":false,"scale":1,)"
                                    R"("size":{"height":200,"width":300},"state":"normal","title":"",)"
                                    R"("widget_type":"Table"})",
                                    tableId));
    // The canvas root, whose host is no element.
    const QJsonObject rootJson = Callory::serializeCanvasElement(*canvas, context, false);
    EXPECT_EQ(rootJson.value(QStringLiteral("widget_type")).toString(), QStringLiteral("SharedCanvas"));
    EXPECT_EQ(rootJson.value(QStringLiteral("parent_id")).toString(), QString());
    EXPECT_EQ(rootJson.value(QStringLiteral("id")).toString().toStdString(), root);

    // The cells of the table in the replica: below the table, one per
    // position of the 3 x 2 grid.
    auto* tableInReplica = dynamic_cast<Fabrel::Table*>(replica->findFirstElementByName(tableId));
    ASSERT_TRUE(tableInReplica);
    // A set makes the check independent of the order in which the table lists its children.
    std::set<std::pair<int, int>> cells;
    // The table's other attributes are passed over by the cast.
    for (const auto& [name, child] : tableInReplica->attributes())
      if (auto* cell = dynamic_cast<Fabrel::TableCell*>(child))
      {
        const QJsonObject object = Callory::serializeCanvasElement(*cell, context, false);
        EXPECT_EQ(object.value(QStringLiteral("parent_id")).toString().toUtf8(), tableId);
        // A missing or non-numeric member reads as -1, which is in no expected pair, so it cannot
        // pass for column or row 0.
        cells.emplace(object.value(QStringLiteral("column")).toInt(-1), object.value(QStringLiteral("row")).toInt(-1));
      }
    // Pairs are (column, row): columns 0 to 2 with rows 0 and 1 make six.
    EXPECT_EQ(cells, (std::set<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}));
  }

  /// The list text as the list rules give it, built from the object writer:
  /// the depth-first walk from the root, the elements the filter takes (on
  /// the any-item route only items, the background and connectors), none
  /// below a folder, each as QJsonDocument's compact text.
  std::string referenceList(Tandel::Element& root, const Callory::Filter& filter,
                            const Callory::ItemJsonContext& context)
  {
    std::string text = "[";
    bool first = true;
    // Returning true lets the walk go on, also for an element left out of the list, so its
    // children still get their own check.
    Callory::forEachElement(&root, [&](Tandel::Element* element) {
      auto* canvasElement = dynamic_cast<Fabrel::CanvasElement*>(element);
      // The null check must come first, as typeid of a dereferenced null pointer throws. For a
      // real element typeid gives its dynamic class, which the filter compares.
      if (!canvasElement || !filter.match(element->name(), typeid(*canvasElement)))
        return true;
      if (filter.isAnyWidgetFilter() && !Callory::isSupportedByWidgetsEndpoint(canvasElement))
        return true;
      // The climb uses Attrix::Node because a host need not be an element. For the note "content"
      // below, the first host is the folder's entry and the second the folder, which drops it. A
      // folder itself is not dropped by this loop, as it starts at the host.
      for (Attrix::Node* host = element->host(); host; host = host->host())
        if (dynamic_cast<Fabrel::Folder*>(host))
          return true;
      // The comma is written only after all filters have passed, so a skipped element leaves no
      // stray one, and an empty list is "[]".
      if (!first)
        text += ',';
      first = false;
      text += compact(Callory::serializeCanvasElement(*canvasElement, context, filter.includeAnnotations()));
      return true;
    });
    return text + "]";
  }

  // The lists the model answers from a real replica holding items of many
  // kinds, items below items, annotations, a connector and an upload in the
  // uploads folder: each is byte for byte the list built from the element
  // objects, on every route and with and without annotations.
  TEST_P(ItemJsonReplicaTest, ListsEqualTheListsOfTheElementObjects)
  {
    const Tandel::User user = addUser(true);
    const QString canvasId = QString::fromUtf8(addCanvas(user.id, QStringLiteral("None")));
    const auto owner = ownerFor(tokenOf(user), "10.9.0.2");
    auto model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(document(owner, user, canvasId, GCI_CANVAS));
    ASSERT_TRUE(model);
    const auto replica = model->document();
    auto* canvas = dynamic_cast<Fabrel::SharedCanvas*>(&replica->documentRoot());
    ASSERT_TRUE(canvas);

    auto* note = new Fabrel::Note();
    note->initName();
    place(*note);
    // Quotes, line breaks, a non-ASCII letter and a character that takes two UTF-16 units make the
    // list's escaping and encoding match QJsonDocument's.
    note->text() = QStringLiteral("line\r\n\"quoted\" \u00e9\U0001F600");
    auto* annotation = new Fabrel::Annotation();
    annotation->initName();
    // A page above 0, so the annotation's JSON has its "page" member.
    annotation->annotationPage() = 2;
    note->addAttribute(annotation->name(), annotation);
    auto* inner = new Fabrel::Note();
    inner->initName();
    inner->title() = QStringLiteral("inside a note");
    // The inner note enters the replica along with its host; it is not passed to addNode itself.
    note->addAttribute(inner->name(), inner);
    auto* browser = new Fabrel::Browser();
    browser->initName();
    // 0.1f is not exact in binary, so the list must widen it to double just as the object writer
    // does.
    browser->mainFrameScrollOffset = Geomi::Vector2T<float>(0.1f, 2.5f);
    auto* table = new Fabrel::Table(Geomi::SizeT<int>(2, 2));
    table->initName();
    table->createCells();
    place(*table);
    auto* anchor = new Fabrel::Anchor();
    anchor->initName();
    auto* connector = new Fabrel::Connector();
    connector->initName();
    // The ends are held as names, so note and table must have theirs before this.
    connector->src() = QString::fromUtf8(note->name());
    connector->dst() = QString::fromUtf8(table->name());
    auto* paused = new Fabrel::VideoAsset();
    paused->initName();
    paused->seekPosition() = 4.5f;
    // A paused video's position does not depend on the clock. The model's list and the reference
    // list are made at slightly different times, and a playing video could differ between them.
    paused->playbackState() = Fabrel::PlaybackState::Paused;
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*replica);
      // The connector is left out here and follows in the second transaction, once its host is
      // known.
      for (Tandel::Element* item : std::initializer_list<Tandel::Element*>{note, browser, table, anchor, paused})
        transaction.addNode(*item, *canvas);
      committed = transaction.commit();
    }
    ASSERT_TRUE(settle(committed));
    ASSERT_EQ(outcomeOf(committed), "ok");
    // The connector joins the canvas's connector container when there is
    // one, else the root.
    Tandel::Element* connectorHost = canvas;
    if (Fabrel::ConnectorContainer* container = canvas->connectors())
      connectorHost = container;
    // An upload: a note below an entry of a folder (a new canvas has no
    // uploads folder yet; the folder's class is what keeps it out of lists).
    {
      auto* folder = new Fabrel::Folder();
      folder->initName();
      auto* entry = new Fabrel::FolderItem();
      entry->initName();
      auto* content = new Fabrel::Note();
      // A fixed name, the same as its key in the entry, lets the test find this note again by
      // name.
      content->setName("content");
      content->text() = QStringLiteral("an upload");
      entry->addAttribute("content", content);
      folder->addAttribute(entry->name(), entry);
      Tandel::NodeTransaction transaction(*replica);
      transaction.addNode(*connector, *connectorHost);
      transaction.addNode(*folder, *canvas);
      committed = transaction.commit();
    }
    ASSERT_TRUE(settle(committed));
    ASSERT_EQ(outcomeOf(committed), "ok");

    // Shows that the upload really reached the replica. Otherwise its absence from the lists would
    // prove nothing.
    ASSERT_TRUE(dynamic_cast<Fabrel::Note*>(replica->findFirstElementByName("content")));

    const std::pair<std::type_index, bool> routes[] = {
      {typeid(Fabrel::AnyWidget), false},
      {typeid(Fabrel::AnyWidget), true},
      {typeid(Fabrel::Note), false},
      {typeid(Fabrel::TableCell), false},
      {typeid(Fabrel::Connector), false},
      {typeid(Fabrel::Anchor), false},
      {typeid(Fabrel::VideoAsset), false},
      {typeid(Callory::Upload), false},
      {typeid(Fabrel::CanvasBackground), false},
    };
    // Each route gets its own id, the first being 701, so answersTo returns the answers of that
    // route alone.
    int requestId = 700;
    for (const auto& [type, withAnnotations] : routes)
    {
      SCOPED_TRACE(Callory::widgetTypeStr(type).toStdString() + (withAnnotations ? " with annotations" : ""));
      Callory::VariantMap query;
      if (withAnnotations)
        query.insert(QStringLiteral("annotations"), QStringLiteral("1"));
      ++requestId;
      model->getElementList(Callory::Request{requestId, {}, {}}, type, query);
      // Read straight after the call without pumping: the list has to be answered by the time
      // getElementList returns.
      const std::vector<Recorded> answers = answersTo(requestId);
      ASSERT_EQ(answers.size(), size_t(1));
      ASSERT_FALSE(answers[0].isStatus);
      Callory::Filter filter(type);
      filter.setIncludeAnnotations(withAnnotations);
      // Byte equality covers order, separators and number texts as well as the members.
      EXPECT_EQ(answers[0].text, referenceList(*canvas, filter, {Torvik::TimeStamp::currentTime(), canvas}));
      if (type == std::type_index(typeid(Fabrel::AnyWidget)))
      {
        // The reference list shares the element writer and filter with the product code, so these
        // checks name outright what must be in the list: the note, the note inside it and the
        // connector, but not the upload.
        EXPECT_NE(answers[0].text.find(note->name().toStdString()), std::string::npos);
        EXPECT_NE(answers[0].text.find(inner->name().toStdString()), std::string::npos);
        EXPECT_EQ(answers[0].text.find("an upload"), std::string::npos);
        EXPECT_NE(answers[0].text.find(R"("widget_type":"Connector")"), std::string::npos);
        // The annotation's name must appear exactly when annotations were asked for, so this one
        // line checks both any-item routes.
        EXPECT_EQ(answers[0].text.find(annotation->name().toStdString()) != std::string::npos, withAnnotations);
      }
    }
  }

  // Runs both tests once on file storage and once on Postgres.
  INSTANTIATE_TEST_SUITE_P(Storage, ItemJsonReplicaTest,
                           testing::Values(TandelTest::ServerStorage::Files, TandelTest::ServerStorage::Postgres),
                           storageParam);
} // namespace ItemJsonReplicaTestDetail
