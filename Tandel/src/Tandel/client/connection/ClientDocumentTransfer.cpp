// Tandel/client/connection/ClientDocumentTransfer.cpp - the export and import of
// whole documents through the client's document handler: a document asked
// for as JSON, an archive imported (its JSON sent, then the assets the
// server asks for uploaded), and the server's answers to both.
#include <Tandel/client/connection/ClientDocumentHandlerPrivate.hpp>

namespace Tandel
{
  namespace
  {
    /// The failure a server's refusal text stands for: a refused right as
    /// the engine's permission error (the answer carries no code of its own),
    /// anything else as a bad argument.
    Async::ExceptionWrapper serverRefusal(const QString& text)
    {
      const std::string what = text.toStdString();
      // The kind of error rests on the wording alone: a refusal text that isPermissionRefusalText
      // does not recognise reaches the caller as std::invalid_argument.
      if (isPermissionRefusalText(what))
        return Async::ExceptionWrapper(PermissionDeniedError(what));
      return Async::ExceptionWrapper(std::invalid_argument(what));
    }
  } // namespace

  // The failed checks and a throwing send come back as futures that have already failed. Otherwise
  // the request waits in jsonRequests until processDocumentJSONResponse finds it by its requestId.
  Async::Future<DocumentJSON> ClientDocumentHandler::requestDocumentAsJSON(std::shared_ptr<DocumentInfo> info,
                                                                           const QString& password,
                                                                           DocumentPasswordType type)
  {
    if (!info)
      return Async::makeFuture<DocumentJSON>(std::invalid_argument("No document"));
    // Only a permanent failure is refused here; in any other state the message is handed to send,
    // whose exceptions are turned into a failed future below.
    if (!m_d->connection || m_d->connection->state() == ConnectionStateFailedPermanent)
      return Async::makeFuture<DocumentJSON>(std::runtime_error(CONNECTION_FAILED));
    MessageDocumentJSONRequest message;
    message.documentId = info->documentId();
    message.password = password;
    message.passwordType = type;
    message.requestId = m_d->nextRequestId();
    try
    {
      m_d->send(message);
    }
    catch (const std::exception& error)
    {
      // The request has not been listed yet, so a failed send leaves nothing behind in
      // jsonRequests.
      return Async::makeFuture<DocumentJSON>(std::invalid_argument(error.what()));
    }
    JsonRequest request;
    request.promise = std::make_shared<Async::Promise<DocumentJSON>>();
    request.requestId = message.requestId;
    request.timer.start();
    // The future is taken before the move below, which leaves request.promise empty.
    auto future = request.promise->getFuture();
    m_d->jsonRequests.push_back(std::move(request));
    return future;
  }

  // The import runs in three steps: the archive is read on m_d->executor, the outcome goes back to
  // the main executor, and importDocumentJSON sends the document from there. The future returned
  // here belongs to an outer promise, because the one from importDocumentJSON does not exist until
  // the last step.
  Async::Future<QByteArray> ClientDocumentHandler::importDocument(const QString& path, const QByteArray& folderId,
                                                                  const QString& name, bool flag)
  {
    auto manager = m_d->connection ? m_d->connection->manager() : nullptr;
    if (!manager)
      return Async::makeFuture<QByteArray>(std::runtime_error("ConnectionManager not found"));
    std::shared_ptr<AssetStorage> storage = manager->assetStorage();
    if (!storage)
      return Async::makeFuture<QByteArray>(std::runtime_error("The connection manager has no asset storage"));
    std::shared_ptr<Async::Executor> mainExecutor = manager->mainThreadExecutor();
    if (!m_d->executor || !mainExecutor)
      return Async::makeFuture<QByteArray>(std::runtime_error("Operation aborted"));
    auto promise = std::make_shared<Async::Promise<QByteArray>>();
    auto future = promise->getFuture();
    std::weak_ptr<ClientDocumentHandler> weak = weak_from_this();
    // The executors are the manager's: the steps hold them weakly, so that
    // an import that outlives its manager ends "Operation aborted".
    std::weak_ptr<Async::Executor> weakMain = mainExecutor;
    // The archive is read off the main thread: it blocks for the whole file.
    m_d->executor->add([path, name, storage, weak, weakMain, folderId, flag, promise]() {
      auto archive = std::make_shared<ExportFile>();
      // A failed read is carried on in this flag and reported from the main step, before anything
      // is sent.
      const bool read = archive->read(path, storage);
      // An empty name leaves the archive's document name as it was read.
      if (read && !name.isEmpty())
        archive->setDocumentName(name);
      auto main = weakMain.lock();
      if (!main)
      {
        promise->setException(std::runtime_error("Operation aborted"));
        return;
      }
      main->add([path, weak, archive, read, folderId, flag, promise]() {
        // The handler is locked here and not on the worker, so the import touches its lists on the
        // main executor. A handler destroyed during the read ends the import as aborted.
        auto self = weak.lock();
        if (!self)
        {
          promise->setException(std::runtime_error("Operation aborted"));
          return;
        }
        if (!read)
        {
          promise->setException(
            std::invalid_argument(QStringLiteral("Could not read file \"%1\"").arg(path).toStdString()));
          return;
        }
        // thenTry receives a value and a failure alike, so either outcome of the inner import
        // reaches the outer promise.
        self->importDocumentJSON(archive, folderId, flag).thenTry([promise](Async::Try<QByteArray>&& outcome) {
          promise->setTry(std::move(outcome));
        });
      });
    });
    return future;
  }

