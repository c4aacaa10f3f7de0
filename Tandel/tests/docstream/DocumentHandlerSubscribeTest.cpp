// DocumentHandlerSubscribeTest.cpp - subscribing to and leaving documents
// over stream 8 of real client connections to a started engine server: the
// answer codes and texts, the document sent on stream 2, wire ids that are
// already in use, and connections that go away during the password check.
#include "support/DocConnTestSupport.hpp"
#include "support/DocHandlerTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/docstream/ServerDocumentHandler.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Tandel;
using DocHandlerTest::Client;
using Response = MessageDocumentSubscribeResponse;

namespace
{
  class DocumentHandlerSubscribeTest : public ::testing::TestWithParam<TandelTest::ServerStorage>
  {
  protected:
    void SetUp() override
    {
      fixture = std::make_unique<TandelTest::ServerFixture>(GetParam());
      // The shipped document types bring the folder tree's.
      fixture->settings.setDocumentTypeDirectory(
        TandelTest::writeTestDocumentTypes(fixture->dir.filePath(QStringLiteral("types"))) +
        QStringLiteral(";wideshare:server"));
      ASSERT_TRUE(fixture->start());
      ASSERT_TRUE(server().serverIndex()) << "the started server has its folder tree";
      auto ready = server().serverIndex()->whenReady();
      ASSERT_TRUE(fixture->settle(ready));
      ASSERT_TRUE(ready.hasValue());
      open = DocHandlerTest::addDocument(server(), "doc-open", QStringLiteral("Open"));
      locked =
        DocHandlerTest::addDocument(server(), "doc-locked", QStringLiteral("Locked"), DocumentStateActiveAutosave,
                                    QStringLiteral("owner"), QStringLiteral("reader"));
      archived =
        DocHandlerTest::addDocument(server(), "doc-archived", QStringLiteral("Old plans"), DocumentStateArchived);
      ASSERT_TRUE(open && locked && archived);
      client = std::make_unique<Client>(fixture->server);
      ASSERT_TRUE(client->connect());
    }

    void TearDown() override
    {
      client.reset();
      fixture.reset();
    }

    TandelServer& server() const { return *fixture->server; }

    std::unique_ptr<TandelTest::ServerFixture> fixture;
    std::shared_ptr<ServerDocument> open;
    std::shared_ptr<ServerDocument> locked;
    std::shared_ptr<ServerDocument> archived;
    std::unique_ptr<Client> client;
  };

  /// A child of the index node `parent`, reported to the index document.
  std::shared_ptr<ServerNode> addIndexNode(const std::shared_ptr<ServerNode>& parent, const QByteArray& type,
                                           const QByteArray& name)
  {
    auto node = std::make_shared<ServerNode>(parent->document());
    node->setTypeName(type);
    node->setGuid(generateUuid());
    node->setName(name);
    node->setIntAttributeValue("owner", 5);
    parent->addChildNode(node, true);
    return node;
  }

  std::string storageTestName(const ::testing::TestParamInfo<TandelTest::ServerStorage>& info)
  {
    return TandelTest::storageName(info.param);
  }
} // namespace

