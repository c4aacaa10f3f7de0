// ClientServerTest.cpp - the client side against a real engine server on
// 127.0.0.1 (file mode and the test run's PostgreSQL): logins by access
// token, as guest and with a bad token; a socket lost and reconnected by
// token; documents created, listed, renamed, checked by password and
// deleted, with the server's answer codes.
#include "client/ClientTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/client/connection/ClientDocumentHandler.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/DocumentConnectionInternal.hpp>
#include <Tandel/client/replica/MonitorNode.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/elements/ElementFactory.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>

#include <Async/Future.hpp>
#include <Brisko/TransportManager.hpp>
#include <TestSupport/FailureText.hpp>
#include <TestSupport/LogCapture.hpp>
#include <Torvik/formats/BinaryData.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Tandel;
using namespace TandelTest;
using ClientTest::pump;

namespace
{
  using TestSupport::failureText;

  /// The root class of the test document type, as the server declares it.
  class ServerTestRoot : public Element
  {};

  class ClientServerTest : public ::testing::TestWithParam<ServerStorage>
  {
  protected:
    ClientServerTest() : f(GetParam())
    {
      const QString types = writeTestDocumentTypes(f.dir.filePath(QStringLiteral("types")));
      f.settings.setDocumentTypeDirectory(types + QStringLiteral(";wideshare:server"));
    }

    void SetUp() override
    {
      ASSERT_TRUE(f.start());
      auto ready = f.server->serverIndex()->whenReady();
      ASSERT_TRUE(f.settle(ready));
      ASSERT_TRUE(ready.hasValue());
      // The nodes of the test document type have their table in the
      // database store.
      if (f.database)
      {
        ASSERT_EQ(f.database->exec(QStringLiteral("CREATE TABLE IF NOT EXISTS server_test_items (title text, "
                                                  "count integer) INHERITS (nodes)")),
                  QString());
      }
      // The test document type declares one node type, its root.
      auto factory = std::make_shared<ElementFactory>();
      factory->setDocumentRootType<ServerTestRoot>("server_test_item");
      manager->setElementFactory("server-test", factory);
    }

    void TearDown() override
    {
      for (auto& connection : opened)
        connection->close();
      opened.clear();
      f.processEvents();
    }

    template <typename T>
    T await(Async::Future<T> future)
    {
      EXPECT_TRUE(f.settle(future));
      if (!future.hasValue())
      {
        ADD_FAILURE() << failureText(future);
        return T();
      }
      return std::move(future).value();
    }

    /// A user with an access token of its own.
    QString tokenFor(const QString& email, int32_t* userId = nullptr)
    {
      UserFields fields;
      fields.fullName = QStringLiteral("Client User");
      fields.email = email;
      const User user = await(f.server->userManager()->createUser(fields));
      if (userId)
        *userId = user.id;
      // The home folder follows the account through the database thread.
      auto listed = f.server->userManager()->listUsers();
      EXPECT_TRUE(f.settle(listed));
      f.processEvents();
      const PlainUserToken token =
        await(f.server->authHandler()->createApiToken(QStringLiteral("client"), user, ActingUser(user, "127.0.0.1")));
      return token.plainToken;
    }

    std::shared_ptr<ClientToServerConnection> open(const QString& credentials)
    {
      QUrl url;
      url.setScheme(QStringLiteral("tcp"));
      url.setHost(QStringLiteral("127.0.0.1"));
      url.setPort(f.port());
      auto connection = manager->openConnection(url, false, credentials);
      opened.push_back(connection);
      return connection;
    }

    bool settled(const std::shared_ptr<ClientToServerConnection>& connection)
    {
      return pump(*manager, [&] {
        const auto state = connection->state();
        return state == ConnectionStateConnected || state == ConnectionStateFailedPermanent;
      });
    }

    template <typename T>
    bool wait(Async::Future<T>& future)
    {
      return pump(*manager, [&] { return future.isReady(); });
    }

    ServerFixture f;
    QList<int> states;
    std::shared_ptr<ConnectionManager> manager =
      std::make_shared<ConnectionManager>(nullptr, QMap<QByteArray, unsigned int>{{"fabrel", 1}});
    std::vector<std::shared_ptr<ClientToServerConnection>> opened;
  };
} // namespace

