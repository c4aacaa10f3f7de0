// Callory/foldertree/ServerIndexModel.cpp - the REST model of the folder tree:
// construction, the folder list and one folder, the subscriptions and the
// tree's change notices. The changing operations are in FolderOperations.cpp.
#include <Callory/foldertree/ServerIndexModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/ResourcePermissions.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ConnectionOwner.hpp>
#include <Callory/core/TraceText.hpp>

#include <Folders/serverindex/ServerIndexRootFolder.hpp>

#include <Fabrel/serverindex/ServerIndex.hpp>
#include <Fabrel/serverindex/ServerIndexFolder.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/foldertree/PermissionAdmin.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <algorithm>
#include <vector>

namespace Callory
{
  namespace
  {
    // Answers REST reads and subscriptions on the folder tree from the local replica, turning each
    // folder into JSON, while permission reads go through the server's permission admin. A
    // subscription first sends the current state, then records the request id in one of three
    // containers: whole list, one folder, or one folder's permissions. The first recorded id makes
    // the model listen to the tree, and the last one removed makes it stop. In between, each tree
    // notice is matched by folder id and sent to the subscribers concerned. The check for other
    // subscribers must run before an id is recorded and after one is erased, or the listeners fall
    // out of step.
    constexpr const char* folderModelModule = "Callory";

    /// A level outside the enumeration reads as no access.
    QString accessText(Tandel::Permission access)
    {
      const QString name = accessName(access);
      return name.isEmpty() ? QStringLiteral("none") : name;
    }

    QString typeName(const std::type_index& type)
    {
      // `type.name()` may be a mangled symbol, so it is demangled to keep the error texts
      // readable.
      return QString::fromUtf8(Torvik::StringUtils::demangle(type.name()));
    }

    /// The ready child folders of `folder`, by name (code points, so "B"
    /// before "a") and then folder id.
    std::vector<const Fabrel::ServerIndexFolder*> readyChildFolders(const Fabrel::ServerIndexFolder& folder)
    {
      std::vector<const Fabrel::ServerIndexFolder*> children;
      for (const auto& [childName, child] : folder.attributes())
      {
        // Attributes that are not folders fail the cast and are dropped. A folder that is not
        // ready is left out too, which also hides everything below it from a tree walk.
        const auto* sub = dynamic_cast<const Fabrel::ServerIndexFolder*>(child);
        if (sub && sub->isReady())
          children.push_back(sub);
      }
      std::sort(children.begin(), children.end(), [](const auto* a, const auto* b) {
        const int byName = QString::compare(a->folderName.value(), b->folderName.value(), Qt::CaseSensitive);
        if (byName != 0)
          return byName < 0;
        // The id breaks ties between siblings of the same name, so the order does not depend on
        // how the attributes happen to be stored.
        return a->folderId() < b->folderId();
      });
      return children;
    }
  } // namespace

  FolderQueryAction folderQueryAction(const VariantMap& query)
  {
    // A missing key is an ordinary request and returns without a trace; only a key with an
    // unlisted value reaches the warning below. "duplicate" is such a value, as is "Rename",
    // because case counts.
    const auto it = query.constFind(QStringLiteral("action"));
    if (it == query.cend())
      return FolderQueryAction::UNKNOWN;
    const QString action = it.value().toString();
    if (action == QLatin1String("rename"))
      return FolderQueryAction::RENAME;
    if (action == QLatin1String("move"))
      return FolderQueryAction::MOVE;
    if (action == QLatin1String("copy"))
      return FolderQueryAction::COPY;
    if (action == QLatin1String("permissions"))
      return FolderQueryAction::PERMISSIONS;
    if (action == QLatin1String("children"))
      return FolderQueryAction::CHILDREN;
    // The temporary made by `traceText` lives until the end of this statement, so the pointer
    // passed to the trace stays valid during the call.
    Torvik::Trace::trace(folderModelModule, Torvik::Trace::WARNING, "Unknown action: %s, use the default one",
                         traceText(action).constData());
    return FolderQueryAction::UNKNOWN;
  }

