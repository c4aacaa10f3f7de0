// ChangeHandlersTest.cpp - the rules of attribute changes in the server
// index and in client states, on a started server in both storage modes,
// with two users signed in by their tokens over loopback sockets, every
// change sent by the test as a validated transaction: a client state's
// attributes stay their creator's, a workspace's owner-only ones its
// owner's, a video sink's public ones are forwarded to the creator; folder
// and canvas renames need the rename right, and a canvas link permission
// is followed by one permissions-changed notification and one audit row,
// after the value has been stored; guessed canvas passwords in renames and
// deletions are refused by the refusal throttle past the free ones.
#include "support/DocConnTestSupport.hpp"
#include "support/DocHandlerTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/ServerTestSupport.hpp"
#include "support/SyncTestSupport.hpp"
#include "support/TwoUserTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/RefusalThrottle.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ResourcePermissionsAttribute.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sync/HolderT.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>
#include <Tandel/sync/actions/ServerActionAttributeChangeHandlers.hpp>

#include <Async/Future.hpp>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtSql/QSqlQuery>

#include <atomic>
#include <chrono>
#include <memory>

using namespace Tandel;
using namespace TandelTest;
using DocConnTest::NodeSyncBundle;

namespace
{
  constexpr uint32_t IndexWire = 1;
  constexpr uint32_t StateWire = 3;
  constexpr uint32_t FirstReadId = 50;

  using Peer = LoopbackPeer;

  QString hex(const QString& text) { return QString::fromLatin1(SyncTest::textBytes(text).toHex()); }

  class ChangeHandlersTest : public TwoUserServerTest
  {
  protected:
    ChangeHandlersTest()
    {
      addTypeFile(
        QStringLiteral("client-state.sql"),
        "CREATE TABLE client_state_roots (\n) INHERITS (nodes);\n"
        "CREATE TABLE tessary_workspaces (\n  owner integer,\n  server_id text,\n  command text,\n"
        "  pinned text,\n  title text\n) INHERITS (nodes);\n"
        "CREATE TABLE client_state_video_output_sinks (\n  source text,\n  label text\n) INHERITS (nodes);\n");
    }

    void subscribe(Peer& peer, const QByteArray& documentId, uint32_t wire) { open(peer, documentId, wire); }

    /// The client's read id of the attribute, bound as its introduction would.
    uint32_t bind(const Peer& peer, uint32_t wire, const std::shared_ptr<ServerAttribute>& attribute)
    {
      const auto dc = documentConnection(peer, wire);
      EXPECT_TRUE(dc);
      if (!dc)
        return 0;
      const uint32_t readId = m_nextReadId++;
      DocConnTest::bindAttributeReadId(*dc, readId, attribute);
      return readId;
    }

    /// Sends the changes as one validated transaction and answers the
    /// server's response: "<result> <code> <text>", result 0 for accepted.
    /// `endValues` travel with the transaction end, as key-value texts.
    QString transact(Peer& peer, uint32_t wire, const std::vector<std::pair<uint32_t, QByteArray>>& changes,
                     const std::vector<std::pair<QByteArray, QByteArray>>& endValues = {})
    {
      const uint64_t id = ++m_transaction;
      NodeSyncBundle bundle;
      bundle.active(wire).transactionBegin(id);
      for (const auto& [readId, value] : changes)
        bundle.attributeSimpleChange(readId, value);
      bundle.word(MESSAGE_TRANSACTION_END).raw(QByteArray(reinterpret_cast<const char*>(&id), 8)).word(1);
      bundle.word(uint32_t(endValues.size()));
      for (const auto& [key, value] : endValues)
        bundle.text(key).text(value);
      EXPECT_TRUE(peer.engine->send(2, bundle.bytes()));
      const QString prefix = QStringLiteral("response %1 ").arg(id);
      EXPECT_TRUE(f.waitUntil([&] { return !peer.lines.filter(prefix).isEmpty(); }))
        << peer.lines.join('\n').toStdString();
      f.processEvents();
      return DocConnTest::responseOf(peer.lines, id);
    }

    QString change(Peer& peer, uint32_t wire, const std::shared_ptr<ServerAttribute>& attribute, const QString& value)
    {
      return transact(peer, wire, {{bind(peer, wire, attribute), SyncTest::textBytes(value)}});
    }

    /// "action target_type target_id details" of every audit row with one of
    /// the actions, in id order.
    QStringList auditRows(const QString& actionPrefix)
    {
      const auto connection = f.server->auditLog().sqlConnection();
      EXPECT_TRUE(connection);
      if (!connection)
        return {};
      auto rows = Async::via(connection.get(), [raw = connection.get(), actionPrefix] {
        QStringList out;
        QSqlQuery query(raw->db());
        query.prepare(QStringLiteral("SELECT action, target_type, target_id, details FROM audit_logs "
                                     "WHERE action LIKE ? ORDER BY id"));
        query.addBindValue(actionPrefix + QLatin1Char('%'));
        if (query.exec())
        {
          while (query.next())
            out << QStringList{query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                               query.value(3).toString()}
                     .join(QLatin1Char(' '));
        }
        return out;
      });
      EXPECT_TRUE(f.settle(rows));
      return rows.hasValue() ? rows.value() : QStringList();
    }

  private:
    uint32_t m_nextReadId = FirstReadId;
    uint64_t m_transaction = 900;
  };

  /// A client state whose root was introduced by `creator`'s connection.
  struct ClientState
  {
    std::shared_ptr<ServerDocument> document;
    QByteArray id;
  };
} // namespace

