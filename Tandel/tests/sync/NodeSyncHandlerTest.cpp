// NodeSyncHandlerTest.cpp - the receiver of stream 2 on a real engine server:
// stream checks, routing by the active wire id, broken bundles, and the
// table of document connections.
#include "support/DocConnTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncActionFactory.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>
#include <Tandel/sync/ServerTransaction.hpp>

#include <gtest/gtest.h>

using namespace DocConnTest;
using namespace Tandel;

namespace
{
  class NodeSyncHandlerTest : public ::testing::Test
  {
  protected:
    void SetUp() override { ASSERT_TRUE(world.started()); }
    World world;
  };

  void expectThrowText(const std::function<void()>& call, const char* text)
  {
    try
    {
      call();
      ADD_FAILURE() << "no exception, expected: " << text;
    }
    catch (const std::exception& e)
    {
      EXPECT_STREQ(e.what(), text);
    }
  }
} // namespace

TEST_F(NodeSyncHandlerTest, OnlyStreamTwo)
{
  Client& client = world.addClient();
  for (int stream : {0, 1, 3, 8, 10})
    expectThrowText([&] { client.handler().receiveData(stream, QByteArray()); },
                    "ServerNodeSyncHandler::receiveData # Wrong stream index");
}

// Each wire id selects exactly its own document connection; an unknown one
// selects none, so the actions after it reach no document at all.
TEST_F(NodeSyncHandlerTest, ActiveWireIdRoutesToItsDocumentOnly)
{
  if (!ServerNodeSyncActionFactory::instance().hasFactory(MESSAGE_DOCUMENT_CONNECTION_ACTIVE))
    GTEST_SKIP() << "the action of MESSAGE_DOCUMENT_CONNECTION_ACTIVE is not in this build";
  TandelTest::LogCapture log;
  auto doc1 = world.makeDocument("w1");
  auto doc2 = world.makeDocument("w2");
  Client& client = world.addClient();
  auto dc1 = client.open(doc1, 1);
  auto dc2 = client.open(doc2, 2);

  world.receive(client, NodeSyncBundle().active(1).transactionBegin(5).bytes());
  EXPECT_EQ(dc1->transaction().id(), 5u);
  // A following bundle without a new announcement still concerns wire id 1.
  world.receive(client, NodeSyncBundle().transactionEnd(5, 0).bytes());
  EXPECT_EQ(dc1->transaction().id(), 0u);

  world.receive(client, NodeSyncBundle().active(2).transactionBegin(6).bytes());
  EXPECT_EQ(dc2->transaction().id(), 6u);
  EXPECT_EQ(dc1->transaction().id(), 0u);

  world.receive(client, NodeSyncBundle().active(99).transactionBegin(8).bytes());
  EXPECT_FALSE(client.handler().activeDocumentConnection());
  EXPECT_EQ(dc1->transaction().id(), 0u);
  EXPECT_EQ(dc2->transaction().id(), 6u);
  EXPECT_TRUE(
    log.contains("ServerNodeSyncHandler::findDocumentSyncHandler # Failed to find document connection for wire id 99"));
  EXPECT_FALSE(client.connection->isClosing());
}

// A bundle that does not read stops the client with the reason; what was
// read before the failure is still performed.
TEST_F(NodeSyncHandlerTest, BrokenBundleStopsTheClient)
{
  if (!ServerNodeSyncActionFactory::instance().hasFactory(MESSAGE_DOCUMENT_CONNECTION_ACTIVE))
    GTEST_SKIP() << "the action of MESSAGE_DOCUMENT_CONNECTION_ACTIVE is not in this build";
  struct Case
  {
    const char* name;
    QByteArray tail;
    const char* reason;
  };
  const QList<Case> cases{
    {"unknown type", NodeSyncBundle().word(MESSAGE_NODE_DELETE).bytes(),
     "Error in server node sync handler: ServerNodeSyncActionFactory::addActionsToList # Missing factory"},
    {"cut message", NodeSyncBundle().word(MESSAGE_TRANSACTION_BEGIN).word(1).bytes(), nullptr},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    TandelTest::LogCapture log;
    auto doc = world.makeDocument(QByteArray("b-") + c.name);
    Client& client = world.addClient();
    auto dc = client.open(doc, 1);
    world.receive(client, NodeSyncBundle().active(1).transactionBegin(7).raw(c.tail).bytes());
    EXPECT_EQ(dc->transaction().id(), 7u);
    EXPECT_TRUE(client.connection->isClosing());
    bool logged = false;
    for (const QString& text : log.texts())
      logged = logged || text.contains("ServerNodeSyncHandler::receiveData # Caught exception ");
    EXPECT_TRUE(logged) << log.texts().join("\n").toStdString();
    // The reason goes out in the shutdown notice; these clients skip the
    // handshake (no protocol version), so the notice itself is checked by the
    // connection tests, and the reason in the log here.
    if (c.reason)
    {
      bool reasoned = false;
      for (const QString& text : log.texts())
        reasoned = reasoned || text.contains(QString::fromUtf8(c.reason));
      EXPECT_TRUE(reasoned) << log.texts().join("\n").toStdString();
    }
  }
}

TEST_F(NodeSyncHandlerTest, EmptyBundleOnlyLogs)
{
  TandelTest::LogCapture log;
  Client& client = world.addClient();
  client.handler().receiveData(2, QByteArray());
  EXPECT_TRUE(
    log.contains(QStringLiteral("ServerNodeSyncHandler::receiveData # %1 # No actions from 0 bytes").arg(client.id())));
  EXPECT_FALSE(client.connection->isClosing());
}

// Subscribing again with the same flag gives the same connection; the other
// flag, an unknown wire id or a wire id of another document are refused.
TEST_F(NodeSyncHandlerTest, DocumentConnectionTable)
{
  auto doc = world.makeDocument("t1");
  auto other = world.makeDocument("t2");
  Client& client = world.addClient();
  auto dc = client.open(doc, 3);
  EXPECT_EQ(client.handler().addDocumentConnection(3, false), dc);
  expectThrowText([&] { (void)client.handler().addDocumentConnection(3, true); },
                  "Can't have both view-only and edit connection to the same document");
  expectThrowText([&] { (void)client.handler().addDocumentConnection(42, false); },
                  "ERROR: No document with wire id 42");
  // The wire id now names another document: the old connection must not
  // serve it.
  client.connection->documents().remove(3);
  client.connection->documents().add(3, other->documentId(), other);
  expectThrowText([&] { (void)client.handler().addDocumentConnection(3, false); },
                  "ERROR: Wire id 3 is already used by another document");

  client.handler().findDocumentSyncHandler(3);
  EXPECT_EQ(client.handler().activeDocumentConnection(), dc);
  client.handler().removeDocumentConnection(3);
  EXPECT_FALSE(client.handler().activeDocumentConnection());
  EXPECT_FALSE(client.handler().documentConnection(3));
  EXPECT_FALSE(doc->connections().contains(dc.get()));
  EXPECT_FALSE(client.connection->documents().contains(3));

  // An unknown wire id still leaves the document map.
  client.connection->documents().add(9, other->documentId(), other);
  client.handler().removeDocumentConnection(9);
  EXPECT_FALSE(client.connection->documents().contains(9));
}
