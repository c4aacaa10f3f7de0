// PermissionSyncTest.cpp - document connections under the permission
// manager, on a started server in both storage modes, with two users signed
// in by their tokens over loopback sockets: a view-only subscriber gets the
// canvas and none of its writes is applied; a folder-tree node kept from a
// user is never introduced to it and arrives when a share grants it; a right
// taken away mid-session hides what it showed and refuses the next change;
// another user's canvas is refused at subscribe; a client state names a
// canvas only while its user may see it.
#include "support/DocConnTestSupport.hpp"
#include "support/DocHandlerTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/ServerTestSupport.hpp"
#include "support/SyncTestSupport.hpp"
#include "support/TwoUserTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>


#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>

using namespace Tandel;
using namespace TandelTest;
using DocConnTest::NodeSyncBundle;

namespace
{
  constexpr uint32_t PermissionSyncIndexWire = 1;
  constexpr uint32_t CanvasWire = 2;
  constexpr uint32_t PermissionSyncStateWire = 3;
  /// The read id a client gives the attribute it changes.
  constexpr uint32_t ChangedReadId = 50;

  using PermissionSyncPeer = LoopbackPeer;

  class PermissionSyncTest : public TwoUserServerTest
  {
  protected:
    PermissionSyncTest()
    {
      // A client state names canvases by their ids.
      addTypeFile(QStringLiteral("client-state.sql"),
                  "CREATE TABLE client_state_roots (\n) INHERITS (nodes);\n"
                  "CREATE TABLE canvas_views (\n  canvas_id text\n) INHERITS (nodes);\n");
    }

    void SetUp() override
    {
      ASSERT_NO_FATAL_FAILURE(TwoUserServerTest::SetUp());
      canvas = addCanvas(QStringLiteral("Ann's plan"));
      auto made = index().createCanvasDocument(canvas, ActingUser(ann, "127.0.0.1"), index().homeFolder(ann.id)->guid(),
                                               ServerIndex::SkipPermissionCheck);
      ASSERT_TRUE(made.hasValue());
      entry = made.value();
      title = canvas->rootNode()->setStringAttributeValue("title", QStringLiteral("first"));
      ASSERT_TRUE(title);
    }

    /// The client names the attribute by its own id, as its introduction would.
    void bindReadId(const PermissionSyncPeer& peer, uint32_t wire, const std::shared_ptr<ServerAttribute>& attribute)
    {
      const auto dc = documentConnection(peer, wire);
      ASSERT_TRUE(dc);
      DocConnTest::bindAttributeReadId(*dc, ChangedReadId, attribute);
    }

    /// Sends a value change of the bound attribute on the wire id, then a
    /// document end on `endWire` (an open document's); waits for the server's
    /// answer to that end, so everything before it has been handled.
    void sendChange(PermissionSyncPeer& peer, uint32_t wire, const QString& value, uint32_t endWire = 0)
    {
      const int ends = peer.count(QStringLiteral("doc-end"));
      NodeSyncBundle change;
      change.active(wire).attributeSimpleChange(ChangedReadId, SyncTest::textBytes(value));
      ASSERT_TRUE(peer.engine->send(2, change.bytes()));
      NodeSyncBundle end;
      end.active(endWire ? endWire : wire).documentEnd();
      ASSERT_TRUE(peer.engine->send(2, end.bytes()));
      ASSERT_TRUE(f.waitUntil([&] { return peer.count(QStringLiteral("doc-end")) > ends; }));
      f.processEvents();
    }

    QString titleValue() const { return title->stringValue().value_or(QStringLiteral("<unset>")); }

    std::shared_ptr<ServerDocument> canvas;
    std::shared_ptr<ServerNode> entry;
    std::shared_ptr<ServerAttributeSimple> title;
  };

  QString permissionSyncHex(const QString& text) { return QString::fromLatin1(SyncTest::textBytes(text).toHex()); }
} // namespace

