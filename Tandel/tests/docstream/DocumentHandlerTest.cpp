// DocumentHandlerTest.cpp - the server's document handler (stream 8) against
// a real started engine server, through real client connections made by the
// server's own intake and handshake: the receive loop and its error paths,
// the document list and the pushes of document information and states.
#include "support/DocHandlerTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/docstream/ServerDocumentAction.hpp>
#include <Tandel/docstream/ServerDocumentHandler.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Tandel;
using DocHandlerTest::Client;

namespace
{
  class DocumentHandlerTest : public ::testing::TestWithParam<TandelTest::ServerStorage>
  {
  protected:
    void SetUp() override
    {
      fixture = std::make_unique<TandelTest::ServerFixture>(GetParam());
      ASSERT_TRUE(fixture->start());
    }

    void TearDown() override
    {
      clients.clear();
      fixture.reset();
    }

    Client& connectClient()
    {
      clients.push_back(std::make_unique<Client>(fixture->server));
      EXPECT_TRUE(clients.back()->connect());
      return *clients.back();
    }

    TandelServer& server() const { return *fixture->server; }

    std::unique_ptr<TandelTest::ServerFixture> fixture;
    std::vector<std::unique_ptr<Client>> clients;
  };

  QStringList entryIds(const MessageDocumentInfoList& list)
  {
    QStringList ids;
    for (const DocumentInfoRecord& entry : list.entries)
      ids << QString::fromUtf8(entry.id);
    return ids;
  }

  std::string documentHandlerStorageTestName(const ::testing::TestParamInfo<TandelTest::ServerStorage>& info)
  {
    return TandelTest::storageName(info.param);
  }
} // namespace

// Every client connection of a server in normal mode owns a document handler
// bound to stream 8, made after its node-sync handler, and the server hands
// it the documents' state changes.
TEST_P(DocumentHandlerTest, EveryConnectionOwnsOneHandler)
{
  Client& client = connectClient();
  const auto connection = client.connection();
  ASSERT_TRUE(connection);
  const auto handler = std::dynamic_pointer_cast<Tandel::ServerDocumentHandler>(
    connection->receiver(Tandel::ServerToClientConnection::STREAM_DOCUMENT));
  ASSERT_TRUE(handler);
  EXPECT_EQ(connection->receiver(ServerToClientConnection::STREAM_DOCUMENT), handler);
  EXPECT_EQ(handler->syncHandler(), std::dynamic_pointer_cast<Tandel::ServerNodeSyncHandler>(
                                      connection->receiver(Tandel::ServerToClientConnection::STREAM_NODE_SYNC)));
  EXPECT_EQ(&handler->connection(), connection.get());
  EXPECT_EQ(handler->protocolVersion(), connection->protocolVersion());
  ASSERT_EQ(server().documentHandlers().size(), 1);
  EXPECT_EQ(server().documentHandlers().first(), std::static_pointer_cast<DocumentHandlerInterface>(handler));
}

// The handlers of all connections read their bundles with one registry of
// the thirteen request actions, and each of them serves its own client.
TEST_P(DocumentHandlerTest, HandlersShareOneRegistryOfTheRequests)
{
  Client& first = connectClient();
  Client& second = connectClient();
  const auto handlerOf = [](Client& client) {
    return std::dynamic_pointer_cast<Tandel::ServerDocumentHandler>(
      client.connection()->receiver(Tandel::ServerToClientConnection::STREAM_DOCUMENT));
  };
  const auto a = handlerOf(first);
  const auto b = handlerOf(second);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(&a->factory(), &b->factory());
  std::vector<uint32_t> types;
  for (const auto& [type, creator] : a->factory().factories())
    types.push_back(type);
  EXPECT_EQ(types, (std::vector<uint32_t>{400, 401, 402, 404, 406, 407, 408, 410, 411, 413, 415, 417, 421}));

  for (Client* client : {&first, &second})
  {
    client->send(DocHandlerTest::requestListAll());
    const auto list = client->waitFor<MessageDocumentInfoList>(MESSAGE_DOCUMENT_INFO_LIST);
    ASSERT_TRUE(list);
  }
}

// A bundle of three requests whose second carries a type without an action:
// the first runs, the connection stops with the early-error reason, and the
// third is never read.
TEST_P(DocumentHandlerTest, MissingFactoryInTheMiddleOfABundle)
{
  Client& client = connectClient();
  // 403 is a type only the server sends: the handler has no action for it.
  MessageDocumentInfoList notARequest;
  client.send(DocHandlerTest::requestListAll() + DocHandlerTest::encode(notARequest) +
              DocHandlerTest::requestListAll());
  const auto reason = client.waitForShutdown();
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, QStringLiteral("Early error in server documenthandler: "
                                    "ActionFactory::addActionsToList # Missing factory"));
  ASSERT_TRUE(client.waitFor(MESSAGE_DOCUMENT_INFO_LIST));
  EXPECT_TRUE(client.quietFor(300)) << "the third request was performed";
  EXPECT_TRUE(client.connection()->isClosing());
}