// Each request gets the code and text it deserves; only code 1 opens a
// document connection under the wire id.
TEST_P(DocumentHandlerSubscribeTest, AnswerCodes)
{
  struct Row
  {
    const char* name;
    QByteArray documentId;
    QString password;
    DocumentPasswordType type;
    int32_t code;
    QString text;
  };
  const Row rows[] = {
    {"no-password-needed", "doc-open", QString(), DocumentPasswordMain, Response::RESULT_SUBSCRIBED, QString()},
    // Without a main password any password passes.
    {"wrong-password-without-main-password", "doc-open", QStringLiteral("guess"), DocumentPasswordMain,
     Response::RESULT_SUBSCRIBED, QString()},
    {"main-password", "doc-locked", QStringLiteral("owner"), DocumentPasswordMain, Response::RESULT_SUBSCRIBED,
     QString()},
    {"access-password", "doc-locked", QStringLiteral("reader"), DocumentPasswordAccess, Response::RESULT_SUBSCRIBED,
     QString()},
    {"wrong-main-password", "doc-locked", QStringLiteral("guess"), DocumentPasswordMain, Response::RESULT_DENIED,
     QStringLiteral("Invalid password for document doc-locked")},
    // The access password is not the main one.
    {"access-password-as-main", "doc-locked", QStringLiteral("reader"), DocumentPasswordMain, Response::RESULT_DENIED,
     QStringLiteral("Invalid password for document doc-locked")},
    {"no-such-document", "doc-none", QString(), DocumentPasswordMain, Response::RESULT_NOT_FOUND,
     QStringLiteral("No document with id doc-none")},
    {"archived", "doc-archived", QString(), DocumentPasswordMain, Response::RESULT_ARCHIVED,
     QStringLiteral("Document Old plans has been archived")},
  };
  uint32_t wireId = 100;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    ++wireId;
    const auto response = client->subscribeAndWait(row.documentId, wireId, row.password, row.type);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->documentId, row.documentId);
    EXPECT_EQ(response->result, row.code);
    EXPECT_EQ(response->message, row.text);
    EXPECT_EQ(response->flags, 0u) << "without a permission manager every client may edit";
    const auto documentConnection = client->documentHandler()->documentConnectionByWireId(wireId);
    EXPECT_EQ(bool(documentConnection), row.code == Response::RESULT_SUBSCRIBED);
    EXPECT_EQ(client->connection()->documents().contains(wireId), row.code == Response::RESULT_SUBSCRIBED);
    if (documentConnection)
    {
      EXPECT_EQ(documentConnection->document()->documentId(), row.documentId);
      EXPECT_FALSE(documentConnection->isViewOnly());
      // Done with it: the next row of the same document gets a fresh one.
      client->send(DocHandlerTest::unsubscribe(wireId));
      EXPECT_TRUE(
        DocHandlerTest::waitUntil([&] { return !client->documentHandler()->documentConnectionByWireId(wireId); }));
    }
  }
  EXPECT_FALSE(client->connection()->isClosing());
}

// A subscribed client receives the document on stream 2, announced under its
// wire id, and leaving it closes the document connection.
TEST_P(DocumentHandlerSubscribeTest, SubscriberReceivesTheDocumentAndLeaves)
{
  const auto response = client->subscribeAndWait("doc-open", 7);
  ASSERT_TRUE(response);
  ASSERT_EQ(response->result, Response::RESULT_SUBSCRIBED);
  ASSERT_TRUE(client->waitForNodeSyncLine(QStringLiteral("doc-end")))
    << client->nodeSyncLines.join(QStringLiteral(" / ")).toStdString();
  const int active = int(client->nodeSyncLines.indexOf(QStringLiteral("active 7")));
  const int begin = int(client->nodeSyncLines.indexOf(QStringLiteral("doc-begin")));
  const int end = int(client->nodeSyncLines.indexOf(QStringLiteral("doc-end")));
  EXPECT_GE(active, 0);
  EXPECT_LT(active, begin);
  EXPECT_LT(begin, end);
  EXPECT_EQ(open->connections().size(), 1);

  client->send(DocHandlerTest::unsubscribe(7));
  EXPECT_TRUE(DocHandlerTest::waitUntil([&] { return open->connections().isEmpty(); }));
  EXPECT_FALSE(client->connection()->documents().contains(7));
  EXPECT_FALSE(client->documentHandler()->documentConnectionByWireId(7));
}