// At subscribe: the owner may edit, a user the canvas is shared with for
// viewing gets it view-only, and a canvas in another user's home folder is
// refused without a byte of it sent.
TEST_P(PermissionSyncTest, SubscribeFollowsTheRights)
{
  ASSERT_NO_FATAL_FAILURE(signIn(annPeer, ann));
  ASSERT_NO_FATAL_FAILURE(signIn(benPeer, ben));

  const auto refused = subscribe(benPeer, canvas->documentId(), CanvasWire);
  EXPECT_EQ(refused.result, MessageDocumentSubscribeResponse::RESULT_DENIED);
  EXPECT_EQ(refused.message, QStringLiteral("Permission denied"));
  EXPECT_FALSE(documentConnection(benPeer, CanvasWire));
  EXPECT_FALSE(benPeer.hasLine(canvas->rootNode()->guid()));

  const auto owner = subscribe(annPeer, canvas->documentId(), CanvasWire);
  EXPECT_EQ(owner.result, MessageDocumentSubscribeResponse::RESULT_SUBSCRIBED);
  EXPECT_EQ(owner.flags & MessageDocumentSubscribeResponse::FLAG_VIEW_ONLY, 0u);

  ASSERT_TRUE(permissions().setUserPermissionOverride(ben.id, entry, Permission::View));
  const auto viewer = subscribe(benPeer, canvas->documentId(), CanvasWire + 1);
  EXPECT_EQ(viewer.result, MessageDocumentSubscribeResponse::RESULT_SUBSCRIBED);
  EXPECT_EQ(viewer.flags & MessageDocumentSubscribeResponse::FLAG_VIEW_ONLY, 1u);
  const auto dc = documentConnection(benPeer, CanvasWire + 1);
  ASSERT_TRUE(dc);
  EXPECT_TRUE(dc->isViewOnly());
}

// A view-only subscriber gets the whole canvas and hears the owner's
// changes; none of its own changes is applied: it gets the server's value
// back, and the owner hears nothing.
TEST_P(PermissionSyncTest, ViewOnlySubscriberWritesNothing)
{
  ASSERT_TRUE(permissions().setUserPermissionOverride(ben.id, entry, Permission::View));
  ASSERT_NO_FATAL_FAILURE(signIn(annPeer, ann));
  ASSERT_NO_FATAL_FAILURE(signIn(benPeer, ben));
  ASSERT_EQ(subscribe(annPeer, canvas->documentId(), CanvasWire).result, 1);
  ASSERT_EQ(subscribe(benPeer, canvas->documentId(), CanvasWire).result, 1);
  EXPECT_TRUE(benPeer.hasLine(QStringLiteral("doc-begin")));
  EXPECT_TRUE(benPeer.hasLine(QStringLiteral("root ") + canvas->rootNode()->guid()));
  EXPECT_TRUE(benPeer.hasLine(QStringLiteral(" title ") + permissionSyncHex(QStringLiteral("first"))))
    << benPeer.lines.join('\n').toStdString() << "\n"
    << permissionSyncHex(QStringLiteral("first")).toStdString();

  ASSERT_NO_FATAL_FAILURE(bindReadId(benPeer, CanvasWire, title));
  ASSERT_NO_FATAL_FAILURE(bindReadId(annPeer, CanvasWire, title));
  annPeer.lines.clear();
  benPeer.lines.clear();
  sendChange(benPeer, CanvasWire, QStringLiteral("by ben"));
  EXPECT_EQ(titleValue(), QStringLiteral("first"));
  EXPECT_EQ(benPeer.lines.filter(QStringLiteral("set ")),
            QStringList{QStringLiteral("set w%1 %2")
                          .arg(documentConnection(benPeer, CanvasWire)->attributeWriteId(*title))
                          .arg(permissionSyncHex(QStringLiteral("first")))});
  EXPECT_TRUE(annPeer.lines.filter(QStringLiteral("set ")).isEmpty()) << annPeer.lines.join('\n').toStdString();

  sendChange(annPeer, CanvasWire, QStringLiteral("by ann"));
  EXPECT_EQ(titleValue(), QStringLiteral("by ann"));
  EXPECT_TRUE(f.waitUntil([&] { return benPeer.hasLine(permissionSyncHex(QStringLiteral("by ann"))); }))
    << benPeer.lines.join('\n').toStdString();
}

