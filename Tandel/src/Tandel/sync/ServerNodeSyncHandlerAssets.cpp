// ServerNodeSyncHandlerAssets.cpp - what the node-sync handler does for assets:
// whether the client may read or send an asset, and the answers to its
// download requests.
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/assets/AssetReader.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ResourcePermissions.hpp>
#include <Tandel/messages/EngineMessagesAsset.hpp>
#include <Tandel/sync/ClientConnection.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>

#include <Async/Executor.hpp>
#include <Async/Future.hpp>

#include <QtCore/QString>

#include <stdexcept>

namespace Tandel
{
  namespace
  {
    // The one document type that can grant access in the stored-reference check of
    // `checkAssetAccess`; referencing documents of another type are passed over there.
    const QByteArray CanvasType = QByteArrayLiteral("zorv-tessary");

    // Wraps the refusal in a failed future, so a caller handles immediate and later refusals in
    // the same way.
    Async::Future<Async::Unit> refused(const char* reason)
    {
      return Async::makeFuture<Async::Unit>(std::runtime_error(reason));
    }
  } // namespace

  // Works in two stages. Open documents are checked at once from memory; only if none shows the
  // asset does the storage list the documents that refer to it, and the answer then comes later.
  Async::Future<Async::Unit> ServerNodeSyncHandler::checkAssetAccess(const QByteArray& publicHash)
  {
    // Quick path: an open document shows this client a node whose asset
    // attribute refers to the hash.
    for (const auto& connection : documentConnections())
    {
      const auto document = connection ? connection->document() : nullptr;
      const ServerDocument::AssetNodeItem* entry = document ? document->assetNodeItem(publicHash) : nullptr;
      if (!entry)
        continue;
      // A reference alone is not enough: the client has to see the node that holds the attribute.
      // One visible node suffices, so a hidden one only moves the search on.
      for (const ServerAttributeSimple* attribute : entry->attributes)
      {
        ServerNode* host = attribute ? attribute->host() : nullptr;
        if (host && connection->isNodeVisibleToClient(host->shared_from_this()))
          return Async::makeFuture();
      }
    }
    ClientConnection* client = connection();
    const auto server = client ? client->storageServer() : nullptr;
    if (!server)
      return refused("Server is shutting down");
    const auto storage = server->db();
    if (!storage)
      return refused("Permission denied");
    // The storage query may outlast the handler. A weak pointer lets the client's connection go
    // meanwhile instead of keeping it alive for the answer.
    const std::weak_ptr<ServerNodeSyncHandler> weak = weak_from_this();
    // The continuation is moved to the main thread because it uses the handler, which belongs to
    // that thread, together with the documents and permissions.
    return storage->documentsReferencingAsset(publicHash)
      .via(server->mainThreadExecutor().get())
      .thenValue([weak](QList<QByteArray>&& documentIds) -> Async::Unit {
        const auto self = weak.lock();
        if (!self)
          throw std::runtime_error("Permission denied");
        ClientConnection* client = self->connection();
        // Fetched again, not captured: the server may have gone away between the query and its
        // answer.
        const auto server = client ? client->storageServer() : nullptr;
        if (!server)
          throw std::runtime_error("Server is shutting down");
        PermissionManager* permissions = server->permissionManager();
        const auto documents = server->documents();
        if (!permissions || !documents)
          throw std::runtime_error("Internal server error");
        // The first canvas that the acting user may view grants access. An id without a document
        // is skipped, and an empty list falls through to the refusal.
        for (const QByteArray& id : documentIds)
        {
          const auto document = documents->findDocumentById(id);
          if (document && document->documentType() == CanvasType &&
              permissions->isAllowed(client->actingUser(), DocumentAction::ViewContent, *document))
            return Async::unit;
        }
        throw std::runtime_error("Permission denied");
      });
  }

  // Both continuations may run after this call has returned, so the message is captured by value
  // and the handler weakly. If the handler is gone by then, nothing is sent.
  void ServerNodeSyncHandler::downloadAsset(const MessageAssetDownload& message)
  {
    const std::weak_ptr<ServerNodeSyncHandler> weak = weak_from_this();
    checkAssetAccess(message.publicHash)
      .thenValue([weak, message] {
        if (const auto self = weak.lock())
          self->sendAsset(message);
      })
      .thenError([weak, requestId = message.requestId](const Async::ExceptionWrapper& error) {
        if (const auto self = weak.lock())
          self->sendAssetDownloadResponse(requestId, false, QString::fromStdString(error.what()));
      });
  }

  // Expects that access has been granted already and checks only whether the asset can be
  // delivered. Without a transport it returns silently, as there is no way to answer.
  void ServerNodeSyncHandler::sendAsset(const MessageAssetDownload& message)
  {
    ClientConnection* client = connection();
    if (!client || !client->transport())
      return;
    const auto server = client->storageServer();
    if (!server)
    {
      sendAssetDownloadResponse(message.requestId, false, QStringLiteral("Server is shutting down"));
      return;
    }
    const auto store = server->assetStorage();
    const auto item = store ? store->item(message.publicHash) : nullptr;
    // The reader is asked for only when the item exists. A missing store, item or reader all lead
    // to the same "Item not found" answer.
    const auto reader = item ? client->assetReader() : nullptr;
    if (!item || !reader)
    {
      sendAssetDownloadResponse(message.requestId, false, QStringLiteral("Item not found"));
      return;
    }
    // The positive answer is sent before the asset is queued, so it is handed to the connection
    // ahead of the request to the reader.
    sendAssetDownloadResponse(message.requestId, true, QString());
    (void)reader->addRequest(item, message.offset, message.priority);
  }

  // Checks the transport itself because it is also reached from the delayed error path, when the
  // connection may have lost it.
  void ServerNodeSyncHandler::sendAssetDownloadResponse(uint32_t requestId, bool ok, const QString& text)
  {
    ClientConnection* client = connection();
    if (!client || !client->transport())
      return;
    MessageAssetDownloadResponse response;
    response.requestId = requestId;
    // Zero means granted and 1 refused; the text carries the reason and is empty for a granted
    // request.
    response.status = ok ? 0 : 1;
    response.text = text;
    client->sendMessage(NodeSyncStream, response);
  }
} // namespace Tandel
