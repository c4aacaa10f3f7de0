// Callory/foldertree/CanvasListModel.cpp - the canvas list model: the public
// class that forwards to its private part, the canvas records and their
// order, the query action, one canvas's JSON and preview, and the
// subscriptions with their change notices from the server-index replica.
// Creating and deleting canvases are in CanvasCreation.cpp.
#include <Callory/base/StableOrder.hpp>
#include <Callory/foldertree/CanvasListModelPrivate.hpp>

#include <Callory/base/ResourcePermissions.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ConnectionOwner.hpp>
#include <Callory/core/GarbageCollectable.hpp>
#include <Callory/core/ServedFiles.hpp>
#include <Callory/core/TraceText.hpp>
#include <Callory/foldertree/ServerIndexModel.hpp>

#include <Folders/serverindex/ServerIndexRootFolder.hpp>

#include <Fabrel/serverindex/CanvasEntry.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>

#include <algorithm>

namespace Callory
{
  namespace
  {
    constexpr const char* canvasListModule = "Callory";

    /// A level outside the enumeration is written as its number.
    QString canvasAccessText(Tandel::Permission access)
    {
      const QString name = accessName(access);
      return name.isEmpty() ? QString::number(static_cast<int>(access)) : name;
    }

    /// A null date-time for a stamp of 0 or below.
    QDateTime canvasTime(Torvik::TimeStamp stamp) { return stamp.value() > 0 ? stamp.asQDateTime() : QDateTime(); }

    QJsonObject canvasDeletionNotice(const QString& canvasId)
    {
      CanvasInfo info;
      info.id = canvasId;
      info.deleted = true;
      return info.toJson();
    }

    RestapiError canvasNotFound(const QString& canvasId)
    {
      return RestapiError(QStringLiteral("Canvas %1 was not found").arg(canvasId), ERR_CODE_NOT_FOUND);
    }
  } // namespace

  CanvasQueryAction canvasQueryAction(const VariantMap& query)
  {
    const auto it = query.constFind(QStringLiteral("action"));
    if (it == query.cend())
      return CanvasQueryAction::UNKNOWN;
    const QString action = it.value().toString();
    static const std::pair<const char*, CanvasQueryAction> actions[] = {
      {"rename", CanvasQueryAction::RENAME},
      {"move", CanvasQueryAction::MOVE},
      {"copy", CanvasQueryAction::COPY},
      {"info", CanvasQueryAction::INFO},
      {"permissions", CanvasQueryAction::PERMISSIONS},
      {"preview", CanvasQueryAction::PREVIEW},
      {"restoredemo", CanvasQueryAction::RESTORE_DEMO_STATE},
      {"savedemo", CanvasQueryAction::SAVE_DEMO_STATE},
    };
    for (const auto& [text, value] : actions)
      if (action == QLatin1String(text))
        return value;
    Torvik::Trace::trace(canvasListModule, Torvik::Trace::WARNING, "Unknown action: %s, use the default one",
                         traceText(action).constData());
    return CanvasQueryAction::UNKNOWN;
  }

  QString canvasActionName(CanvasQueryAction action)
  {
    switch (action)
    {
    case CanvasQueryAction::UNKNOWN:
      break;
    case CanvasQueryAction::RENAME:
      return QStringLiteral("RENAME");
    case CanvasQueryAction::MOVE:
      return QStringLiteral("MOVE");
    case CanvasQueryAction::COPY:
      return QStringLiteral("COPY");
    case CanvasQueryAction::DUPLICATE:
      return QStringLiteral("DUPLICATE");
    case CanvasQueryAction::INFO:
      return QStringLiteral("INFO");
    case CanvasQueryAction::PERMISSIONS:
      return QStringLiteral("PERMISSIONS");
    case CanvasQueryAction::PREVIEW:
      return QStringLiteral("PREVIEW");
    case CanvasQueryAction::RESTORE_DEMO_STATE:
      return QStringLiteral("RESTORE_DEMO_STATE");
    case CanvasQueryAction::SAVE_DEMO_STATE:
      return QStringLiteral("SAVE_DEMO_STATE");
    }
    return QStringLiteral("UNKNOWN");
  }

  // ---- the public class ----