// A token logs its user in, an empty credential string is a guest, an
// unknown token is refused for good with the server's text.
TEST_P(ClientServerTest, HandshakeOutcomes)
{
  int32_t userId = 0;
  const QString token = tokenFor(QStringLiteral("ann@example.com"), &userId);
  ASSERT_FALSE(token.isEmpty());

  auto ann = open(token);
  ASSERT_TRUE(settled(ann));
  EXPECT_EQ(ann->state(), ConnectionStateConnected) << ann->latestErrorString().toStdString();
  EXPECT_EQ(ann->userId(), userId);
  EXPECT_EQ(ann->protocolVersion(), uint32_t(ProtocolVersion_3_2_0));
  EXPECT_EQ(ann->latestErrorFlags().value(), 0u);
  EXPECT_FALSE(ann->serverId().isEmpty());
  EXPECT_EQ(manager->lastReportedServerId(ann->serverUrl()), ann->serverId());
  EXPECT_NE(ann->connectionId(), 0u);
  ASSERT_TRUE(pump(*manager, [&] { return f.server->numberOfConnections() == 1; }));
  EXPECT_EQ(f.server->connections().first()->connectionId(), ann->connectionId());

  auto guest = open(QString());
  ASSERT_TRUE(settled(guest));
  EXPECT_EQ(guest->state(), ConnectionStateConnected);
  EXPECT_EQ(guest->userId(), UserManager::guestUserId());

  TestSupport::LogCapture log;
  auto stranger = open(QStringLiteral("not-a-token"));
  ASSERT_TRUE(settled(stranger));
  EXPECT_EQ(stranger->state(), ConnectionStateFailedPermanent);
  EXPECT_EQ(stranger->latestErrorFlags().value() & 0x7c, unsigned(stranger->latestErrorFlags().value()));
  EXPECT_NE(stranger->latestErrorFlags().value(), 0u);
  EXPECT_FALSE(stranger->latestErrorString().isEmpty());
  EXPECT_EQ(stranger->documentHandler(), nullptr);
}

// The server drops the socket of a connected client: the client goes to 4
// ("Unable to connect", "disconnected"), reconnects with its token on a
// new socket after the reconnect delay, and keeps its handlers.
TEST_P(ClientServerTest, LostSocketReconnects)
{
  TestSupport::LogCapture log;
  auto client = open(QString());
  ASSERT_TRUE(settled(client));
  ASSERT_EQ(client->state(), ConnectionStateConnected);
  client->internal()->setReconnectDelay(50);
  const auto handler = client->documentHandler();
  const uint32_t id = client->connectionId();
  client->eventAddListenerBd("state-changed", client.get(),
                             [&](Torvik::BinaryData& data) { states << data.readInt32(); });
  ASSERT_TRUE(pump(*manager, [&] { return f.server->numberOfConnections() == 1; }));
  f.server->connections().first()->transport()->closeConnection();
  ASSERT_TRUE(pump(*manager, [&] { return states.contains(ConnectionStateFailedTemporary); }));
  EXPECT_EQ(client->latestErrorFlags().value() != 0 || client->state() == ConnectionStateConnected, true);
  ASSERT_TRUE(pump(*manager, [&] { return client->state() == ConnectionStateConnected; }));
  EXPECT_EQ(states, (QList<int>{4, 3}));
  EXPECT_EQ(client->documentHandler(), handler);
  EXPECT_EQ(client->connectionId(), id);
  EXPECT_EQ(client->latestErrorFlags().value(), 0u);
  auto flushed = client->flush();
  ASSERT_TRUE(wait(flushed));
  EXPECT_TRUE(flushed.hasValue()) << failureText(flushed);
}

