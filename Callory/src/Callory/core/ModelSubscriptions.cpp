// Callory/core/ModelSubscriptions.cpp - the models of a request: looked up in
// the registries or made (through the model constructors the object was
// given), registered and shared. Main thread only; every failure is a failed
// future.
#include <Callory/base/RestapiError.hpp>
#include <Callory/core/CalloryPrivate.hpp>
#include <Callory/core/ConnectionOwner.hpp>

#include <Async/ExceptionWrapper.hpp>
#include <Async/Future.hpp>
#include <Async/Promise.hpp>

#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Fabrel/serverindex/ServerIndex.hpp>

#include <Torvik/log/Trace.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace Callory
{
  namespace
  {
    constexpr const char* SubscriptionsTrace = "Callory";

    // Wraps the error in an already failed future, so that a caller handles early refusals and
    // later failures in the same way.
    template <typename T>
    Async::Future<T> failed(const QString& message, GoErrorCodeEnum code)
    {
      return Async::makeFuture<T>(RestapiError(message, code));
    }

    template <typename T>
    Async::Future<T> notImplemented()
    {
      return failed<T>(QStringLiteral("Not implemented"), ERR_CODE_NOT_IMPLEMENTED);
    }

    // Call only inside a catch block: outside one, std::current_exception() holds nothing to pass
    // on.
    template <typename T>
    Async::Future<T> currentFailure()
    {
      return Async::makeFuture<T>(Async::ExceptionWrapper(std::current_exception()));
    }

    /// Thrown in a continuation that runs after the REST object is gone.
    [[noreturn]] void throwGone()
    {
      throw RestapiError(QStringLiteral("The REST service has stopped"), ERR_CODE_INTERNAL_SERVER_ERROR);
    }

    /// A hit of a list registry under (token, address): the model, its
    /// lastAccess refreshed; null on a miss. An entry without a model fails
    /// with `emptyText`.
    std::shared_ptr<DocumentListModel> findList(ListRegistry& registry, const Tandel::TokenHash& token,
                                                const QByteArray& address, SteadyTime now, const char* emptyText)
    {
      auto& view = registry.get<Registry::ByTokenAddress>();
      // The tuple follows the order of the composite key, token hash first and client address
      // second. Both parts must be equal for a hit.
      const auto it = view.find(std::make_tuple(token.hash(), address));
      if (it == view.end())
        return nullptr;
      // An entry without a model is an error and not a miss: it already occupies this (token,
      // address) pair in a unique index, so a new entry for the pair would be refused.
      if (!it->model)
        throw RestapiError(QString::fromLatin1(emptyText), ERR_CODE_INTERNAL_SERVER_ERROR);
      // Writable through the index's const iterator because lastAccess is mutable. It belongs to
      // no key, so the change cannot upset the order of any index.
      it->lastAccess = now;
      return it->model;
    }

    /// A hit of a document registry under (token, address, id) whose model
    /// is not archived: the model, its lastAccess refreshed; null otherwise.
    std::shared_ptr<DocumentModel> findDocument(DocumentRegistry& registry, const Tandel::TokenHash& token,
                                                const QByteArray& address, const QString& docId, SteadyTime now)
    {
      auto& view = registry.get<Registry::ByTokenAddressDoc>();
      const auto it = view.find(std::make_tuple(token.hash(), address, docId));
      if (it == view.end() || !it->model || it->model->hasBeenArchived())
        return nullptr;
      it->lastAccess = now;
      return it->model;
    }

    /// The first entry of a token in a per-token document registry.
    std::shared_ptr<DocumentModel> findByToken(DocumentRegistry& registry, const Tandel::TokenHash& token,
                                               SteadyTime now)
    {
      auto& view = registry.get<Registry::ByToken>();
      // The token index allows duplicates, but the callers of this helper look up before they
      // insert and leave the address empty.
      const auto it = view.find(token.hash());
      if (it == view.end() || !it->model)
        return nullptr;
      it->lastAccess = now;
      return it->model;
    }
  } // namespace

  // Serves kinds with their own model constructors through the helpers below, and opens the
  // remaining kinds over the owner's connection. The future may be complete on return (a
  // registered model or an early refusal) or completed later by the continuation, so a caller must
  // not assume either.
  Async::Future<std::shared_ptr<DocumentModel>> Callory::subscribeDocument(std::shared_ptr<ConnectionOwner> owner,
                                                                           const Tandel::User& user,
                                                                           const QString& docId, GoDocumentType type)
  {
    using Result = std::shared_ptr<DocumentModel>;
    if (!owner)
      return failed<Result>(QStringLiteral("No connection for document %1").arg(docId), ERR_CODE_INTERNAL_SERVER_ERROR);
    switch (type)
    {
    case GCI_CLIENT:
    {
      // Both slots are needed: one decides whether the client is live, the other makes the model.
      if (!m_d->factories.clientState || !m_d->factories.hasLiveClientState)
        return notImplemented<Result>();
      const std::shared_ptr<Tandel::ClientToServerConnection> connection = owner->connection();
      const std::shared_ptr<Tandel::Documents> documents = connection ? connection->documents() : nullptr;
      // A missing connection, a missing document list and a client without a live state document
      // all give the same answer, that the client is offline.
      if (!documents || !m_d->factories.hasLiveClientState(*documents, docId))
        return failed<Result>(QStringLiteral("Client %1 is offline").arg(docId), ERR_CODE_NOT_FOUND);
      return subscribeClientState(docId, user, std::move(owner));
    }
    case GCI_USER:
      // Users are served only as a list, through subscribeDocumentList.
      return failed<Result>(QStringLiteral("GCI_USER doesn't have document model"), ERR_CODE_INTERNAL_SERVER_ERROR);
    case GCI_GROUP:
      // This and the next three kinds are registered by token without a client address, so the
      // token is all they need from the owner.
      return subscribeGroupMembers(docId, user, owner->tokenHash());
    case GCI_SERVER_CONFIG:
      return subscribeServerConfig(user, owner->tokenHash());
    case GCI_API_TOKENS:
      return subscribeApiTokens(docId, user, owner->tokenHash());
    case GCI_AUDIT_LOG:
      return subscribeAuditLog(user, owner->tokenHash());
    // These kinds leave the switch and share the opening path below.
    case GCI_CANVAS:
    case GCI_CANVAS_PERMISSIONS:
    case GCI_QUILLON:
    case GCI_PERSONAL_FOLDER:
    case GCI_SERVER_INDEX:
    case GCI_SERVER_INDEX_PERMISSIONS:
      break;
    default:
      return failed<Result>(QStringLiteral("Unsupported document type: %1").arg(static_cast<int>(type)),
                            ERR_CODE_INTERNAL_SERVER_ERROR);
    }

    // A document opened over the caller's engine connection.
    const bool canvasKind = type == GCI_CANVAS || type == GCI_CANVAS_PERMISSIONS;
    const bool indexKind = type == GCI_SERVER_INDEX || type == GCI_SERVER_INDEX_PERMISSIONS;
    if ((canvasKind && !m_d->factories.widgetTree) || (indexKind && !m_d->factories.serverIndex))
      return notImplemented<Result>();
    // Looked up before the connection is asked for, so a model already registered is returned even
    // if the owner has no connection at the moment.
    if (Result found = findDocumentModelById(docId, owner, type))
      return Async::makeFuture(std::move(found));

    // The local shared pointer keeps the connection alive through the calls below, whatever the
    // owner does with its own.
    const std::shared_ptr<Tandel::ClientToServerConnection> connection = owner->connection();
    if (!connection)
      return failed<Result>(QStringLiteral("No engine connection for document %1").arg(docId),
                            ERR_CODE_INTERNAL_SERVER_ERROR);
    QByteArray expectedType;
    QString displayName;
    // An exception from either mapping must not leave this method directly, since callers expect
    // failures in the future.
    try
    {
      expectedType = goDocTypeToFabrel(type);
      displayName = goDoctypeDisplayName(type);
    }
    catch (...)
    {
      return currentFailure<Result>();
    }

    Async::Future<std::shared_ptr<Tandel::DocumentConnection>> opened;
    // A canvas is subscribed to by its id; every other kind needs its document info first, which
    // also allows the type check before anything is opened.
    if (type == GCI_CANVAS)
    {
      opened = connection->subscribeCanvas(docId.toUtf8());
    }
    else
    {
      // For the folder-tree kinds this lookup ignores the id and picks the active folder tree,
      // which is why subscribeCanvasList can pass an empty id.
      std::shared_ptr<Tandel::DocumentInfo> info = findDocumentInfoById(docId.toUtf8(), owner, type);
      if (!info)
        return failed<Result>(QStringLiteral("%1 %2 was not found").arg(displayName, docId), ERR_CODE_NOT_FOUND);
      if (info->documentType() != expectedType)
        return failed<Result>(QStringLiteral("%1 is not a %2").arg(docId, displayName), ERR_CODE_NOT_FOUND);
      opened = connection->subscribeDocument(std::move(info), QString(), Tandel::DocumentPasswordMain, true);
    }

    // The engine completes its future on the main thread while the
    // in-process connections are pumped, so the continuation needs no
    // executor; it checks that the object still exists first.
    auto promise = std::make_shared<Async::Promise<Result>>();
    Async::Future<Result> result = promise->getFuture();
    // The continuation captures a bare `this`, which does not keep the object alive. The weak
    // token tells it whether the object still exists, without prolonging its life.
    std::weak_ptr<int> alive = m_d->listenerToken;
    // The future that thenTry returns is dropped, so the promise is the only way back to the
    // caller: every path through the continuation has to set a value or an exception on it.
    std::move(opened).thenTry([this, alive, promise, owner, user, docId, type, expectedType,
                               displayName](Async::Try<std::shared_ptr<Tandel::DocumentConnection>> done) mutable {
      // Passed on before the check for the object's existence, which is fine here because this
      // branch touches no member.
      if (done.hasException())
      {
        promise->setException(std::move(done).exception());
        return;
      }
      try
      {
        // Has to come before any use of `this` or m_d; the lookups and the registration further
        // down depend on it.
        if (!alive.lock())
          throwGone();
        std::shared_ptr<Tandel::DocumentConnection> document = std::move(done).value();
        // No document and a document without info are treated alike: both end as not found.
        const std::shared_ptr<Tandel::DocumentInfo> info = document ? document->documentInfo() : nullptr;
        if (!info)
          throw RestapiError(QStringLiteral("Document %1 could not be subscribed to").arg(docId), ERR_CODE_NOT_FOUND);
        // A canvas is opened by id alone, so its type is known only now; the
        // other kinds were checked before and are checked again here.
        if (info->documentType() != expectedType)
          throw RestapiError(QStringLiteral("%1 is not a %2").arg(docId, displayName), ERR_CODE_NOT_FOUND);
        // Another request may have opened the same document meanwhile.
        Result model = findDocumentModelById(docId, owner, type);
        // The opened document is registered only on a miss. On a hit the earlier model is shared
        // and this method's reference to the new connection is simply let go.
        if (!model)
          model = addDocumentConnection(std::move(document), owner, user);
        if (!model)
          throw RestapiError(QStringLiteral("Document %1 could not be subscribed to").arg(docId), ERR_CODE_NOT_FOUND);
        promise->setValue(std::move(model));
      }
      catch (...)
      {
        // Catches everything thrown above, including throwGone. An exception that escaped would
        // end up in the dropped future and the caller would wait without an answer from here.
        promise->setException(Async::ExceptionWrapper(std::current_exception()));
      }
    });
    return result;
  }

  // Picks the list by kind. The two canvas kinds share one list model, while the folder tree and
  // the other single-document kinds have no list and are refused.
  Async::Future<std::shared_ptr<DocumentListModel>>
  Callory::subscribeDocumentList(std::shared_ptr<ConnectionOwner> owner, const Tandel::User& user, GoDocumentType type)
  {
    using Result = std::shared_ptr<DocumentListModel>;
    if (!owner)
      return failed<Result>(QStringLiteral("No connection for the document list"), ERR_CODE_INTERNAL_SERVER_ERROR);
    switch (type)
    {
    case GCI_CANVAS:
    case GCI_CANVAS_PERMISSIONS:
      return subscribeCanvasList(std::move(owner), user);
    case GCI_CLIENT:
      return subscribeClientList(std::move(owner), user);
    case GCI_USER:
      return subscribeUsersList(std::move(owner), user);
    case GCI_GROUP:
      return subscribeGroupsList(std::move(owner), user);
    default:
      return failed<Result>(QStringLiteral("Unsupported document type: %1").arg(static_cast<int>(type)),
                            ERR_CODE_INTERNAL_SERVER_ERROR);
    }
  }

  // Works in two stages: a registered list is returned at once, otherwise the folder-tree model is
  // obtained first and the list is built on top of it.
  Async::Future<std::shared_ptr<DocumentListModel>> Callory::subscribeCanvasList(std::shared_ptr<ConnectionOwner> owner,
                                                                                 const Tandel::User& user)
  {
    using Result = std::shared_ptr<DocumentListModel>;
    // All three slots are checked up front, because the list cannot be made without a folder tree
    // and the means to recognise one.
    if (!m_d->factories.canvasList || !m_d->factories.isServerIndexModel || !m_d->factories.serverIndex)
      return notImplemented<Result>();
    try
    {
      // The try block is here for findList, which throws on an entry without a model.
      if (Result found = findList(m_d->canvasListModels, owner->tokenHash(), owner->clientAddress(), m_d->steadyNow(),
                                  "Unexpected nullptr in the canvas list models"))
        return Async::makeFuture(std::move(found));
    }
    catch (...)
    {
      return currentFailure<Result>();
    }
    std::weak_ptr<int> alive = m_d->listenerToken;
    // The owner is copied and not moved, as the continuation needs it again for the registry key.
    // The id stays empty because the folder tree is found by token and address.
    return subscribeDocument(owner, user, QString(), GCI_SERVER_INDEX)
      .thenValue([this, alive, owner, user](std::shared_ptr<DocumentModel> index) -> Result {
        // The folder tree may arrive long after the call, so the object's existence is checked
        // before m_d is read.
        if (!alive.lock())
          throwGone();
        // The constructor below is meant to receive a folder-tree model, so any other kind is
        // refused before it gets that far.
        if (!index || !m_d->factories.isServerIndexModel(*index))
          throw RestapiError(QStringLiteral("Unexpected model type for server index"), ERR_CODE_INTERNAL_SERVER_ERROR);
        // A request that waited for the same folder tree may have made the
        // list meanwhile.
        if (Result found = findList(m_d->canvasListModels, owner->tokenHash(), owner->clientAddress(), m_d->steadyNow(),
                                    "Unexpected nullptr in the canvas list models"))
          return found;
        Result model = m_d->factories.canvasList(*this, owner, user, std::move(index), m_d->server.authHandler());
        // The model is copied into the entry because the next line returns it. Both key parts must
        // be the ones findList was given, or the next request would miss this entry.
        m_d->canvasListModels.insert({owner->tokenHash(), owner->clientAddress(), m_d->steadyNow(), model});
        return model;
      });
  }

  // Lookup, construction and registration run in one go on the main thread. No other request can
  // come between them, so the second lookup of the canvas list is not needed here.
  Async::Future<std::shared_ptr<DocumentListModel>> Callory::subscribeClientList(std::shared_ptr<ConnectionOwner> owner,
                                                                                 const Tandel::User& user)
  {
    using Result = std::shared_ptr<DocumentListModel>;
    if (!m_d->factories.clientList)
      return notImplemented<Result>();
    try
    {
      if (Result found = findList(m_d->clientListModels, owner->tokenHash(), owner->clientAddress(), m_d->steadyNow(),
                                  "Unexpected nullptr in the client list models"))
        return Async::makeFuture(std::move(found));
      // Made before anything is inserted, so a constructor that throws leaves the registry as it
      // was.
      Result model = m_d->factories.clientList(*this, owner, user);
      m_d->clientListModels.insert({owner->tokenHash(), owner->clientAddress(), m_d->steadyNow(), model});
      return Async::makeFuture(std::move(model));
    }
    catch (...)
    {
      return currentFailure<Result>();
    }
  }

  // Keyed by token with an empty address: two requests with the same token from different client
  // addresses share one list model.
  Async::Future<std::shared_ptr<DocumentListModel>> Callory::subscribeUsersList(std::shared_ptr<ConnectionOwner> owner,
                                                                                const Tandel::User& user)
  {
    using Result = std::shared_ptr<DocumentListModel>;
    if (!m_d->factories.usersList)
      return notImplemented<Result>();
    try
    {
      // The empty address has to match the one in the insert below, since the index compares the
      // address as well as the token.
      if (Result found = findList(m_d->usersListModels, owner->tokenHash(), QByteArray(), m_d->steadyNow(),
                                  "Unexpected nullptr in the users list models"))
        return Async::makeFuture(std::move(found));
      // Made for the user of the first request; later requests under the same token get this same
      // model.
      Result model = m_d->factories.usersList(*this, user, m_d->server.authHandler(), m_d->server.userManager());
      m_d->usersListModels.insert({owner->tokenHash(), QByteArray(), m_d->steadyNow(), model});
      return Async::makeFuture(std::move(model));
    }
    catch (...)
    {
      return currentFailure<Result>();
    }
  }

  // Follows the path of the users list, with its own slot and registry and likewise one model per
  // token whatever the client address.
  Async::Future<std::shared_ptr<DocumentListModel>> Callory::subscribeGroupsList(std::shared_ptr<ConnectionOwner> owner,
                                                                                 const Tandel::User& user)
  {
    using Result = std::shared_ptr<DocumentListModel>;
    if (!m_d->factories.groupsList)
      return notImplemented<Result>();
    try
    {
      if (Result found = findList(m_d->groupsListModels, owner->tokenHash(), QByteArray(), m_d->steadyNow(),
                                  "Unexpected nullptr in the groups list models"))
        return Async::makeFuture(std::move(found));
      Result model = m_d->factories.groupsList(*this, user, m_d->server.authHandler(), m_d->server.userManager());
      m_d->groupsListModels.insert({owner->tokenHash(), QByteArray(), m_d->steadyNow(), model});
      return Async::makeFuture(std::move(model));
    }
    catch (...)
    {
      return currentFailure<Result>();
    }
  }

  // Registered by token, address and client id, so the same client asked for under two tokens has
  // two models. Whether the client is live is decided earlier, in subscribeDocument, and not here.
  Async::Future<std::shared_ptr<DocumentModel>> Callory::subscribeClientState(const QString& clientId,
                                                                              const Tandel::User& user,
                                                                              std::shared_ptr<ConnectionOwner> owner)
  {
    using Result = std::shared_ptr<DocumentModel>;
    if (!m_d->factories.clientState)
      return notImplemented<Result>();
    try
    {
      if (Result found = findDocument(m_d->clientStateModels, owner->tokenHash(), owner->clientAddress(), clientId,
                                      m_d->steadyNow()))
        return Async::makeFuture(std::move(found));
      // The owner is passed as a copy because its token and address are still needed for the
      // entry.
      Result model = m_d->factories.clientState(*this, owner, user, clientId);
      m_d->clientStateModels.insert({owner->tokenHash(), owner->clientAddress(), m_d->steadyNow(), model});
      return Async::makeFuture(std::move(model));
    }
    catch (...)
    {
      return currentFailure<Result>();
    }
  }

  // Two ids are in play: `user` is the one who asks, `groupId` names the group whose members are
  // wanted. The user manager confirms the group before a model is made.
  Async::Future<std::shared_ptr<DocumentModel>>
  Callory::subscribeGroupMembers(const QString& groupId, const Tandel::User& user, const Tandel::TokenHash& token)
  {
    using Result = std::shared_ptr<DocumentModel>;
    if (!m_d->factories.groupMembers)
      return notImplemented<Result>();
    // Comes first, so that a hit needs neither the parse nor a question to the user manager.
    if (Result found = findDocument(m_d->groupMembersModels, token, QByteArray(), groupId, m_d->steadyNow()))
      return Async::makeFuture(std::move(found));
    bool ok = false;
    // "12" gives 12 with ok true. "12a", an empty text and "3000000000", which is too large for an
    // int, all give ok false and end as a bad request.
    const int number = groupId.toInt(&ok, 10);
    if (!ok)
      return failed<Result>(QStringLiteral("Group ID %1 is not an integer").arg(groupId), ERR_CODE_BAD_REQUEST);
    Tandel::UserManager* users = m_d->server.userManager();
    if (!users)
      return failed<Result>(QStringLiteral("Group not found"), ERR_CODE_NOT_FOUND);
    std::weak_ptr<int> alive = m_d->listenerToken;
    // The continuation is sent to the main thread because it reads and changes a registry. The
    // group itself is not used: a successful lookup only proves that it exists.
    return users->findGroupById(number)
      .via(mainThreadExecutor())
      .thenValue([this, alive, groupId, number, user, token](const Tandel::Group&) -> Result {
        if (!alive.lock())
          throwGone();
        // A request for the same group that waited meanwhile may have made it.
        if (Result found = findDocument(m_d->groupMembersModels, token, QByteArray(), groupId, m_d->steadyNow()))
          return found;
        // The managers are asked for again here; the `users` pointer from before the wait is not
        // carried into the continuation.
        Result model =
          m_d->factories.groupMembers(*this, user, m_d->server.authHandler(), m_d->server.userManager(), number);
        // The entry does not name the group. DocIdKey reads the id from the model's docId(), so a
        // later lookup hits only if the model reports the same text as groupId.
        m_d->groupMembersModels.insert({token, QByteArray(), m_d->steadyNow(), model});
        return model;
      });
  }

  // `user` is the acting user and `userId` the one whose tokens are wanted; they can differ. Only
  // the second is looked up, and only its number goes to the constructor as the subject.
  Async::Future<std::shared_ptr<DocumentModel>>
  Callory::subscribeApiTokens(const QString& userId, const Tandel::User& user, const Tandel::TokenHash& token)
  {
    using Result = std::shared_ptr<DocumentModel>;
    if (!m_d->factories.apiTokens)
      return notImplemented<Result>();
    // The registry is searched with the id as text, while the user manager and the constructor
    // take the parsed number.
    if (Result found = findDocument(m_d->apiTokensModels, token, QByteArray(), userId, m_d->steadyNow()))
      return Async::makeFuture(std::move(found));
    bool ok = false;
    const int number = userId.toInt(&ok, 10);
    if (!ok)
      return failed<Result>(QStringLiteral("User ID %1 is not an integer").arg(userId), ERR_CODE_BAD_REQUEST);
    Tandel::UserManager* users = m_d->server.userManager();
    if (!users)
      return failed<Result>(QStringLiteral("User not found"), ERR_CODE_NOT_FOUND);
    std::weak_ptr<int> alive = m_d->listenerToken;
    return users->findUserById(number)
      .via(mainThreadExecutor())
      .thenValue([this, alive, userId, number, user, token](const Tandel::User&) -> Result {
        if (!alive.lock())
          throwGone();
        // Example: two requests for user 7 both miss the first lookup and wait. The first
        // continuation registers a model, and the second finds it here, so both callers share one.
        if (Result found = findDocument(m_d->apiTokensModels, token, QByteArray(), userId, m_d->steadyNow()))
          return found;
        Result model = m_d->factories.apiTokens(*this, user, m_d->server.authHandler(), number);
        m_d->apiTokensModels.insert({token, QByteArray(), m_d->steadyNow(), model});
        return model;
      });
  }

  // One model per token. There is no document id to tell entries apart, so the lookup goes by
  // token alone.
  Async::Future<std::shared_ptr<DocumentModel>> Callory::subscribeAuditLog(const Tandel::User& user,
                                                                           const Tandel::TokenHash& token)
  {
    using Result = std::shared_ptr<DocumentModel>;
    if (!m_d->factories.auditLog)
      return notImplemented<Result>();
    try
    {
      if (Result found = findByToken(m_d->auditLogModels, token, m_d->steadyNow()))
        return Async::makeFuture(std::move(found));
      Result model = m_d->factories.auditLog(*this, user, m_d->server.auditLog());
      // The address stays empty because findByToken never looks at it.
      m_d->auditLogModels.insert({token, QByteArray(), m_d->steadyNow(), model});
      return Async::makeFuture(std::move(model));
    }
    catch (...)
    {
      return currentFailure<Result>();
    }
  }

  // Same course as the audit log: the token alone selects the model, and nothing is waited for
  // between lookup and insert.
  Async::Future<std::shared_ptr<DocumentModel>> Callory::subscribeServerConfig(const Tandel::User& user,
                                                                               const Tandel::TokenHash& token)
  {
    using Result = std::shared_ptr<DocumentModel>;
    if (!m_d->factories.serverConfig)
      return notImplemented<Result>();
    try
    {
      if (Result found = findByToken(m_d->serverConfigModels, token, m_d->steadyNow()))
        return Async::makeFuture(std::move(found));
      Result model = m_d->factories.serverConfig(*this, user);
      m_d->serverConfigModels.insert({token, QByteArray(), m_d->steadyNow(), model});
      return Async::makeFuture(std::move(model));
    }
    catch (...)
    {
      return currentFailure<Result>();
    }
  }

  // Guests have no token to register under, so one model is kept in a member and shared by all
  // callers of this method. It has no registry entry and thus no last access time.
  Async::Future<std::shared_ptr<DocumentModel>> Callory::subscribeGuestServerConfig()
  {
    using Result = std::shared_ptr<DocumentModel>;
    if (!m_d->guestServerConfigModel)
    {
      if (!m_d->factories.serverConfig)
        return notImplemented<Result>();
      try
      {
        // The member is assigned only when the constructor returns. If it throws, the member stays
        // null and the next call tries again.
        m_d->guestServerConfigModel =
          m_d->factories.serverConfig(*this, Tandel::UserManager::defaultGuestUserWithoutGroups());
      }
      catch (...)
      {
        return currentFailure<Result>();
      }
    }
    // Hands out a copy of the shared pointer, so the member keeps its own reference for later
    // calls.
    return Async::makeFuture(m_d->guestServerConfigModel);
  }

  // The users list for guests, made on the first call and kept in a member like the guest server
  // configuration.
  Async::Future<std::shared_ptr<DocumentListModel>> Callory::subscribeGuestUsersModel()
  {
    using Result = std::shared_ptr<DocumentListModel>;
    if (!m_d->guestUsersModel)
    {
      // The slot matters only while there is no model; once made, the model is returned without
      // looking at the slot.
      if (!m_d->factories.usersList)
        return notImplemented<Result>();
      try
      {
        m_d->guestUsersModel = m_d->factories.usersList(*this, Tandel::UserManager::defaultGuestUserWithoutGroups(),
                                                        m_d->server.authHandler(), m_d->server.userManager());
      }
      catch (...)
      {
        return currentFailure<Result>();
      }
    }
    return Async::makeFuture(m_d->guestUsersModel);
  }

  std::shared_ptr<Tandel::DocumentInfo>
  Callory::findDocumentInfoById(const QByteArray& id, std::shared_ptr<ConnectionOwner> owner, GoDocumentType type)
  {
    // A null owner, an owner without a connection and a connection without a document list all
    // lead to the null return below.
    const std::shared_ptr<Tandel::ClientToServerConnection> connection = owner ? owner->connection() : nullptr;
    const std::shared_ptr<Tandel::Documents> documents = connection ? connection->documents() : nullptr;
    if (!documents)
      return nullptr;
    // The id plays no part for the folder tree: the first document of that type in the active
    // autosave state is the answer, and those in other states are skipped.
    if (type == GCI_SERVER_INDEX || type == GCI_SERVER_INDEX_PERMISSIONS)
    {
      for (const std::shared_ptr<Tandel::DocumentInfo>& info :
           documents->documentsByType(Fabrel::ServerIndex::documentType()))
        if (info && info->documentState() == Tandel::DocumentStateActiveAutosave)
          return info;
      // Logged here because the caller sees only null, which subscribeDocument reports as an
      // ordinary not found.
      Torvik::Trace::trace(SubscriptionsTrace, Torvik::Trace::ERROR, "There's no active server-index on the server");
      return nullptr;
    }
    return documents->findDocumentInfoById(id);
  }

  // Searches the registries only and opens nothing. Null means that the caller has to open the
  // document. subscribeDocument calls it twice, before the opening and again once the document has
  // arrived.
  std::shared_ptr<DocumentModel>
  Callory::findDocumentModelById(const QString& id, std::shared_ptr<ConnectionOwner> owner, GoDocumentType type)
  {
    if (!owner)
      return nullptr;
    switch (type)
    {
    case GCI_SERVER_INDEX:
    case GCI_SERVER_INDEX_PERMISSIONS:
    {
      // Searched without the id, as a caller may pass an empty one for the folder tree. Token and
      // address are enough to select the model.
      auto& view = m_d->serverIndexModels.get<Registry::ByTokenAddress>();
      const auto it = view.find(std::make_tuple(owner->tokenHash().hash(), owner->clientAddress()));
      if (it == view.end() || !it->model)
        return nullptr;
      it->lastAccess = m_d->steadyNow();
      return it->model;
    }
    case GCI_CANVAS:
    case GCI_CANVAS_PERMISSIONS:
      // For a canvas the id is part of the key, so one token and address can have many canvas
      // models, one for each document.
      return findDocument(m_d->widgetTreeModels, owner->tokenHash(), owner->clientAddress(), id, m_d->steadyNow());
    // Kinds without a registry here give null, which a caller cannot tell from a miss; the trace
    // is the only difference.
    default:
      Torvik::Trace::trace(SubscriptionsTrace, Torvik::Trace::ERROR, "Unexpected document type %d",
                           static_cast<int>(type));
      return nullptr;
    }
  }
} // namespace Callory
