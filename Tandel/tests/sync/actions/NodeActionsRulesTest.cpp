// NodeActionsRulesTest.cpp - the folder-tree rules that node actions apply in
// transactions of a "server-index" document on a real engine server: no new
// nodes in a trash, home folders and other users' trashes, the canvas
// document behind a new canvas entry, and the owner password that deleting
// a protected canvas needs.
#include "support/DocConnTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <gtest/gtest.h>

using namespace DocConnTest;
using namespace Tandel;

namespace
{
  QByteArray nodeActionsRulesHostChange(uint32_t newParent, uint32_t node)
  {
    return NodeSyncBundle().hostChange(newParent, node).bytes();
  }

  QByteArray nodeActionsRulesDeleteByGuid(const QByteArray& guid)
  {
    return NodeSyncBundle().deleteByGuid(guid).bytes();
  }

  QByteArray nodeActionsRulesIntroduce(const QByteArray& guid, uint32_t id, uint32_t parent, const QByteArray& type,
                                       const QByteArray& name)
  {
    return NodeSyncBundle().nodeIntroduce(MESSAGE_NODE_INTRODUCE, guid, id, parent, type, name).bytes();
  }

  /// A validated transaction whose end carries `values`.
  QByteArray nodeActionsRulesTransaction(uint64_t id, const QByteArray& body,
                                         const QList<std::pair<QByteArray, QByteArray>>& values = {})
  {
    NodeSyncBundle bundle;
    bundle.transactionBegin(id).raw(body).word(MESSAGE_TRANSACTION_END);
    bundle.word(uint32_t(id)).word(uint32_t(id >> 32)).word(1).word(uint32_t(values.size()));
    for (const auto& [key, value] : values)
      bundle.text(key).text(value);
    return bundle.bytes();
  }

  class NodeActionsRulesTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(world.started());
      auto types = std::make_shared<ServerDocumentNodeTypes>("server-index");
      const auto column = [](const QByteArray& name, uint32_t type) {
        ServerAttributeTypeDefinition definition;
        definition.name = name;
        definition.type = type;
        return definition;
      };
      ServerNodeTypeDefinition root;
      root.setName("index_root");
      types->addType(root);
      ServerNodeTypeDefinition folder;
      folder.setName("server_index_folder");
      folder.addAttribute(column("folder-name", 35));
      folder.addAttribute(column("owner", 9));
      types->addType(folder);
      ServerNodeTypeDefinition canvas;
      canvas.setName("canvas_document");
      canvas.addAttribute(column("canvas-id", 35));
      canvas.addAttribute(column("owner", 9));
      canvas.addAttribute(column("link-permission", 35));
      types->addType(canvas);

      index = ServerDocument::create(*world.server().typeRegistry(), world.fixture->server);
      index->setDocumentId("index");
      index->setDocumentType("server-index");
      index->setNodeTypes(types);
      auto rootNode = std::make_shared<ServerNode>(index.get());
      rootNode->setGuid("index-root");
      rootNode->setTypeName("index_root");
      index->setRootNode(rootNode);
      index->setHasDefinedRootNode(true);

      client = &world.addClient();
      // The rules under test are the tree's own; the permission manager
      // lets an administrator through to them.
      client->connection->actingUser().user.admin = true;
      userId = int(client->connection->actingUser().user.id);
      const QByteArray user = QByteArray::number(userId);
      ownTrash = folder_(rootNode, "trash." + user);
      trashed = folder_(ownTrash, "old");
      otherTrash = folder_(rootNode, "trash.4242");
      home = folder_(rootNode, user);
      home->setIntAttributeValue("owner", userId);
      projects = folder_(rootNode, "projects");

      connection = client->open(index, 1);
      world.settle();
      // The client binds its own ids to what it received.
      send(NodeSyncBundle()
             .nodeIntroduce(MESSAGE_NODE_INTRODUCE_ROOT, "index-root", 1, 0, "index_root", "")
             .raw(nodeActionsRulesIntroduce(ownTrash->guid(), 2, 1, "server_index_folder", ownTrash->name()))
             .raw(nodeActionsRulesIntroduce(trashed->guid(), 3, 2, "server_index_folder", "old"))
             .raw(nodeActionsRulesIntroduce(otherTrash->guid(), 4, 1, "server_index_folder", otherTrash->name()))
             .raw(nodeActionsRulesIntroduce(home->guid(), 5, 1, "server_index_folder", home->name()))
             .raw(nodeActionsRulesIntroduce(projects->guid(), 6, 1, "server_index_folder", "projects"))
             .bytes());
      ASSERT_EQ(connection->nodeByReadId(6), projects);
    }

    static std::shared_ptr<ServerNode> folder_(const std::shared_ptr<ServerNode>& parent, const QByteArray& name)
    {
      return addNode(parent, name, "server_index_folder");
    }

    void send(const QByteArray& bytes) { world.receive(*client, NodeSyncBundle().active(1).raw(bytes).bytes()); }

    QString responseOf(uint64_t id) const { return DocConnTest::responseOf(client->recorder->lines, id); }

    World world;
    std::shared_ptr<ServerDocument> index;
    Client* client = nullptr;
    std::shared_ptr<ServerDocumentConnection> connection;
    int userId = 0;
    std::shared_ptr<ServerNode> ownTrash, trashed, otherTrash, home, projects;
  };
} // namespace