// A canvas entry in another user's home folder is never introduced to a
// subscriber of the folder tree, its later changes neither; a share brings
// the entry with its current values, its home folder first.
TEST_P(PermissionSyncTest, HiddenEntryAppearsWhenShared)
{
  ASSERT_NO_FATAL_FAILURE(signIn(benPeer, ben));
  ASSERT_EQ(subscribe(benPeer, index().document()->documentId(), PermissionSyncIndexWire).result, 1);
  const QByteArray home = index().homeFolder(ann.id)->guid();
  EXPECT_TRUE(benPeer.hasLine(QStringLiteral("node ") + index().homeFolder(ben.id)->guid()));
  EXPECT_FALSE(benPeer.hasLine(QString::fromUtf8(entry->guid())));
  EXPECT_FALSE(benPeer.hasLine(QString::fromUtf8(home)));

  entry->setStringAttributeValue("canvas-name", QStringLiteral("Renamed while hidden"));
  ASSERT_NO_FATAL_FAILURE(roundTrip(benPeer, PermissionSyncIndexWire));
  EXPECT_FALSE(benPeer.hasLine(permissionSyncHex(QStringLiteral("Renamed while hidden"))));
  EXPECT_FALSE(benPeer.hasLine(QString::fromUtf8(entry->guid())));

  ASSERT_TRUE(permissions().setUserPermissionOverride(ben.id, entry, Permission::View));
  // The introduction may reach the client in more than one delivery: the
  // wait is for its values too.
  ASSERT_TRUE(f.waitUntil([&] {
    return benPeer.hasLine(QStringLiteral("node ") + entry->guid()) &&
           benPeer.hasLine(permissionSyncHex(QStringLiteral("Renamed while hidden")));
  }))
    << benPeer.lines.join('\n').toStdString();
  EXPECT_TRUE(benPeer.hasLine(permissionSyncHex(QStringLiteral("Renamed while hidden"))));
  const auto introduced = [&](const QByteArray& guid) {
    for (int i = 0; i < benPeer.lines.size(); ++i)
    {
      if (benPeer.lines.at(i).startsWith(QStringLiteral("node ") + guid))
        return i;
    }
    return -1;
  };
  EXPECT_GE(introduced(home), 0);
  EXPECT_LT(introduced(home), introduced(entry->guid()));
}

