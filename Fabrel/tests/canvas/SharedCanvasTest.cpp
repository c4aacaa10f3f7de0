// SharedCanvasTest.cpp - the canvas root, its built-in colour lists, the
// colour preset defaults, the canvas element factory, bookmarks and the
// transient tree of connections and views.
#include <Fabrel/canvas/Bookmark.hpp>
#include <Fabrel/canvas/BookmarkContainer.hpp>
#include <Fabrel/canvas/ColorPresetDefaults.hpp>
#include <Fabrel/canvas/ColorPresetDefaultsPrivate.hpp>
#include <Fabrel/canvas/Connection.hpp>
#include <Fabrel/canvas/Interaction.hpp>
#include <Fabrel/canvas/Leadership.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/canvas/TransientRoot.hpp>
#include <Fabrel/canvas/View.hpp>
#include <Fabrel/documents/PersonalFolder.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Folder.hpp>
#include <Fabrel/items/ItemTypes.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/Presentation.hpp>
#include <Fabrel/items/Table.hpp>

#include <Tandel/elements/AttributeGroups.hpp>
#include <Tandel/elements/ElementFactory.hpp>

#include <Attrix/AttributeEventListenerList.hpp>
#include <Attrix/AttributeTuple.hpp>
#include <Attrix/Event.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <Torvik/formats/Color.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <gtest/gtest.h>

#include <QtCore/QStringList>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Fabrel;

namespace
{
  // Turns colours into text so that a failed comparison prints readable components. Each is
  // written with six significant digits, which hides tiny float differences: opaque white becomes
  // "1 1 1 1", and 5/255 becomes 0.0196078.
  std::vector<std::string> texts(const std::vector<Torvik::ColorPMA>& colors)
  {
    std::vector<std::string> out;
    for (const Torvik::ColorPMA& c : colors)
      out.push_back(QStringLiteral("%1 %2 %3 %4")
                      .arg(double(c.red()))
                      .arg(double(c.green()))
                      .arg(double(c.blue()))
                      .arg(double(c.alpha()))
                      .toStdString());
    return out;
  }

  // Expected colours written as hex text take the same path as the actual ones, through Color and
  // ColorPMA into component text, so both sides are rounded alike.
  std::vector<std::string> texts(std::initializer_list<const char*> colors)
  {
    std::vector<Torvik::ColorPMA> parsed;
    for (const char* text : colors)
      parsed.emplace_back(Torvik::Color(text));
    return texts(parsed);
  }

  /// Counts the whole-value notifications of a list attribute.
  template <typename C>
  int* countReplacements(C& container)
  {
    // On the heap because the listener keeps using the counter after this function returns. The
    // caller owns it and must keep it alive as long as the list can still notify.
    auto* count = new int(0);
    container.eventListenerList().addListener(Attrix::AttributeEvent::VALUE_REPLACED,
                                              [count](Attrix::AttributeEvent) { ++*count; });
    return count;
  }
} // namespace

// A new canvas carries the six built-in note background colours, empty
// other lists, request 0 and a name of its own.
TEST(SharedCanvas, NewCanvasDefaults)
{
  SharedCanvas canvas;
  // A second canvas is needed only to show that the generated names differ.
  SharedCanvas other;
  EXPECT_EQ(texts(canvas.noteBackgroundColorPresets.value()),
            texts({"#3aaa34", "#1d71b8", "#fcea0f", "#e6332a", "#662583", "#ffffff"}));
  EXPECT_TRUE(canvas.annotationColorPresets.value().empty());
  EXPECT_TRUE(canvas.noteTextColorPresets.value().empty());
  EXPECT_TRUE(canvas.connectorColorPresets.value().empty());
  EXPECT_TRUE(canvas.anchorIds.value().empty());
  EXPECT_EQ(canvas.resetColorPresetsRequest.value(), 0);
  // 36 characters is the length of a UUID with hyphens and without braces.
  EXPECT_EQ(canvas.name().size(), 36);
  EXPECT_NE(canvas.name(), other.name());
  EXPECT_EQ(canvas.size().value(), Geomi::SizeT<float>(100.0f, 100.0f));
  EXPECT_EQ(canvas.flags(), 1u);
  // The attributes in their order, after those of the item.
  QStringList names;
  for (const auto& [name, attribute] : canvas.attributes())
    names << QString::fromUtf8(name);
  // Compared with the tail of the full list, so attributes inherited from the base classes may
  // change without breaking this test; the order of these six may not. The size assertion keeps
  // the start position from going negative.
  const QStringList own = {"anchor-ids",
                           "annotation-color-presets",
                           "note-background-color-presets",
                           "note-text-color-presets",
                           "connector-color-presets",
                           "reset-color-presets-request"};
  ASSERT_GE(names.size(), own.size());
  EXPECT_EQ(names.mid(names.size() - own.size()), own);
}