  CanvasListModel::CanvasListModel(Callory& client, std::shared_ptr<ConnectionOwner> owner,
                                   const Tandel::User& actingUser, std::shared_ptr<ServerIndexModel> serverIndexModel,
                                   Tandel::AuthHandler* authHandler)
    : d(std::make_unique<D>(client, std::move(owner), actingUser, std::move(serverIndexModel), authHandler))
  {
  }
  CanvasListModel::~CanvasListModel() = default;

  bool CanvasListModel::isGcAllowed() const { return GarbageCollectable::isGcAllowed() && d->isGcAllowed(); }
  void CanvasListModel::setActingUser(const Tandel::User& user) { d->setActingUser(user); }
  const Tandel::User& CanvasListModel::actingUser() const { return d->actingUser(); }
  bool CanvasListModel::hasSubscribers() const { return d->hasSubscribers(); }
  bool CanvasListModel::hasSubscriber(int requestId) const { return d->hasSubscriber(requestId); }
  bool CanvasListModel::hasUploadingAssets() const { return d->hasUploadingAssets(); }
  std::set<int> CanvasListModel::subscribers() const { return d->subscribers(); }
  void CanvasListModel::getDocumentList(const Request& request, const VariantMap& query)
  {
    d->getDocumentList(request, query);
  }
  void CanvasListModel::subscribeDocumentList(const Request& request, const VariantMap& query)
  {
    d->subscribeDocumentList(request, query);
  }
  void CanvasListModel::unsubscribe(int requestId) { d->unsubscribe(requestId); }
  bool CanvasListModel::getDocument(const Request& request, const QString& documentId, const VariantMap& query)
  {
    return d->getDocument(request, documentId, query);
  }
  void CanvasListModel::subscribeDocument(const Request& request, const QString& documentId, const VariantMap& query)
  {
    d->subscribeDocument(request, documentId, query);
  }
  void CanvasListModel::createDocument(const Request& request, const VariantMap& parameters)
  {
    d->createDocument(request, parameters);
  }
  void CanvasListModel::setDocument(const Request& request, const QString& documentId, const VariantMap& parameters)
  {
    d->setDocument(request, documentId, parameters);
  }
  void CanvasListModel::deleteDocument(const Request& request, const QString& documentId, const VariantMap& query)
  {
    d->deleteDocument(request, documentId, query);
  }

  // ---- the private part ----

  CanvasListModel::D::D(Callory& client, std::shared_ptr<ConnectionOwner> owner, const Tandel::User& actingUser,
                        std::shared_ptr<ServerIndexModel> serverIndexModel, Tandel::AuthHandler* authHandler)
    : client(client),
      authHandler(authHandler),
      rootFolder(serverIndexModel ? serverIndexModel->rootFolder() : nullptr),
      connectionOwner(std::move(owner)),
      user(actingUser),
      serverIndexModel(std::move(serverIndexModel))
  {
    if (!rootFolder)
      Torvik::Trace::trace(canvasListModule, Torvik::Trace::ERROR,
                           "CanvasListModel::D::D # the folder-tree model has no server index");
  }

  CanvasListModel::D::~D()
  {
    unsubscribeList();
    listenerToken.reset();
  }

  void CanvasListModel::D::setActingUser(const Tandel::User& actingUser) { user = actingUser; }
  const Tandel::User& CanvasListModel::D::actingUser() const { return user; }
  bool CanvasListModel::D::hasSubscribers() const
  {
    return !listSubscribers.empty() || !canvasSubscribers.empty() || !permissionsSubscribers.empty();
  }
  bool CanvasListModel::D::hasSubscriber(int requestId) const
  {
    return listSubscribers.contains(requestId) || canvasSubscribers.contains(requestId) ||
           permissionsSubscribers.contains(requestId);
  }
  bool CanvasListModel::D::hasUploadingAssets() const { return false; }
  std::set<int> CanvasListModel::D::subscribers() const
  {
    std::set<int> all = listSubscribers;
    for (const auto& [requestId, canvasId] : canvasSubscribers)
      all.insert(requestId);
    for (const auto& [requestId, canvasId] : permissionsSubscribers)
      all.insert(requestId);
    return all;
  }

