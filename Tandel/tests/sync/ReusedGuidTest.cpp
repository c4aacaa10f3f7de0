// ReusedGuidTest.cpp - a client that knows the guid of another user's canvas
// entry (anyone who ever could view it saw it) introduces an entry of its
// own under that guid in a folder where it may create canvases, gives
// itself rights on it and opens the other user's canvas: on a started
// server in both storage modes, as a user and as the guest, over loopback
// sockets. The introduction is refused, no right reaches the other entry,
// the canvas stays closed to the client and the owner's folder is the same
// after a restart. A guid whose node was deleted, but whose explicit
// entries remain, is not taken either.
#include "support/DocConnTestSupport.hpp"
#include "support/DocHandlerTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/TwoUserTestSupport.hpp"

#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ResourcePermissions.hpp>
#include <Tandel/foldertree/ResourcePermissionsAttribute.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>

#include <gtest/gtest.h>

#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <string>
#include <vector>

using namespace Tandel;
using namespace TandelTest;
using DocConnTest::NodeSyncBundle;

namespace
{
  class ReusedGuidTest : public TwoUserServerTest
  {
  protected:
    // Members, not names of the file: the test sources share units.
    static constexpr uint32_t IndexWire = 1;
    static constexpr uint32_t CanvasWire = 2;
    /// The type id of "permission-overrides".
    static constexpr uint32_t PermissionsType = 16777215;
    // The client's own ids for the nodes and the attribute it names.
    static constexpr uint32_t HomeId = 1;
    static constexpr uint32_t DecoyId = 2;
    static constexpr uint32_t OverridesId = 3;
    static constexpr uint32_t FreshId = 4;

    void TearDown() override
    {
      if (guestPeer.engine)
        guestPeer.engine->close();
      TwoUserServerTest::TearDown();
    }

    /// Signs in without a token: the guest.
    void signInGuest(LoopbackPeer& peer)
    {
      peer.engine = std::make_unique<RawEngine::Client>();
      ASSERT_TRUE(peer.engine->connectTo(f.port())) << peer.engine->error().toStdString();
      peer.engine->onStream(2,
                            [&peer](const QByteArray& bundle) { peer.lines << DocConnTest::decodeNodeSync(bundle); });
      peer.engine->onStream(8, [&peer](const QByteArray& bundle) {
        const auto answers = DocHandlerTest::decodeDocumentStream(bundle);
        ASSERT_TRUE(answers);
        for (const DocHandlerTest::Answer& answer : *answers)
        {
          if (const auto* response = answer.as<MessageDocumentSubscribeResponse>())
            peer.subscribeAnswers << *response;
        }
      });
      peer.engine->setMigrationLists({{"fabrel", 1}, {"server_indexes", 1}, {"tessary_data_model", 1}});
      const auto login = peer.engine->login();
      ASSERT_TRUE(login);
      ASSERT_EQ(login->credentials.result, 0) << login->credentials.text.toStdString();
      ASSERT_EQ(login->credentials.userId, UserManager::guestUserId());
      peer.connectionId = login->connectionId;
      peer.userId = UserManager::guestUserId();
    }

    /// Opens the folder tree and names the peer's home folder by `HomeId`,
    /// as a client names the nodes it received.
    void openIndex(LoopbackPeer& peer)
    {
      ASSERT_NO_FATAL_FAILURE(open(peer, index().document()->documentId(), IndexWire));
      const std::shared_ptr<ServerNode> home = index().homeFolder(peer.userId);
      ASSERT_TRUE(home);
      NodeSyncBundle bind;
      bind.active(IndexWire).nodeIntroduce(MESSAGE_NODE_INTRODUCE, home->guid(), HomeId, 0, home->typeName(),
                                           home->name());
      ASSERT_TRUE(peer.engine->send(2, bind.bytes()));
      ASSERT_NO_FATAL_FAILURE(roundTrip(peer, IndexWire));
      ASSERT_EQ(documentConnection(peer, IndexWire)->nodeByReadId(HomeId), home);
    }