// In a client state the creator changes every attribute but the owner-only
// ones of another user's workspace; another user changes only the owner-only
// attributes of a workspace it owns (or one owned by the server or the
// guest). A refused change leaves the value as it was.
TEST_P(ChangeHandlersTest, ClientStateFollowsCreatorAndOwner)
{
  auto types = std::make_shared<ServerDocumentNodeTypes>("client-state");
  ASSERT_TRUE(ServerNodeTypeParserPSQL::parse(*types, f.dir.filePath(QStringLiteral("types/client-state.sql"))));
  const QByteArray stateId = generateUuid();
  auto state = f.makeDocument(stateId, "client-state", generateUuid(), "client_state_root", types, "state");
  state->setDocumentName(QStringLiteral("state"));
  state->setDocumentState(DocumentStateActiveAutosave);
  ASSERT_TRUE(f.server->documents()->addDocument(state, true));
  ASSERT_NO_FATAL_FAILURE(signIn(annPeer, ann));
  ASSERT_NO_FATAL_FAILURE(signIn(benPeer, ben));
  state->rootNode()->setMetadata(QStringLiteral("creator_connection_id"), QVariant(uint(annPeer.connectionId)));

  const auto workspace = [&](const QByteArray& name, std::optional<int> owner) {
    auto node = std::make_shared<ServerNode>(state.get());
    node->setTypeName("tessary_workspace");
    node->setGuid(generateUuid());
    node->setName(name);
    state->rootNode()->addChildNode(node, true);
    if (owner)
      node->setAttributeValue<int>("owner", *owner);
    node->setStringAttributeValue("pinned", QStringLiteral("no"));
    node->setStringAttributeValue("title", QStringLiteral("start"));
    node->setStringAttributeValue("command", QString());
    return node;
  };
  const auto annsSpace = workspace("ann's", ann.id);
  const auto bensSpace = workspace("ben's", ben.id);
  const auto creatorsSpace = workspace("creator's", 0);
  const auto serversSpace = workspace("server's", 2);
  const auto guestsSpace = workspace("guest's", 100);
  const auto ownerless = workspace("ownerless", std::nullopt);
  ASSERT_NO_FATAL_FAILURE(subscribe(annPeer, stateId, StateWire));
  ASSERT_NO_FATAL_FAILURE(subscribe(benPeer, stateId, StateWire));

  const QString denied = QStringLiteral("Permission denied");
  const QString badCommand = QStringLiteral("Invalid command format");
  struct Row
  {
    const char* name;
    bool byAnn;
    std::shared_ptr<ServerNode> node;
    QByteArray attribute;
    QString value;
    QString refusal;
  };
  const Row rows[] = {
    {"creator, plain attribute", true, bensSpace, "title", "ann title", {}},
    {"other, plain attribute of its own workspace", false, bensSpace, "title", "ben title", denied},
    {"owner, owner-only attribute", false, bensSpace, "pinned", "ben pinned", {}},
    {"creator, another owner's owner-only attribute", true, bensSpace, "pinned", "ann pinned", denied},
    {"other, another owner's owner-only attribute", false, annsSpace, "pinned", "ben pinned", denied},
    {"owner 0 is the creator: creator", true, creatorsSpace, "pinned", "ann pinned", {}},
    {"owner 0 is the creator: other", false, creatorsSpace, "pinned", "ben pinned", denied},
    {"server's workspace is open", false, serversSpace, "pinned", "ben pinned", {}},
    {"guest's workspace is open", false, guestsSpace, "pinned", "ben pinned", {}},
    {"attached workspace without owner", true, ownerless, "pinned", "ann pinned",
     QStringLiteral("Workspace has no owner attribute")},
    {"command of three parts", true, annsSpace, "command", "canvas:ann@example.com:server", {}},
    {"empty command", true, annsSpace, "command", "", {}},
    {"command of two parts", true, annsSpace, "command", "canvas:ann@example.com", badCommand},
    {"command of four parts", true, annsSpace, "command", "canvas:a:b:c", badCommand},
    {"command with empty canvas id", true, annsSpace, "command", ":ann@example.com:server", badCommand},
    {"command of another owner", false, annsSpace, "command", "canvas:ben@example.com:server", denied},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const auto attribute = row.node->childAttribute(row.attribute);
    ASSERT_TRUE(attribute);
    const QString before = row.node->stringAttributeValue(row.attribute).value_or(QStringLiteral("<unset>"));
    Peer& peer = row.byAnn ? annPeer : benPeer;
    const QString answer = change(peer, StateWire, attribute, row.value);
    if (row.refusal.isEmpty())
    {
      EXPECT_TRUE(answer.startsWith(QStringLiteral("0 0 "))) << answer.toStdString();
      EXPECT_EQ(row.node->stringAttributeValue(row.attribute), row.value);
    }
    else
    {
      EXPECT_TRUE(answer.endsWith(QLatin1Char(' ') + row.refusal)) << answer.toStdString();
      EXPECT_TRUE(answer.startsWith(QStringLiteral("1 "))) << answer.toStdString();
      EXPECT_EQ(row.node->stringAttributeValue(row.attribute), before);
    }
  }
}