// The built-in lists hold exactly the twelve opaque colours, in order.
TEST(SharedCanvas, BuiltInColourLists)
{
  EXPECT_EQ(texts(SharedCanvas::annotationPresetsDefaults()),
            texts({"#e7e7f2", "#000000", "#0539db", "#f7f700", "#08c41a", "#f20000"}));
  // The comparison above sends both sides through the same parser, so one colour is also checked
  // against plain numbers. Entry 2 is "#0539db": 0x05 is 5, 0x39 is 57 and 0xdb is 219, each
  // divided by 255, with alpha 1.
  const Torvik::ColorPMA blue = SharedCanvas::annotationPresetsDefaults()[2];
  EXPECT_FLOAT_EQ(blue.red(), 5.0f / 255.0f);
  EXPECT_FLOAT_EQ(blue.green(), 57.0f / 255.0f);
  EXPECT_FLOAT_EQ(blue.blue(), 219.0f / 255.0f);
  EXPECT_FLOAT_EQ(blue.alpha(), 1.0f);
  EXPECT_EQ(SharedCanvas::noteBackgroundPresetsDefaults().size(), 6u);
}

// Zero ids go and the list notifies once; a list without zeros is left
// alone without a notification.
TEST(SharedCanvas, RemoveNullAnchorIds)
{
  // The notification count matters as much as the values: {5, 0, 7, 0} loses two zeros but may
  // announce just one replacement, and a list that needs no change must stay silent.
  struct Row
  {
    const char* name;
    std::vector<int64_t> before;
    std::vector<int64_t> after;
    int notifications;
  };
  const Row rows[] = {
    {"zeros between", {5, 0, 7, 0}, {5, 7}, 1},
    {"no zero", {5, 7}, {5, 7}, 0},
    {"single zero", {0}, {}, 1},
    {"empty", {}, {}, 0},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    SharedCanvas canvas;
    canvas.anchorIds.assign(row.before);
    // Attached after the assign, so the notification of the set-up is not counted.
    std::unique_ptr<int> count(countReplacements(canvas.anchorIds));
    canvas.removeNullAnchorIds();
    EXPECT_EQ(canvas.anchorIds.value(), row.after);
    EXPECT_EQ(*count, row.notifications);
  }
}

// Each accessor finds its child by name and class, and only then.
TEST(SharedCanvas, FixedChildAccessors)
{
  SharedCanvas canvas;
  // With no children yet, the accessors return null; they do not create the child they look for.
  EXPECT_EQ(canvas.background(), nullptr);
  EXPECT_EQ(canvas.connectors(), nullptr);
  EXPECT_EQ(canvas.presentations(), nullptr);
  EXPECT_EQ(canvas.uploadFolder(), nullptr);

  auto* background = new CanvasBackground();
  canvas.addAttribute("background", background);
  auto* connectors = new ConnectorContainer();
  canvas.addAttribute("connectors", connectors);
  auto* presentations = new PresentationContainer();
  canvas.addAttribute("presentations", presentations);
  // An upload folder of another class is not one.
  canvas.addAttribute("upload-folder", new Note());
  // Pointer equality: the accessor must hand out the very child that was added, not an equal one.
  EXPECT_EQ(canvas.background(), background);
  EXPECT_EQ(canvas.connectors(), connectors);
  EXPECT_EQ(canvas.presentations(), presentations);
  EXPECT_EQ(canvas.uploadFolder(), nullptr);
}

