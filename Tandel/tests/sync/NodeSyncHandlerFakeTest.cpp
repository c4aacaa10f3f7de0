// NodeSyncHandlerFakeTest.cpp - the receiver of stream 2 driven through a fake
// client connection and a small engine, without an engine server: what it
// sends, how it ends the connection, and its table of document connections.
#include "support/DocConnTestSupport.hpp"
#include "support/DocumentTestSupport.hpp"
#include "support/FakeClientConnection.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>
#include <Tandel/sync/ServerTransaction.hpp>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;
using DocConnTest::NodeSyncBundle;

namespace
{
  struct Fixture
  {
    std::shared_ptr<DocServer> engine = std::make_shared<DocServer>();
    FakeClientConnection client;
    std::shared_ptr<ServerNodeSyncHandler> handler;

    Fixture()
    {
      client.engine = engine;
      client.protocol = 20000;
      handler = std::make_shared<ServerNodeSyncHandler>(client);
    }

    /// A document of the engine, entered in the client's map under `wireId`.
    std::shared_ptr<ServerDocument> subscribe(const QByteArray& id, uint32_t wireId)
    {
      auto document = makeDocument(engine, id);
      client.documents().add(wireId, document->documentId(), document);
      return document;
    }
  };

  std::string whatOf(const std::function<void()>& call)
  {
    try
    {
      call();
    }
    catch (const std::exception& e)
    {
      return e.what();
    }
    return "no exception";
  }
} // namespace

// The announcement of the active document goes out once per change of the
// wire id, on stream 2, with the connection's protocol.
TEST(NodeSyncHandlerFake, AnnouncesTheActiveDocumentOncePerChange)
{
  Fixture f;
  EXPECT_EQ(f.handler->protocolVersion(), 20000u);
  f.handler->sendDocumentConnectionActive(4);
  f.handler->sendDocumentConnectionActive(4);
  f.handler->sendDocumentConnectionActive(9);
  f.handler->sendDocumentConnectionActive(4);
  EXPECT_EQ(f.client.sentLines(2),
            QStringList({"MESSAGE_DOCUMENT_CONNECTION_ACTIVE 4", "MESSAGE_DOCUMENT_CONNECTION_ACTIVE 9",
                         "MESSAGE_DOCUMENT_CONNECTION_ACTIVE 4"}));
  EXPECT_EQ(f.client.sent.size(), 3);
  EXPECT_EQ(f.handler->announcedWireId(), 4u);
  EXPECT_TRUE(f.client.stopReasons.isEmpty());

  // The handler follows the protocol the connection negotiates later.
  f.client.setProtocolVersion(30100);
  EXPECT_EQ(f.handler->protocolVersion(), 30100u);
}

// A bundle that does not read ends the connection with the reader's reason;
// the actions read before the failure still run. An empty bundle only logs.
TEST(NodeSyncHandlerFake, BrokenBundlesStopTheConnection)
{
  struct Case
  {
    const char* name;
    QByteArray tail;
    QString reason;
  };
  const Case cases[] = {
    {"unknown type", NodeSyncBundle().word(MESSAGE_NODE_DELETE).bytes(),
     QStringLiteral(
       "Error in server node sync handler: ServerNodeSyncActionFactory::addActionsToList # Missing factory")},
    {"cut message", NodeSyncBundle().word(MESSAGE_TRANSACTION_BEGIN).word(1).bytes(),
     QStringLiteral("Error in server node sync handler: BundleReader::read # tried to read past the end")},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.subscribe("doc", 1);
    const auto dc = f.handler->addDocumentConnection(1, false);
    f.handler->receiveData(2, NodeSyncBundle().active(1).transactionBegin(7).raw(c.tail).bytes());
    EXPECT_EQ(dc->transaction().id(), 7u);
    EXPECT_EQ(f.client.stopReasons, QStringList({c.reason}));
  }

  Fixture f;
  LogCapture log;
  f.handler->receiveData(2, QByteArray());
  EXPECT_TRUE(log.contains(QStringLiteral("ServerNodeSyncHandler::receiveData # 7 # No actions from 0 bytes")));
  EXPECT_TRUE(f.client.stopReasons.isEmpty());
  EXPECT_TRUE(f.client.sent.isEmpty());
  EXPECT_EQ(whatOf([&] { f.handler->receiveData(8, QByteArray()); }),
            "ServerNodeSyncHandler::receiveData # Wrong stream index");
}

// Document connections come from the client's document map; removing one
// takes its wire id out of the map too.
TEST(NodeSyncHandlerFake, DocumentConnectionsFollowTheClientsMap)
{
  Fixture f;
  const auto document = f.subscribe("doc", 3);
  EXPECT_EQ(whatOf([&] { f.handler->addDocumentConnection(5, false); }), "ERROR: No document with wire id 5");
  const auto dc = f.handler->addDocumentConnection(3, true);
  EXPECT_EQ(dc->connectionId(), 7u);
  EXPECT_EQ(dc->client(), &f.client);
  EXPECT_EQ(f.handler->addDocumentConnection(3, true), dc);
  EXPECT_EQ(whatOf([&] { f.handler->addDocumentConnection(3, false); }),
            "Can't have both view-only and edit connection to the same document");
  EXPECT_EQ(document->connections().size(), 1);

  f.handler->findDocumentSyncHandler(3);
  EXPECT_EQ(f.handler->activeDocumentConnection(), dc);
  f.handler->removeDocumentConnection(3);
  EXPECT_FALSE(f.handler->activeDocumentConnection());
  EXPECT_FALSE(f.handler->documentConnection(3));
  EXPECT_FALSE(f.client.documents().contains(3));
  EXPECT_TRUE(document->connections().isEmpty());
  EXPECT_TRUE(f.client.stopReasons.isEmpty());
}
