// ClientViewerTest.cpp - a canvas shared for viewing, opened through the
// client by its two users (file mode and the test run's PostgreSQL): the
// owner's handle may edit, the viewer's is view-only and its committed edit
// fails with PermissionDeniedError, leaving the canvas as it was and giving
// back the write ids the commit took.
#include "client/ClientTestSupport.hpp"
#include "support/TwoUserTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/DocumentConnectionInternal.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/client/replica/ReplicaObjectMap.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/elements/ElementFactory.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>

#include <Attrix/AttributeT.hpp>
#include <TestSupport/FailureText.hpp>
#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  // Client-side type of the canvas root. The attribute name in it has to match the one SetUp
  // writes on the server's root node, since the tests read the server's value through this member.
  class Canvas : public Element
  {
  public:
    Attrix::AttributeT<QString> title{this, "title"};
  };

  using TestSupport::failureText;

  // Ann owns the canvas and Ben holds only View on it. Both users' connections belong to the one
  // manager, so pumping it moves both clients forward.
  class ClientViewerTest : public TwoUserServerTest
  {
  protected:
    void SetUp() override
    {
      // A fatal failure inside the base SetUp returns only from that function; the macro makes
      // this one stop too instead of building a canvas on a half-made server.
      ASSERT_NO_FATAL_FAILURE(TwoUserServerTest::SetUp());
      canvas = addCanvas(QStringLiteral("Ann's plan"));
      auto made = index().createCanvasDocument(canvas, ActingUser(ann, "127.0.0.1"), index().homeFolder(ann.id)->guid(),
                                               ServerIndex::SkipPermissionCheck);
      ASSERT_TRUE(made.hasValue());
      entry = made.value();
      // Written before a client connects, so "first" is what a replica starts with. The returned
      // attribute is kept to read the server's own value later, without going through a client.
      title = canvas->rootNode()->setStringAttributeValue("title", QStringLiteral("first"));
      ASSERT_TRUE(title);
      // The override is set on the index entry, not on the document, and must be there before Ben
      // subscribes: his handle is expected to be view-only from the start.
      ASSERT_TRUE(permissions().setUserPermissionOverride(ben.id, entry, Permission::View));
      auto factory = std::make_shared<ElementFactory>();
      factory->setDocumentRootType<Canvas>("tessary_shared_canvas");
      manager->setElementFactory("zorv-tessary", factory);
    }

    void TearDown() override
    {
      // Connections are closed and released first, and pending events run while the server fixture
      // still stands; the base teardown comes last.
      for (auto& connection : opened)
        connection->close();
      opened.clear();
      f.processEvents();
      TwoUserServerTest::TearDown();
    }

    // Makes an API token for the user and connects with it over TCP to the fixture's port. A
    // connection that does not get to the connected state is a non-fatal failure and is still
    // returned.
    std::shared_ptr<ClientToServerConnection> signInClient(const User& user)
    {
      const PlainUserToken token =
        await(f.server->authHandler()->createApiToken(QStringLiteral("client"), user, ActingUser(user, "127.0.0.1")));
      QUrl url;
      url.setScheme(QStringLiteral("tcp"));
      url.setHost(QStringLiteral("127.0.0.1"));
      url.setPort(f.port());
      auto connection = manager->openConnection(url, false, token.plainToken);
      // Recorded before the wait, so TearDown closes it even if it never connects.
      opened.push_back(connection);
      EXPECT_TRUE(ClientTest::pump(*manager, [&] { return connection->state() == ConnectionStateConnected; }));
      return connection;
    }

    // Lists, looks up, subscribes, then waits for the content. The listing comes first because the
    // lookup searches the connection's own document list. Returns null, with a failure recorded,
    // if a step before the last wait fails.
    std::shared_ptr<DocumentConnection> open(ClientToServerConnection& connection)
    {
      auto listed = connection.requestListOfAllDocumentsFromServer();
      EXPECT_TRUE(ClientTest::pump(*manager, [&] { return listed.isReady(); }));
      auto info = connection.documents()->findDocumentInfoById(canvas->documentId());
      if (!info)
      {
        ADD_FAILURE() << "the canvas is not listed";
        return nullptr;
      }
      auto subscribed = connection.subscribeDocument(info, QString(), DocumentPasswordMain, true);
      if (!ClientTest::pump(*manager, [&] { return subscribed.isReady(); }))
      {
        ADD_FAILURE() << "no answer to the subscribe";
        return nullptr;
      }
      if (!subscribed.hasValue())
      {
        ADD_FAILURE() << subscribed.result().exception().what();
        return nullptr;
      }
      auto document = subscribed.value();
      // An answered subscribe is not enough: the callers read the root's attributes at once, so
      // the document must be complete.
      EXPECT_TRUE(ClientTest::pump(*manager, [&] { return document->isComplete(); }));
      return document;
    }

    std::shared_ptr<ServerDocument> canvas;
    std::shared_ptr<ServerNode> entry;
    std::shared_ptr<ServerAttributeSimple> title;
    // The second test replaces this manager with one whose map lacks the second entry.
    std::shared_ptr<ConnectionManager> manager = std::make_shared<ConnectionManager>(
      nullptr, QMap<QByteArray, unsigned int>{{"fabrel", 1}, {"tessary_data_model", 1}});
    std::vector<std::shared_ptr<ClientToServerConnection>> opened;
  };
} // namespace