// One type has several spellings: hyphenated as document type, with an underscore as SQL schema
// name, since an unquoted SQL identifier cannot hold a hyphen, and with no separator as file
// suffix. The flag of fileFormatSuffix() decides whether the leading dot is included.
TEST(SharedCanvas, DocumentTypeIdentity)
{
  EXPECT_EQ(SharedCanvas::documentType(), QByteArray("zorv-tessary"));
  EXPECT_EQ(SharedCanvas::defaultSqlSchemaName(), QStringLiteral("zorv_tessary"));
  EXPECT_EQ(SharedCanvas::fileFormatSuffix(true), QStringLiteral(".zorvtessary"));
  EXPECT_EQ(SharedCanvas::fileFormatSuffix(false), QStringLiteral("zorvtessary"));
}

// Before any registration nothing is configured and the effective lists are
// the built-in ones; a configured list of one colour is kept as it is.
TEST(ColorPresetDefaults, ConfiguredAndEffective)
{
  // A precondition of the test: the configured lists are shared by the whole program, so a list
  // set earlier would make the built-in comparisons below meaningless.
  ASSERT_TRUE(configuredColorPresetDefaults().annotationPresets.empty())
    << "this program registers no server operators";
  EXPECT_TRUE(configuredColorPresetDefaults().noteBackgroundPresets.empty());
  ColorPresetDefaults effective = effectiveColorPresetDefaults();
  EXPECT_EQ(texts(effective.annotationPresets), texts(SharedCanvas::annotationPresetsDefaults()));
  EXPECT_EQ(texts(effective.noteBackgroundPresets), texts(SharedCanvas::noteBackgroundPresetsDefaults()));

  // Put back the empty lists on every way out.
  struct Restore
  {
    // Without this reset the single colour "#102030" would remain the effective annotation list
    // for tests that run later in the same process.
    ~Restore() { ColorPresetDefaultsPrivate::setConfigured({}); }
  } restore;
  ColorPresetDefaults one;
  one.annotationPresets = {Torvik::ColorPMA(Torvik::Color("#102030"))};
  // Only the annotation list is filled; the note background list of the same object stays empty,
  // which sets up the mixed case checked below.
  ColorPresetDefaultsPrivate::setConfigured(one);
  // Handing the configured object itself copies nothing and loses nothing.
  ColorPresetDefaultsPrivate::setConfigured(configuredColorPresetDefaults());
  // Fallback is decided per list: the configured annotation list of one colour is used as it is
  // and not padded to six, while the empty note background list still gives the built-in colours.
  effective = effectiveColorPresetDefaults();
  EXPECT_EQ(texts(effective.annotationPresets), texts({"#102030"}));
  EXPECT_EQ(texts(effective.noteBackgroundPresets), texts(SharedCanvas::noteBackgroundPresetsDefaults()));
}

// Every call gives the same factory, also when the first calls race.
TEST(SharedCanvasFactory, BuiltOnceUnderConcurrentFirstCalls)
{
  // All eight slots exist before the first thread starts. Each thread writes its own slot and the
  // vector does not grow, so the threads need no lock among themselves.
  std::vector<std::shared_ptr<Tandel::ElementFactory>> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = SharedCanvas::elementFactory(); });
  // The results may be read only after every thread has been joined; the join also makes their
  // writes visible here.
  for (std::thread& thread : threads)
    thread.join();
  for (const auto& factory : seen)
    EXPECT_EQ(factory, SharedCanvas::elementFactory());
  // Needed beside the comparisons above, because eight null pointers would also equal each other.
  EXPECT_NE(SharedCanvas::elementFactory(), nullptr);
}