// A request that does not read (a password type of 2) stops the connection
// with the reader's error; a bundle handed over for another stream is
// refused the same way.
TEST_P(DocumentHandlerTest, UnreadableBundlesStopTheConnection)
{
  struct Row
  {
    const char* name;
    int stream;
    QByteArray bytes;
    QString reason;
  };
  const QByteArray badType = DocHandlerTest::subscribe("d", 1).left(4 + 8 + 4 + 4) + QByteArray("\x02\0\0\0", 4);
  const Row rows[] = {
    {"bad-password-type", 8, badType, QStringLiteral("Early error in server documenthandler: Bad password type")},
    {"cut-request", 8, DocHandlerTest::subscribe("doc", 1).left(10),
     QStringLiteral("Early error in server documenthandler: BundleReader::read # tried to read past the end")},
    {"wrong-stream", 7, DocHandlerTest::requestListAll(),
     QStringLiteral("Early error in server documenthandler: ServerDocumentHandler::receiveData # Wrong stream index")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Client& client = connectClient();
    if (row.stream == 8)
      client.send(row.bytes);
    else
      client.documentHandler()->receiveData(row.stream, row.bytes);
    const auto reason = client.waitForShutdown();
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, row.reason);
  }
}

// An action that fails stops the connection with its error; the actions
// after it in the bundle still run.
TEST_P(DocumentHandlerTest, FailingActionStopsTheConnectionAndTheNextRuns)
{
  Client& client = connectClient();
  const auto connection = client.connection();
  ASSERT_TRUE(connection);
  // Without its node-sync handler the connection cannot close documents.
  connection->setReceiver(ServerToClientConnection::STREAM_NODE_SYNC, nullptr);
  ASSERT_FALSE(client.documentHandler()->syncHandler());

  client.send(DocHandlerTest::unsubscribe(3) + DocHandlerTest::requestListAll());
  const auto reason = client.waitForShutdown();
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, QStringLiteral("Error in server documenthandler: "
                                    "ServerDocumentHandler::processDocumentUnsubscribe # Sync handler is gone"));
  EXPECT_TRUE(client.waitFor(MESSAGE_DOCUMENT_INFO_LIST));
}

// The full list holds every active document and never an archived one or one
// without a tree; it is sent also when it would be empty of test documents.
TEST_P(DocumentHandlerTest, ListNeverHoldsInactiveDocuments)
{
  ASSERT_TRUE(DocHandlerTest::addDocument(server(), "doc-active", QStringLiteral("Active")));
  ASSERT_TRUE(DocHandlerTest::addDocument(server(), "doc-quiet", QStringLiteral("Quiet"), DocumentStateDisabledAutosave,
                                          QStringLiteral("main")));
  ASSERT_TRUE(DocHandlerTest::addDocument(server(), "doc-archived", QStringLiteral("Archived"), DocumentStateArchived));
  const auto treeless = DocHandlerTest::addDocument(server(), "doc-treeless", QStringLiteral("Treeless"));
  ASSERT_TRUE(treeless);
  treeless->setHasDefinedRootNode(false);

  Client& client = connectClient();
  client.send(DocHandlerTest::requestListAll());
  const auto list = client.waitFor<MessageDocumentInfoList>(MESSAGE_DOCUMENT_INFO_LIST);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->complete);
  const QStringList ids = entryIds(*list);
  EXPECT_TRUE(ids.contains("doc-active"));
  EXPECT_TRUE(ids.contains("doc-quiet"));
  EXPECT_FALSE(ids.contains("doc-archived"));
  EXPECT_FALSE(ids.contains("doc-treeless"));
  for (const DocumentInfoRecord& entry : list->entries)
  {
    if (entry.id != "doc-quiet")
      continue;
    EXPECT_EQ(entry.name, QStringLiteral("Quiet"));
    EXPECT_EQ(entry.type, QByteArray("server-test"));
    EXPECT_EQ(entry.state, QByteArray("disabled_autosave"));
    EXPECT_TRUE(entry.hasMainPassword);
    EXPECT_FALSE(entry.hasAccessPassword);
    EXPECT_NE(entry.created, 0);
    EXPECT_NE(entry.modified, 0);
  }
}