// Each refused change leaves the tree as it was and answers its code and text.
TEST_F(NodeActionsRulesTest, TrashAndHomeFolderRules)
{
  struct Row
  {
    const char* name;
    QByteArray body;
    const char* response;
  };
  const Row rows[] = {
    {"new folder in a trash", nodeActionsRulesIntroduce("f1", 20, 2, "server_index_folder", "f1"),
     "1 5 Creating new nodes inside trash is not allowed"},
    {"new folder in a trashed folder", nodeActionsRulesIntroduce("f2", 21, 3, "server_index_folder", "f2"),
     "1 5 Creating new nodes inside trash is not allowed"},
    {"home folder into a trash", nodeActionsRulesHostChange(2, 5), "1 6 A home folder can't be removed."},
    {"into another user's trash", nodeActionsRulesHostChange(4, 6), "1 5 User must use own trash folder"},
    // Nobody may move a folder into a folder inside a trash, administrators
    // included: the permission manager refuses before the tree's own rule.
    {"into a trashed folder", nodeActionsRulesHostChange(3, 6), "1 5 Permission denied"},
    {"a canvas without parent", nodeActionsRulesIntroduce("c0", 22, 0, "canvas_document", "c0"),
     "1 6 Canvas can't be the root element"},
    {"outside a transaction", nodeActionsRulesHostChange(2, 6), "none"},
  };
  uint64_t id = 100;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    ++id;
    send(row.response == std::string("none") ? row.body : nodeActionsRulesTransaction(id, row.body));
    EXPECT_EQ(responseOf(id), QString::fromLatin1(row.response));
    EXPECT_EQ(projects->parent(), index->rootNode().get());
    EXPECT_EQ(home->parent(), index->rootNode().get());
    EXPECT_TRUE(ownTrash->childNodes().size() == 1 && trashed->childNodes().empty());
  }

  // Into one's own trash is allowed.
  send(nodeActionsRulesTransaction(200, nodeActionsRulesHostChange(2, 6)));
  EXPECT_EQ(responseOf(200), "0 0 ");
  EXPECT_EQ(projects->parent(), ownTrash.get());
}

// A new folder is owned by its creator; a new canvas entry gets a canvas
// document of its own, registered with the server; deleting a protected
// canvas needs its owner password in the end message under the canvas id,
// and deletes the canvas document.
TEST_F(NodeActionsRulesTest, FoldersAndCanvasDocuments)
{
  send(nodeActionsRulesTransaction(1, nodeActionsRulesIntroduce("f-new", 30, 6, "server_index_folder", "new") +
                                        nodeActionsRulesIntroduce("c-new", 31, 30, "canvas_document", "canvas")));
  ASSERT_EQ(responseOf(1), "0 0 ");
  const auto folder = projects->childNode("new");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->intAttributeValue("owner"), std::optional<int>(userId));
  const auto canvas = folder->childNode("canvas");
  ASSERT_TRUE(canvas);
  EXPECT_EQ(canvas->intAttributeValue("owner"), std::optional<int>(userId));
  EXPECT_EQ(canvas->stringAttributeValue("link-permission"), std::optional<QString>(QStringLiteral("None")));
  const std::optional<QString> canvasId = canvas->stringAttributeValue("canvas-id");
  ASSERT_TRUE(canvasId && !canvasId->isEmpty());
  const QByteArray documentId = canvasId->toUtf8();
  const auto canvasDocument = world.server().documents()->findDocumentById(documentId);
  ASSERT_TRUE(canvasDocument);
  EXPECT_EQ(canvasDocument->documentType(), "zorv-tessary");
  ASSERT_TRUE(canvasDocument->rootNode());
  EXPECT_EQ(canvasDocument->rootNode()->typeName(), "tessary_shared_canvas");

  ServerDocumentPassword main;
  main.setPassword(QStringLiteral("owner secret"));
  canvasDocument->passwords().setPassword(main, DocumentPasswordMain);

  // Deleting the folder visits the canvas below it.
  send(nodeActionsRulesTransaction(2, nodeActionsRulesDeleteByGuid("f-new")));
  EXPECT_EQ(responseOf(2), "1 5 Invalid canvas password");
  send(nodeActionsRulesTransaction(3, nodeActionsRulesDeleteByGuid("f-new"), {{documentId, "wrong"}}));
  EXPECT_EQ(responseOf(3), "1 5 Invalid canvas password");
  EXPECT_EQ(projects->childNode("new"), folder);
  EXPECT_TRUE(world.server().documents()->findDocumentById(documentId));

  send(nodeActionsRulesTransaction(4, nodeActionsRulesDeleteByGuid("f-new"), {{documentId, "owner secret"}}));
  EXPECT_EQ(responseOf(4), "0 0 ");
  EXPECT_FALSE(projects->childNode("new"));
  EXPECT_FALSE(world.server().documents()->findDocumentById(documentId));
  EXPECT_TRUE(canvasDocument->isArchived());
  EXPECT_FALSE(connection->nodeByGuid("c-new"));
}