// The public attributes of a video output sink: any user may change them,
// and a change by another than the creator goes to the creator's connection
// to be validated there; its other attributes stay the creator's.
TEST_P(ChangeHandlersTest, SinkChangesOfOthersGoToTheCreator)
{
  auto types = std::make_shared<ServerDocumentNodeTypes>("client-state");
  ASSERT_TRUE(ServerNodeTypeParserPSQL::parse(*types, f.dir.filePath(QStringLiteral("types/client-state.sql"))));
  const QByteArray stateId = generateUuid();
  auto state = f.makeDocument(stateId, "client-state", generateUuid(), "client_state_root", types, "state");
  state->setDocumentName(QStringLiteral("state"));
  state->setDocumentState(DocumentStateActiveAutosave);
  ASSERT_TRUE(f.server->documents()->addDocument(state, true));
  ASSERT_NO_FATAL_FAILURE(signIn(annPeer, ann));
  ASSERT_NO_FATAL_FAILURE(signIn(benPeer, ben));
  state->rootNode()->setMetadata(QStringLiteral("creator_connection_id"), QVariant(uint(annPeer.connectionId)));
  auto sink = std::make_shared<ServerNode>(state.get());
  sink->setTypeName("client_state_video_output_sink");
  sink->setGuid(generateUuid());
  sink->setName("sink");
  state->rootNode()->addChildNode(sink, true);
  const auto source = sink->setStringAttributeValue("source", QStringLiteral("camera"));
  const auto label = sink->setStringAttributeValue("label", QStringLiteral("front"));
  ASSERT_NO_FATAL_FAILURE(subscribe(annPeer, stateId, StateWire));
  ASSERT_NO_FATAL_FAILURE(subscribe(benPeer, stateId, StateWire));

  // The creator's own change is applied at once.
  EXPECT_TRUE(change(annPeer, StateWire, source, QStringLiteral("screen")).startsWith(QStringLiteral("0 0 ")));
  EXPECT_EQ(sink->stringAttributeValue("source"), QStringLiteral("screen"));

  // Another user's label change is refused; its source change is forwarded.
  EXPECT_TRUE(change(benPeer, StateWire, label, QStringLiteral("back")).endsWith(QStringLiteral(" Permission denied")));
  EXPECT_EQ(sink->stringAttributeValue("label"), QStringLiteral("front"));

  annPeer.lines.clear();
  const uint32_t readId = bind(benPeer, StateWire, source);
  NodeSyncBundle bundle;
  bundle.active(StateWire).transactionBegin(77).attributeSimpleChange(readId, SyncTest::textBytes("window"));
  bundle.transactionEnd(77, 1);
  ASSERT_TRUE(benPeer.engine->send(2, bundle.bytes()));
  const QString forwarded = hex(QStringLiteral("window"));
  ASSERT_TRUE(f.waitUntil([&] { return !annPeer.lines.filter(forwarded).isEmpty(); }))
    << annPeer.lines.join('\n').toStdString();
  const auto annDc = documentConnection(annPeer, StateWire);
  ASSERT_TRUE(annDc);
  EXPECT_EQ(annPeer.lines.filter(forwarded),
            QStringList{QStringLiteral("set w%1 %2").arg(annDc->attributeWriteId(*source)).arg(forwarded)});
  // Not applied before the creator has answered.
  EXPECT_EQ(sink->stringAttributeValue("source"), QStringLiteral("screen"));
}

// Renaming a folder or a canvas entry needs the rename right: refused, the
// name stays; accepted, the folder takes the name and one audit row names
// the folder by its guid; the canvas document takes the new name while the
// entry's own value is kept; a canvas name of 501 UTF-8 bytes is too long,
// 500 pass.
TEST_P(ChangeHandlersTest, RenamesNeedTheRight)
{
  const std::shared_ptr<ServerNode> home = index().homeFolder(ann.id);
  auto folder = std::make_shared<ServerNode>(index().document().get());
  folder->setTypeName("server_index_folder");
  folder->setGuid(generateUuid());
  folder->setName(folder->guid());
  home->addChildNode(folder, true);
  const auto folderName = folder->setStringAttributeValue("folder-name", QStringLiteral("Plans"));

  auto canvas = addCanvas(QStringLiteral("Ann's plan"));
  auto made =
    index().createCanvasDocument(canvas, ActingUser(ann, "127.0.0.1"), home->guid(), ServerIndex::SkipPermissionCheck);
  ASSERT_TRUE(made.hasValue());
  const std::shared_ptr<ServerNode> entry = made.value();
  // The entry's name as a client introduces it.
  const auto canvasName = entry->setStringAttributeValue("canvas-name", QStringLiteral("Ann's plan"));
  ASSERT_TRUE(canvasName);
  const QString entryName = entry->stringAttributeValue("canvas-name").value_or(QString());

  ASSERT_NO_FATAL_FAILURE(signIn(annPeer, ann));
  ASSERT_NO_FATAL_FAILURE(signIn(benPeer, ben));
  ASSERT_TRUE(permissions().setUserPermissionOverride(ben.id, home, Permission::View));
  f.processEvents();
  ASSERT_NO_FATAL_FAILURE(subscribe(annPeer, index().document()->documentId(), IndexWire));
  ASSERT_NO_FATAL_FAILURE(subscribe(benPeer, index().document()->documentId(), IndexWire));

  EXPECT_TRUE(
    change(benPeer, IndexWire, folderName, QStringLiteral("Ben's")).endsWith(QStringLiteral(" Permission denied")));
  EXPECT_EQ(folder->stringAttributeValue("folder-name"), QStringLiteral("Plans"));
  EXPECT_TRUE(
    change(benPeer, IndexWire, canvasName, QStringLiteral("Ben's")).endsWith(QStringLiteral(" Permission denied")));
  EXPECT_EQ(canvas->documentName(), QStringLiteral("Ann's plan"));
  EXPECT_TRUE(auditRows(QStringLiteral("Rename resource")).isEmpty());

  EXPECT_TRUE(change(annPeer, IndexWire, folderName, QStringLiteral("Projects")).startsWith(QStringLiteral("0 0 ")));
  EXPECT_EQ(folder->stringAttributeValue("folder-name"), QStringLiteral("Projects"));

  const QString tooLong = QString(166, QChar(0x20AC)) + QStringLiteral("abc"); // 498 + 3 bytes
  ASSERT_EQ(tooLong.toUtf8().size(), 501);
  EXPECT_TRUE(change(annPeer, IndexWire, canvasName, tooLong).endsWith(QStringLiteral(" Canvas name is too long")));
  EXPECT_EQ(canvas->documentName(), QStringLiteral("Ann's plan"));
  const QString longest = tooLong.left(tooLong.size() - 1);
  EXPECT_TRUE(change(annPeer, IndexWire, canvasName, longest).startsWith(QStringLiteral("0 0 ")));
  EXPECT_EQ(canvas->documentName(), longest);
  EXPECT_EQ(entry->stringAttributeValue("canvas-name"), entryName);

  const QStringList rows = auditRows(QStringLiteral("Rename resource"));
  ASSERT_EQ(rows.size(), 2) << rows.join('\n').toStdString();
  EXPECT_TRUE(rows[0].contains(QStringLiteral("folder ") + QString::fromUtf8(folder->name()))) << rows[0].toStdString();
  EXPECT_TRUE(rows[0].contains(QStringLiteral("Projects"))) << rows[0].toStdString();
  EXPECT_TRUE(rows[1].contains(QStringLiteral("canvas ") + QString::fromUtf8(canvas->documentId())))
    << rows[1].toStdString();
}

