// ItemListKeptTest.cpp - the item lists a canvas model keeps and answers
// again, and the element texts it joins them from: on a real engine server
// (both storage modes), after every kind of change (a value, a child added
// and removed, an annotation added, redrawn and removed, an item deleted,
// moved, or moved into a folder out of the lists, an asset set, the canvas's
// anchor order, a change by another engine client of the canvas, a change by
// another REST caller, a right taken away) every list is byte for byte the
// list built afresh from the element objects; two callers with different
// rights never share a kept text; a list with a playing video is never kept;
// an element's texts go with it.
#include "support/CalloryTestAccess.hpp"
#include "support/ModelTestSupport.hpp"

#include <Callory/base/Request.hpp>
#include <Callory/canvas/ItemJson.hpp>
#include <Callory/canvas/ItemKinds.hpp>
#include <Callory/canvas/KeptItemLists.hpp>
#include <Callory/canvas/KeptItemTexts.hpp>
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
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Folder.hpp>
#include <Fabrel/items/FolderItem.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/RemoteDesktop.hpp>
#include <Fabrel/items/Table.hpp>
#include <Fabrel/items/VideoOutputAnchor.hpp>
#include <Fabrel/items/VideoStream.hpp>
#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>
#include <Glimra/BezierNode.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace CalloryModelTest;

namespace ItemListKeptTestDetail
{
  std::string compact(const QJsonObject& json)
  {
    return QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString();
  }

  /// The list as the list rules give it, from the object writer: the
  /// depth-first walk from the root, the elements the filter takes (on the
  /// any-item route only items, the background and connectors), none below
  /// a folder, each as QJsonDocument's compact text.
  std::string referenceList(Tandel::Element& root, const Callory::Filter& filter,
                            const Callory::ItemJsonContext& context)
  {
    std::string text = "[";
    bool first = true;
    Callory::forEachElement(&root, [&](Tandel::Element* element) {
      auto* canvasElement = dynamic_cast<Fabrel::CanvasElement*>(element);
      if (!canvasElement || !filter.match(element->name(), typeid(*canvasElement)))
        return true;
      if (filter.isAnyWidgetFilter() && !Callory::isSupportedByWidgetsEndpoint(canvasElement))
        return true;
      for (Attrix::Node* host = element->host(); host; host = host->host())
        if (dynamic_cast<Fabrel::Folder*>(host))
          return true;
      if (!first)
        text += ',';
      first = false;
      text += compact(Callory::serializeCanvasElement(*canvasElement, context, filter.includeAnnotations()));
      return true;
    });
    return text + "]";
  }

  /// A list route: the item class and whether annotations are included.
  struct Route
  {
    std::type_index type;
    bool withAnnotations;
  };

  const std::vector<Route>& routes()
  {
    static const std::vector<Route> all = {
      {typeid(Fabrel::AnyWidget), false},     {typeid(Fabrel::AnyWidget), true},
      {typeid(Fabrel::Note), false},          {typeid(Fabrel::ImageAsset), false},
      {typeid(Fabrel::PDFAsset), false},      {typeid(Fabrel::VideoAsset), false},
      {typeid(Fabrel::Browser), false},       {typeid(Fabrel::Anchor), false},
      {typeid(Fabrel::Table), false},         {typeid(Fabrel::TableCell), false},
      {typeid(Fabrel::Connector), false},     {typeid(Fabrel::VideoOutputAnchor), false},
      {typeid(Fabrel::IPVideoStream), false}, {typeid(Fabrel::ScreenShareStream), false},
      {typeid(Fabrel::RdpConnection), false}, {typeid(Fabrel::CanvasBackground), false},
    };
    return all;
  }

  std::string routeName(const Route& route)
  {
    return Callory::widgetTypeStr(route.type).toStdString() + (route.withAnnotations ? " with annotations" : "");
  }