// A right taken away mid-session, on the canvas's entry or on the folder
// above it: lowered to viewing, the canvas connection turns view-only and
// the next change is refused; taken away entirely, the folder tree hides
// the entry, the subscription ends and the next change goes nowhere.
TEST_P(PermissionSyncTest, RevokedRightHidesAndRefuses)
{
  struct Row
  {
    const char* name;
    bool onFolder;
    bool keepView;
  };
  const Row rows[] = {
    {"entry, edit to view", false, true},
    {"entry, cleared", false, false},
    {"folder, edit to view", true, true},
    {"folder, cleared", true, false},
  };
  ASSERT_NO_FATAL_FAILURE(signIn(benPeer, ben));
  ASSERT_EQ(subscribe(benPeer, index().document()->documentId(), PermissionSyncIndexWire).result, 1);
  const std::shared_ptr<ServerNode> home = index().homeFolder(ann.id);
  uint32_t wire = CanvasWire;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const std::shared_ptr<ServerNode> shared = row.onFolder ? home : entry;
    ASSERT_TRUE(permissions().setUserPermissionOverride(ben.id, shared, Permission::Edit));
    ASSERT_TRUE(f.waitUntil([&] { return benPeer.hasLine(QStringLiteral("node ") + entry->guid()); }));
    ++wire;
    const auto answer = subscribe(benPeer, canvas->documentId(), wire);
    ASSERT_EQ(answer.result, 1);
    ASSERT_EQ(answer.flags, 0u);
    ASSERT_NO_FATAL_FAILURE(bindReadId(benPeer, wire, title));
    sendChange(benPeer, wire, QString::fromUtf8(row.name), PermissionSyncIndexWire);
    ASSERT_EQ(titleValue(), QString::fromUtf8(row.name));

    benPeer.lines.clear();
    if (row.keepView)
      ASSERT_TRUE(permissions().setUserPermissionOverride(ben.id, shared, Permission::View));
    else
      ASSERT_TRUE(permissions().clearUserPermissionOverride(ben.id, shared));
    ASSERT_NO_FATAL_FAILURE(roundTrip(benPeer, PermissionSyncIndexWire));
    const auto dc = documentConnection(benPeer, wire);
    if (row.keepView)
    {
      ASSERT_TRUE(dc);
      EXPECT_TRUE(dc->isViewOnly());
      EXPECT_FALSE(benPeer.hasLine(QStringLiteral("delete ") + entry->guid()));
    }
    else
    {
      EXPECT_FALSE(dc);
      // The entry leaves the tree from its highest hidden folder down,
      // children before parents.
      const QStringList deletes = benPeer.lines.filter(QStringLiteral("delete "));
      const qsizetype entryAt = deletes.indexOf(QStringLiteral("delete %1 1").arg(QString::fromUtf8(entry->guid())));
      EXPECT_GE(entryAt, 0) << benPeer.lines.join('\n').toStdString();
      ASSERT_FALSE(deletes.isEmpty());
      EXPECT_EQ(deletes.last(), QStringLiteral("delete %1 1").arg(QString::fromUtf8(home->guid())));
      EXPECT_LT(entryAt, deletes.size() - 1);
    }
    benPeer.lines.clear();
    sendChange(benPeer, wire, QStringLiteral("after ") + QString::fromUtf8(row.name), PermissionSyncIndexWire);
    EXPECT_EQ(titleValue(), QString::fromUtf8(row.name));
    if (row.keepView)
    {
      EXPECT_TRUE(benPeer.hasLine(QStringLiteral(" ") + permissionSyncHex(QString::fromUtf8(row.name))));
    }
    (void)permissions().clearUserPermissionOverride(ben.id, shared);
    f.processEvents();
  }
}

// Lowered and raised again: an open canvas connection follows each change of
// the edit right at once.
TEST_P(PermissionSyncTest, ViewOnlyFollowsTheEditRight)
{
  ASSERT_NO_FATAL_FAILURE(signIn(benPeer, ben));
  ASSERT_TRUE(permissions().setUserPermissionOverride(ben.id, entry, Permission::View));
  ASSERT_EQ(subscribe(benPeer, canvas->documentId(), CanvasWire).result, 1);
  const auto dc = documentConnection(benPeer, CanvasWire);
  ASSERT_TRUE(dc);
  ASSERT_NO_FATAL_FAILURE(bindReadId(benPeer, CanvasWire, title));
  const struct
  {
    Permission level;
    bool viewOnly;
    const char* value;
  } steps[] = {{Permission::View, true, "first"},
               {Permission::Edit, false, "edit 1"},
               {Permission::View, true, "edit 1"},
               {Permission::Edit, false, "edit 3"}};
  int n = 0;
  for (const auto& step : steps)
  {
    SCOPED_TRACE(n);
    (void)permissions().setUserPermissionOverride(ben.id, entry, step.level);
    EXPECT_EQ(dc->isViewOnly(), step.viewOnly);
    sendChange(benPeer, CanvasWire, QStringLiteral("edit %1").arg(n++));
    EXPECT_EQ(titleValue(), QString::fromUtf8(step.value));
  }
}