  Fabrel::ServerIndex* CanvasListModel::D::serverIndex() const
  {
    return rootFolder ? rootFolder->serverIndex() : nullptr;
  }

  CanvasInfo CanvasListModel::D::canvasInfo(const Fabrel::CanvasDocument& entry) const
  {
    CanvasInfo info;
    info.id = QString::fromUtf8(entry.canvasId());
    info.name = entry.canvasName.value();
    info.folderId = QString::fromUtf8(entry.folderId());
    info.mode = entry.demoCanvas.value() ? QStringLiteral("demo") : QStringLiteral("normal");
    info.access = canvasAccessText(entry.localAccess.value());
    info.previewHash = entry.preview.publicHashHexShort();
    info.assetSize = entry.size.value();
    info.createdAt = canvasTime(entry.created.value());
    info.modifiedAt = canvasTime(entry.modified.value());
    info.inTrash = entry.localInTrash.value();
    return info;
  }

  std::vector<CanvasInfo> CanvasListModel::D::canvasList() const
  {
    std::vector<CanvasInfo> list;
    const Fabrel::ServerIndex* index = serverIndex();
    if (!index)
      return list;
    const auto& entries = index->canvasIndex();
    list.reserve(static_cast<size_t>(entries.size()));
    for (const Fabrel::CanvasDocument* entry : entries)
      if (entry)
        list.push_back(canvasInfo(*entry));
    // QString's operators compare UTF-16 code units: "B" before "a".
    stableOrder(list, [](const CanvasInfo& a, const CanvasInfo& b) {
      if (a.name != b.name)
        return a.name < b.name;
      return a.folderId < b.folderId;
    });
    return list;
  }

  void CanvasListModel::D::sendCanvas(int requestId, const Fabrel::CanvasDocument& entry)
  {
    client.sendJson(requestId, canvasInfo(entry).toJson());
  }

  Async::Future<QJsonObject> CanvasListModel::D::canvasInfoFuture(const QString& canvasId)
  {
    GcLockGuard hold(this);
    const QByteArray id = canvasId.toUtf8();
    const auto lookUp = [this, id, canvasId]() -> Async::Future<QJsonObject> {
      const Fabrel::ServerIndex* index = serverIndex();
      const Fabrel::CanvasDocument* entry = index ? index->findByCanvasId(id) : nullptr;
      if (!entry)
        return Async::makeFuture<QJsonObject>(canvasNotFound(canvasId));
      return Async::makeFuture(canvasInfo(*entry).toJson());
    };
    Async::Future<QJsonObject> first = lookUp();
    if (first.isReady() && first.hasValue())
      return first;
    // The replica holds only the canvases the engine has shown this user so
    // far; opening the canvas makes its entry known when the user may see it.
    const auto connection = connectionOwner ? connectionOwner->connection() : nullptr;
    if (!connection)
      return first;
    return connection->subscribeCanvas(id).thenTry(
      [lookUp, hold = std::move(hold)](
        Async::Try<std::shared_ptr<Tandel::DocumentConnection>>&& opened) -> Async::Future<QJsonObject> {
        if (opened.hasException())
        {
          const auto* refusal =
            opened.exception().get_exception<Tandel::ClientToServerConnection::SubscribeException>();
          const int reason = refusal ? refusal->reason() : 0;
          if (!refusal || (reason != 2 && reason != 3 && reason != 6))
            return Async::makeFuture<QJsonObject>(std::move(opened).exception());
        }
        return lookUp();
      });
  }