  /// One caller of the canvas: its user, its model and the model's replica.
  struct Caller
  {
    Tandel::User user;
    std::shared_ptr<Callory::WidgetTreeModel> model;
    std::shared_ptr<Tandel::DocumentConnection> replica;

    [[nodiscard]] Fabrel::SharedCanvas* canvas() const
    {
      return dynamic_cast<Fabrel::SharedCanvas*>(&replica->documentRoot());
    }
    template <typename T>
    [[nodiscard]] T* find(const QByteArray& id) const
    {
      return dynamic_cast<T*>(replica->findFirstElementByName(id));
    }
  };

  class ItemListKeptTest : public ModelTest
  {
  protected:
    void SetUp() override
    {
      ModelTest::SetUp();
      if (HasFatalFailure())
        return;
      remakeWithRealModels();
    }

    /// A caller of `canvasId` with its own engine connection from `address`
    /// for `token` (a new token of the user when none is given).
    Caller callerOf(const Tandel::User& user, const QString& canvasId, const QByteArray& address,
                    std::optional<Tandel::PlainUserToken> token = std::nullopt)
    {
      Caller caller;
      caller.user = user;
      const auto owner = ownerFor(token ? *token : tokenOf(user), address);
      caller.model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(document(owner, user, canvasId, GCI_CANVAS));
      if (caller.model)
        caller.replica = caller.model->document();
      return caller;
    }

    /// The owner of a new canvas (a new administrator) as its caller from
    /// `address`.
    Caller ownerOfNewCanvas(const QByteArray& address)
    {
      const Tandel::User owner = addUser(true);
      return callerOf(owner, QString::fromUtf8(addCanvas(owner.id, QStringLiteral("None"))), address);
    }

    /// A confirmed, approved user made by the user manager, so that rights
    /// may name it.
    Tandel::User addKnownUser()
    {
      Tandel::UserFields fields;
      fields.fullName = QStringLiteral("Caller %1").arg(++m_users);
      fields.email = QStringLiteral("caller%1@example.com").arg(m_users);
      Tandel::ServerDocumentPassword hash;
      hash.setPassword(QStringLiteral("Correct horse 1"));
      fields.passwordHash = hash;
      fields.admin = false;
      fields.blocked = false;
      fields.needEmailConfirmation = false;
      fields.approved = true;
      auto made = server().userManager()->createUser(fields);
      EXPECT_TRUE(settle(made));
      EXPECT_EQ(outcomeOf(made), "ok");
      return made.hasValue() ? std::move(made).value() : Tandel::User();
    }

    /// Gives `user` the right `permission` on the canvas and waits until it
    /// is stored.
    void permit(const Tandel::User& user, const QString& canvasId, Tandel::Permission permission)
    {
      const auto entry = server().serverIndex()->findNodeForCanvas(canvasId.toUtf8());
      ASSERT_TRUE(entry);
      EXPECT_TRUE(server().permissionManager()->setUserPermissionOverride(user.id, entry, permission));
      auto written = server().permissionManager()->whenWritten();
      EXPECT_TRUE(settle(written));
    }

    /// Commits `edit` in one transaction of `replica` and waits for the
    /// server's verdict, which must be success.
    void commit(Tandel::DocumentConnection& replica, const std::function<void(Tandel::NodeTransaction&)>& edit)
    {
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(replica);
        edit(transaction);
        committed = transaction.commit();
      }
      ASSERT_TRUE(settle(committed));
      ASSERT_EQ(outcomeOf(committed), "ok");
    }

    /// The one answer of the list of `route` read from `caller`'s model.
    std::string list(const Caller& caller, const Route& route)
    {
      Callory::VariantMap query;
      if (route.withAnnotations)
        query.insert(QStringLiteral("annotations"), QStringLiteral("1"));
      const int requestId = ++m_requestId;
      caller.model->getElementList(Callory::Request{requestId, {}, {}}, route.type, query);
      const std::vector<Recorded> answers = answersTo(requestId);
      EXPECT_EQ(answers.size(), size_t(1));
      if (answers.size() != 1 || answers[0].isStatus)
        return "(no list)";
      return answers[0].text;
    }