    /// Sends the body as one validated transaction on the folder tree and
    /// answers the response: "<result> <code> <text>", result 0 for accepted.
    std::string transact(LoopbackPeer& peer, const QByteArray& body)
    {
      const uint64_t id = ++m_transaction;
      NodeSyncBundle bundle;
      bundle.active(IndexWire).transactionBegin(id).raw(body).transactionEnd(id, 1);
      EXPECT_TRUE(peer.engine->send(2, bundle.bytes()));
      const QString prefix = QStringLiteral("response %1 ").arg(id);
      EXPECT_TRUE(f.waitUntil([&] { return !peer.lines.filter(prefix).isEmpty(); }))
        << peer.lines.join('\n').toStdString();
      f.processEvents();
      return DocConnTest::responseOf(peer.lines, id).toStdString();
    }

    /// The explicit entries of the node of that guid, as text.
    std::string overridesOf(const QByteArray& guid) const
    {
      const AccessControlList entries = permissions().permissionOverrides(guid);
      ResourcePermissions value;
      value.users = entries.users;
      value.groups = entries.groups;
      value.editorsCanShare = false;
      return toString(value).toStdString();
    }

    static QByteArray introduce(const QByteArray& guid, uint32_t id, uint32_t parent, const QByteArray& type)
    {
      return NodeSyncBundle().nodeIntroduce(MESSAGE_NODE_INTRODUCE, guid, id, parent, type, guid).bytes();
    }

    /// "permission-overrides" introduced on the client's node `DecoyId`,
    /// giving the user `userId` the right to edit.
    static QByteArray editRightFor(int32_t userId)
    {
      ResourcePermissions request;
      request.users[userId] = PermissionEntry{Permission::Edit, 0};
      AttributeResourcePermissions encoder;
      encoder.setValue(request);
      return NodeSyncBundle()
        .word(MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE)
        .word(OverridesId)
        .word(DecoyId)
        .word(PermissionsType)
        .text("permission-overrides")
        .text(encoder.serializedValue())
        .bytes();
    }

    /// One line per node of the subtree, each before its children: parent
    /// guid, guid, type, name, owner and canvas id.
    static QStringList tree(const std::shared_ptr<ServerNode>& top)
    {
      QStringList lines;
      std::vector<const ServerNode*> pending{top.get()};
      while (!pending.empty())
      {
        const ServerNode* node = pending.back();
        pending.pop_back();
        lines << QStringList{QString::fromUtf8(node->parent() ? node->parent()->guid() : QByteArray("-")),
                             QString::fromUtf8(node->guid()),
                             QString::fromUtf8(node->typeName()),
                             QString::fromUtf8(node->name()),
                             QString::number(node->intAttributeValue("owner").value_or(0)),
                             node->stringAttributeValue("canvas-id").value_or(QString())}
                   .join(QLatin1Char(' '));
        for (auto it = node->childNodes().rbegin(); it != node->childNodes().rend(); ++it)
          pending.push_back(it->second.get());
      }
      return lines;
    }

    /// The guids that more than one node of the folder tree carries.
    QStringList repeatedGuids() const
    {
      QSet<QString> seen;
      QStringList repeated;
      for (const QString& line : tree(index().rootFolder()))
      {
        const QString guid = line.section(QLatin1Char(' '), 1, 1);
        if (seen.contains(guid))
          repeated << guid;
        seen.insert(guid);
      }
      return repeated;
    }

    LoopbackPeer guestPeer;

  private:
    uint64_t m_transaction = 0;
  };
} // namespace