  Async::Future<QJsonObject> CanvasListModel::D::previewFuture(const QString& canvasId) const
  {
    const Fabrel::ServerIndex* index = serverIndex();
    const Fabrel::CanvasDocument* entry = index ? index->findByCanvasId(canvasId.toUtf8()) : nullptr;
    if (!entry)
      return Async::makeFuture<QJsonObject>(canvasNotFound(canvasId));
    const QString path = entry->preview.localPath().value();
    if (path.isEmpty() || !QFileInfo::exists(path))
      return Async::makeFuture<QJsonObject>(
        RestapiError(QStringLiteral("Canvas %1 doesn't have preview").arg(canvasId), ERR_CODE_NOT_FOUND));
    // The front end serves whatever path it is given: the path leaves here
    // only as the store's verified file of this canvas's own preview asset,
    // inside the served folders once its links are resolved.
    return Async::makeFutureWith([this, entry, path, canvasId] {
      const QByteArray hashHex = entry->preview.publicHashHex().toUtf8();
      const QString served = ServedFiles::checkedPath(client.server(), path, canvasId, hashHex, "preview");
      const Fabrel::AssetFile::ItemPtr item = entry->preview.item();
      const QString own = item && item->verified.load() ? ServedFiles::canonicalPath(item->filePath) : QString();
      if (own != served)
      {
        Torvik::Trace::error("CanvasListModel::previewFuture # The preview of canvas %s is not the store's file of its "
                             "asset %s: \"%s\"; not served",
                             canvasId.toUtf8().constData(), hashHex.constData(), served.toUtf8().constData());
        throw RestapiError(QStringLiteral("Asset not found"), ERR_CODE_NOT_FOUND);
      }
      return QJsonObject{{QStringLiteral("msg"), served}};
    });
  }

  void CanvasListModel::D::getDocumentList(const Request& request, const VariantMap&)
  {
    // Nothing is reused or kept while the replica is changing or a
    // transaction of it is open.
    const std::shared_ptr<Tandel::DocumentConnection> replica = rootFolder ? rootFolder->documentConnection() : nullptr;
    const bool steady = replica && !replica->isApplyingChange() && !replica->isCreatingTransaction();
    const uint64_t revision = replica ? replica->revision() : 0;
    if (steady && !keptList.isNull() && keptListRevision == revision && keptListReplica.lock() == replica)
    {
      client.sendRawData(request.requestId, keptList);
      return;
    }
    // The bytes sendJson would write for the array of the canvases' objects,
    // written straight from their records.
    const std::vector<CanvasInfo> list = canvasList();
    std::string text;
    text.reserve(listBytesHint);
    text += '[';
    for (const CanvasInfo& info : list)
    {
      if (text.size() > 1)
        text += ',';
      info.appendJson(text);
    }
    text += ']';
    listBytesHint = text.size();
    const QByteArray answer(text.data(), qsizetype(text.size()));
    if (steady && replica->revision() == revision)
    {
      keptList = answer;
      keptListReplica = replica;
      keptListRevision = revision;
    }
    else
      keptList = QByteArray();
    client.sendRawData(request.requestId, answer);
  }

  void CanvasListModel::D::subscribeDocumentList(const Request& request, const VariantMap&)
  {
    QJsonArray list;
    for (const CanvasInfo& info : canvasList())
      list.append(info.toJson());
    client.sendUniqueJson(request.requestId, list);
    subscribeList();
    listSubscribers.insert(request.requestId);
  }