// A link-permission change: a value other than None, View or Edit is
// refused; an accepted one raises permissions-changed once, after the value
// is stored, and writes one audit row.
TEST_P(ChangeHandlersTest, LinkPermissionIsFollowedOnce)
{
  const std::shared_ptr<ServerNode> home = index().homeFolder(ann.id);
  auto canvas = addCanvas(QStringLiteral("Linked"));
  auto made =
    index().createCanvasDocument(canvas, ActingUser(ann, "127.0.0.1"), home->guid(), ServerIndex::SkipPermissionCheck);
  ASSERT_TRUE(made.hasValue());
  const std::shared_ptr<ServerNode> entry = made.value();
  auto link = entry->childAttribute("link-permission");
  if (!link)
    link = entry->setStringAttributeValue("link-permission", QStringLiteral("None"));
  ASSERT_TRUE(link);
  ASSERT_NO_FATAL_FAILURE(signIn(annPeer, ann));
  ASSERT_NO_FATAL_FAILURE(subscribe(annPeer, index().document()->documentId(), IndexWire));

  QStringList seen;
  const auto listener = permissions().permissionsChanged.addListener([&](const std::shared_ptr<ServerNode>& node) {
    if (node == entry)
      seen << entry->stringAttributeValue("link-permission").value_or(QStringLiteral("<unset>"));
  });

  EXPECT_TRUE(change(annPeer, IndexWire, link, QStringLiteral("Owner"))
                .endsWith(QStringLiteral(" Invalid value for link-permission")));
  EXPECT_TRUE(seen.isEmpty());
  EXPECT_TRUE(change(annPeer, IndexWire, link, QStringLiteral("View")).startsWith(QStringLiteral("0 0 ")));
  EXPECT_EQ(entry->stringAttributeValue("link-permission"), QStringLiteral("View"));
  EXPECT_EQ(seen, QStringList{QStringLiteral("View")});
  const QStringList rows = auditRows(QStringLiteral("Change link permission"));
  ASSERT_EQ(rows.size(), 1) << rows.join('\n').toStdString();
  EXPECT_TRUE(rows[0].contains(QString::fromUtf8(canvas->documentId()))) << rows[0].toStdString();
  EXPECT_TRUE(rows[0].contains(QStringLiteral("View"))) << rows[0].toStdString();
  permissions().permissionsChanged.removeListener(listener);
}