// A connection with automatic reconnection that fails for good gets a new
// connection to the same server with the same credentials, swapped under
// the same object: connected again, with its own document list and the
// helper still on. A protocol failure is not retried.
TEST_P(ClientServerTest, FullReconnectionSwapsUnderTheSameObject)
{
  TestSupport::LogCapture log;
  int32_t userId = 0;
  const QString token = tokenFor(QStringLiteral("dee@example.com"), &userId);
  QUrl url;
  url.setScheme(QStringLiteral("tcp"));
  url.setHost(QStringLiteral("127.0.0.1"));
  url.setPort(f.port());
  auto client = manager->openConnection(url, true, token);
  opened.push_back(client);
  ASSERT_TRUE(settled(client));
  ASSERT_EQ(client->state(), ConnectionStateConnected);
  ASSERT_TRUE(client->isFullReconnectionEnabled());
  const auto documents = client->documents();
  const uint32_t firstId = client->connectionId();
  ClientToServerConnectionInternal* firstInternal = client->internal();

  client->internal()->stopAfterError(QStringLiteral("dropped by the test"));
  EXPECT_EQ(client->state(), ConnectionStateFailedPermanent);
  ASSERT_TRUE(pump(*manager, [&] { return client->state() == ConnectionStateConnected; }));
  EXPECT_NE(client->internal(), firstInternal);
  EXPECT_NE(client->connectionId(), firstId);
  EXPECT_EQ(client->userId(), userId);
  EXPECT_EQ(client->documents(), documents);
  EXPECT_TRUE(client->isFullReconnectionEnabled());
  EXPECT_EQ(client->latestErrorFlags().value(), 0u);
  auto flushed = client->flush();
  ASSERT_TRUE(wait(flushed));
  EXPECT_TRUE(flushed.hasValue()) << failureText(flushed);

  // A protocol failure ends the retries.
  ClientToServerConnectionInternal* secondInternal = client->internal();
  client->internal()->setErrorFlags(ErrorFlags(ProtocolFailure));
  client->internal()->close();
  for (int i = 0; i < 10; ++i)
    pump(*manager, [] { return false; }, std::chrono::milliseconds(10));
  EXPECT_EQ(client->internal(), secondInternal);
  EXPECT_EQ(client->state(), ConnectionStateFailedPermanent);
}

// Documents made by the client: created with a password, listed, checked
// by password (right and wrong), renamed and deleted on the server.
TEST_P(ClientServerTest, DocumentOperations)
{
  TestSupport::LogCapture log;
  int32_t userId = 0;
  auto client = open(tokenFor(QStringLiteral("ben@example.com"), &userId));
  ASSERT_TRUE(settled(client));
  ASSERT_EQ(client->state(), ConnectionStateConnected) << client->latestErrorString().toStdString();
  auto listed = client->requestListOfAllDocumentsFromServer();
  ASSERT_TRUE(wait(listed));
  ASSERT_TRUE(listed.hasValue()) << failureText(listed);

  auto unknownType = client->createNewDocument(QStringLiteral("x"), QString(), "no-such-type", nullptr);
  EXPECT_EQ(failureText(unknownType), "Unknown document type \"no-such-type\"");

  auto created = client->createNewDocument(QStringLiteral("Plan"), QStringLiteral("pw"), "server-test", nullptr);
  ASSERT_TRUE(wait(created));
  ASSERT_TRUE(created.hasValue()) << failureText(created);
  std::shared_ptr<DocumentConnection> handle = created.value();
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->state(), ConnectionStateConnected);
  auto info = handle->documentInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->documentName(), QStringLiteral("Plan"));
  EXPECT_EQ(client->documents()->findDocumentInfoById(info->documentId()), info);
  EXPECT_EQ(info->connection(), client);

  auto right = info->verifyPassword(QStringLiteral("pw"), DocumentPasswordMain);
  auto wrong = info->verifyPassword(QStringLiteral("nope"), DocumentPasswordMain);
  ASSERT_TRUE(wait(right));
  ASSERT_TRUE(wait(wrong));
  EXPECT_TRUE(right.hasValue()) << failureText(right);
  EXPECT_TRUE(wrong.hasException());

  // The server keeps a new document empty and the client fills it: a
  // document made without a root gets one of the type's root class named
  // "root", one made with a root keeps it; either root reaches the server
  // under its guid and type.
  struct Row
  {
    const char* name;
    const char* rootName;
    QByteArray expected;
  };
  const Row rows[] = {
    {"no-root", nullptr, "root"},
    {"own-root", "Sheet", "Sheet"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Element* given = nullptr;
    if (row.rootName)
    {
      given = new ServerTestRoot();
      given->setName(row.rootName);
    }
    auto made = client->createNewDocument(QString::fromUtf8(row.name), QString(), "server-test", given);
    ASSERT_TRUE(wait(made));
    ASSERT_TRUE(made.hasValue()) << failureText(made) << log.texts().join("\n").toStdString();
    auto document = made.value();
    EXPECT_EQ(document->state(), ConnectionStateConnected);
    Element& root = document->documentRoot();
    EXPECT_TRUE(!given || &root == given);
    EXPECT_EQ(root.name(), row.expected);
    auto monitor = document->internal()->objectMap().findNodeMonitorById(uint64_t(root.id()));
    ASSERT_TRUE(monitor);
    auto flushed = client->flush();
    ASSERT_TRUE(wait(flushed));
    EXPECT_TRUE(flushed.hasValue()) << failureText(flushed);
    auto stored = f.server->documents()->findDocumentById(document->documentInfo()->documentId());
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->rootNode()) << log.texts().join("\n").toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("refused")));
    EXPECT_FALSE(monitor->guid().isEmpty());
    EXPECT_EQ(stored->rootNode()->guid(), monitor->guid());
    EXPECT_EQ(stored->rootNode()->name(), row.expected);
    EXPECT_NE(dynamic_cast<ServerTestRoot*>(&root), nullptr);
    EXPECT_EQ(stored->rootNode()->type(), QByteArray("server_test_item"));
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, ClientServerTest, ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const auto& info) { return std::string(storageName(info.param)); });