  bool CanvasListModel::D::getDocument(const Request& request, const QString& canvasId, const VariantMap& query)
  {
    const int requestId = request.requestId;
    const CanvasQueryAction action = canvasQueryAction(query);
    Async::Future<QJsonObject> answer = Async::makeFuture<QJsonObject>(
      RestapiError(QStringLiteral("Unsupported action %1 for getDocument").arg(canvasActionName(action)),
                   ERR_CODE_INTERNAL_SERVER_ERROR));
    switch (action)
    {
    case CanvasQueryAction::INFO:
      answer = canvasInfoFuture(canvasId);
      break;
    case CanvasQueryAction::PERMISSIONS:
      getCanvasPermissions(requestId, canvasId);
      return true;
    case CanvasQueryAction::PREVIEW:
      answer = previewFuture(canvasId);
      break;
    default:
      break;
    }
    std::move(answer).thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<QJsonObject>&& result) {
      if (result.hasValue())
        client.sendJson(requestId, std::move(result).value());
      else
        client.sendErrorStatus(requestId, std::move(result).exception());
    });
    return true;
  }

  void CanvasListModel::D::subscribeDocument(const Request& request, const QString& canvasId, const VariantMap& query)
  {
    const int requestId = request.requestId;
    const CanvasQueryAction action = canvasQueryAction(query);
    if (action == CanvasQueryAction::PERMISSIONS)
      return subscribeCanvasPermissions(request, canvasId);
    if (action != CanvasQueryAction::INFO)
      return client.sendErrorStatus(
        requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
        QStringLiteral("Unsupported action %1 for subscribeDocument").arg(canvasActionName(action)));
    canvasInfoFuture(canvasId).thenTry(
      [this, requestId, id = canvasId.toUtf8(), hold = GcLockGuard(this)](Async::Try<QJsonObject>&& result) {
        if (!result.hasValue())
          return client.sendErrorStatus(requestId, std::move(result).exception());
        client.sendUniqueJson(requestId, std::move(result).value());
        subscribeList();
        canvasSubscribers.try_emplace(requestId, id);
      });
  }

  void CanvasListModel::D::unsubscribe(int requestId)
  {
    if (listSubscribers.erase(requestId) == 0 && canvasSubscribers.erase(requestId) == 0 &&
        permissionsSubscribers.erase(requestId) == 0)
      return;
    if (!hasSubscribers())
      unsubscribeList();
  }

  void CanvasListModel::D::subscribeList()
  {
    if (hasSubscribers())
      return;
    Fabrel::ServerIndex* index = serverIndex();
    if (!index)
      return;
    Torvik::Trace::trace(canvasListModule, Torvik::Trace::DEBUG, "CanvasListModel # subscribeList");
    if (!listenerToken)
      listenerToken = std::make_shared<int>(0);
    const std::weak_ptr<void> token = listenerToken;
    index->canvasAdded.addListener(token, [this](Fabrel::CanvasDocument* entry) { onCanvasChanged(entry); });
    index->canvasChanged.addListener(token, [this](Fabrel::CanvasDocument* entry) { onCanvasChanged(entry); });
    index->canvasReparented.addListener(
      token, [this](Fabrel::CanvasDocument* entry, const QByteArray&) { onCanvasChanged(entry); });
    index->canvasErased.addListener(
      token, [this](Fabrel::CanvasDocument* entry, Fabrel::ServerIndexFolder*) { onCanvasErased(entry); });
  }

  void CanvasListModel::D::unsubscribeList()
  {
    Torvik::Trace::trace(canvasListModule, Torvik::Trace::DEBUG, "CanvasListModel # unsubscribeList");
    Fabrel::ServerIndex* index = serverIndex();
    if (!index || !listenerToken)
      return;
    index->canvasAdded.removeListeners(listenerToken);
    index->canvasChanged.removeListeners(listenerToken);
    index->canvasReparented.removeListeners(listenerToken);
    index->canvasErased.removeListeners(listenerToken);
  }

  void CanvasListModel::D::onCanvasChanged(const Fabrel::CanvasDocument* entry)
  {
    if (!entry)
      return;
    const QByteArray canvasId = entry->canvasId();
    const QJsonObject json = canvasInfo(*entry).toJson();
    // Copies: an answer may end a subscription while the sets are walked.
    const std::set<int> list = listSubscribers;
    for (int requestId : list)
      client.sendUniqueJson(requestId, QJsonArray{json});
    const CanvasSubscribers canvases = canvasSubscribers;
    for (const auto& [requestId, subscribed] : canvases)
      if (subscribed == canvasId)
        client.sendUniqueJson(requestId, json);
    notifyPermissionSubscribers(*entry);
  }

  void CanvasListModel::D::onCanvasErased(const Fabrel::CanvasDocument* entry)
  {
    if (!entry)
      return;
    const QByteArray canvasId = entry->canvasId();
    const QString id = QString::fromUtf8(canvasId);
    const QJsonObject notice = canvasDeletionNotice(id);
    const std::set<int> list = listSubscribers;
    for (int requestId : list)
      client.sendUniqueJson(requestId, QJsonArray{notice});
    const CanvasSubscribers canvases = canvasSubscribers;
    for (const auto& [requestId, subscribed] : canvases)
      if (subscribed == canvasId)
      {
        client.sendUniqueJson(requestId, notice);
        client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, QStringLiteral("Canvas %1 not found").arg(id));
      }
    const CanvasSubscribers permissions = permissionsSubscribers;
    for (const auto& [requestId, subscribed] : permissions)
      if (subscribed == canvasId)
        client.sendErrorStatus(requestId, ERR_CODE_FORBIDDEN, QStringLiteral("Canvas %1 not found").arg(id));
  }
} // namespace Callory