// The factory's registrations: classes by name, the transient root, and
// the attribute groups of the table.
TEST(SharedCanvasFactory, TypesAndGroups)
{
  const auto factory = SharedCanvas::elementFactory();
  std::unique_ptr<Tandel::Element> note = factory->create("tessary_note");
  EXPECT_NE(dynamic_cast<Note*>(note.get()), nullptr);
  // An unknown type name gives null, not a plain element as a stand-by.
  EXPECT_EQ(factory->create("tessary_no_such_type"), nullptr);
  std::unique_ptr<Tandel::Element> plain = factory->create("node");
  ASSERT_NE(plain, nullptr);
  // The exact class is compared, since a dynamic_cast to Element would also accept any class
  // derived from it.
  EXPECT_EQ(typeid(*plain), typeid(Tandel::Element));
  std::unique_ptr<Tandel::Element> transient = factory->createTransientRoot();
  EXPECT_NE(dynamic_cast<TransientRoot*>(transient.get()), nullptr);
  // The transient root goes by the type name "node" as well, yet create("node") above gives a
  // plain Element. A TransientRoot therefore has to come from createTransientRoot().
  EXPECT_EQ(factory->typeId(transient.get()), QByteArray("node"));
  std::unique_ptr<Tandel::Element> root = factory->createDocumentRoot();
  EXPECT_NE(dynamic_cast<SharedCanvas*>(root.get()), nullptr);
  std::unique_ptr<Tandel::Element> table = factory->create("tessary_table");
  ASSERT_NE(dynamic_cast<Table*>(table.get()), nullptr);
  EXPECT_EQ(static_cast<Table*>(table.get())->gridSize.value(), Geomi::SizeT<int>(1, 1));

  // A type without groups gives null, whereas the table cell below gives an object whose lock
  // groups are empty. Callers have to tell the two apart.
  EXPECT_EQ(factory->findAttributeGroupsForType("tessary_annotation"), nullptr);
  const Tandel::AttributeGroupsPtr noteGroups = factory->findAttributeGroupsForType("tessary_note");
  ASSERT_NE(noteGroups, nullptr);
  ASSERT_EQ(noteGroups->lockGroups().size(), 1u);
  // The vectors are compared element by element, so the order of the names in the lock group is
  // fixed too.
  EXPECT_EQ(noteGroups->lockGroups()[0]->attributes(),
            std::vector<QByteArray>({"location", "size", "scale", "depth", "text"}));
  const Tandel::AttributeGroupsPtr cell = factory->findAttributeGroupsForType("tessary_table_cell");
  ASSERT_NE(cell, nullptr);
  EXPECT_TRUE(cell->lockGroups().empty());
  // The cell has no attributes locked together; its groups object exists for this ignore list.
  EXPECT_EQ(cell->ignoredAttributes().attributes(),
            std::vector<QByteArray>({"remote-stream-available", "depth", "location", "scale", "size"}));
  // The personal folder takes the very same cell groups.
  EXPECT_EQ(QuillonFolder::elementFactory()->findAttributeGroupsForType("tessary_table_cell"), cell);
}