// A state change of a document reaches every connected client (there is no
// permission manager here, so every user may see every document).
TEST_P(DocumentHandlerTest, StateChangeReachesConnectedClients)
{
  const auto document = DocHandlerTest::addDocument(server(), "doc-state", QStringLiteral("State"));
  ASSERT_TRUE(document);
  Client& first = connectClient();
  Client& second = connectClient();
  document->changeDocumentState(DocumentStateDisabledAutosave, DocumentStateChangeNone);
  for (Client* client : {&first, &second})
  {
    const auto state = client->waitFor<MessageDocumentChangeState>(MESSAGE_DOCUMENT_CHANGE_STATE);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->documentId, QByteArray("doc-state"));
    EXPECT_EQ(state->state, QByteArray("disabled_autosave"));
    EXPECT_EQ(state->changeFlags, 0);
    EXPECT_EQ(state->requestId, 0);
    EXPECT_TRUE(state->password.isEmpty());
  }
}

// The registry's pushes reach the client: one new entry (complete flag 0) and
// a size and time update; a forgotten id is no longer hidden.
TEST_P(DocumentHandlerTest, InfoPushesReachTheClient)
{
  const auto document = DocHandlerTest::addDocument(server(), "doc-push", QStringLiteral("Push"));
  ASSERT_TRUE(document);
  Client& client = connectClient();

  server().documents()->distributeDocumentInfo(document);
  const auto entry = client.waitFor<MessageDocumentInfoList>(MESSAGE_DOCUMENT_INFO_LIST);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->complete);
  EXPECT_EQ(entryIds(*entry), QStringList{"doc-push"});

  document->setSize(4242);
  server().documents()->distributeDocumentInfoUpdate(*document);
  const auto update = client.waitFor<MessageDocumentInfoUpdate>(MESSAGE_DOCUMENT_INFO_UPDATE);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->documentId, QByteArray("doc-push"));
  EXPECT_EQ(update->size, 4242u);
  EXPECT_EQ(update->modified, document->modifiedTimestamp().value());

  client.documentHandler()->forgetDocument("doc-push");
  EXPECT_TRUE(client.documentHandler()->hiddenDocumentIds().isEmpty());
}

// One update reaches every client's document list, each with the values of
// its moment: a new size or time, or another document, never brings back
// the bytes of an earlier update.
TEST_P(DocumentHandlerTest, InfoUpdatesReachEveryClientWithTheirOwnValues)
{
  const auto first = DocHandlerTest::addDocument(server(), "doc-update-a", QStringLiteral("A"));
  const auto second = DocHandlerTest::addDocument(server(), "doc-update-b", QStringLiteral("B"));
  ASSERT_TRUE(first && second);
  std::vector<Client*> clients{&connectClient(), &connectClient(), &connectClient()};
  struct Row
  {
    const char* name;
    std::shared_ptr<ServerDocument> document;
    uint64_t size;
  };
  const Row rows[] = {
    {"first document", first, 100},    {"the same again", first, 100},
    {"a new size", first, 101},        {"another document, same size", second, 101},
    {"back to the first", first, 101},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // A new size sends an update of its own before the one distributed
    // here; both carry the row's values.
    const int updates = row.document->size() != row.size ? 2 : 1;
    row.document->setSize(row.size);
    server().documents()->distributeDocumentInfoUpdate(*row.document);
    for (Client* client : clients)
    {
      for (int i = 0; i < updates; ++i)
      {
        const auto update = client->waitFor<MessageDocumentInfoUpdate>(MESSAGE_DOCUMENT_INFO_UPDATE);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->documentId, row.document->documentId());
        EXPECT_EQ(update->size, row.size);
        EXPECT_EQ(update->modified, row.document->modifiedTimestamp().value());
      }
    }
  }
}

// Without a subscription there is no document connection to find by wire id.
TEST_P(DocumentHandlerTest, UnknownWireIdHasNoDocumentConnection)
{
  Client& client = connectClient();
  EXPECT_FALSE(client.documentHandler()->documentConnectionByWireId(77));
  // Leaving a document that was never opened is harmless.
  client.send(DocHandlerTest::unsubscribe(77) + DocHandlerTest::requestListAll());
  EXPECT_TRUE(client.waitFor(MESSAGE_DOCUMENT_INFO_LIST));
  EXPECT_FALSE(client.connection()->isClosing());
}

INSTANTIATE_TEST_SUITE_P(Storage, DocumentHandlerTest,
                         ::testing::Values(TandelTest::ServerStorage::Files, TandelTest::ServerStorage::Postgres),
                         documentHandlerStorageTestName);