    /// Whether the caller's model keeps a text for `route` at the replica's
    /// current revision.
    static bool isKept(const Caller& caller, const Route& route)
    {
      const Callory::KeptItemLists& kept = Callory::CalloryTestAccess::keptLists(*caller.model);
      const Callory::KeptItemLists::Key key{
        route.type, route.withAnnotations,
        Callory::KeptItemLists::Audience::of(caller.model->actingUser(), caller.replica->isViewOnly())};
      return kept.find(key, caller.replica->revision()) != nullptr;
    }

    /// Every route read twice from `caller`: both answers are the list built
    /// afresh, and the second comes from the kept text.
    void expectFreshLists(const Caller& caller)
    {
      Fabrel::SharedCanvas* canvas = caller.canvas();
      ASSERT_TRUE(canvas);
      for (const Route& route : routes())
      {
        SCOPED_TRACE(routeName(route));
        Callory::Filter filter(route.type);
        filter.setIncludeAnnotations(route.withAnnotations);
        const std::string expected = referenceList(*canvas, filter, {Torvik::TimeStamp::currentTime(), canvas});
        EXPECT_EQ(list(caller, route), expected);
        EXPECT_TRUE(isKept(caller, route));
        EXPECT_EQ(list(caller, route), expected);
      }
    }

    /// Waits until `condition` holds on the replicas.
    void waitFor(const std::function<bool()>& condition, const char* what) { EXPECT_TRUE(pump(condition)) << what; }