// A client state names a canvas only while its user may see the canvas's
// entry: kept back at first, sent when shared (on the entry or the folder
// above), emptied when taken away or pointed at a canvas the user may not see.
TEST_P(PermissionSyncTest, ClientStateNamesOnlyVisibleCanvases)
{
  auto types = std::make_shared<ServerDocumentNodeTypes>("client-state");
  ASSERT_TRUE(ServerNodeTypeParserPSQL::parse(*types, f.dir.filePath(QStringLiteral("types/client-state.sql"))));
  const QByteArray stateId = generateUuid();
  auto state = f.makeDocument(stateId, "client-state", generateUuid(), "client_state_root", types, "state");
  state->setDocumentName(QStringLiteral("state"));
  state->setDocumentState(DocumentStateActiveAutosave);
  ASSERT_TRUE(f.server->documents()->addDocument(state, true));
  auto view = std::make_shared<ServerNode>(state.get());
  view->setTypeName("canvas_view");
  view->setGuid(generateUuid());
  view->setName("view");
  state->rootNode()->addChildNode(view, true);
  const auto canvasId = view->setStringAttributeValue("canvas-id", QString::fromUtf8(canvas->documentId()));
  ASSERT_TRUE(canvasId);

  ASSERT_NO_FATAL_FAILURE(signIn(benPeer, ben));
  ASSERT_EQ(subscribe(benPeer, stateId, PermissionSyncStateWire).result, 1);
  const QString idHex = permissionSyncHex(QString::fromUtf8(canvas->documentId()));
  EXPECT_TRUE(benPeer.hasLine(QStringLiteral("node ") + view->guid())) << benPeer.lines.join('\n').toStdString();
  EXPECT_FALSE(benPeer.hasLine(QStringLiteral(" canvas-id"))) << benPeer.lines.join('\n').toStdString();

  ASSERT_TRUE(permissions().setUserPermissionOverride(ben.id, entry, Permission::View));
  ASSERT_TRUE(f.waitUntil([&] { return benPeer.hasLine(QStringLiteral(" canvas-id ") + idHex); }))
    << benPeer.lines.join('\n').toStdString();

  benPeer.lines.clear();
  ASSERT_TRUE(permissions().clearUserPermissionOverride(ben.id, entry));
  ASSERT_TRUE(
    f.waitUntil([&] { return benPeer.hasLine(QStringLiteral(" canvas-id ") + permissionSyncHex(QString())); }))
    << benPeer.lines.join('\n').toStdString();
  EXPECT_FALSE(benPeer.hasLine(idHex));
  const auto dc = documentConnection(benPeer, PermissionSyncStateWire);
  ASSERT_TRUE(dc);
  EXPECT_EQ(dc->attributeWriteId(*canvasId), 0u);

  // The same through the folder above the canvas.
  const std::shared_ptr<ServerNode> home = index().homeFolder(ann.id);
  ASSERT_TRUE(permissions().setUserPermissionOverride(ben.id, home, Permission::View));
  ASSERT_TRUE(f.waitUntil([&] { return benPeer.hasLine(QStringLiteral(" canvas-id ") + idHex); }))
    << benPeer.lines.join('\n').toStdString();
  benPeer.lines.clear();
  ASSERT_TRUE(permissions().clearUserPermissionOverride(ben.id, home));
  ASSERT_TRUE(
    f.waitUntil([&] { return benPeer.hasLine(QStringLiteral(" canvas-id ") + permissionSyncHex(QString())); }))
    << benPeer.lines.join('\n').toStdString();
  EXPECT_FALSE(benPeer.hasLine(idHex));

  // Pointed at another hidden canvas while shown: the client gets an empty id.
  ASSERT_TRUE(permissions().setUserPermissionOverride(ben.id, entry, Permission::View));
  ASSERT_TRUE(f.waitUntil([&] { return benPeer.hasLine(QStringLiteral(" canvas-id ") + idHex); }));
  auto other = addCanvas(QStringLiteral("Ann's other"));
  ASSERT_TRUE(index()
                .createCanvasDocument(other, ActingUser(ann, "127.0.0.1"), index().homeFolder(ann.id)->guid(),
                                      ServerIndex::SkipPermissionCheck)
                .hasValue());
  benPeer.lines.clear();
  ASSERT_EQ(view->setStringAttributeValue("canvas-id", QString::fromUtf8(other->documentId())), canvasId);
  EXPECT_TRUE(
    f.waitUntil([&] { return benPeer.hasLine(QStringLiteral(" canvas-id ") + permissionSyncHex(QString())); }))
    << benPeer.lines.join('\n').toStdString();
  EXPECT_FALSE(benPeer.hasLine(permissionSyncHex(QString::fromUtf8(other->documentId()))));
}