// Explicit permissions sent as a "permission-overrides" change: refused
// without the right, and two of them in one transaction are refused
// whoever sends them, leaving the rights as they were; one by the owner
// that names the owner again replaces the entries.
TEST_P(ChangeHandlersTest, PermissionOverridesOncePerTransaction)
{
  const std::shared_ptr<ServerNode> home = index().homeFolder(ann.id);
  auto canvas = addCanvas(QStringLiteral("Shared"));
  auto made =
    index().createCanvasDocument(canvas, ActingUser(ann, "127.0.0.1"), home->guid(), ServerIndex::SkipPermissionCheck);
  ASSERT_TRUE(made.hasValue());
  const std::shared_ptr<ServerNode> entry = made.value();
  ASSERT_TRUE(permissions().setUserPermissionOverride(ben.id, home, Permission::View));
  ASSERT_TRUE(permissions().setUserPermissionOverride(ben.id, entry, Permission::View));
  f.processEvents();
  const auto homeOverrides = home->childAttribute("permission-overrides");
  const auto entryOverrides = entry->childAttribute("permission-overrides");
  ASSERT_TRUE(homeOverrides);
  ASSERT_TRUE(entryOverrides);
  ASSERT_NO_FATAL_FAILURE(signIn(annPeer, ann));
  ASSERT_NO_FATAL_FAILURE(signIn(benPeer, ben));
  ASSERT_NO_FATAL_FAILURE(subscribe(annPeer, index().document()->documentId(), IndexWire));
  ASSERT_NO_FATAL_FAILURE(subscribe(benPeer, index().document()->documentId(), IndexWire));

  ResourcePermissions request;
  request.users[ann.id] = PermissionEntry{Permission::Owner, 0};
  request.users[ben.id] = PermissionEntry{Permission::Edit, 0};
  AttributeResourcePermissions encoder;
  encoder.setValue(request);
  const QByteArray bytes = encoder.serializedValue();
  const ActingUser benActing(ben, "127.0.0.1");

  const QString byBen = transact(benPeer, IndexWire, {{bind(benPeer, IndexWire, homeOverrides), bytes}});
  EXPECT_TRUE(byBen.startsWith(QStringLiteral("1 ")) && byBen.endsWith(QStringLiteral(" Permission denied")))
    << byBen.toStdString();
  const QString twice =
    transact(annPeer, IndexWire,
             {{bind(annPeer, IndexWire, homeOverrides), bytes}, {bind(annPeer, IndexWire, entryOverrides), bytes}});
  EXPECT_TRUE(twice.startsWith(QStringLiteral("1 ")) &&
              twice.endsWith(QStringLiteral(" Only one node permissions overrides can be changed in the transaction")))
    << twice.toStdString();
  EXPECT_FALSE(permissions().hasPermission(benActing, Permission::Edit, *home, nullptr));
  EXPECT_FALSE(permissions().hasPermission(benActing, Permission::Edit, *entry, nullptr));

  const QString once = transact(annPeer, IndexWire, {{bind(annPeer, IndexWire, homeOverrides), bytes}});
  EXPECT_TRUE(once.startsWith(QStringLiteral("0 0 "))) << once.toStdString();
  EXPECT_TRUE(permissions().hasPermission(benActing, Permission::Edit, *home, nullptr));
  EXPECT_EQ(permissions().effectivePermissions(*home).users.at(ben.id).permission, Permission::Edit);
}

// A "permission-overrides" change that names another owner needs the
// change-owner right, one that turns editors-can-share over needs the
// set-editors-can-share right: an editor has neither, and a home folder
// changes owner for nobody. Refused, the rights stay as they were; the
// owner's own changes are accepted.
TEST_P(ChangeHandlersTest, OwnerAndSharingChangesNeedTheirRights)
{
  const std::shared_ptr<ServerNode> home = index().homeFolder(ann.id);
  auto projects = ServerIndex::makeFolderNode(*index().document(), QByteArray(), QStringLiteral("Projects"), ann.id);
  home->addChildNode(projects, true);
  ASSERT_TRUE(permissions().setUserPermissionOverride(ben.id, home, Permission::Edit));
  ASSERT_TRUE(permissions().setUserPermissionOverride(ben.id, projects, Permission::Edit));
  f.processEvents();
  const auto homeOverrides = home->childAttribute("permission-overrides");
  const auto projectOverrides = projects->childAttribute("permission-overrides");
  ASSERT_TRUE(homeOverrides);
  ASSERT_TRUE(projectOverrides);
  ASSERT_NO_FATAL_FAILURE(signIn(annPeer, ann));
  ASSERT_NO_FATAL_FAILURE(signIn(benPeer, ben));
  ASSERT_NO_FATAL_FAILURE(subscribe(annPeer, index().document()->documentId(), IndexWire));
  ASSERT_NO_FATAL_FAILURE(subscribe(benPeer, index().document()->documentId(), IndexWire));

  const auto request = [&](int32_t owner, int32_t editor, bool editorsCanShare) {
    ResourcePermissions permissions;
    permissions.users[owner] = PermissionEntry{Permission::Owner, 0};
    permissions.users[editor] = PermissionEntry{Permission::Edit, 0};
    permissions.editorsCanShare = editorsCanShare;
    AttributeResourcePermissions encoder;
    encoder.setValue(permissions);
    return encoder.serializedValue();
  };
  struct Row
  {
    const char* name;
    Peer* peer;
    std::shared_ptr<ServerAttribute> overrides;
    QByteArray value;
    const char* response;
  };
  // Counts beyond the bytes and a level above 4: refused as they are read.
  const auto words = [](std::initializer_list<uint32_t> values) {
    QByteArray bytes;
    for (uint32_t value : values)
      bytes.append(reinterpret_cast<const char*>(&value), 4);
    return bytes;
  };
  const Row rows[] = {
    {"counts beyond the bytes", &annPeer, projectOverrides, words({1, 0x10000000u, 0, uint32_t(ben.id), 1}),
     "1 6 Failed to parse AttributeResourcePermissions"},
    {"level above nobody", &annPeer, projectOverrides, words({1, 1, 0, uint32_t(ben.id), 5}),
     "1 6 Failed to parse AttributeResourcePermissions"},
    {"editor makes himself owner", &benPeer, projectOverrides, request(ben.id, ann.id, true),
     "1 5 Attempt to change owner was denied"},
    {"editor turns sharing off", &benPeer, projectOverrides, request(ann.id, ben.id, false),
     "1 5 Attempt to change \"editors can share\" was denied"},
    {"owner hands a home folder over", &annPeer, homeOverrides, request(ben.id, ann.id, true),
     "1 5 Attempt to change owner was denied"},
    {"owner turns sharing off", &annPeer, projectOverrides, request(ann.id, ben.id, false), "0 0 "},
    {"editor shares without the flag", &benPeer, projectOverrides, request(ann.id, ben.id, false),
     "1 5 Permission denied"},
    {"owner hands the folder over", &annPeer, projectOverrides, request(ben.id, ann.id, false), "0 0 "},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const int expectedOwner = QByteArray(row.name) == "owner hands the folder over" ? ben.id : ann.id;
    EXPECT_EQ(transact(*row.peer, IndexWire, {{bind(*row.peer, IndexWire, row.overrides), row.value}}),
              QString::fromLatin1(row.response));
    EXPECT_EQ(home->intAttributeValue("owner"), std::optional<int>(ann.id));
    EXPECT_EQ(projects->intAttributeValue("owner"), std::optional<int>(expectedOwner));
    EXPECT_EQ(permissions().effectivePermissions(*projects).users.at(expectedOwner).permission, Permission::Owner);
    EXPECT_EQ(permissions().editorsCanShare(*home), true);
  }
  EXPECT_EQ(permissions().editorsCanShare(*projects), false);
  EXPECT_EQ(permissions().effectivePermissions(*projects).users.at(ann.id).permission, Permission::Edit);
}