// A wire id already in use is refused with code 5 and leaves nothing behind:
// the first document keeps its wire id and the second gets no connection.
// That holds for a wire id in the connection's document map, for one only
// the node-sync handler still has, and for two subscribes racing in one
// bundle, where the one whose password check ends last finds the wire id
// taken. The checks run on the background scheduler's workers, so either
// may end first.
TEST_P(DocumentHandlerSubscribeTest, WireIdInUseIsRefused)
{
  const auto first = client->subscribeAndWait("doc-open", 5);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->result, Response::RESULT_SUBSCRIBED);

  const auto again = client->subscribeAndWait("doc-locked", 5, QStringLiteral("owner"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result, Response::RESULT_SERVER_FAILURE);
  EXPECT_EQ(again->message, QStringLiteral("Document wire id 5 is already in use"));
  EXPECT_EQ(client->connection()->documents().document(5), open);
  EXPECT_EQ(client->documentHandler()->documentConnectionByWireId(5)->document(), open);
  EXPECT_TRUE(locked->connections().isEmpty());

  // Only the node-sync handler still knows the wire id.
  client->connection()->documents().remove(5);
  const auto hidden = client->subscribeAndWait("doc-locked", 5, QStringLiteral("owner"));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->result, Response::RESULT_SERVER_FAILURE);
  EXPECT_FALSE(client->connection()->documents().contains(5));
  EXPECT_TRUE(locked->connections().isEmpty());

  // Two subscribes in one bundle race for wire id 9: both pass the first
  // look at the wire id, and the answers come in the order the checks end.
  const qsizetype openBefore = open->connections().size();
  client->send(DocHandlerTest::subscribe("doc-open", 9) + DocHandlerTest::subscribe("doc-locked", 9, "owner"));
  const auto firstAnswer = client->waitSubscribed();
  const auto secondAnswer = client->waitSubscribed();
  ASSERT_TRUE(firstAnswer && secondAnswer);
  EXPECT_EQ(firstAnswer->result, Response::RESULT_SUBSCRIBED);
  EXPECT_EQ(firstAnswer->message, QString());
  EXPECT_EQ(secondAnswer->result, Response::RESULT_SERVER_FAILURE);
  EXPECT_EQ(secondAnswer->message, QStringLiteral("Document wire id 9 is already in use"));
  EXPECT_EQ(QSet<QByteArray>({firstAnswer->documentId, secondAnswer->documentId}),
            QSet<QByteArray>({"doc-open", "doc-locked"}));
  const bool openWon = firstAnswer->documentId == "doc-open";
  const auto& winner = openWon ? open : locked;
  EXPECT_EQ(client->connection()->documents().document(9), winner);
  EXPECT_EQ(client->documentHandler()->documentConnectionByWireId(9)->document(), winner);
  // The loser got no document connection: doc-open keeps the one of wire
  // id 5 and gains wire id 9 only when it won.
  EXPECT_EQ(open->connections().size(), openBefore + (openWon ? 1 : 0));
  EXPECT_EQ(locked->connections().size(), openWon ? 0 : 1);
  EXPECT_FALSE(client->connection()->isClosing());
}

// A connection that goes away while the password is checked gets no answer
// and no document connection: whether its handler is gone or the connection
// is only closing.
TEST_P(DocumentHandlerSubscribeTest, ConnectionClosedDuringThePasswordCheck)
{
  for (const bool dropHandler : {true, false})
  {
    SCOPED_TRACE(dropHandler ? "handler gone" : "connection closing");
    Client other(fixture->server);
    ASSERT_TRUE(other.connect());
    MessageDocumentSubscribe request;
    request.documentId = "doc-locked";
    request.wireId = 3;
    request.password = QStringLiteral("owner");
    {
      auto connection = other.connection();
      ASSERT_TRUE(connection);
      // Called on the main thread, as the receive loop does: the check
      // leaves for the password executor and comes back through events
      // that have not run yet.
      std::dynamic_pointer_cast<Tandel::ServerDocumentHandler>(
        connection->receiver(Tandel::ServerToClientConnection::STREAM_DOCUMENT))
        ->processDocumentSubscribe(request);
      if (dropHandler)
      {
        std::weak_ptr<ServerDocumentHandler> weak = std::dynamic_pointer_cast<Tandel::ServerDocumentHandler>(
          connection->receiver(Tandel::ServerToClientConnection::STREAM_DOCUMENT));
        server().removeConnection(connection);
        connection.reset();
        ASSERT_TRUE(weak.expired());
      }
      else
      {
        connection->close();
      }
    }
    EXPECT_TRUE(other.quietFor(500));
    EXPECT_TRUE(locked->connections().isEmpty());
  }
}