    int m_requestId = 3000;
    int m_users = 0;
  };

  /// Items of every kind under the canvas of `caller`, committed: a note
  /// with an annotation and a note inside, an image, a PDF, a paused video, a
  /// browser, a table with its cells, an anchor, a video output anchor, an IP
  /// video, a screen share, a remote desktop, a connector and an upload.
  struct Items
  {
    QByteArray note, inner, annotation, image, browser, table, anchor, video, folder;
  };

  // After each kind of change, by whichever road it reaches the replica,
  // every list the two callers read equals the list built afresh, and the
  // texts kept before the change are never answered after it.
  TEST_P(ItemListKeptTest, KeptListsEqualFreshListsAfterEveryKindOfChange)
  {
    const Tandel::User owner = addUser(true);
    const Tandel::User other = addKnownUser();
    const QString canvasId = QString::fromUtf8(addCanvas(owner.id, QStringLiteral("None")));
    permit(other, canvasId, Tandel::Permission::Edit);
    const Caller first = callerOf(owner, canvasId, "10.9.8.1");
    const Caller second = callerOf(other, canvasId, "10.9.8.2");
    ASSERT_TRUE(first.model && second.model);
    Fabrel::SharedCanvas* canvas = first.canvas();
    ASSERT_TRUE(canvas);

    Items ids;
    commit(*first.replica, [&](Tandel::NodeTransaction& transaction) {
      auto* note = new Fabrel::Note();
      note->initName();
      note->text() = QStringLiteral("line\r\n\"quoted\" \u00e9");
      auto* annotation = new Fabrel::Annotation();
      annotation->initName();
      note->addAttribute(annotation->name(), annotation);
      auto* inner = new Fabrel::Note();
      inner->initName();
      note->addAttribute(inner->name(), inner);
      auto* image = new Fabrel::ImageAsset();
      image->initName();
      auto* pdf = new Fabrel::PDFAsset();
      pdf->initName();
      auto* video = new Fabrel::VideoAsset();
      video->initName();
      video->seekPosition() = 4.5f;
      video->playbackState() = Fabrel::PlaybackState::Paused;
      auto* browser = new Fabrel::Browser();
      browser->initName();
      auto* table = new Fabrel::Table(Geomi::SizeT<int>(2, 2));
      table->initName();
      table->createCells();
      auto* anchor = new Fabrel::Anchor();
      anchor->initName();
      auto* output = new Fabrel::VideoOutputAnchor();
      output->initName();
      auto* ipVideo = new Fabrel::IPVideoStream();
      ipVideo->initName();
      auto* screen = new Fabrel::ScreenShareStream();
      screen->initName();
      auto* rdp = new Fabrel::RdpConnection();
      rdp->initName();
      ids = {note->name(),   inner->name(),   annotation->name(),
             image->name(),  browser->name(), table->name(),
             anchor->name(), video->name(),   {}};
      for (Tandel::Element* item : std::initializer_list<Tandel::Element*>{note, image, pdf, video, browser, table,
                                                                           anchor, output, ipVideo, screen, rdp})
        transaction.addNode(*item, *canvas);
    });
    commit(*first.replica, [&](Tandel::NodeTransaction& transaction) {
      auto* connector = new Fabrel::Connector();
      connector->initName();
      connector->src() = QString::fromUtf8(ids.note);
      connector->dst() = QString::fromUtf8(ids.table);
      Tandel::Element* connectorHost = canvas;
      if (Fabrel::ConnectorContainer* container = canvas->connectors())
        connectorHost = container;
      transaction.addNode(*connector, *connectorHost);
      auto* folder = new Fabrel::Folder();
      folder->initName();
      ids.folder = folder->name();
      auto* entry = new Fabrel::FolderItem();
      entry->initName();
      auto* content = new Fabrel::Note();
      content->setName("content");
      entry->addAttribute("content", content);
      folder->addAttribute(entry->name(), entry);
      transaction.addNode(*folder, *canvas);
    });
    waitFor([&] { return second.find<Fabrel::Table>(ids.table) && second.find<Fabrel::Note>(ids.inner); },
            "the second caller sees the items");
    expectFreshLists(first);
    expectFreshLists(second);

    struct Row
    {
      const char* name;
      std::function<void()> change;
      /// Holds once both replicas show the change.
      std::function<bool()> arrived;
      /// Whether the owner's all-items list shows the change.
      bool showsInTheList = true;
    };
    auto answered = [&](int requestId) {
      EXPECT_TRUE(pump([&] { return !answersTo(requestId).empty(); }));
      const std::vector<Recorded> answers = answersTo(requestId);
      ASSERT_EQ(answers.size(), size_t(1));
      EXPECT_FALSE(answers[0].isStatus && answers[0].code != 0) << answers[0].text;
    };
    // The move of the element `id` under the host `to` finds on a replica.
    auto moveRow = [&](const char* name, const QByteArray& id,
                       const std::function<Tandel::Element*(const Caller&)>& to) {
      return Row{name,
                 [&, id, to] {
                   commit(*first.replica, [&](Tandel::NodeTransaction& transaction) {
                     transaction.reparentNode(*first.find<Tandel::Element>(id), to(first));
                   });
                 },
                 [&, id, to] {
                   auto* element = second.find<Tandel::Element>(id);
                   return element && element->host() == to(second);
                 }};
    };
    auto noteTitle = [&](const Caller& caller) {
      auto* note = caller.find<Fabrel::Note>(ids.note);
      return note ? note->title().value() : QString();
    };
    const Row rows[] = {
      {"a value set by this REST caller",
       [&] {
         Callory::VariantMap parameters;
         parameters.insert(QStringLiteral("title"), QStringLiteral("set over REST"));
         const int requestId = ++m_requestId;
         first.model->setElement(Callory::Request{requestId, {}, {}}, typeid(Fabrel::Note), QString::fromUtf8(ids.note),
                                 parameters);
         answered(requestId);
       },
       [&] { return noteTitle(first) == "set over REST" && noteTitle(second) == "set over REST"; }},
      {"a child added",
       [&] {
         commit(*first.replica, [&](Tandel::NodeTransaction& transaction) {
           auto* child = new Fabrel::Note();
           child->setName("added-child");
           transaction.addNode(*child, *first.find<Fabrel::Note>(ids.note));
         });
       },
       [&] { return first.find<Fabrel::Note>("added-child") && second.find<Fabrel::Note>("added-child"); }},
      {"a child removed",
       [&] {
         commit(*first.replica, [&](Tandel::NodeTransaction& transaction) {
           transaction.deleteNode(*first.find<Fabrel::Note>(ids.inner));
         });
       },
       [&] { return !first.find<Fabrel::Note>(ids.inner) && !second.find<Fabrel::Note>(ids.inner); }},
      {"an annotation added to the note",
       [&] {
         commit(*first.replica, [&](Tandel::NodeTransaction& transaction) {
           auto* annotation = new Fabrel::Annotation();
           annotation->setName("added-annotation");
           transaction.addNode(*annotation, *first.find<Fabrel::Note>(ids.note));
         });
       },
       [&] {
         return first.find<Fabrel::Annotation>("added-annotation") &&
                second.find<Fabrel::Annotation>("added-annotation");
       },
       false},
      {"an annotation redrawn",
       [&] {
         commit(*first.replica, [&](Tandel::NodeTransaction& transaction) {
           auto* annotation = first.find<Fabrel::Annotation>(ids.annotation);
           transaction.setVectorAttributeValue(
             annotation->points(), std::vector<Glimra::BezierNode>{Glimra::BezierNode(
                                     Geomi::Vector3f(1, 2, 3), Geomi::Vector3f(4, 5, 6), Geomi::Vector3f(7, 8, 9))});
         });
       },
       [&] {
         auto* annotation = second.find<Fabrel::Annotation>(ids.annotation);
         return annotation && annotation->points().size() == 1;
       },
       false},
      {"an annotation recoloured",
       [&] {
         commit(*first.replica, [&](Tandel::NodeTransaction& transaction) {
           transaction.setAttributeValue(first.find<Fabrel::Annotation>(ids.annotation)->lineColor(),
                                         Torvik::ColorPMA(0.5f, 0.25f, 0.0f, 1.0f));
         });
       },
       [&] {
         auto* annotation = second.find<Fabrel::Annotation>(ids.annotation);
         return annotation && annotation->lineColor().value().red() == 0.5f;
       },
       false},
      {"an annotation removed",
       [&] {
         commit(*first.replica, [&](Tandel::NodeTransaction& transaction) {
           transaction.deleteNode(*first.find<Fabrel::Annotation>("added-annotation"));
         });
       },
       [&] {
         return !first.find<Fabrel::Annotation>("added-annotation") &&
                !second.find<Fabrel::Annotation>("added-annotation");
       },
       false},
      moveRow("an item moved under another", ids.image,
              [&](const Caller& caller) -> Tandel::Element* { return caller.find<Fabrel::Note>(ids.note); }),
      moveRow("an item moved into a folder, out of the lists", ids.table,
              [&](const Caller& caller) -> Tandel::Element* { return caller.find<Fabrel::Folder>(ids.folder); }),
      moveRow("an item back out of the folder", ids.table,
              [](const Caller& caller) -> Tandel::Element* { return caller.canvas(); }),
      {"an asset set for the image",
       [&] {
         const Fabrel::AssetFile::SetAssetFuture set =
           first.find<Fabrel::ImageAsset>(ids.image)->source().setAssetFromBuffer(
             QByteArrayLiteral("the bytes of a picture"), QStringLiteral("picture.png"));
         ASSERT_TRUE(settle(set.done));
         ASSERT_EQ(outcomeOf(set.done), "ok");
       },
       [&] {
         auto* mine = first.find<Fabrel::ImageAsset>(ids.image);
         auto* theirs = second.find<Fabrel::ImageAsset>(ids.image);
         return mine && theirs && !mine->source().publicHashHex().isEmpty() &&
                !theirs->source().publicHashHex().isEmpty();
       }},
      {"an item deleted over REST",
       [&] {
         const int requestId = ++m_requestId;
         first.model->deleteElement(Callory::Request{requestId, {}, {}}, typeid(Fabrel::AnyWidget),
                                    QString::fromUtf8(ids.browser), {});
         answered(requestId);
       },
       [&] { return !first.find<Fabrel::Browser>(ids.browser) && !second.find<Fabrel::Browser>(ids.browser); }},
      {"the canvas's anchor order",
       [&] {
         const int64_t anchorId = first.find<Fabrel::Anchor>(ids.anchor)->anchorId().value();
         commit(*first.replica, [&](Tandel::NodeTransaction& transaction) {
           transaction.setVectorAttributeValue(first.canvas()->anchorIds, std::vector<int64_t>{anchorId + 1, anchorId});
         });
       },
       [&] { return first.canvas()->anchorIds.size() == 2 && second.canvas()->anchorIds.size() == 2; }},
      {"a change by another engine client of the canvas",
       [&] {
         commit(*second.replica, [&](Tandel::NodeTransaction& transaction) {
           transaction.setAttributeValue(second.find<Fabrel::Table>(ids.table)->title, QStringLiteral("from a peer"));
         });
       },
       [&] {
         auto* table = first.find<Fabrel::Table>(ids.table);
         return table && table->title.value() == "from a peer";
       }},
      {"a change by another REST caller",
       [&] {
         Callory::VariantMap parameters;
         parameters.insert(QStringLiteral("text"), QStringLiteral("from the other caller"));
         const int requestId = ++m_requestId;
         second.model->setElement(Callory::Request{requestId, {}, {}}, typeid(Fabrel::Note),
                                  QString::fromUtf8(ids.note), parameters);
         answered(requestId);
       },
       [&] {
         auto* note = first.find<Fabrel::Note>(ids.note);
         return note && note->text().value() == "from the other caller";
       }},
      {"the second caller's right reduced to viewing", [&] { permit(other, canvasId, Tandel::Permission::View); },
       [&] { return true; }, false},
      {"a change the viewer still sees",
       [&] {
         commit(*first.replica, [&](Tandel::NodeTransaction& transaction) {
           transaction.setAttributeValue(first.find<Fabrel::ImageAsset>(ids.image)->title(), QStringLiteral("seen"));
         });
       },
       [&] {
         auto* image = second.find<Fabrel::ImageAsset>(ids.image);
         return image && image->title().value() == "seen";
       }},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      const std::string before = list(first, routes().front());
      row.change();
      waitFor(row.arrived, row.name);
      // The lists below are joined from the texts kept before the change,
      // all but the changed ones.
      EXPECT_GT(Callory::CalloryTestAccess::keptItems(*first.model).count(), 0);
      EXPECT_GT(Callory::CalloryTestAccess::keptItems(*second.model).count(), 0);
      expectFreshLists(first);
      expectFreshLists(second);
      if (row.showsInTheList)
      {
        EXPECT_NE(list(first, routes().front()), before);
      }
    }
  }

  // Once a caller's right on the canvas is taken away, the engine ends its
  // subscription and its list requests are refused: the text kept for it
  // before is never answered again.
  TEST_P(ItemListKeptTest, NoKeptListOnceTheRightIsTakenAway)
  {
    const Tandel::User owner = addUser(true);
    const Tandel::User other = addKnownUser();
    const QString canvasId = QString::fromUtf8(addCanvas(owner.id, QStringLiteral("None")));
    permit(other, canvasId, Tandel::Permission::Edit);
    const QByteArray address = "10.9.8.6";
    const Tandel::PlainUserToken token = tokenOf(other);
    const Caller caller = callerOf(other, canvasId, address, token);
    ASSERT_TRUE(caller.model);
    const Route notes{typeid(Fabrel::Note), false};
    // The list through the whole request road: the token, the caller's
    // connection and the model it opened.
    auto viaRoad = [&] {
      const int requestId = ++m_requestId;
      Callory::CalloryTestAccess::getElementList(
        *callory, Callory::Request{requestId, address, token.plainToken.toUtf8()}, false,
        Callory::DocumentLocator{canvasId, GCI_CANVAS}, GCI_NOTE_WIDGET, QString());
      EXPECT_TRUE(pump([&] { return !answersTo(requestId).empty(); }));
      const std::vector<Recorded> answers = answersTo(requestId);
      EXPECT_EQ(answers.size(), size_t(1));
      return answers.empty() ? Recorded{} : answers.front();
    };
    const Recorded before = viaRoad();
    EXPECT_FALSE(before.isStatus);
    EXPECT_EQ(before.text, "[]");
    EXPECT_TRUE(isKept(caller, notes));

    permit(other, canvasId, Tandel::Permission::None);
    EXPECT_TRUE(pump([&] { return caller.replica->state() != Tandel::ConnectionStateConnected; }));
    const Recorded after = viaRoad();
    EXPECT_TRUE(after.isStatus);
    EXPECT_EQ(after.code, int(ERR_CODE_FORBIDDEN));
    EXPECT_EQ(after.text, "Permission denied");
  }

  // Two callers of one canvas with different rights keep texts of their own,
  // each under its own audience; a model whose acting user changes finds no
  // text kept for the one before.
  TEST_P(ItemListKeptTest, CallersWithDifferentRightsNeverShareAKeptText)
  {
    const Tandel::User owner = addUser(true);
    const Tandel::User viewer = addKnownUser();
    const QString canvasId = QString::fromUtf8(addCanvas(owner.id, QStringLiteral("None")));
    permit(viewer, canvasId, Tandel::Permission::View);
    const Caller editing = callerOf(owner, canvasId, "10.9.8.3");
    const Caller viewing = callerOf(viewer, canvasId, "10.9.8.4");
    ASSERT_TRUE(editing.model && viewing.model);
    ASSERT_NE(editing.model, viewing.model);
    EXPECT_TRUE(viewing.replica->isViewOnly());
    EXPECT_FALSE(editing.replica->isViewOnly());

    const Route all = routes().front();
    const std::string editorsList = list(editing, all);
    const std::string viewersList = list(viewing, all);
    EXPECT_TRUE(isKept(editing, all));
    EXPECT_TRUE(isKept(viewing, all));
    const Callory::KeptItemLists& editorsTexts = Callory::CalloryTestAccess::keptLists(*editing.model);
    const Callory::KeptItemLists& viewersTexts = Callory::CalloryTestAccess::keptLists(*viewing.model);
    EXPECT_NE(&editorsTexts, &viewersTexts);
    // Each caller's element texts are its own replica's: two stores, each
    // with a text of every element it listed.
    const Callory::KeptItemTexts& editorsItems = Callory::CalloryTestAccess::keptItems(*editing.model);
    const Callory::KeptItemTexts& viewersItems = Callory::CalloryTestAccess::keptItems(*viewing.model);
    EXPECT_NE(&editorsItems, &viewersItems);
    EXPECT_GT(viewersItems.count(), 0);
    EXPECT_EQ(viewersItems.bytes(), editorsItems.bytes());
    // The viewer's audience finds nothing among the editor's texts.
    const Callory::KeptItemLists::Key viewersKey{all.type, all.withAnnotations,
                                                 Callory::KeptItemLists::Audience::of(viewer, true)};
    EXPECT_EQ(editorsTexts.find(viewersKey, editing.replica->revision()), nullptr);

    // The editor's model acting for the viewer builds anew and keeps that
    // text under the viewer's audience, in the place of the editor's.
    editing.model->setActingUser(viewer);
    EXPECT_FALSE(isKept(editing, all));
    EXPECT_EQ(list(editing, all), editorsList);
    EXPECT_TRUE(isKept(editing, all));
    EXPECT_EQ(editorsTexts.count(), 1);
    EXPECT_EQ(viewersList, editorsList);
  }

  // A list that holds a playing video is built anew for every request, since
  // its position moves with the time: two reads at different times differ,
  // and nothing is kept for it; the lists without the video are kept.
  TEST_P(ItemListKeptTest, AListWithAPlayingVideoIsNeverKept)
  {
    const Caller caller = ownerOfNewCanvas("10.9.8.5");
    ASSERT_TRUE(caller.model);
    Fabrel::SharedCanvas* canvas = caller.canvas();
    ASSERT_TRUE(canvas);
    commit(*caller.replica, [&](Tandel::NodeTransaction& transaction) {
      auto* video = new Fabrel::VideoAsset();
      video->initName();
      video->seekPosition() = 10.0f;
      video->seekTimestamp() = Torvik::TimeStamp::currentTime();
      video->playbackState() = Fabrel::PlaybackState::Playing;
      transaction.addNode(*video, *canvas);
      auto* note = new Fabrel::Note();
      note->initName();
      transaction.addNode(*note, *canvas);
    });
    const Route videos{typeid(Fabrel::VideoAsset), false};
    const Route notes{typeid(Fabrel::Note), false};
    const std::string earlier = list(caller, videos);
    EXPECT_FALSE(isKept(caller, videos));
    EXPECT_FALSE(isKept(caller, routes().front()));
    (void)list(caller, routes().front());
    EXPECT_FALSE(isKept(caller, routes().front()));
    (void)list(caller, notes);
    EXPECT_TRUE(isKept(caller, notes));
    // A fresh build a few milliseconds later shows another position.
    const Torvik::TimeStamp start = Torvik::TimeStamp::currentTime();
    ASSERT_TRUE(pump([&] { return (Torvik::TimeStamp::currentTime() - start).milliseconds() >= 5; }));
    const std::string later = list(caller, videos);
    EXPECT_NE(later, earlier);
    EXPECT_NE(later.find(R"("playback_state":"PLAYING")"), std::string::npos) << later;
    EXPECT_FALSE(isKept(caller, videos));
  }

  // An element's texts live while the element does: a list keeps one text
  // per element it shows, all the list's bytes but the brackets and commas,
  // and a deleted item takes its text and its watching with it.
  TEST_P(ItemListKeptTest, KeptTextsGoWithTheirElements)
  {
    const Caller caller = ownerOfNewCanvas("10.9.8.7");
    ASSERT_TRUE(caller.model);
    Fabrel::SharedCanvas* canvas = caller.canvas();
    ASSERT_TRUE(canvas);
    std::vector<QByteArray> notes;
    commit(*caller.replica, [&](Tandel::NodeTransaction& transaction) {
      for (int i = 0; i < 3; ++i)
      {
        auto* note = new Fabrel::Note();
        note->initName();
        note->text() = QStringLiteral("note %1").arg(i);
        notes.push_back(note->name());
        transaction.addNode(*note, *canvas);
      }
    });
    const Route route{typeid(Fabrel::Note), false};
    const Callory::KeptItemTexts& texts = Callory::CalloryTestAccess::keptItems(*caller.model);
    const std::string before = list(caller, route);
    EXPECT_EQ(texts.watchedCount(), 3);
    EXPECT_EQ(texts.count(), 3);
    EXPECT_EQ(texts.bytes(), qsizetype(before.size() - 4));

    commit(*caller.replica,
           [&](Tandel::NodeTransaction& transaction) { transaction.deleteNode(*caller.find<Fabrel::Note>(notes[1])); });
    EXPECT_EQ(texts.watchedCount(), 2);
    EXPECT_EQ(texts.count(), 2);
    Callory::Filter filter(route.type);
    const std::string after = list(caller, route);
    EXPECT_EQ(after, referenceList(*canvas, filter, {Torvik::TimeStamp::currentTime(), canvas}));
    EXPECT_EQ(texts.bytes(), qsizetype(after.size() - 3));
  }

  INSTANTIATE_TEST_SUITE_P(Storage, ItemListKeptTest,
                           testing::Values(TandelTest::ServerStorage::Files, TandelTest::ServerStorage::Postgres),
                           storageParam);
} // namespace ItemListKeptTestDetail