  QJsonObject folderToJson(const Fabrel::ServerIndexFolder& folder)
  {
    QJsonObject json;
    json.insert(QStringLiteral("id"), QString::fromUtf8(folder.folderId()));
    json.insert(QStringLiteral("name"), folder.folderName.value());
    // The parent is whatever hosts the folder now, so JSON built after a move carries the new
    // parent id. A host that is not a folder gives an empty id.
    const auto* parent = dynamic_cast<const Fabrel::ServerIndexFolder*>(folder.host());
    json.insert(QStringLiteral("folder_id"), parent ? QString::fromUtf8(parent->folderId()) : QString());
    json.insert(QStringLiteral("state"), QStringLiteral("normal"));
    json.insert(QStringLiteral("access"), accessText(folder.localAccess.value()));
    json.insert(QStringLiteral("in_trash"), folder.localInTrash.value());
    return json;
  }

  ServerIndexModel::ServerIndexModel(Callory& callory, std::shared_ptr<ConnectionOwner> owner, const Tandel::User& user,
                                     std::shared_ptr<Tandel::DocumentConnection> document, Tandel::AuthHandler*)
    : m_callory(callory), m_owner(std::move(owner)), m_user(user)
  {
    // Without a document, or with a root of another type, `m_rootFolder` stays null and the object
    // is still usable: the folder list is empty, a single folder answers not found, and no tree
    // listeners are registered.
    if (!document)
      return;
    if (auto* index = dynamic_cast<Fabrel::ServerIndex*>(&document->documentRoot()))
      m_rootFolder = Tessary::ServerIndexRootFolder::create(*index);
    else
      Torvik::Trace::trace(folderModelModule, Torvik::Trace::ERROR,
                           "ServerIndexModel::ServerIndexModel # the document %s holds no server index",
                           document->documentInfo() ? document->documentInfo()->documentId().constData() : "?");
  }

  ServerIndexModel::~ServerIndexModel()
  {
    // Listeners tied to the token are skipped once it is gone; removing them
    // keeps the lists short.
    if (m_listenerToken)
      if (Fabrel::ServerIndex* index = serverIndex())
      {
        // Removal needs the token to identify the listeners, so it has to come before the reset
        // below.
        index->folderAdded.removeListeners(m_listenerToken);
        index->folderChanged.removeListeners(m_listenerToken);
        index->folderReparented.removeListeners(m_listenerToken);
        index->folderErased.removeListeners(m_listenerToken);
      }
    m_listenerToken.reset();
  }

  Fabrel::ServerIndex* ServerIndexModel::serverIndex() const
  {
    return m_rootFolder ? m_rootFolder->serverIndex() : nullptr;
  }
  std::shared_ptr<Tessary::ServerIndexRootFolder> ServerIndexModel::rootFolder() const { return m_rootFolder; }
  // Affects permission reads started after this call. Folder JSON takes its access text from the
  // replica's `localAccess` instead, and nothing is sent again to existing subscribers.
  void ServerIndexModel::setActingUser(const Tandel::User& user) { m_user = user; }
  const Tandel::User& ServerIndexModel::actingUser() const { return m_user; }
  QString ServerIndexModel::docId() const
  {
    // Each step may yield null: no folder view, no connection, or no document info. Any of them
    // ends in an empty id rather than a failure.
    const auto document = m_rootFolder ? m_rootFolder->documentConnection() : nullptr;
    const auto info = document ? document->documentInfo() : nullptr;
    return info ? QString::fromUtf8(info->documentId()) : QString();
  }
  QByteArray ServerIndexModel::docType() const { return Fabrel::ServerIndex::documentType(); }
  bool ServerIndexModel::hasUploadingAssets() const { return false; }
  bool ServerIndexModel::hasBeenArchived() const { return false; }
  bool ServerIndexModel::hasSubscribers() const
  {
    // Decides whether the tree listeners are needed, so a new kind of subscriber must be counted
    // here, or its notices could stop while it is still subscribed.
    return !m_listSubscribers.empty() || !m_folderSubscribers.empty() || !m_permissionsSubscribers.empty();
  }
  bool ServerIndexModel::hasSubscriber(int requestId) const
  {
    return hasListSubscriber(requestId) || hasFolderSubscriber(requestId) || hasPermissionsSubscriber(requestId);
  }
  bool ServerIndexModel::hasListSubscriber(int requestId) const { return m_listSubscribers.contains(requestId); }
  bool ServerIndexModel::hasFolderSubscriber(int requestId) const { return m_folderSubscribers.contains(requestId); }
  bool ServerIndexModel::hasPermissionsSubscriber(int requestId) const
  {
    return m_permissionsSubscribers.contains(requestId);
  }
  std::set<int> ServerIndexModel::subscribers() const
  {
    // Collecting into a set lists an id once even if more than one container holds it.
    std::set<int> all = m_listSubscribers;
    for (const auto& [requestId, folderId] : m_folderSubscribers)
      all.insert(requestId);
    for (const auto& [requestId, folderId] : m_permissionsSubscribers)
      all.insert(requestId);
    return all;
  }

