// ServerDocumentHandlerJSON.cpp - the JSON export and import requests of the
// document handler.
//
// An export tests the password off the main thread and answers once the
// document has handed over its JSON form. An import converts the client's
// texts on the background scheduler (uncompressed under a cap, the node
// tree checked; DocumentJSONImport) and builds, registers and stores the
// document back on the main thread, then books the assets it lists.
#include <Tandel/docstream/ServerDocumentHandler.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/docstream/DocumentJSONImport.hpp>
#include <Tandel/documents/DocumentJSON.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/foldertree/DocumentQuota.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/sync/ClientConnection.hpp>

#include <Async/Collect.hpp>
#include <Async/Executor.hpp>
#include <Async/Future.hpp>
#include <Async/Try.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>
#include <Torvik/formats/Blake3.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace Tandel
{
  namespace
  {
    const QByteArray CanvasType = "zorv-tessary";

    // The asset store keys its items by this digest of the private hash.
    QByteArray publicHashOf(const QByteArray& privateHash)
    {
      return privateHash.isEmpty() ? QByteArray() : Torvik::Blake3::hash(privateHash);
    }

    void answerImport(ServerDocumentHandler& handler, int32_t requestId, bool success, const QString& text)
    {
      MessageDocumentJSONImportResponse response;
      response.success = success;
      response.requestId = requestId;
      response.message = text;
      handler.sendMessage(response);
    }

    QString conversionFailure(const QString& reason)
    {
      const QString text = QStringLiteral("Could not convert the data");
      return reason.isEmpty() ? text : text + QStringLiteral(": ") + reason;
    }

    // The canvas entry of an imported canvas in the folder tree; null
    // without a server index, where the entry is left out.
    std::expected<std::shared_ptr<ServerNode>, QString> createCanvasEntry(StorageServer& server, const ActingUser& user,
                                                                          const std::shared_ptr<ServerDocument>& canvas,
                                                                          const QByteArray& folderId)
    {
      ServerIndex* index = server.serverIndex();
      if (!index)
        return nullptr;
      auto entry = index->createCanvasDocument(canvas, user, folderId);
      if (entry.hasValue() && entry.value())
        return entry.value();
      if (const auto* error = entry.exception().get_exception<std::exception>())
        return std::unexpected(QString::fromUtf8(error->what()));
      return std::unexpected(QStringLiteral("Could not file the canvas in the folder tree"));
    }

    // Why the user may not file a canvas in the import's target folder, or
    // nothing when it may (always without a folder tree). The same rules as
    // the canvas entry's own check, asked before any text is converted so
    // that a request the user has no right to costs no conversion.
    QString canvasImportRefusal(StorageServer& server, const ActingUser& user, const QByteArray& folderId)
    {
      const ServerIndex* index = server.serverIndex();
      if (!index)
        return QString();
      const auto folder = folderId.isEmpty() ? index->rootFolder() : index->findFolderByGuid(folderId);
      if (!folder)
        return QStringLiteral("Failed to find folder %1").arg(QString::fromUtf8(folderId));
      const PermissionManager* permissions = server.permissionManager();
      if (permissions && !permissions->isAllowed(user, FolderAction::CreateCanvas, *folder))
        return QStringLiteral("Permission denied");
      return QString();
    }

    // Takes a canvas entry out of the folder tree again and tells the
    // folder tree's document.
    void removeCanvasEntry(const std::shared_ptr<ServerNode>& entry)
    {
      ServerNode* parent = entry->parent();
      ServerDocument* index = entry->document();
      if (parent)
        parent->removeChildNode(entry->name());
      if (index)
        index->nodeDeleted(entry);
    }

    // The entry's "preview" names the preview image by its public hash (the
    // folder tree declares it as text), as the export reads it.
    void setCanvasPreview(ServerNode& entry, const QByteArray& publicHash)
    {
      entry.setStringAttributeValue("preview", QString::fromLatin1(publicHash.toHex()));
    }

    // Runs on the background scheduler, or here when the process gave it no
    // workers.
    void runInBackground(const std::shared_ptr<Torvik::FunctionTask>& task)
    {
      const auto scheduler = Torvik::BGThread::instance();
      if (scheduler->threads() > 0)
        scheduler->addTask(task);
      else
        task->runNow(false);
    }

    // A connection's imports are converted one after the other, in the order
    // they came: a bundle of imports never holds more than one conversion's
    // memory at a time. Main thread only; a connection's entry goes when its
    // last import is done.
    struct ImportQueue
    {
      bool running = false;
      std::deque<std::function<void()>> waiting;
    };
    using ImportQueues = std::map<std::weak_ptr<ServerDocumentHandler>, ImportQueue,
                                  std::owner_less<std::weak_ptr<ServerDocumentHandler>>>;

    ImportQueues& importQueues()
    {
      static ImportQueues queues;
      return queues;
    }

    void queueImport(const std::weak_ptr<ServerDocumentHandler>& handler, std::function<void()> start)
    {
      ImportQueue& queue = importQueues()[handler];
      if (queue.running)
      {
        queue.waiting.push_back(std::move(start));
        return;
      }
      queue.running = true;
      start();
    }

    // The connection's running import has ended: the next one starts.
    void importDone(const std::weak_ptr<ServerDocumentHandler>& handler)
    {
      ImportQueues& queues = importQueues();
      const auto it = queues.find(handler);
      if (it == queues.end())
        return;
      if (it->second.waiting.empty())
      {
        queues.erase(it);
        return;
      }
      std::function<void()> next = std::move(it->second.waiting.front());
      it->second.waiting.pop_front();
      next();
    }

    // Ends the connection's running import when the scope ends, whichever
    // way it ends.
    class ImportDoneGuard
    {
    public:
      explicit ImportDoneGuard(std::weak_ptr<ServerDocumentHandler> handler) : m_handler(std::move(handler)) {}
      ~ImportDoneGuard() { importDone(m_handler); }
      ImportDoneGuard(const ImportDoneGuard&) = delete;
      ImportDoneGuard& operator=(const ImportDoneGuard&) = delete;

    private:
      std::weak_ptr<ServerDocumentHandler> m_handler;
    };
  } // namespace

  void ServerDocumentHandler::processDocumentJSONRequest(const MessageDocumentJSONRequest& message)
  {
    const auto server = this->server().lock();
    if (!server)
      return;
    MessageDocumentJSONResponse response;
    response.requestId = message.requestId;
    const auto documents = server->documents();
    const auto document = documents ? documents->findDocumentById(message.documentId) : nullptr;
    if (!document)
    {
      response.kind = MessageDocumentJSONResponse::KindMissingOrDenied;
      response.message = QStringLiteral("Missing document %1").arg(QString::fromUtf8(message.documentId));
      sendMessage(response);
      return;
    }
    if (!isAllowed(DocumentActionCopy, *document))
    {
      response.kind = MessageDocumentJSONResponse::KindMissingOrDenied;
      response.message = QStringLiteral("Permission denied");
      sendMessage(response);
      return;
    }

    // bcrypt is slow by design: the test runs on the password executor, on
    // copies of the records, and the answer continues on the main thread.
    std::weak_ptr<ServerDocumentHandler> weakSelf = shared_from_this();
    std::weak_ptr<ServerDocument> weakDocument = document;
    const QByteArray documentId = message.documentId;
    const int32_t requestId = message.requestId;
    const std::shared_ptr<Async::Executor> mainThread = server->mainThreadExecutor();
    testDocumentPassword(*document, message.password, message.passwordType)
      .via(mainThread.get())
      .thenTry([weakSelf, weakDocument, documentId, requestId, mainThread](Async::Try<bool>&& matched) {
        const auto self = weakSelf.lock();
        if (!self)
          return;
        MessageDocumentJSONResponse response;
        response.requestId = requestId;
        const auto document = weakDocument.lock();
        if (!document)
        {
          response.kind = MessageDocumentJSONResponse::KindMissingOrDenied;
          response.message = QStringLiteral("Missing document %1").arg(QString::fromUtf8(documentId));
          self->sendMessage(response);
          return;
        }
        if (!matched.hasValue() || !matched.value())
        {
          Torvik::Trace::warning("ServerDocumentHandler::processDocumentJSONRequest # Invalid password");
          response.kind = MessageDocumentJSONResponse::KindInvalidPassword;
          response.message = QStringLiteral("Invalid password");
          self->sendMessage(response);
          return;
        }
        document->requestDocumentJSON(mainThread, [weakSelf, documentId, requestId](const DocumentJSON& json) {
          const auto self = weakSelf.lock();
          if (!self)
            return;
          MessageDocumentJSONResponse answer;
          answer.requestId = requestId;
          if (json.isEmpty())
          {
            // No tree to export (the stored tree could not be read): an
            // empty "delivered" answer would pass for an empty document.
            answer.kind = MessageDocumentJSONResponse::KindMissingOrDenied;
            answer.message = QStringLiteral("Could not load document %1").arg(QString::fromUtf8(documentId));
            self->sendMessage(answer);
            return;
          }
          if (uint64_t(json.metadata.size()) > MessageDocumentJSONResponse::MAX_METADATA_BYTES ||
              uint64_t(json.nodes.size()) > MessageDocumentJSONResponse::MAX_NODES_BYTES)
          {
            Torvik::Trace::error("ServerDocumentHandler::processDocumentJSONRequest # %u # %s is too large to export "
                                 "(%d bytes of metadata, %d bytes of nodes)",
                                 self->connection().connectionId(), documentId.constData(), int(json.metadata.size()),
                                 int(json.nodes.size()));
            answer.kind = MessageDocumentJSONResponse::KindMissingOrDenied;
            answer.message = QStringLiteral("Document %1 is too large to export").arg(QString::fromUtf8(documentId));
            self->sendMessage(answer);
            return;
          }
          answer.kind = MessageDocumentJSONResponse::KindDelivered;
          answer.metadata = json.metadata;
          answer.nodes = json.nodes;
          for (const DocumentJSON::Asset& asset : json.assets)
            answer.assets.append(AssetInfo{asset.size, asset.hash, asset.name});
          self->sendMessage(answer);
        });
      });
  }

  void ServerDocumentHandler::processDocumentJSONImport(const MessageDocumentJSONImport& message)
  {
    const auto server = this->server().lock();
    if (!server)
      return;
    std::weak_ptr<ServerDocumentHandler> weakSelf = shared_from_this();
    // Only ids of the engine's own form name a stored document (the file
    // store makes folders of them and refuses any other): refused here, an
    // import with another id would be answered as done and never stored.
    if (!JSONStorageDocument::isCanonicalId(message.documentId))
    {
      answerImport(*this, message.requestId, false, QStringLiteral("Importing failed: invalid document id"));
      return;
    }

    // The live document is made on the main thread once the conversion is
    // back; it is dated now, when the request arrived.
    const Torvik::TimeStamp requested = Torvik::TimeStamp::currentTime();
    const std::shared_ptr<ServerDocumentTypes> types = server->documentTypes();
    const DocumentJSONImport::Limits limits = DocumentJSONImport::Limits::fromSettings(server->settings());
    const std::shared_ptr<Async::Executor> mainThread = server->mainThreadExecutor();
    auto request = std::make_shared<const MessageDocumentJSONImport>(message);
    // The document type is known only once the metadata is read: a canvas
    // the user may not file is then refused before its nodes are touched.
    const QString canvasRefusal = canvasImportRefusal(*server, connection().actingUser(), message.folderId);

    auto task = std::make_shared<Torvik::FunctionTask>(
      [weakSelf, request, types, limits, mainThread, requested, canvasRefusal](Torvik::Task& self) {
        self.setFinished();
        // Nobody is left to answer when the connection went while the import
        // waited for the ones before it.
        if (weakSelf.expired())
        {
          mainThread->add([weakSelf]() { importDone(weakSelf); });
          return;
        }
        bool refusedCanvas = false;
        const auto admitType = [&refusedCanvas, &canvasRefusal](const QByteArray& type) {
          refusedCanvas = type == CanvasType && !canvasRefusal.isEmpty();
          return !refusedCanvas;
        };
        // Whatever the conversion meets, the import is answered and the
        // connection's next import starts: an exception here would leave
        // the queue waiting for good.
        std::expected<DocumentJSONImport::Result, QString> converted = std::unexpected(QString());
        try
        {
          converted = DocumentJSONImport::convert(request->metadata, request->nodes, *types, limits, admitType);
        }
        catch (const std::exception& error)
        {
          converted = std::unexpected(QString::fromUtf8(error.what()));
        }
        catch (...)
        {
          converted = std::unexpected(QStringLiteral("an unexpected error"));
        }
        if (!converted)
        {
          const QString text = refusedCanvas ? canvasRefusal : conversionFailure(converted.error());
          Torvik::Trace::warning("ServerDocumentHandler::processDocumentJSONImport # Refused the import of %s: %s",
                                 request->documentId.constData(), text.toUtf8().constData());
          mainThread->add([weakSelf, request, text]() {
            const ImportDoneGuard done(weakSelf);
            if (const auto handler = weakSelf.lock())
              answerImport(*handler, request->requestId, false, text);
          });
          return;
        }
        std::shared_ptr<JSONStorageDocument> document = std::move(converted->document);
        document->setDocumentId(request->documentId);
        mainThread->add([weakSelf, request, document, preview = converted->preview, requested]() {
          const ImportDoneGuard done(weakSelf);
          const auto handler = weakSelf.lock();
          if (!handler)
            return;
          const auto server = handler->server().lock();
          if (!server)
            return;
          auto live = ServerDocument::create(*server->typeRegistry(), server);
          live->setCreatedTimestamp(requested);
          live->setModifiedTimestamp(requested);
          try
          {
            handler->finishJSONImport(live, document, *request, preview);
          }
          catch (const std::exception& error)
          {
            Torvik::Trace::error("ServerDocumentHandler::finishJSONImport # %u # Import of %s failed: %s",
                                 handler->connection().connectionId(), request->documentId.constData(), error.what());
            answerImport(*handler, request->requestId, false, QStringLiteral("Importing failed"));
          }
        });
      });
    queueImport(weakSelf, [task]() { runInBackground(task); });
  }

  void ServerDocumentHandler::finishJSONImport(const std::shared_ptr<ServerDocument>& document,
                                               const std::shared_ptr<JSONStorageDocument>& converted,
                                               const MessageDocumentJSONImport& request, const QByteArray& preview)
  {
    const Torvik::TimeStamp created = document->createdTimestamp();
    const Torvik::TimeStamp modified = document->modifiedTimestamp();
    const std::shared_ptr<ServerNode> root = converted->toServerNode(document, false);
    converted->copyMetadataToServerDocument(*document);
    document->setDocumentId(request.documentId);
    // An export carries no times: the copy is dated by its import.
    if (document->createdTimestamp().value() <= 0)
      document->setCreatedTimestamp(created);
    if (document->modifiedTimestamp().value() <= 0)
      document->setModifiedTimestamp(modified);
    const bool hasRoot = root && document->setRootNode(root);
    if (!hasRoot)
    {
      answerImport(*this, request.requestId, false, QStringLiteral("Corrupted data"));
      return;
    }
    document->setHasDefinedRootNode(true);
    root->recreateGuidRecursive();

    // The tree may name a stored asset only where the sender has shown that
    // it holds the content (the asset list gives its private hash) or may
    // already read the asset: a public hash alone grants nothing, and the
    // imported document would otherwise open the asset to its new owner.
    QList<QByteArray> unproven = document->assetNodeHashes();
    for (const AssetInfo& asset : request.assets)
      unproven.removeAll(publicHashOf(asset.hash));
    if (unproven.isEmpty())
    {
      registerJSONImport(document, request, preview);
      return;
    }
    const auto sync = syncHandler();
    const auto server = this->server().lock();
    if (!sync || !server)
    {
      answerImport(*this, request.requestId, false, QStringLiteral("Permission denied"));
      return;
    }
    std::vector<Async::Future<Async::Unit>> checks;
    for (const QByteArray& hash : std::as_const(unproven))
      checks.push_back(sync->checkAssetAccess(hash));
    // The texts of the request are not needed any more; only its answer
    // fields are kept while the checks run.
    auto kept = std::make_shared<MessageDocumentJSONImport>();
    kept->requestId = request.requestId;
    kept->folderId = request.folderId;
    kept->assets = request.assets;
    const std::weak_ptr<ServerDocumentHandler> weakSelf = weak_from_this();
    Async::collectAll(checks)
      .via(server->mainThreadExecutor().get())
      .thenValue([weakSelf, document, kept, preview, unproven](std::vector<Async::Try<Async::Unit>>&& results) {
        const auto self = weakSelf.lock();
        if (!self)
          return;
        for (std::size_t i = 0; i < results.size(); ++i)
        {
          if (!results[i].hasException())
            continue;
          const QByteArray hash = shortHexHash(unproven.at(qsizetype(i)));
          Torvik::Trace::warning("ServerDocumentHandler::finishJSONImport # %u # Import of %s refused: it names asset "
                                 "%s, which the sender neither listed nor may read (%s)",
                                 self->connection().connectionId(), document->documentId().constData(),
                                 hash.constData(), results[i].exception().what().c_str());
          answerImport(*self, kept->requestId, false,
                       QStringLiteral("Permission denied: the document names asset %1, which was not uploaded and "
                                      "may not be read")
                         .arg(QString::fromLatin1(hash)));
          return;
        }
        try
        {
          self->registerJSONImport(document, *kept, preview);
        }
        catch (const std::exception& error)
        {
          Torvik::Trace::error("ServerDocumentHandler::finishJSONImport # %u # Import of %s failed: %s",
                               self->connection().connectionId(), document->documentId().constData(), error.what());
          answerImport(*self, kept->requestId, false, QStringLiteral("Importing failed"));
        }
      });
  }

  void ServerDocumentHandler::registerJSONImport(const std::shared_ptr<ServerDocument>& document,
                                                 const MessageDocumentJSONImport& request, const QByteArray& preview)
  {
    const auto added = addImportedDocument(document, request.folderId);
    if (!added)
    {
      answerImport(*this, request.requestId, false, added.error());
      return;
    }
    const std::shared_ptr<ServerNode>& canvasEntry = *added;

    MessageDocumentJSONImportResponse response;
    response.success = true;
    response.requestId = request.requestId;
    const auto server = this->server().lock();
    const auto store = server ? server->assetStorage() : nullptr;
    for (const AssetInfo& asset : request.assets)
    {
      const QByteArray publicHash = publicHashOf(asset.hash);
      if (!store || publicHash.isEmpty())
        continue;
      // The store refuses assets above its size limit and malformed hashes:
      // those are not asked for, and the import goes on without them.
      std::shared_ptr<AssetStorageItem> item;
      try
      {
        item = store->createOrFindItem(asset.hash, publicHash, asset.size, asset.name);
      }
      catch (const std::runtime_error& error)
      {
        Torvik::Trace::warning("ServerDocumentHandler::finishJSONImport # Asset %s refused: %s",
                               shortHexHash(publicHash).constData(), error.what());
        continue;
      }
      if (!item)
        continue;
      if (item->receivedSize < asset.size && item->writer.expired())
      {
        response.missingAssets.insert(asset.hash, item->receivedSize);
        // The client is asked for the data, so it may send it.
        if (const auto sync = syncHandler())
          sync->permitAssetUpload(publicHash);
      }
      if (canvasEntry && !preview.isEmpty() && asset.hash == preview)
        setCanvasPreview(*canvasEntry, publicHash);
    }
    sendMessage(response);
  }

  std::expected<std::shared_ptr<ServerNode>, QString>
  ServerDocumentHandler::addImportedDocument(const std::shared_ptr<ServerDocument>& document,
                                             const QByteArray& folderId)
  {
    const auto server = this->server().lock();
    if (!server)
      return std::unexpected(QStringLiteral("Server is shutting down"));
    // An import makes a new document like any other creation of the user.
    DocumentQuota* quota = server->documentQuota();
    const int64_t userId = connection().actingUser().user.id;
    if (quota)
    {
      const ServerIndex* index = document->documentType() == CanvasType ? server->serverIndex() : nullptr;
      const std::shared_ptr<ServerDocument> tree = index ? index->document() : nullptr;
      const QString refusal = quota->refusal(userId, 0, tree ? tree->rootNode().get() : nullptr);
      if (!refusal.isEmpty())
        return std::unexpected(refusal);
    }
    std::shared_ptr<ServerNode> canvasEntry;
    if (document->documentType() == CanvasType)
    {
      if (!document->passwords().password(DocumentPasswordMain).hash().isEmpty() && !server->useCanvasPasswords())
        return std::unexpected(QStringLiteral("The server doesn't allow password-protected canvases"));
      auto entry = createCanvasEntry(*server, connection().actingUser(), document, folderId);
      if (!entry)
        return std::unexpected(entry.error());
      canvasEntry = *entry;
    }
    const auto documents = server->documents();
    if (documents && documents->addDocument(document, true))
    {
      document->saveToStorage(server->db());
      if (quota)
        quota->record(userId);
      return canvasEntry;
    }
    if (canvasEntry)
      removeCanvasEntry(canvasEntry);
    return std::unexpected(QStringLiteral("Importing failed"));
  }
} // namespace Tandel
