// Tandel/documents/ServerDocumentJSON.cpp - the whole document as DocumentJSON: the
// file-store form of its metadata and nodes, the assets it refers to (with
// the canvas preview that the server index names) and the compression of
// both texts on the shared background scheduler.
#include <Tandel/documents/ServerDocument.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/documents/DocumentJSON.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/StorageServer.hpp>

#include <Async/Executor.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>

#include <utility>

namespace Tandel
{
  namespace
  {
    // Hands the result of one export request to its executor exactly once.
    // A request whose work is dropped before it delivers (the document goes
    // while its load runs, the scheduler shuts down) still gets its answer:
    // an empty DocumentJSON, handed over when the last holder lets go.
    class ExportDelivery
    {
    public:
      ExportDelivery(std::shared_ptr<Async::Executor> executor, ServerDocument::DocumentJSONCallback callback)
        : m_executor(std::move(executor)), m_callback(std::move(callback))
      {
      }
      ~ExportDelivery() { deliver(DocumentJSON()); }
      ExportDelivery(const ExportDelivery&) = delete;
      ExportDelivery& operator=(const ExportDelivery&) = delete;

      // May run on any thread; the callback itself runs on the executor.
      void deliver(DocumentJSON json)
      {
        auto executor = std::move(m_executor);
        auto callback = std::move(m_callback);
        m_executor = nullptr;
        m_callback = nullptr;
        if (!executor || !callback)
          return;
        executor->add([callback = std::move(callback), json = std::move(json)]() { callback(json); });
      }

      // Hands the request on to another delivery: nothing is answered from here.
      [[nodiscard]] std::pair<std::shared_ptr<Async::Executor>, ServerDocument::DocumentJSONCallback> take()
      {
        auto taken = std::make_pair(std::move(m_executor), std::move(m_callback));
        m_executor = nullptr;
        m_callback = nullptr;
        return taken;
      }

    private:
      std::shared_ptr<Async::Executor> m_executor;
      ServerDocument::DocumentJSONCallback m_callback;
    };

    // Lists the stored item of a public hash once; hashes the store does not
    // know are left out.
    void listAsset(AssetStorage& store, const QByteArray& publicHash, QSet<QByteArray>& listed,
                   std::vector<DocumentJSON::Asset>& assets)
    {
      if (listed.contains(publicHash))
        return;
      const auto item = store.item(publicHash);
      if (!item)
        return;
      listed.insert(publicHash);
      assets.push_back({item->privateHash, item->size, item->originalFilename});
    }

    // The public hash of the canvas's preview image, as its server-index
    // entry names it; empty when there is none.
    QByteArray previewPublicHash(const StorageServer& server, const QByteArray& documentId)
    {
      const std::shared_ptr<ServerNode> entry = server.canvasEntry(documentId);
      if (!entry)
        return {};
      const auto attribute = entry->childAttribute("preview");
      ServerAttributeSimple* simple = attribute ? attribute->asSimpleAttribute() : nullptr;
      if (!simple || !simple->valueHasBeenSet())
        return {};
      const std::optional<QString> text = simple->stringValue();
      if (!text || text->isEmpty())
        return {};
      return QByteArray::fromHex(text->toLatin1());
    }
  } // namespace

  void ServerDocument::requestDocumentJSON(std::shared_ptr<Async::Executor> executor, DocumentJSONCallback callback)
  {
    ensureLoading();
    if (!dataBaseLoadingInProgress())
    {
      deliverJSON(std::move(executor), std::move(callback));
      return;
    }
    // Waits for the running load, which sends the subscribers their
    // document first; requests during a load never start a load of their own.
    auto delivery = std::make_shared<ExportDelivery>(std::move(executor), std::move(callback));
    std::weak_ptr<ServerDocument> weakSelf = weak_from_this();
    runWhenLoaded([weakSelf, delivery]() {
      const auto self = weakSelf.lock();
      if (!self)
        return;
      auto [executor, callback] = delivery->take();
      if (callback)
        self->deliverJSON(std::move(executor), std::move(callback));
    });
  }

  void ServerDocument::deliverJSON(std::shared_ptr<Async::Executor> executor, DocumentJSONCallback callback)
  {
    auto delivery = std::make_shared<ExportDelivery>(std::move(executor), std::move(callback));
    if (!rootNode())
      return; // The delivery answers with an empty DocumentJSON.

    QSet<QByteArray> assetHashes;
    const std::unique_ptr<JSONStorageDocument> json = JSONStorageDocument::createJSONDocument(*this, assetHashes);
    QByteArray nodesText = json->nodesJSON();
    QJsonObject metadata = json->metadataJSON();
    std::vector<DocumentJSON::Asset> assets;

    if (const auto server = this->server())
    {
      const auto store = server->assetStorage();
      QSet<QByteArray> listed;
      if (store)
      {
        for (const QByteArray& publicHash : std::as_const(assetHashes))
          listAsset(*store, publicHash, listed, assets);
      }
      const QByteArray preview = previewPublicHash(*server, documentId());
      if (store && !preview.isEmpty())
      {
        if (const auto item = store->item(preview))
        {
          metadata.insert(QStringLiteral("preview"), QString::fromLatin1(item->privateHash.toHex()));
          listAsset(*store, preview, listed, assets);
        }
      }
    }

    auto task = std::make_shared<Torvik::FunctionTask>([delivery, nodesText = std::move(nodesText),
                                                        metadata = std::move(metadata),
                                                        assets = std::move(assets)](Torvik::Task& self) mutable {
      DocumentJSON result;
      result.metadata = qCompress(QJsonDocument(metadata).toJson(QJsonDocument::Indented));
      result.nodes = qCompress(nodesText);
      result.assets = std::move(assets);
      // The texts are not needed any more: free them here, not wherever the
      // task happens to be released.
      nodesText = QByteArray();
      metadata = QJsonObject();
      delivery->deliver(std::move(result));
      self.setFinished();
    });
    const auto scheduler = Torvik::BGThread::instance();
    if (scheduler->threads() > 0)
    {
      scheduler->addTask(task);
      return;
    }
    // A process that never gave the scheduler workers (a tool, a test
    // without a started server) still gets its answer, compressed here.
    Torvik::Trace::warning("ServerDocument::deliverJSON # No background workers, compressing %s on the calling thread",
                           documentId().constData());
    task->runNow(false);
  }
} // namespace Tandel