// Every type of the table is registered under its name, to its class.
TEST(SharedCanvasFactory, RegistersEveryTableType)
{
  const auto factory = SharedCanvas::elementFactory();
  const char* names[] = {"tessary_anchor",
                         "tessary_annotation",
                         "tessary_browser",
                         "tessary_bookmark",
                         "tessary_bookmark_container",
                         "tessary_asset",
                         "tessary_canvas_link",
                         "tessary_image_asset",
                         "tessary_note",
                         "tessary_pdf_asset",
                         "tessary_video_asset",
                         "tessary_video_ip_stream",
                         "tessary_video_screen_share_stream",
                         "tessary_video_aux_pc_stream",
                         "tessary_shared_canvas",
                         "tessary_table",
                         "tessary_table_cell",
                         "tessary_video_output_anchor",
                         "tessary_video_output_map",
                         "tessary_video_output_sink",
                         "tessary_presentation_container",
                         "tessary_presentation",
                         "tessary_presentation_slide",
                         "tessary_canvas_background",
                         "tessary_rdp_connection",
                         "tessary_connector",
                         "tessary_connector_container",
                         "tessary_connection",
                         "tessary_leadership",
                         "tessary_interaction",
                         "tessary_view",
                         "tessary_folder_item",
                         "tessary_folder",
                         "node",
                         "asset_container",
                         "asset_node"};
  // The count catches a type registered but not listed here, and the loop catches a listed type
  // that is not registered. Together they pin the exact set, so a new registration needs a new
  // name above.
  EXPECT_EQ(factory->factories().size(), std::size(names));
  for (const char* name : names)
  {
    SCOPED_TRACE(name);
    std::unique_ptr<Tandel::Element> made = factory->create(name);
    ASSERT_NE(made, nullptr);
    if (QByteArray(name) == "node")
      continue;
    // Checks the way back: the name that made the element must also be the one the factory finds
    // for its class.
    EXPECT_EQ(factory->typeId(made.get()), QByteArray(name));
    // The flags the type table gives the class.
    if (const ItemType* row = findItemType(name))
    {
      EXPECT_EQ(made->flags(), row->flags);
    }
  }
}

// ---- Bookmarks

// A new bookmark has a UUID name, its values on the user layer, and comes
// last in the container.
TEST(Bookmarks, CreateAndFind)
{
  BookmarkContainer container;
  // A child of another class, placed first, to show that neither the list of bookmarks nor the
  // lookup by name lets it through.
  container.addAttribute("other", new Note());
  Bookmark* first = container.createBookmark(QStringLiteral("https://a.example"), QStringLiteral("A"), 1.0f);
  Bookmark* second = container.createBookmark(QStringLiteral("https://b.example"), QStringLiteral("B"), 2.5f);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->name().size(), 36);
  EXPECT_NE(first->name(), second->name());
  EXPECT_EQ(second->url.value(), QStringLiteral("https://b.example"));
  EXPECT_EQ(second->title.value(), QStringLiteral("B"));
  EXPECT_FLOAT_EQ(second->order.value(), 2.5f);
  // The layer matters beyond this test: copyValues() takes over only what is defined on the user
  // layer, so values stored elsewhere would be lost in a copy.
  for (Attrix::Attribute* a :
       {static_cast<Attrix::Attribute*>(&second->url), static_cast<Attrix::Attribute*>(&second->title),
        static_cast<Attrix::Attribute*>(&second->order)})
    EXPECT_TRUE(a->isValueDefinedOnLayer(Attrix::Attribute::USER)) << a->name().constData();
  EXPECT_EQ(container.bookmarks(), std::vector<Bookmark*>({first, second}));
  EXPECT_EQ(container.bookmark(QString::fromUtf8(second->name())), second);
  // "other" exists but is a note, "missing" does not exist at all; both give null.
  EXPECT_EQ(container.bookmark(QStringLiteral("other")), nullptr);
  EXPECT_EQ(container.bookmark(QStringLiteral("missing")), nullptr);
  EXPECT_EQ(container.flags(), 1u);
}

