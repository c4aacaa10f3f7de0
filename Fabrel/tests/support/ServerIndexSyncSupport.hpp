// ServerIndexSyncSupport.hpp - what the tests of server-index replicas add to
// the structured items' server fixture: signed-in clients of their own users
// whose managers build the index with its element factory, canvases made on
// the server in a given folder, and server-side folders.
#pragma once

#include "TableSyncSupport.hpp"

#include <Fabrel/serverindex/ServerIndex.hpp>

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>

#include <Torvik/time/TimeStamp.hpp>

namespace FabrelSync
{
  /// One client's replica of the server index.
  struct IndexClient
  {
    std::shared_ptr<Tandel::ConnectionManager> manager;
    std::shared_ptr<Tandel::ClientToServerConnection> connection;
    std::shared_ptr<Tandel::DocumentConnection> document;

    [[nodiscard]] Fabrel::ServerIndex* index() const
    {
      return document ? dynamic_cast<Fabrel::ServerIndex*>(&document->documentRoot()) : nullptr;
    }
  };

  class IndexFixture : public Fixture
  {
  protected:
    /// A new user with an access token of its own.
    Tandel::User addUser(const QString& email, bool admin = false)
    {
      Tandel::UserFields fields;
      fields.fullName = email.section('@', 0, 0);
      fields.email = email;
      fields.admin = admin;
      const Tandel::User user = await(f.server->userManager()->createUser(fields));
      auto listed = f.server->userManager()->listUsers();
      EXPECT_TRUE(f.settle(listed));
      f.processEvents();
      tokens[user.id] = await(f.server->authHandler()->createApiToken(QStringLiteral("client"), user,
                                                                      Tandel::ActingUser(user, "127.0.0.1")))
                          .plainToken;
      return user;
    }

    /// A client of the user subscribed to the index (without asking for the
    /// document list unless `listDocuments`), complete.
    IndexClient openIndex(int32_t userId, bool listDocuments = true)
    {
      IndexClient client;
      client.manager = std::make_shared<Tandel::ConnectionManager>(
        nullptr,
        QMap<QByteArray, unsigned int>{{"tessary_data_model", 1}, {"server_indexes", 1}, {"client_states", 1}});
      client.manager->setElementFactory(Fabrel::ServerIndex::documentType(), Fabrel::ServerIndex::elementFactory());
      managers.push_back(client.manager);
      token = tokens.value(userId);
      client.connection = openInProcess(*client.manager);
      if (listDocuments)
        this->listDocuments(*client.connection);
      auto subscribed = client.connection->subscribeCanvas(f.server->serverIndex()->document()->documentId());
      EXPECT_TRUE(wait(subscribed));
      if (!subscribed.hasValue())
      {
        ADD_FAILURE() << "subscribe: " << failureText(subscribed);
        return client;
      }
      client.document = subscribed.value();
      EXPECT_TRUE(pump([&] { return client.document->isComplete(); }));
      EXPECT_NE(client.index(), nullptr);
      return client;
    }

    Tandel::ServerIndex& serverIndex() const { return *f.server->serverIndex(); }
    Tandel::PermissionManager& permissions() const { return *f.server->permissionManager(); }

    /// A stored canvas with its entry in `folder` (the root when null), owned
    /// by `ownerId`; its document. Without `registerDocument` only the entry
    /// is made: the server knows no such document until the caller adds it
    /// to the server's documents.
    std::shared_ptr<Tandel::ServerDocument> addCanvas(const QString& name, int32_t ownerId,
                                                      const std::shared_ptr<Tandel::ServerNode>& folder,
                                                      std::shared_ptr<Tandel::ServerNode>* entry = nullptr,
                                                      bool registerDocument = true)
    {
      using namespace Tandel;
      auto document = ServerDocument::create(*f.server->typeRegistry(), f.server);
      document->setDocumentName(name);
      document->setDocumentType("zorv-tessary");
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
      if (registerDocument)
      {
        EXPECT_TRUE(f.server->documents()->addDocument(document, true));
      }
      ActingUser owner;
      owner.user.id = ownerId;
      auto made = serverIndex().createCanvasDocument(document, owner, folder ? folder->guid() : QByteArray(),
                                                     Tandel::ServerIndex::SkipPermissionCheck);
      if (!made.hasValue())
      {
        ADD_FAILURE() << "canvas refused: " << made.exception().what();
        return nullptr;
      }
      if (entry)
        *entry = made.value();
      return document;
    }

    /// A folder titled `title` under `parent`, owned by `ownerId`, named by
    /// its guid; the server tells the subscribers.
    std::shared_ptr<Tandel::ServerNode> addFolder(const std::shared_ptr<Tandel::ServerNode>& parent,
                                                  const QString& title, int32_t ownerId)
    {
      auto folder = Tandel::ServerIndex::makeFolderNode(*serverIndex().document(), QByteArray(), title, ownerId);
      parent->addChildNode(folder, true);
      return folder;
    }

    /// Flushes the client so that whatever the server sent before is applied.
    bool settleClient(const IndexClient& client) { return flushAll({client.connection.get()}); }

    QMap<int32_t, QString> tokens;
  };
} // namespace FabrelSync