// Deleting a marker-card action needs the edit right on the canvas it
// targets; a target that is not loaded allows it, no target refuses it.
TEST_P(PermissionSyncTest, MarkerActionDeletionFollowsItsTarget)
{
  const QString folder = f.dir.filePath(QStringLiteral("actions"));
  ASSERT_TRUE(QDir().mkpath(folder));
  QFile file(QDir(folder).filePath(QStringLiteral("quillon-action.sql")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write("CREATE TABLE action_roots (\n) INHERITS (nodes);\n"
             "CREATE TABLE marker_actions (\n  target text\n) INHERITS (nodes);\n");
  file.close();
  auto types = std::make_shared<ServerDocumentNodeTypes>("quillon-action");
  ASSERT_TRUE(ServerNodeTypeParserPSQL::parse(*types, file.fileName()));
  const QByteArray actionsId = generateUuid();
  auto actions = f.makeDocument(actionsId, "quillon-action", generateUuid(), "action_root", types, "actions");
  actions->setDocumentName(QStringLiteral("actions"));
  actions->setDocumentState(DocumentStateActiveAutosave);
  ASSERT_TRUE(f.server->documents()->addDocument(actions, true));
  // The installation defines no marker-card actions: the document brings its own.
  actions->setNodeTypes(types);

  struct Row
  {
    const char* name;
    std::optional<QByteArray> target;
    bool share;
    bool deleted;
  };
  const Row rows[] = {
    {"no target", std::nullopt, false, false},
    {"target not loaded", QByteArray("no-such-document"), false, true},
    {"target without edit right", canvas->documentId(), false, false},
    {"target with edit right", canvas->documentId(), true, true},
  };
  std::vector<std::shared_ptr<ServerNode>> nodes;
  for (const Row& row : rows)
  {
    auto node = std::make_shared<ServerNode>(actions.get());
    node->setTypeName("marker_action");
    node->setGuid(generateUuid());
    node->setName(row.name);
    actions->rootNode()->addChildNode(node, true);
    if (row.target)
      node->setStringAttributeValue("target", QString::fromUtf8(*row.target));
    nodes.push_back(node);
  }
  ASSERT_NO_FATAL_FAILURE(signIn(benPeer, ben));
  ASSERT_EQ(subscribe(benPeer, actionsId, PermissionSyncStateWire).result, 1);
  uint64_t transaction = 700;
  for (size_t i = 0; i < std::size(rows); ++i)
  {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    if (row.share)
    {
      ASSERT_TRUE(permissions().setUserPermissionOverride(ben.id, entry, Permission::Edit));
    }
    ++transaction;
    NodeSyncBundle remove;
    remove.active(PermissionSyncStateWire)
      .transactionBegin(transaction)
      .deleteByGuid(nodes[i]->guid())
      .transactionEnd(transaction, 0);
    ASSERT_TRUE(benPeer.engine->send(2, remove.bytes()));
    ASSERT_NO_FATAL_FAILURE(roundTrip(benPeer, PermissionSyncStateWire));
    f.processEvents();
    EXPECT_EQ(actions->rootNode()->childNode(row.name) == nullptr, row.deleted);
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, PermissionSyncTest, ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const auto& info) { return std::string(storageName(info.param)); });
