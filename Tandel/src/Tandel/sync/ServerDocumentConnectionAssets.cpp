// ServerDocumentConnectionAssets.cpp - a client's requests to point an asset
// attribute of the document at a stored asset: an upload it announces with
// the private hash (800), or an asset it knows by its public hash (806).
#include <Tandel/sync/ServerDocumentConnection.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetSyncHandler.hpp>
#include <Tandel/documents/ServerAttribute.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentActingScope.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/messages/EngineMessagesAsset.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/sync/ClientConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <Attrix/AttributeAsset.hpp>

#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QString>

#include <stdexcept>

namespace Tandel
{
  namespace
  {
    using ItemPtr = std::shared_ptr<AssetStorage::Item>;

    // Result carried in the answer to both requests. Done and Upload both mean that the attribute
    // now holds the reference; they differ in whether the client still has data to send. Refused
    // means that the attribute was left as it was.
    enum AssetSetStatus : uint32_t
    {
      AssetSetDone = 0,
      AssetSetUpload = 1,
      AssetSetRefused = 2,
    };
  } // namespace

  // Supplies setAttributeAsset with a source that finds or creates the storage item. The source
  // runs inside that call, before assetSet returns, so capturing `this` is enough. A
  // std::exception thrown from it becomes the refused answer.
  void ServerDocumentConnection::assetSet(const MessageAssetSet& message)
  {
    const QByteArray publicHash = AssetStorage::publicHash(message.privateHash);
    setAttributeAsset(message.requestId, message.attributeId, publicHash, [this, message, publicHash] {
      const auto server = clientConnection() ? clientConnection()->storageServer() : nullptr;
      const auto store = server ? server->assetStorage() : nullptr;
      if (!store)
        throw std::runtime_error("AssetStorage not found");
      // No private hash means nothing to upload: the null item lets the reference be set all the
      // same, and the answer goes out as Done with size 0.
      if (message.privateHash.isEmpty())
        return Async::makeFuture<ItemPtr>(ItemPtr());
      ItemPtr item;
      try
      {
        item = store->createOrFindItem(message.privateHash, publicHash, message.size, message.fileName);
      }
      catch (const std::exception& error)
      {
        // The answer (801) carries no text: the reason goes to the client as
        // an asset error on the asset stream, where its upload would run.
        Torvik::Trace::warning("ServerDocumentConnection::assetSet # Refused the upload of %s: %s",
                               shortHexHash(publicHash).constData(), error.what());
        if (const auto connection = clientConnection())
        {
          MessageAssetDataChunkError refusal;
          refusal.publicHash = publicHash;
          refusal.code = 0;
          refusal.text = QString::fromUtf8(error.what());
          connection->sendMessage(AssetSyncHandler::AssetStream, refusal);
        }
        // Rethrown so that setAttributeAsset still sends its refused answer and leaves the
        // attribute alone.
        throw;
      }
      // The announcing client may send the data of what it announced.
      if (item && nodeSyncHandler())
        nodeSyncHandler()->permitAssetUpload(publicHash);
      return Async::makeFuture<ItemPtr>(std::move(item));
    });
  }

  void ServerDocumentConnection::assetDuplicate(const MessageAssetDuplicate& message)
  {
    const QByteArray publicHash = message.publicHash;
    // Unlike an announced upload, this must find an existing item. The throws below and a failed
    // access check both end as a refused answer: the former through the catch around the source,
    // the latter through the exception held by the future.
    setAttributeAsset(message.requestId, message.attributeId, publicHash, [this, publicHash] {
      const auto server = clientConnection() ? clientConnection()->storageServer() : nullptr;
      const auto store = server ? server->assetStorage() : nullptr;
      ItemPtr item = store ? store->item(publicHash) : nullptr;
      if (!item)
        throw std::runtime_error("Item not found");
      if (!nodeSyncHandler())
        throw std::runtime_error("Permission denied");
      // A public hash alone proves nothing: the client must be able to read
      // a document that refers to the asset.
      return nodeSyncHandler()->checkAssetAccess(publicHash).thenValue([item] { return item; });
    });
  }

  // Shared path of both requests: check the connection and the attribute, run the source, then set
  // the reference and answer. The response starts out as refused with size 0, so the early exits
  // can send it as it stands. The source runs after the checks, so a request without the right to
  // the attribute creates no item.
  void ServerDocumentConnection::setAttributeAsset(uint32_t requestId, uint32_t attributeReadId,
                                                   const QByteArray& publicHash,
                                                   const std::function<Async::Future<ItemPtr>()>& itemSource)
  {
    MessageAssetSetResponse response;
    response.requestId = requestId;
    response.size = 0;
    response.status = AssetSetRefused;
    const auto server = clientConnection() ? clientConnection()->storageServer() : nullptr;
    if (!server || isViewOnly())
    {
      sendMessage(response);
      return;
    }
    const std::shared_ptr<ServerAttribute> attribute = attributeByReadId(attributeReadId);
    if (!attribute || !attribute->asSimpleAttribute() || attribute->type() != ServerAttribute::AssetType ||
        !isAllowed(MESSAGE_ASSET_SET, attribute, nullptr))
    {
      sendMessage(response);
      return;
    }
    Async::Future<ItemPtr> source = Async::makeFuture<ItemPtr>(ItemPtr());
    try
    {
      source = itemSource();
    }
    catch (const std::exception&)
    {
      sendMessage(response);
      return;
    }
    // The future may complete after the connection has gone; the weak pointer lets the callback
    // notice that and do nothing, while the captured attribute pointer keeps the attribute alive.
    const std::weak_ptr<ServerDocumentConnection> weak = weak_from_this();
    std::move(source).thenTry([weak, attribute, publicHash, response](Async::Try<ItemPtr>&& outcome) mutable {
      const auto self = weak.lock();
      if (!self)
        return;
      if (outcome.hasException())
      {
        self->sendMessage(response);
        return;
      }
      const ItemPtr& item = outcome.value();
      if (ServerAttributeSimple* simple = attribute->asSimpleAttribute())
      {
        // Every connection of the document, this one included, sees the
        // new reference.
        const ServerDocumentActingScope acting(self->document(), nullptr);
        Attrix::AttributeAsset value;
        value = QString::fromLatin1(publicHash.toHex());
        simple->setValueFromAttr(value, self->connectionId());
      }
      response.status = AssetSetDone;
      if (item)
      {
        // Example: 400 of 1000 bytes have arrived. With no live writer the answer is Upload with
        // size 400; while a writer is alive it is Done with size 400. The count is read once so
        // that the size sent and the comparison agree.
        const uint64_t received = item->receivedSize;
        response.size = received;
        if (received < item->size && item->writer.expired())
          response.status = AssetSetUpload;
      }
      self->sendMessage(response);
    });
  }
} // namespace Tandel