// Only values on the source's user layer are copied; a non-bookmark
// source copies nothing and gives false.
TEST(Bookmarks, CopyValuesAndTitle)
{
  Bookmark source;
  // Only the url is assigned. The source's title stays undefined on its user layer, so copying
  // must leave the target's "kept" alone instead of overwriting it with an empty title.
  source.url = QStringLiteral("https://c.example");
  Bookmark target;
  target.title = QStringLiteral("kept");
  EXPECT_TRUE(target.copyValues(source));
  EXPECT_EQ(target.url.value(), QStringLiteral("https://c.example"));
  EXPECT_EQ(target.title.value(), QStringLiteral("kept"));
  Note note;
  // The refusal must also leave the target as it was, which the url check after it confirms.
  EXPECT_FALSE(target.copyValues(note));
  EXPECT_EQ(target.url.value(), QStringLiteral("https://c.example"));
  // A bookmark without a title falls back to the general element title.
  EXPECT_EQ(Bookmark().uiTitle(), QStringLiteral("Canvas element"));
  EXPECT_EQ(target.uiTitle(), QStringLiteral("kept"));
}

// ---- Transient tree

namespace
{
  // Writes all four events into one list, so a test can check the order across views and
  // connections and not only how often each event came. The name is read during the call, while
  // the element can still be asked for it.
  struct Recorder
  {
    explicit Recorder(TransientRoot& root)
    {
      root.onViewChanged().addListener([this](View* v) { lines << "view changed " + QString::fromUtf8(v->name()); });
      root.onViewRemoved().addListener([this](View* v) { lines << "view removed " + QString::fromUtf8(v->name()); });
      root.onConnectionChanged().addListener(
        [this](Connection* c) { lines << "connection changed " + QString::fromUtf8(c->name()); });
      root.onConnectionRemoved().addListener(
        [this](Connection* c) { lines << "connection removed " + QString::fromUtf8(c->name()); });
    }
    QStringList lines;
  };
} // namespace

