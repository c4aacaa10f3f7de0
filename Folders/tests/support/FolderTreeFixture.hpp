// FolderTreeFixture.hpp - what the folder-view tests share: a real engine server
// (JSON files with SQLite users, or a database of the test run's private
// PostgreSQL cluster) with the installation's document types and its server
// index (home, trash and templates folders), users with tokens, in-process
// clients made as the REST core makes them (the server's asset store, the data
// model's element factories) subscribed to the server index, canvases and
// folders made on the server, and waiting by pumping Qt events and the
// client managers.
#pragma once

#include "support/ServerTestSupport.hpp"

#include <Folders/serverindex/ServerIndexRootFolder.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/documents/ClientState.hpp>
#include <Fabrel/migrations/MigrationLists.hpp>
#include <Fabrel/operators/ServerRegistration.hpp>
#include <Fabrel/serverindex/CanvasEntry.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/DBMigrationList.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>
#include <TestSupport/FailureText.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QMap>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace FoldersTest
{
  using TandelTest::ServerStorage;
  using TestSupport::failureText;

  /// One user's client: its manager, connection, server-index replica and
  /// the folder view over it.
  struct TreeClient
  {
    std::shared_ptr<Tandel::ConnectionManager> manager;
    std::shared_ptr<Tandel::ClientToServerConnection> connection;
    std::shared_ptr<Tandel::DocumentConnection> document;
    std::shared_ptr<Tessary::ServerIndexRootFolder> root;

    [[nodiscard]] Fabrel::ServerIndex* index() const
    {
      return document ? dynamic_cast<Fabrel::ServerIndex*>(&document->documentRoot()) : nullptr;
    }
  };

  class FolderTreeFixture : public ::testing::TestWithParam<ServerStorage>
  {
  protected:
    void SetUp() override
    {
      // The installation's document types come from the source tree.
      if (!qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
        qputenv("ZORV_WIDESHARE_ROOT", TANDEL_SOURCE_DIR "/data");
      server = std::make_unique<TandelTest::ServerFixture>(GetParam());
      server->addTableTypes({}, QStringLiteral("wideshare:server"));
      ASSERT_TRUE(server->start());
      ASSERT_TRUE(server->waitUntil([&] { return server->tandel().isReady(); }));
      auto ready = serverIndex().whenReady();
      ASSERT_TRUE(server->settle(ready));
      ASSERT_TRUE(ready.hasValue()) << failureText(ready);
      // The templates folder, where the server's templates step has not
      // made it: what every installation's tree holds.
      if (!serverIndex().templatesFolder())
      {
        auto templates = Tandel::ServerIndex::makeFolderNode(
          *serverIndex().document(), QByteArrayLiteral("templates.1"), QStringLiteral("Templates"), 1);
        serverIndex().document()->rootNode()->addChildNode(templates, true);
        ASSERT_TRUE(permissions().setGroupPermissionOverride(1, templates, Tandel::Permission::Edit));
      }
    }

    void TearDown() override
    {
      for (TreeClient& client : clients)
        if (client.connection)
          client.connection->close();
      clients.clear();
      if (server)
        server->processEvents();
      server.reset();
    }

    Tandel::TandelServer& tandel() const { return server->tandel(); }
    Tandel::ServerIndex& serverIndex() const { return *tandel().serverIndex(); }
    Tandel::PermissionManager& permissions() const { return *tandel().permissionManager(); }

    /// Qt events, then every manager's `update`, until `done` or the time-out.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
      return TestSupport::waitUntil(
        [&] {
          for (TreeClient& client : clients)
            client.manager->update();
          return done();
        },
        int(timeout.count()));
    }

    template <typename T>
    bool wait(const Async::Future<T>& future)
    {
      return pump([&] { return future.isReady(); });
    }

    template <typename T>
    T await(Async::Future<T> future)
    {
      EXPECT_TRUE(wait(future));
      if (!future.hasValue())
      {
        ADD_FAILURE() << failureText(future);
        return T();
      }
      return std::move(future).value();
    }

    /// A new user with an access token of its own.
    Tandel::User addUser(const QString& email)
    {
      Tandel::UserFields fields;
      fields.fullName = email.section('@', 0, 0);
      fields.email = email;
      const Tandel::User user = await(tandel().userManager()->createUser(fields));
      auto listed = tandel().userManager()->listUsers();
      EXPECT_TRUE(server->settle(listed));
      server->processEvents();
      tokens[user.id] = await(tandel().authHandler()->createApiToken(QStringLiteral("client"), user,
                                                                     Tandel::ActingUser(user, "127.0.0.1")))
                          .plainToken;
      EXPECT_TRUE(server->waitUntil([&] { return bool(serverIndex().homeFolder(user.id)); }));
      return user;
    }

    /// A client of the user, made as the REST core makes its in-process
    /// clients, with the document list and the server index complete and
    /// the folder view over it.
    TreeClient& openTree(int32_t userId)
    {
      TreeClient& client = clients.emplace_back();
      const QMap<QByteArray, unsigned int> versions =
        Tandel::migrationsToModuleVersions(Fabrel::tessaryServerMigrationsPsql(QString()));
      client.manager = std::make_shared<Tandel::ConnectionManager>(tandel().assetStorage(), versions);
      client.manager->setSyncAssetData(false);
      Fabrel::registerTypes(client.manager->typeRegistry());
      client.manager->setElementFactory(Fabrel::SharedCanvas::documentType(), Fabrel::SharedCanvas::elementFactory());
      client.manager->setElementFactory(Fabrel::ClientState::documentType(), Fabrel::ClientState::elementFactory());
      client.manager->setElementFactory(Fabrel::ServerIndex::documentType(), Fabrel::ServerIndex::elementFactory());

      auto clientEnd = Brisko::TransportManagerThreadToThread::create("folders-client");
      auto serverEnd = Brisko::TransportManagerThreadToThread::create("folders-server");
      clientEnd->setPeer(serverEnd);
      tandel().connectTransport(serverEnd);
      client.connection = client.manager->openConnection(clientEnd, true, false, tokens.value(userId));
      EXPECT_TRUE(pump([&] { return client.connection->state() == Tandel::ConnectionStateConnected; }))
        << client.connection->latestErrorString().toStdString();
      auto listed = client.connection->requestListOfAllDocumentsFromServer();
      EXPECT_TRUE(wait(listed));
      EXPECT_EQ(failureText(listed), "ok");
      auto subscribed = client.connection->subscribeCanvas(serverIndex().document()->documentId());
      EXPECT_TRUE(wait(subscribed));
      if (!subscribed.hasValue())
      {
        ADD_FAILURE() << "subscribe: " << failureText(subscribed);
        return client;
      }
      client.document = subscribed.value();
      EXPECT_TRUE(pump([&] { return client.document->isComplete(); }));
      if (Fabrel::ServerIndex* index = client.index())
        client.root = Tessary::ServerIndexRootFolder::create(*index);
      else
        ADD_FAILURE() << "the server index's root is no Fabrel::ServerIndex";
      EXPECT_TRUE(settle(client));
      return client;
    }

    /// Waits until the client has applied everything the server sent.
    bool settle(const TreeClient& client)
    {
      auto flushed = client.connection->flush();
      return wait(flushed) && flushed.hasValue();
    }

    /// A stored canvas named `name` with its entry in `folder`, owned by
    /// `ownerId`; its document.
    std::shared_ptr<Tandel::ServerDocument> addCanvas(const QString& name, int32_t ownerId,
                                                      const std::shared_ptr<Tandel::ServerNode>& folder)
    {
      using namespace Tandel;
      const QByteArray type = Fabrel::SharedCanvas::documentType();
      auto document = ServerDocument::create(*tandel().typeRegistry(), tandel().shared_from_this());
      document->setDocumentName(name);
      document->setDocumentType(type);
      document->setDocumentVersion(JSONStorageDocument::currentJSONVersion(type));
      document->setDocumentId(generateUuid());
      document->setDocumentState(DocumentStateActiveAutosave);
      const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
      document->setCreatedTimestamp(now);
      document->setModifiedTimestamp(now);
      auto root = std::make_shared<ServerNode>(document.get());
      root->setTypeName("tessary_shared_canvas");
      root->setGuid(generateUuid());
      root->setName(root->guid());
      document->setRootNode(root);
      document->setHasDefinedRootNode(true);
      // The entry first: the document list tells connected clients of the
      // new document only when the user's rights on its entry allow it.
      ActingUser owner;
      owner.user.id = ownerId;
      auto made = serverIndex().createCanvasDocument(document, owner, folder ? folder->guid() : QByteArray(),
                                                     ServerIndex::SkipPermissionCheck);
      if (!made.hasValue())
      {
        ADD_FAILURE() << "canvas refused: " << made.exception().what();
        return nullptr;
      }
      EXPECT_TRUE(tandel().documents()->addDocument(document, true));
      return document;
    }

    /// A folder titled `title` under `parent`, owned by `ownerId`.
    std::shared_ptr<Tandel::ServerNode> addFolder(const std::shared_ptr<Tandel::ServerNode>& parent,
                                                  const QString& title, int32_t ownerId)
    {
      auto folder = Tandel::ServerIndex::makeFolderNode(*serverIndex().document(), QByteArray(), title, ownerId);
      parent->addChildNode(folder, true);
      return folder;
    }

    std::unique_ptr<TandelTest::ServerFixture> server;
    /// Kept in a list whose elements never move: tests hold references.
    std::list<TreeClient> clients;
    QMap<int32_t, QString> tokens;
  };

  inline std::string storageParamName(const testing::TestParamInfo<ServerStorage>& info)
  {
    return TandelTest::storageName(info.param);
  }
} // namespace FoldersTest