  Async::Future<QByteArray> ClientDocumentHandler::importDocumentJSON(std::shared_ptr<ExportFile> archive,
                                                                      const QByteArray& folderId, bool flag)
  {
    if (!archive)
      return Async::makeFuture<QByteArray>(std::invalid_argument("No archive to import"));
    if (!m_d->connection || m_d->connection->state() == ConnectionStateFailedPermanent)
      return Async::makeFuture<QByteArray>(std::runtime_error(CONNECTION_FAILED));
    const DocumentJSON& document = archive->documentJSON();
    // A new id is made for each import, so importing the same archive twice asks for two documents
    // with different ids. It also replaces an id found in the archive's metadata, which keeps
    // message and metadata in agreement.
    const QByteArray documentId = generateUuid();
    // The metadata is unpacked under the archive's inflate limit, changed, and packed again below;
    // the nodes go out as they are.
    QJsonObject metadata = ExportFile::byteArrayToJsonObject(document.metadata, archive->limits().maxInflatedBytes);
    metadata.insert(QStringLiteral("id"), QString::fromLatin1(documentId));
    // Password hashes leave the process only towards the in-process server.
    if (m_d->connection->storedServerUrl() != ClientToServerConnection::internalUrl())
      for (const char* key : PasswordKeys)
        metadata.remove(QLatin1String(key));

    MessageDocumentJSONImport message;
    message.documentId = documentId;
    message.requestId = m_d->nextRequestId();
    message.kind = MessageDocumentJSONResponse::KindDelivered;
    message.metadata = ExportFile::jsonObjectToByteArray(metadata);
    message.nodes = document.nodes;
    // Only the descriptions of the assets go with this message; the contents follow once the
    // server has named those it lacks. The initialiser is positional: size first, then hash,
    // unlike the hash-first order used for DocumentJSON::Asset in processDocumentJSONResponse.
    for (const DocumentJSON::Asset& asset : document.assets)
      message.assets.append(AssetInfo{asset.size, asset.hash, asset.name});
    message.folderId = folderId;
    try
    {
      m_d->send(message);
    }
    catch (const std::exception& error)
    {
      return Async::makeFuture<QByteArray>(std::invalid_argument(error.what()));
    }
    JsonImportRequest request;
    request.promise = std::make_shared<Async::SharedPromise<QByteArray>>();
    request.documentId = documentId;
    request.requestId = message.requestId;
    request.flag = flag;
    // The assets stay with the request, since the server's answer decides which of them are
    // uploaded.
    request.assets = archive->readAssets();
    request.timer.start();
    auto future = request.promise->getFuture();
    m_d->jsonImportRequests.push_back(std::move(request));
    return future;
  }

  void ClientDocumentHandler::processDocumentJSONResponse(const MessageDocumentJSONResponse& message)
  {
    auto it = std::find_if(m_d->jsonRequests.begin(), m_d->jsonRequests.end(),
                           [&](const JsonRequest& request) { return request.requestId == message.requestId; });
    // An answer with an unknown requestId, such as a second answer to the same request, is
    // ignored.
    if (it == m_d->jsonRequests.end())
      return;
    // The promise is copied and the entry erased before the promise is completed: code that runs
    // on completion may ask for another document and so change the list under the iterator.
    auto promise = it->promise;
    m_d->jsonRequests.erase(it);
    if (message.kind == MessageDocumentJSONResponse::KindDelivered)
    {
      DocumentJSON json;
      json.metadata = message.metadata;
      json.nodes = message.nodes;
      for (const AssetInfo& asset : message.assets)
        json.assets.push_back({asset.hash, asset.size, asset.name});
      promise->setValue(std::move(json));
    }
    else
      promise->setException(serverRefusal(message.message));
  }