// Ben in his home folder and the guest in the guest's: the entry under
// Ann's guid is refused at validation, the rights sent for it change
// nothing of Ann's entry, her canvas stays closed, and after a restart her
// folder holds what it held, with every guid of the tree on one node.
TEST_P(ReusedGuidTest, AnotherEntrysGuidIsNotTakenOver)
{
  struct Row
  {
    const char* name;
    LoopbackPeer* peer;
    std::shared_ptr<ServerNode> entry;
  };
  const std::shared_ptr<ServerNode> annHome = index().homeFolder(ann.id);
  ASSERT_TRUE(annHome);
  ASSERT_TRUE(index().homeFolder(UserManager::guestUserId()));
  ASSERT_NO_FATAL_FAILURE(signIn(benPeer, ben));
  ASSERT_NO_FATAL_FAILURE(signInGuest(guestPeer));
  Row rows[] = {
    {"user", &benPeer, addCanvasEntry(f, QStringLiteral("Ann's plan"), ann.id, annHome)},
    {"guest", &guestPeer, addCanvasEntry(f, QStringLiteral("Ann's budget"), ann.id, annHome)},
  };
  ASSERT_TRUE(rows[0].entry && rows[1].entry);
  ASSERT_TRUE(f.flushStorage());
  const QStringList annTree = tree(annHome);

  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    LoopbackPeer& peer = *row.peer;
    const QByteArray guid = row.entry->guid();
    const QByteArray canvasId = row.entry->stringAttributeValue("canvas-id").value_or(QString()).toUtf8();
    ASSERT_NO_FATAL_FAILURE(openIndex(peer));
    EXPECT_FALSE(peer.hasLine(QString::fromUtf8(guid)));
    const std::string before = overridesOf(guid);

    EXPECT_EQ(transact(peer, introduce(guid, DecoyId, HomeId, "canvas_document")), "1 4 Node guid is taken");
    EXPECT_FALSE(index().homeFolder(peer.userId)->childNode(guid));
    EXPECT_FALSE(documentConnection(peer, IndexWire)->nodeByReadId(DecoyId));

    EXPECT_NE(transact(peer, editRightFor(peer.userId)).substr(0, 2), "0 ");
    EXPECT_EQ(overridesOf(guid), before);

    const MessageDocumentSubscribeResponse answer = subscribe(peer, canvasId, CanvasWire);
    EXPECT_EQ(answer.result, MessageDocumentSubscribeResponse::RESULT_DENIED) << answer.message.toStdString();
    EXPECT_EQ(tree(annHome).join('\n').toStdString(), annTree.join('\n').toStdString());
    EXPECT_EQ(index().findNodeByGuid(guid), row.entry);
  }

  for (LoopbackPeer* peer : {&benPeer, &guestPeer})
    peer->engine->close();
  ASSERT_TRUE(f.restart());
  const std::shared_ptr<ServerNode> homeAfter = index().homeFolder(ann.id);
  ASSERT_TRUE(homeAfter);
  EXPECT_EQ(tree(homeAfter).join('\n').toStdString(), annTree.join('\n').toStdString());
  EXPECT_EQ(repeatedGuids().join(' ').toStdString(), "");
  EXPECT_FALSE(ServerIndex::findSubfolderByName(*index().rootFolder(), QStringLiteral("Lost & Found")));
}

// Ann's folder is deleted with Ben's right on it kept in the permission
// store; after a restart (the document's memory of the deletion is gone)
// Ben's new folder under that guid is refused, so the entry is not his.
TEST_P(ReusedGuidTest, EntriesOfADeletedGuidAreNotClaimed)
{
  const std::shared_ptr<ServerNode> annHome = index().homeFolder(ann.id);
  ASSERT_TRUE(annHome);
  auto folder = ServerIndex::makeFolderNode(*index().document(), QByteArray(), QStringLiteral("Old"), ann.id);
  annHome->addChildNode(folder, true);
  const QByteArray guid = folder->guid();
  ASSERT_TRUE(permissions().setUserPermissionOverride(ann.id, folder, Permission::Edit));
  annHome->removeChildNode(folder->name());
  index().document()->nodeDeleted(folder);
  folder.reset();
  ASSERT_TRUE(f.flushStorage());
  ASSERT_TRUE(f.restart());
  ASSERT_FALSE(index().findNodeByGuid(guid));
  const std::string kept = overridesOf(guid);
  ASSERT_EQ(kept, "user #" + std::to_string(ann.id) + ": Edit (depth: 0)");

  ASSERT_NO_FATAL_FAILURE(signIn(benPeer, ben));
  ASSERT_NO_FATAL_FAILURE(openIndex(benPeer));
  EXPECT_EQ(transact(benPeer, introduce(guid, DecoyId, HomeId, "server_index_folder")), "1 4 Node guid is taken");
  EXPECT_FALSE(index().findNodeByGuid(guid));
  EXPECT_EQ(overridesOf(guid), kept);
  // A fresh guid in the same place is Ben's to make.
  EXPECT_EQ(transact(benPeer, introduce("fresh-folder", FreshId, HomeId, "server_index_folder")), "0 0 ");
  EXPECT_TRUE(index().findNodeByGuid("fresh-folder"));
}

INSTANTIATE_TEST_SUITE_P(Storage, ReusedGuidTest, ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const auto& info) { return std::string(storageName(info.param)); });