// A rename to an empty name is refused for existing canvases and folders;
// only new ones get default names.
TEST_P(ChangeHandlersTest, EmptyNamesAreRefused)
{
  const std::shared_ptr<ServerNode> home = index().homeFolder(ann.id);
  auto folder = ServerIndex::makeFolderNode(*index().document(), QByteArray(), QStringLiteral("Plans"), ann.id);
  home->addChildNode(folder, true);
  auto canvas = addCanvas(QStringLiteral("Sketch"));
  auto made =
    index().createCanvasDocument(canvas, ActingUser(ann, "127.0.0.1"), home->guid(), ServerIndex::SkipPermissionCheck);
  ASSERT_TRUE(made.hasValue());
  const auto canvasName = made.value()->setStringAttributeValue("canvas-name", QStringLiteral("Sketch"));
  const auto folderName = folder->childAttribute("folder-name");
  ASSERT_TRUE(canvasName);
  ASSERT_TRUE(folderName);
  ASSERT_NO_FATAL_FAILURE(signIn(annPeer, ann));
  ASSERT_NO_FATAL_FAILURE(subscribe(annPeer, index().document()->documentId(), IndexWire));
  EXPECT_EQ(change(annPeer, IndexWire, canvasName, QString()), QStringLiteral("1 6 Canvas name can't be empty"));
  EXPECT_EQ(canvas->documentName(), QStringLiteral("Sketch"));
  EXPECT_EQ(change(annPeer, IndexWire, folderName, QString()), QStringLiteral("1 6 Folder name can't be empty"));
  EXPECT_EQ(folder->stringAttributeValue("folder-name"), std::optional<QString>(QStringLiteral("Plans")));
  EXPECT_TRUE(auditRows(QStringLiteral("Rename resource")).isEmpty());
}

// Renaming a password-protected canvas needs its main password among the
// transaction end's values, under the canvas id: missing or wrong, the
// rename is refused; right, the document takes the name.
TEST_P(ChangeHandlersTest, ProtectedCanvasRenameNeedsThePassword)
{
  // The lowest bcrypt cost keeps the hashing short; restored at the end.
  const int cost = ServerDocumentPassword::hashComplexity();
  ServerDocumentPassword::setHashComplexity(4);
  const std::shared_ptr<ServerNode> home = index().homeFolder(ann.id);
  auto canvas = addCanvas(QStringLiteral("Locked"));
  ServerDocumentPassword password;
  password.setPassword(QStringLiteral("s3cret"));
  canvas->passwords().setPassword(password, DocumentPasswordMain);
  auto made =
    index().createCanvasDocument(canvas, ActingUser(ann, "127.0.0.1"), home->guid(), ServerIndex::SkipPermissionCheck);
  ASSERT_TRUE(made.hasValue());
  const std::shared_ptr<ServerNode> entry = made.value();
  const auto canvasName = entry->setStringAttributeValue("canvas-name", QStringLiteral("Locked"));
  ASSERT_NO_FATAL_FAILURE(signIn(annPeer, ann));
  ASSERT_NO_FATAL_FAILURE(subscribe(annPeer, index().document()->documentId(), IndexWire));

  const QByteArray id = canvas->documentId();
  struct Row
  {
    const char* name;
    std::vector<std::pair<QByteArray, QByteArray>> endValues;
    bool accepted;
  };
  const Row rows[] = {
    {"no password", {}, false},
    {"wrong password", {{id, "guess"}}, false},
    {"password under another key", {{"other", "s3cret"}}, false},
    {"right password", {{id, "s3cret"}}, true},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const QString name = QStringLiteral("Renamed: ") + QString::fromUtf8(row.name);
    const QString answer =
      transact(annPeer, IndexWire, {{bind(annPeer, IndexWire, canvasName), SyncTest::textBytes(name)}}, row.endValues);
    if (row.accepted)
    {
      EXPECT_TRUE(answer.startsWith(QStringLiteral("0 0 "))) << answer.toStdString();
      EXPECT_EQ(canvas->documentName(), name);
    }
    else
    {
      EXPECT_TRUE(answer.startsWith(QStringLiteral("1 ")) &&
                  answer.endsWith(QStringLiteral(" Invalid canvas password")))
        << answer.toStdString();
      EXPECT_EQ(canvas->documentName(), QStringLiteral("Locked"));
    }
  }
  EXPECT_EQ(auditRows(QStringLiteral("Rename resource")).size(), 1);
  ServerDocumentPassword::setHashComplexity(cost);
}