// Four cases cover each mix of empty and filled names. The long name joins the filled parts with a
// comma, the short one prefers the user and falls back to the installation, and both read "<NA>"
// when neither is set.
TEST(Presence, ConnectionNames)
{
  struct Row
  {
    const char* name;
    const char* user;
    const char* installation;
    const char* longName;
    const char* shortName;
  };
  const Row rows[] = {
    {"both", "Ann", "Wall", "Ann, Wall", "Ann"},
    {"installation only", "", "Wall", "Wall", "Wall"},
    {"user only", "Ann", "", "Ann", "Ann"},
    {"neither", "", "", "<NA>", "<NA>"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Connection connection;
    connection.userName = QString::fromUtf8(row.user);
    connection.installationName = QString::fromUtf8(row.installation);
    EXPECT_EQ(connection.longName(), QString::fromUtf8(row.longName));
    EXPECT_EQ(connection.shortName(), QString::fromUtf8(row.shortName));
  }
}

// Events of views and connections below the root, in order; nothing for a
// connection outside it, nothing for "followed-view-name".
TEST(Presence, EventsInOrder)
{
  TransientRoot root;
  Recorder recorder(root);

  // This connection is never added to the root, so giving it a view must leave the recorder empty.
  // The test deletes it itself because it has no parent.
  auto* loose = new Connection();
  loose->setName("loose");
  auto* looseView = new View();
  looseView->setName("v0");
  loose->addAttribute(looseView);
  EXPECT_EQ(recorder.lines, QStringList());
  delete loose;

  auto* connection = new Connection();
  connection->setName("c1");
  // Adding a connection that has no views yet records nothing: the first line expected below is
  // that of the view v1.
  root.addAttribute(connection);
  auto* first = new View();
  first->setName("v1");
  connection->addAttribute(first);
  auto* second = new View();
  second->setName("v2");
  connection->addAttribute(second);
  // A silent change: no line in the expected list belongs to it.
  first->followedViewName = QStringLiteral("v2");
  first->presenting = QStringLiteral("yes");
  first->scale() = 2.0f;
  connection->userName = QStringLiteral("Ann");
  // Traced: adding v1 and v2 gives the first two lines, "presenting" and the scale of v1 give the
  // next two, and the user name gives the connection line. Five lines come from six steps, because
  // the followed view name adds none.
  EXPECT_EQ(recorder.lines, QStringList({"view changed v1", "view changed v2", "view changed v1", "view changed v1",
                                         "connection changed c1"}));
  EXPECT_EQ(root.views(), std::vector<View*>({first, second}));
  EXPECT_EQ(first->connection(), connection);

  // Removing the connection announces its two views, then itself.
  recorder.lines.clear();
  // Removal hands the connection back to the test, which deletes it below, after the lines have
  // been compared.
  root.removeAttribute(connection);
  EXPECT_EQ(recorder.lines, QStringList({"view removed v1", "view removed v2", "connection removed c1"}));
  delete connection;
}

// A view deleted while still a child announces its removal; a view hung
// straight below the root has no connection.
TEST(Presence, DeletedViewIsAnnouncedAndLooseViewHasNoConnection)
{
  TransientRoot root;
  Recorder recorder(root);
  auto* connection = new Connection();
  connection->setName("c1");
  root.addAttribute(connection);
  auto* view = new View();
  view->setName("v1");
  connection->addAttribute(view);
  // Drops the line that adding the view recorded, so what follows holds the deletion alone.
  recorder.lines.clear();
  // No removeAttribute() comes first: deletion itself must detach the view and announce it. The
  // line shows that the name could still be read then, and the empty view list that the connection
  // keeps no pointer to the deleted view.
  delete view;
  EXPECT_EQ(recorder.lines, QStringList({"view removed v1"}));
  EXPECT_TRUE(connection->views().empty());

  auto* straight = new View();
  straight->setName("v2");
  root.addAttribute(straight);
  // The parent here is the root, which is no Connection, so the result is null even though the
  // view is in the tree.
  EXPECT_EQ(straight->connection(), nullptr);
}

// Follows one leadership from its defaults through taking and releasing, then checks the colours a
// new interaction starts with.
TEST(Presence, LeadershipAndInteractionDefaults)
{
  Leadership leadership;
  EXPECT_EQ(leadership.flags(), 0u);
  EXPECT_EQ(Leadership::defaultName(), QByteArray("leadership"));
  EXPECT_EQ(leadership.leaderViewName().value(), QString());
  EXPECT_EQ(leadership.leaderMode().value(), 0);
  View view;
  view.setName("view-a");
  // Fills name, mode and start time in one call; the leader is recorded by the view's name, not by
  // a pointer.
  leadership.setLeader(view, Leadership::LeaderMode(2));
  EXPECT_EQ(leadership.leaderViewName().value(), QStringLiteral("view-a"));
  EXPECT_EQ(leadership.leaderMode().value(), 2);
  // The start time comes from the moment of the call, so the test can only ask that it is not
  // zero, the value that stands for no leader after the release.
  EXPECT_NE(leadership.leaderStartTime().value().value(), 0);
  leadership.releaseLeadership();
  EXPECT_EQ(leadership.leaderViewName().value(), QString());
  EXPECT_EQ(leadership.leaderMode().value(), 0);
  EXPECT_EQ(leadership.leaderStartTime().value().value(), 0);
  // Releasing writes empty text and zeros as real values on the user layer. It does not clear the
  // layer, which the values alone would not show.
  for (Attrix::Attribute* a : std::initializer_list<Attrix::Attribute*>{
         &leadership.leaderViewName(), &leadership.leaderMode(), &leadership.leaderStartTime()})
    EXPECT_TRUE(a->isValueDefinedOnLayer(Attrix::Attribute::USER)) << a->name().constData();

  Interaction interaction;
  // The braces pick the overload: a ColorPMA value goes through the vector version, a hex literal
  // through the parsing one, and both end as the same component text.
  EXPECT_EQ(texts({interaction.interactionColor().value()}), texts({"#ffffff"}));
  EXPECT_EQ(texts({interaction.interactionTextColor().value()}), texts({"#000000"}));
  EXPECT_EQ(interaction.interactionType().value(), 0);
  EXPECT_EQ(interaction.flags(), 1u);
}