  bool ServerIndexModel::checkElementType(const Request& request, const std::type_index& elementType)
  {
    // The comparison is for the exact type: even `Fabrel::ServerIndex`, which derives from the
    // folder type, is refused. On refusal the error has already been sent, so callers must return
    // without answering again.
    if (elementType == std::type_index(typeid(Fabrel::ServerIndexFolder)))
      return true;
    m_callory.sendErrorStatus(
      request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
      QStringLiteral("ServerIndex doesn't support operations on element type %1").arg(typeName(elementType)));
    return false;
  }

  void ServerIndexModel::visitFolderTree(const Fabrel::ServerIndexFolder* folder,
                                         const std::function<void(const Fabrel::ServerIndexFolder&)>& visit) const
  {
    if (!folder)
      return;
    // Visiting before descending puts parents ahead of their children. For a root with children
    // "a" and "B", where "B" holds "x", the order is root, "B", "x", "a". The starting folder is
    // visited without a readiness check.
    visit(*folder);
    for (const Fabrel::ServerIndexFolder* child : readyChildFolders(*folder))
      visitFolderTree(child, visit);
  }

  void ServerIndexModel::getFolderListImpl(QJsonArray& list) const
  {
    const Fabrel::ServerIndex* index = serverIndex();
    // With no index the list is left as it was, so the caller answers an empty array and not an
    // error.
    if (!index)
      return;
    visitFolderTree(index, [&list](const Fabrel::ServerIndexFolder& folder) { list.append(folderToJson(folder)); });
  }

  Async::Future<QJsonObject> ServerIndexModel::getFolderImpl(const QString& folderId) const
  {
    const Fabrel::ServerIndex* index = serverIndex();
    const Fabrel::ServerIndexFolder* folder = index ? index->findByFolderId(folderId.toUtf8()) : nullptr;
    // A missing index and an unknown id give the same not-found failure.
    if (!folder)
      return Async::makeFuture<QJsonObject>(
        RestapiError(QStringLiteral("Folder %1 not found").arg(folderId), ERR_CODE_NOT_FOUND));
    // The JSON is built now and wrapped in a completed future, so both this read and the
    // asynchronous permission read can be handled by the same continuation.
    return Async::makeFuture(folderToJson(*folder));
  }

  Async::Future<QJsonObject> ServerIndexModel::getPermissions(const QString& folderId) const
  {
    Tandel::PermissionAdmin* admin = m_callory.server().permissionAdmin();
    if (!admin)
      return Async::makeFuture<QJsonObject>(
        RestapiError(QStringLiteral("Permissions are not available"), ERR_CODE_INTERNAL_SERVER_ERROR));
    // A failure of the read skips the conversion and reaches the continuation the caller attaches.
    // The depth is given as 0 here, whereas change notices pass the folder's own
    // `permissionsDepth()`.
    return admin->folderPermissions(folderId.toUtf8(), Tandel::ActingUser(m_user, QByteArray()))
      .thenValue(
        [](Tandel::ResourcePermissions&& permissions) { return serializeResourcePermissions(permissions, 0); });
  }

  void ServerIndexModel::getElementList(const Request& request, const std::type_index& elementType, const VariantMap&)
  {
    if (!checkElementType(request, elementType))
      return;
    QJsonArray list;
    getFolderListImpl(list);
    m_callory.sendJson(request.requestId, list);
  }

  void ServerIndexModel::subscribeElementList(const Request& request, const std::type_index& elementType,
                                              const VariantMap&)
  {
    if (!checkElementType(request, elementType))
      return;
    QJsonArray list;
    getFolderListImpl(list);
    m_callory.sendUniqueJson(request.requestId, list);
    // Must come before the insert: the call returns at once when any subscriber exists, so
    // inserting first would leave the first subscriber without tree listeners.
    subscribeTreeIfNecessary();
    m_listSubscribers.insert(request.requestId);
  }