// The folder tree decides first: a canvas whose entry lies in a trash folder
// counts as archived although the document itself is active; an entry
// elsewhere is noted as opened by the connection.
TEST_P(DocumentHandlerSubscribeTest, FolderTreeEntries)
{
  const auto root = server().serverIndex()->rootFolder();
  ASSERT_TRUE(root);
  const auto trash = addIndexNode(root, "server_index_folder", "trash.5");
  const auto deep = addIndexNode(trash, "server_index_folder", "old");
  auto trashed = DocHandlerTest::addDocument(server(), "doc-trashed", QStringLiteral("Binned"));
  ASSERT_TRUE(trashed);
  addIndexNode(deep, "canvas_document", "binned")->setStringAttributeValue("canvas-id", "doc-trashed");
  addIndexNode(root, "canvas_document", "open")->setStringAttributeValue("canvas-id", "doc-open");

  const auto binned = client->subscribeAndWait("doc-trashed", 1);
  ASSERT_TRUE(binned);
  EXPECT_EQ(binned->result, Response::RESULT_ARCHIVED);
  EXPECT_EQ(binned->message, QStringLiteral("Document Binned has been archived"));
  EXPECT_TRUE(trashed->connections().isEmpty());

  const auto listed = client->subscribeAndWait("doc-open", 2);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->result, Response::RESULT_SUBSCRIBED);
  EXPECT_TRUE(client->connection()->actingUser().openedCanvasIds.contains("doc-open"));
  EXPECT_FALSE(client->connection()->actingUser().openedCanvasIds.contains("doc-trashed"));
}

// A client subscribes to a document that its creator has made but not yet
// filled: it gets the tree once the creator's root arrives; when that root
// is refused (a type the document does not declare), the subscription is
// answered with a failure instead of waiting without end, and so is every
// later one until a root is accepted.
TEST_P(DocumentHandlerSubscribeTest, SubscribersOfANewDocumentLearnWhetherItGetsARoot)
{
  struct Case
  {
    const char* rootType;
    bool accepted;
  };
  const Case cases[] = {{"server_test_item", true}, {"no_such_type", false}};
  uint32_t wire = 1;
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.rootType);
    Client creator(fixture->server);
    ASSERT_TRUE(creator.connect());
    const QByteArray id = generateUuid();
    const auto created = creator.createAndWait(id, wire, QStringLiteral("Fresh"), "server-test");
    ASSERT_TRUE(created && created->result == 1);

    const auto early = client->subscribeAndWait(id, 100 + wire);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->result, Response::RESULT_SUBSCRIBED);

    creator.send(
      DocConnTest::NodeSyncBundle()
        .active(wire)
        .nodeIntroduce(MESSAGE_NODE_INTRODUCE_ROOT, "fresh-root-" + QByteArray::number(wire), 1, 0, c.rootType, "")
        .bytes(),
      2);
    if (c.accepted)
    {
      EXPECT_TRUE(client->waitForNodeSyncLine(QStringLiteral("doc-end")));
    }
    else
    {
      const auto failed = client->waitFor<Response>(MESSAGE_DOCUMENT_SUBSCRIBE_RESPONSE);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->documentId, id);
      EXPECT_EQ(failed->result, Response::RESULT_SERVER_FAILURE);
      EXPECT_EQ(failed->message, QStringLiteral("The document's root node was refused"));
      const auto late = client->subscribeAndWait(id, 200 + wire);
      ASSERT_TRUE(late);
      EXPECT_EQ(late->result, Response::RESULT_SERVER_FAILURE);
      EXPECT_EQ(late->message, QStringLiteral("The document's root node was refused"));
      const auto document = server().documents()->findDocumentById(id);
      ASSERT_TRUE(document);
      EXPECT_EQ(document->connections().size(), 1u) << "only the creator's connection stays";
    }
    client->nodeSyncLines.clear();
    ++wire;
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, DocumentHandlerSubscribeTest,
                         ::testing::Values(TandelTest::ServerStorage::Files, TandelTest::ServerStorage::Postgres),
                         storageTestName);