  // A refusal ends the import at once. A success ends it here too when no upload is started;
  // otherwise the entry stays listed as answered until finishImport removes it.
  void ClientDocumentHandler::processDocumentJSONImportResponse(const MessageDocumentJSONImportResponse& message)
  {
    auto& list = m_d->jsonImportRequests;
    const auto it = std::find_if(list.begin(), list.end(), [&](const JsonImportRequest& request) {
      // Entries already answered are passed over, so a repeated answer cannot start the uploads
      // twice.
      return !request.answered && request.requestId == message.requestId;
    });
    if (it == list.end())
      return;
    if (!message.success)
    {
      auto promise = it->promise;
      list.erase(it);
      promise->setException(serverRefusal(message.message));
      return;
    }
    // The server names each asset it lacks with the byte from which it
    // wants it: by its private hash (what this server sends), or by its
    // public hash.
    std::shared_ptr<AssetReader> reader = m_d->connection ? m_d->connection->assetReader() : nullptr;
    std::vector<Async::Future<Async::Unit>> uploads;
    for (const auto& item : it->assets)
    {
      if (!item)
        continue;
      auto wanted = message.missingAssets.constFind(item->privateHash);
      if (wanted == message.missingAssets.constEnd())
        wanted = message.missingAssets.constFind(item->publicHash);
      // An asset found under neither hash is not wanted. With three assets and one of them in
      // missingAssets, a single upload is started.
      if (wanted == message.missingAssets.constEnd())
        continue;
      // Without a reader the asset is traced and left out, and the import still completes with the
      // new id.
      if (!reader)
      {
        Torvik::Trace::error("ClientDocumentHandler::processDocumentJSONImportResponse # No asset reader for %s",
                             shortHexHash(item->publicHash).constData());
        continue;
      }
      uploads.push_back(reader->addRequest(item, wanted.value(), 0.0f));
    }
    if (uploads.empty())
    {
      // Promise and id are copied out first, because erase destroys the entry that holds them.
      auto promise = it->promise;
      const QByteArray documentId = it->documentId;
      list.erase(it);
      promise->setValue(documentId);
      return;
    }
    // Marked before the uploads are collected: finishImport accepts answered entries only, and the
    // uploads may already have ended by then.
    it->answered = true;
    auto manager = m_d->connection ? m_d->connection->manager() : nullptr;
    std::weak_ptr<Async::Executor> weakMain;
    if (manager)
      weakMain = manager->mainThreadExecutor();
    std::weak_ptr<ClientDocumentHandler> weak = weak_from_this();
    // The id is carried instead of the iterator, which other imports may invalidate while the
    // uploads run.
    const int32_t requestId = it->requestId;
    // Every upload ends, handed to the transport or failed; the import then
    // ends with the new id either way, on the manager's main thread (an
    // upload may end on a worker, or after the manager is gone).
    Async::collectAll(std::move(uploads))
      .thenValue([weak, weakMain, requestId](std::vector<Async::Try<Async::Unit>>&&) {
        if (auto main = weakMain.lock())
          main->add([weak, requestId]() { finishImport(weak, requestId); });
      });
  }

  void ClientDocumentHandler::finishImport(const std::weak_ptr<ClientDocumentHandler>& weak, int32_t requestId)
  {
    auto self = weak.lock();
    if (!self)
      return;
    auto& pending = self->m_d->jsonImportRequests;
    // Looked up afresh, since the list may have changed during the uploads. No entry means that
    // the import has already been taken off the list.
    const auto entry = std::find_if(pending.begin(), pending.end(), [&](const JsonImportRequest& request) {
      return request.answered && request.requestId == requestId;
    });
    if (entry == pending.end())
      return;
    auto promise = entry->promise;
    const QByteArray documentId = entry->documentId;
    pending.erase(entry);
    // The entry has left the list by now, so code run by the promise may start a new import. A
    // promise that is already fulfilled is left as it is.
    if (!promise->isFulfilled())
      promise->setValue(documentId);
  }
} // namespace Tandel