  bool ServerIndexModel::getElement(const Request& request, const std::type_index& elementType,
                                    const QString& elementId, const VariantMap& query)
  {
    if (!checkElementType(request, elementType))
      return false;
    // Only "permissions" selects another answer; any other action, "children" included, gives the
    // plain folder JSON.
    const bool permissions = folderQueryAction(query) == FolderQueryAction::PERMISSIONS;
    const int requestId = request.requestId;
    (permissions ? getPermissions(elementId) : getFolderImpl(elementId))
      .thenTry([this, requestId](Async::Try<QJsonObject>&& result) {
        if (result.hasValue())
          m_callory.sendJson(requestId, std::move(result).value());
        else
          m_callory.sendErrorStatus(requestId, std::move(result).exception());
      });
    // True means the request was taken on, not that it succeeded: an unknown folder still returns
    // true and gets its error through the continuation. False means the type was refused and
    // already answered.
    return true;
  }

  void ServerIndexModel::subscribeElement(const Request& request, const std::type_index& elementType,
                                          const QString& elementId, const VariantMap& query)
  {
    if (!checkElementType(request, elementType))
      return;
    const bool permissions = folderQueryAction(query) == FolderQueryAction::PERMISSIONS;
    const int requestId = request.requestId;
    // Kept as UTF-8 bytes because notices compare it directly with the bytes of
    // `folder->folderId()`.
    const QByteArray folderId = elementId.toUtf8();
    // The engine answers permission reads on the main thread, where the
    // subscriber sets live; a read of one folder is ready at once.
    (permissions ? getPermissions(elementId) : getFolderImpl(elementId))
      .thenTry([this, requestId, folderId, permissions](Async::Try<QJsonObject>&& result) {
        // A failed first read ends here, so nothing is recorded and no listeners are added for it.
        if (!result.hasValue())
          return m_callory.sendErrorStatus(requestId, std::move(result).exception());
        m_callory.sendUniqueJson(requestId, std::move(result).value());
        // Runs before the id is recorded, for the same reason as in the list subscription.
        // Recording then overwrites, so a repeated request id follows the newer folder.
        subscribeTreeIfNecessary();
        (permissions ? m_permissionsSubscribers : m_folderSubscribers)[requestId] = folderId;
      });
  }

  void ServerIndexModel::unsubscribe(int requestId)
  {
    if (m_listSubscribers.erase(requestId) == 0 && m_folderSubscribers.erase(requestId) == 0 &&
        m_permissionsSubscribers.erase(requestId) == 0)
      return;
    // Reached only after an id was erased, so the check inside sees just the remaining
    // subscribers.
    unsubscribeTreeIfNecessary();
  }

  void ServerIndexModel::getAsset(const Request& request, const std::type_index& elementType, const QString& elementId)
  {
    m_callory.sendErrorStatus(
      request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
      QStringLiteral("ServerIndex doesn't support operations on assets. WidgetType: %1, WidgetId: %2")
        .arg(typeName(elementType), elementId));
  }

  void ServerIndexModel::subscribeTreeIfNecessary()
  {
    // Existing subscribers mean the listeners are already in place; adding them again would send
    // every notice twice.
    if (hasSubscribers())
      return;
    Fabrel::ServerIndex* index = serverIndex();
    if (!index)
      return;
    Torvik::Trace::trace(folderModelModule, Torvik::Trace::DEBUG, "ServerIndexModel # subscribeTreeIfNecessary");
    // The token outlives an unsubscribe and is reused by the next first subscriber.
    if (!m_listenerToken)
      m_listenerToken = std::make_shared<int>(0);
    // The listeners get a weak reference, so the model remains the token's owner and its
    // destructor can expire them.
    const std::weak_ptr<void> token = m_listenerToken;
    index->folderAdded.addListener(token,
                                   [this](Fabrel::ServerIndexFolder* folder) { notifySubscribersOnFolder(folder); });
    index->folderChanged.addListener(token,
                                     [this](Fabrel::ServerIndexFolder* folder) { notifySubscribersOnFolder(folder); });
    // The extra argument is not needed, since the JSON reads the parent from the folder itself.
    index->folderReparented.addListener(
      token, [this](Fabrel::ServerIndexFolder* folder, const QByteArray&) { notifySubscribersOnFolder(folder); });
    index->folderErased.addListener(token, [this](Fabrel::ServerIndexFolder* folder, Fabrel::ServerIndexFolder*) {
      if (folder)
        notifySubscribersOnFolderErased(folder->folderId());
    });
  }