namespace
{
  constexpr int s_canvasFreeRefusals = 3;
  constexpr int s_canvasGuesses = 20;

  /// Three refused passwords per address go unpaced, none server-wide.
  class CanvasPasswordThrottleTest : public ChangeHandlersTest
  {
  protected:
    CanvasPasswordThrottleTest()
    {
      f.settings.setRefusalsBeforeDelay(s_canvasFreeRefusals);
      f.settings.setServerRefusalsBeforeDelay(0);
    }

    struct Protected
    {
      std::shared_ptr<ServerDocument> canvas;
      std::shared_ptr<ServerNode> entry;
      std::shared_ptr<ServerAttributeSimple> name;
    };

    /// A canvas in ann's home folder with the main password "s3cret".
    Protected protectedCanvas(const QString& name)
    {
      Protected made;
      made.canvas = addCanvas(name);
      ServerDocumentPassword password;
      password.setPassword(QStringLiteral("s3cret"));
      made.canvas->passwords().setPassword(password, DocumentPasswordMain);
      auto entry = index().createCanvasDocument(made.canvas, ActingUser(ann, "127.0.0.1"),
                                                index().homeFolder(ann.id)->guid(), ServerIndex::SkipPermissionCheck);
      EXPECT_TRUE(entry.hasValue());
      if (entry.hasValue())
      {
        made.entry = entry.value();
        made.name = made.entry->setStringAttributeValue("canvas-name", name);
      }
      return made;
    }

    /// A validated transaction of `body` whose end carries `password` under
    /// the canvas id.
    static QByteArray transaction(uint64_t id, const QByteArray& body, const ServerDocument& canvas,
                                  const QByteArray& password)
    {
      NodeSyncBundle bundle;
      bundle.transactionBegin(id).raw(body).word(MESSAGE_TRANSACTION_END);
      bundle.raw(QByteArray(reinterpret_cast<const char*>(&id), 8)).word(1).word(1);
      bundle.text(canvas.documentId()).text(password);
      return bundle.bytes();
    }

    /// Sends the transactions on the index and waits for the answer to `lastId`.
    void sendAndWait(Peer& peer, const QByteArray& transactions, uint64_t lastId)
    {
      EXPECT_TRUE(peer.engine->send(2, NodeSyncBundle().active(IndexWire).raw(transactions).bytes()));
      EXPECT_TRUE(f.waitUntil([&] { return peer.hasLine(QStringLiteral("response %1 ").arg(lastId)); }));
    }

    /// Lists the entry under its guid for the peer, as the client's
    /// introduction of what it received would.
    QByteArray deletion(const Peer& peer, const std::shared_ptr<ServerNode>& target)
    {
      const auto dc = documentConnection(peer, IndexWire);
      EXPECT_TRUE(dc);
      if (dc && !dc->nodeByGuid(target->guid()))
        (void)dc->nodeIds().addItemByReadId(m_nextEntryReadId++, target->guid(), target->id(), target);
      return NodeSyncBundle().deleteByGuid(target->guid()).bytes();
    }

    static std::string answerOf(const Peer& peer, uint64_t id)
    {
      return DocConnTest::responseOf(peer.lines, id).toStdString();
    }

  private:
    uint32_t m_nextEntryReadId = 4000;
  };
} // namespace