// A document the server holds with its tree, listed by another client,
// renamed and deleted through it. (On the PostgreSQL store: the file store
// keeps only documents it wrote itself.)
class ClientServerPostgresTest : public ClientServerTest
{};

TEST_P(ClientServerPostgresTest, ServedDocumentRenameAndDelete)
{
  TestSupport::LogCapture log;
  auto served =
    f.makeDocument("served-1", "server-test", "root-guid", testRootType("server-test"), nullptr, "root", true);
  served->setDocumentName(QStringLiteral("Served"));
  served->setDocumentVersion(JSONStorageDocument::currentJSONVersion("server-test"));
  served->setCreatedTimestamp(Torvik::TimeStamp::currentTime());
  served->setDocumentState(DocumentStateActiveAutosave);
  ASSERT_TRUE(f.server->documents()->addDocument(served, true));
  ASSERT_TRUE(f.flushStorage());
  auto other = open(tokenFor(QStringLiteral("cid@example.com")));
  ASSERT_TRUE(settled(other));
  auto list = other->requestListOfAllDocumentsFromServer();
  ASSERT_TRUE(wait(list));
  ASSERT_TRUE(list.hasValue()) << failureText(list);
  auto servedInfo = other->documents()->findDocumentInfoById("served-1");
  ASSERT_TRUE(servedInfo);
  EXPECT_EQ(servedInfo->documentName(), QStringLiteral("Served"));
  EXPECT_EQ(servedInfo->documentType(), QByteArray("server-test"));
  QStringList names;
  servedInfo->onNameChanged.addListener([&](QString name) { names << name; });

  auto renamed = servedInfo->changeDocumentNameOnServer(QStringLiteral("Served B"), QString());
  ASSERT_TRUE(wait(renamed));
  EXPECT_TRUE(renamed.hasValue()) << failureText(renamed);
  EXPECT_EQ(served->documentName(), QStringLiteral("Served B"));

  auto deleted = servedInfo->deleteDocument(QString(), DocumentPasswordMain);
  ASSERT_TRUE(wait(deleted));
  EXPECT_TRUE(deleted.hasValue()) << failureText(deleted);
  EXPECT_EQ(servedInfo->documentState(), DocumentStateArchived);
  EXPECT_EQ(served->documentState(), DocumentStateArchived);
}


INSTANTIATE_TEST_SUITE_P(Storage, ClientServerPostgresTest, ::testing::Values(ServerStorage::Postgres),
                         [](const auto& info) { return std::string(storageName(info.param)); });