  void ServerIndexModel::unsubscribeTreeIfNecessary()
  {
    if (hasSubscribers())
      return;
    Torvik::Trace::trace(folderModelModule, Torvik::Trace::DEBUG, "ServerIndexModel # unsubscribeTreeIfNecessary");
    Fabrel::ServerIndex* index = serverIndex();
    if (!index || !m_listenerToken)
      return;
    // These four removals mirror the four registrations. A signal missed here would keep its old
    // listener and notify twice after the next subscription.
    index->folderAdded.removeListeners(m_listenerToken);
    index->folderChanged.removeListeners(m_listenerToken);
    index->folderReparented.removeListeners(m_listenerToken);
    index->folderErased.removeListeners(m_listenerToken);
  }

  void ServerIndexModel::notifySubscribers(const QByteArray& folderId, const QJsonObject& json)
  {
    // Copies: an answer may end a subscription while the sets are walked.
    const std::set<int> list = m_listSubscribers;
    // List subscribers get a one-element array holding just the changed folder, not the whole list
    // again. With list id 4 and folder ids 7 on "f1" and 8 on "f2", a change of "f1" sends
    // `[json]` to 4, `json` to 7 and nothing to 8.
    for (int requestId : list)
      m_callory.sendUniqueJson(requestId, QJsonArray{json});
    const auto folders = m_folderSubscribers;
    for (const auto& [requestId, subscribed] : folders)
      if (subscribed == folderId)
        m_callory.sendUniqueJson(requestId, json);
  }

  void ServerIndexModel::notifySubscribersOnFolder(Fabrel::ServerIndexFolder* folder)
  {
    if (!folder)
      return;
    const QByteArray folderId = folder->folderId();
    notifySubscribers(folderId, folderToJson(*folder));
    const auto permissions = m_permissionsSubscribers;
    // Permissions are sent on any notice for the folder, without checking whether they are what
    // changed. They come from the replica's `localEffectivePermissions`, not from a new read
    // through the admin.
    for (const auto& [requestId, subscribed] : permissions)
      if (subscribed == folderId)
        notifySubscriberOnPermissions(requestId, folder->localEffectivePermissions.value(), folder->permissionsDepth());
  }

  void ServerIndexModel::notifySubscribersOnFolderErased(const QByteArray& folderId)
  {
    const QString id = QString::fromUtf8(folderId);
    // The notice has only the id and the state, with no name, parent or access, so clients must
    // recognise "deleted" before reading other fields.
    notifySubscribers(folderId, QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("state"), "deleted"}});
    // Copied after the notice went out, so subscriptions ended by it are no longer included. Those
    // remaining get the deleted JSON first and then a not-found error; list subscribers get only
    // the JSON.
    const auto folders = m_folderSubscribers;
    for (const auto& [requestId, subscribed] : folders)
      if (subscribed == folderId)
        m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, QStringLiteral("Folder %1 was deleted").arg(id));
    const auto permissions = m_permissionsSubscribers;
    for (const auto& [requestId, subscribed] : permissions)
      if (subscribed == folderId)
        notifySubscriberOnLostPermissions(requestId, folderId);
  }

  void ServerIndexModel::notifySubscriberOnLostPermissions(int requestId, const QByteArray& folderId)
  {
    m_callory.sendErrorStatus(requestId, ERR_CODE_FORBIDDEN,
                              QStringLiteral("Can't get permissions of node %1").arg(QString::fromUtf8(folderId)));
  }

  void ServerIndexModel::notifySubscriberOnPermissions(int requestId, const Tandel::ResourcePermissions& permissions,
                                                       int depth)
  {
    m_callory.sendUniqueJson(requestId, serializeResourcePermissions(permissions, depth));
  }
} // namespace Callory