// A canvas password is hashed on the main thread inside the transaction, so
// guesses cannot be paced there; they are refused instead: of a bundle of
// deletions or renames with wrong passwords from one address only the free
// number is hashed (answered "Invalid canvas password"); the rest, and even
// the right password for another canvas from that address, are refused
// unhashed with code 5 while the throttle's wait lasts. Meanwhile the owner
// at another address gets her right password through although the
// server-wide budget is spent, and after the wait the guessing address's
// right password is accepted too.
TEST_P(CanvasPasswordThrottleTest, GuessedPasswordsPastTheFreeOnesAreRefusedUnhashed)
{
  const int cost = ServerDocumentPassword::hashComplexity();
  ServerDocumentPassword::setHashComplexity(4);
  struct Row
  {
    const char* name;
    QByteArray address;
    bool rename;
    Protected a, b;
  };
  Row rows[] = {{"delete", "192.0.2.10", false, protectedCanvas("Delete A"), protectedCanvas("Delete B")},
                {"rename", "192.0.2.20", true, protectedCanvas("Rename A"), protectedCanvas("Rename B")}};
  ASSERT_NO_FATAL_FAILURE(signIn(annPeer, ann));
  ASSERT_NO_FATAL_FAILURE(signIn(benPeer, ben));
  ASSERT_NO_FATAL_FAILURE(subscribe(annPeer, index().document()->documentId(), IndexWire));
  ASSERT_NO_FATAL_FAILURE(subscribe(benPeer, index().document()->documentId(), IndexWire));
  // Ben may rename and delete ann's canvases: only the password stops him.
  const auto benConnection = documentConnection(benPeer, IndexWire);
  ASSERT_TRUE(benConnection && benConnection->clientConnection());
  ActingUser& guesser = benConnection->clientConnection()->actingUser();
  guesser.user.admin = true;
  RefusalThrottle* throttle = f.tandel().refusalThrottle();
  ASSERT_NE(throttle, nullptr);
  // The throttle's clock stands still while a bundle is handled, however
  // long the machine takes over it, and moves on only when the test says
  // that the wait has passed.
  const auto frozen = std::make_shared<std::atomic<RefusalThrottle::Clock::time_point>>(RefusalThrottle::Clock::now());
  throttle->setClockForTest([frozen] { return frozen->load(); });

  uint64_t id = 5000;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.a.entry && row.b.entry);
    guesser.ipAddress = row.address;
    const auto change = [&](Peer& peer, const Protected& target, const QString& newName) {
      return row.rename ? NodeSyncBundle()
                            .attributeSimpleChange(bind(peer, IndexWire, target.name), SyncTest::textBytes(newName))
                            .bytes()
                        : deletion(peer, target.entry);
    };
    const auto changed = [&](const Protected& target, const QString& newName) {
      return row.rename ? target.canvas->documentName() == newName
                        : !f.tandel().documents()->findDocumentById(target.canvas->documentId());
    };
    const int serverBefore = throttle->serverRefusals();

    // The guesses at A, then the right password for B, in one bundle.
    QByteArray bundle;
    const uint64_t first = id + 1;
    for (int i = 0; i < s_canvasGuesses; ++i)
      bundle += transaction(++id, change(benPeer, row.a, QStringLiteral("Guess %1").arg(i)), *row.a.canvas,
                            "guess " + QByteArray::number(i));
    const uint64_t rightAtB = ++id;
    bundle += transaction(rightAtB, change(benPeer, row.b, QStringLiteral("By the guesser")), *row.b.canvas, "s3cret");
    sendAndWait(benPeer, bundle, rightAtB);
    for (int i = 0; i < s_canvasGuesses; ++i)
    {
      EXPECT_EQ(answerOf(benPeer, first + uint64_t(i)), i < s_canvasFreeRefusals
                                                          ? "1 5 Invalid canvas password"
                                                          : "1 5 Too many refused password attempts, try again later")
        << i;
    }
    EXPECT_EQ(answerOf(benPeer, rightAtB), "1 5 Too many refused password attempts, try again later");
    const QList<QByteArray> keysB{RefusalThrottle::addressDocumentKey(row.address, row.b.canvas->documentId()),
                                  row.address};
    EXPECT_EQ(throttle->refusals(RefusalThrottle::addressDocumentKey(row.address, row.a.canvas->documentId())),
              s_canvasFreeRefusals);
    EXPECT_EQ(throttle->refusals(row.address), s_canvasFreeRefusals);
    EXPECT_EQ(throttle->refusals(keysB[0]), 0);
    EXPECT_EQ(throttle->serverRefusals() - serverBefore, s_canvasFreeRefusals);
    EXPECT_FALSE(changed(row.a, QStringLiteral("Guess 0")));
    EXPECT_FALSE(changed(row.b, QStringLiteral("By the guesser")));

    // The owner at her own address changes A meanwhile.
    ++id;
    sendAndWait(annPeer,
                transaction(id, change(annPeer, row.a, QStringLiteral("By the owner")), *row.a.canvas, "s3cret"), id);
    EXPECT_EQ(answerOf(annPeer, id), "0 0 ");
    EXPECT_TRUE(changed(row.a, QStringLiteral("By the owner")));

    // After the wait the guessing address's right password goes through,
    // and nothing more was counted. A minute is more than any wait and far
    // less than the time after which refusals are forgotten.
    EXPECT_GT(throttle->pendingWait(keysB), 0);
    *frozen = frozen->load() + std::chrono::minutes(1);
    ASSERT_EQ(throttle->pendingWait(keysB), 0);
    ++id;
    sendAndWait(benPeer,
                transaction(id, change(benPeer, row.b, QStringLiteral("By the guesser")), *row.b.canvas, "s3cret"), id);
    EXPECT_EQ(answerOf(benPeer, id), "0 0 ");
    EXPECT_TRUE(changed(row.b, QStringLiteral("By the guesser")));
    EXPECT_EQ(throttle->refusals(row.address), s_canvasFreeRefusals);
  }
  throttle->setClockForTest({});
  ServerDocumentPassword::setHashComplexity(cost);
}

INSTANTIATE_TEST_SUITE_P(Storage, CanvasPasswordThrottleTest,
                         ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const auto& info) { return std::string(storageName(info.param)); });

// The text form of a workspace command, both ways.
TEST(ClientStateCommand, ParsesAndFormats)
{
  ClientStateChangeHandler::Command command;
  ASSERT_TRUE(ClientStateChangeHandler::parseCommand(QStringLiteral("c-1:ann@example.com:srv"), command));
  EXPECT_EQ(command.canvasId, QByteArray("c-1"));
  EXPECT_EQ(command.userEmail, QStringLiteral("ann@example.com"));
  EXPECT_EQ(command.serverId, QStringLiteral("srv"));
  EXPECT_EQ(ClientStateChangeHandler::formatCommand(command), QStringLiteral("c-1:ann@example.com:srv"));
  command = {};
  EXPECT_TRUE(ClientStateChangeHandler::parseCommand(QStringLiteral("c::"), command));
  EXPECT_EQ(ClientStateChangeHandler::formatCommand(command), QStringLiteral("c::"));
  EXPECT_FALSE(ClientStateChangeHandler::parseCommand(QStringLiteral("a:b"), command));
  EXPECT_FALSE(ClientStateChangeHandler::parseCommand(QStringLiteral(":b:c"), command));
}

INSTANTIATE_TEST_SUITE_P(Storage, ChangeHandlersTest, ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const auto& info) { return std::string(storageName(info.param)); });