// The clients announce the canvas module: the server sends the canvas root
// only to a client that knows its node type's module.
TEST_P(ClientViewerTest, ViewerCommitIsRefused)
{
  TestSupport::LogCapture log;
  auto annClient = signInClient(ann);
  auto benClient = signInClient(ben);
  auto owned = open(*annClient);
  auto viewed = open(*benClient);
  ASSERT_TRUE(owned && viewed) << log.texts().join("\n").toStdString();
  EXPECT_FALSE(owned->isViewOnly());
  EXPECT_TRUE(viewed->isViewOnly());
  auto* root = dynamic_cast<Canvas*>(&viewed->documentRoot());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(QString(root->title), QStringLiteral("first"));

  // Read before the transaction, so it is the first write id the commit can take; after the
  // refusal the lookup of this id must find nothing.
  const uint32_t nextWriteId = viewed->internal()->objectMap().nextWriteId();
  Async::Future<Async::Unit> refused = Async::makeFuture();
  {
    NodeTransaction t(*viewed);
    t.setAttributeValue(root->title, QStringLiteral("ben's"));
    refused = t.commit();
  }
  ASSERT_TRUE(ClientTest::pump(*manager, [&] { return refused.isReady(); }));
  ASSERT_TRUE(refused.hasException()) << failureText(refused);
  EXPECT_TRUE(refused.result().exception().is<PermissionDeniedError>()) << failureText(refused);
  EXPECT_EQ(viewed->internal()->pendingCommitCount(), 0);
  EXPECT_EQ(viewed->internal()->objectMap().findNodeEntryByWriteId(nextWriteId), nullptr);

  // The owner's commit goes through; the canvas never held the viewer's value.
  Async::Future<Async::Unit> accepted = Async::makeFuture();
  {
    NodeTransaction t(*owned);
    t.setAttributeValue(dynamic_cast<Canvas&>(owned->documentRoot()).title, QStringLiteral("ann's"));
    accepted = t.commit();
  }
  ASSERT_TRUE(ClientTest::pump(*manager, [&] { return accepted.isReady(); }));
  EXPECT_EQ(failureText(accepted), "ok");
  // Checks the server's attribute itself. A missing value becomes an empty string and fails the
  // comparison.
  EXPECT_EQ(title->stringValue().value_or(QString()), QStringLiteral("ann's"));
  // Ann's answered commit does not show that Ben's replica has read the change, so his connection
  // is flushed first. His replica still follows the canvas after its refused commit.
  auto flushed = benClient->flush();
  ASSERT_TRUE(ClientTest::pump(*manager, [&] { return flushed.isReady(); }));
  EXPECT_EQ(QString(root->title), QStringLiteral("ann's"));
}

// A client that does not announce the canvas module gets the canvas
// without its root: the subscription fails with that reason (no exception
// escapes the message processing) and the connection goes on serving.
TEST_P(ClientViewerTest, SubscriptionWithoutReadableRootFails)
{
  TestSupport::LogCapture log;
  // Must happen before signInClient, which connects through this member. The factory is registered
  // again because the old manager held it; with the root type known, only the module map differs
  // from the other test.
  manager = std::make_shared<ConnectionManager>(nullptr, QMap<QByteArray, unsigned int>{{"fabrel", 1}});
  auto factory = std::make_shared<ElementFactory>();
  factory->setDocumentRootType<Canvas>("tessary_shared_canvas");
  manager->setElementFactory("zorv-tessary", factory);
  auto client = signInClient(ann);
  // The steps of open() are repeated here because open() reports a failed subscription as a test
  // failure, and here that failure is the expected result.
  auto listed = client->requestListOfAllDocumentsFromServer();
  ASSERT_TRUE(ClientTest::pump(*manager, [&] { return listed.isReady(); }));
  auto info = client->documents()->findDocumentInfoById(canvas->documentId());
  ASSERT_TRUE(info);
  auto subscribed = client->subscribeDocument(info, QString(), DocumentPasswordMain, true);
  ASSERT_TRUE(ClientTest::pump(*manager, [&] { return subscribed.isReady(); }));
  ASSERT_TRUE(subscribed.hasException());
  EXPECT_EQ(std::string(subscribed.result().exception().what()),
            std::string(DocumentConnectionInternal::NoReadableRootText));
  EXPECT_FALSE(log.contains(QStringLiteral("Cannot be connected"))) << log.texts().join("\n").toStdString();
  EXPECT_EQ(client->state(), ConnectionStateConnected);
  // The connected state alone would not prove that requests are still answered, so a second
  // listing has to succeed.
  auto again = client->requestListOfAllDocumentsFromServer();
  ASSERT_TRUE(ClientTest::pump(*manager, [&] { return again.isReady(); }));
  EXPECT_TRUE(again.hasValue());
}

// Each test runs once per storage, so two tests give four runs, named after the storage.
INSTANTIATE_TEST_SUITE_P(Storage, ClientViewerTest, ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const auto& info) { return std::string(storageName(info.param)); });
