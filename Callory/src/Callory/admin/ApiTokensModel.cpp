// Callory/admin/ApiTokensModel.cpp - the API tokens model: the token JSON,
// the reads and subscriptions over the account handler's token list, the
// creation, description change and deletion, and the token events turned
// into stream messages.
#include <Callory/admin/ApiTokensModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ElementTags.hpp>
#include <Callory/core/GarbageCollectable.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/base/EngineErrors.hpp>

#include <Async/ExceptionWrapper.hpp>
#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QLocale>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <exception>
#include <set>
#include <vector>

namespace Callory
{
  namespace
  {
    // Serves one user's API tokens as JSON to requests that read, follow, create, change or delete
    // them. Reads and new subscriptions fetch the owner's whole token list from the account
    // handler through one shared helper, hop to the main thread and pick from the result there.
    // Creation, change and deletion go straight to the handler and answer only the request that
    // asked. Subscribers live in two containers, one for the list and one for single tokens; the
    // first entry in either attaches the token listeners and the last one leaving detaches them.
    // Those listeners turn token events into messages for the matching subscribers.
    constexpr const char* apiTokensModule = "Callory";

    // Used only for error texts: type.name() may be a mangled name, so it is demangled to be
    // readable.
    QString apiTokensTypeName(const std::type_index& type)
    {
      return QString::fromUtf8(Torvik::StringUtils::demangle(type.name()));
    }

    /// One request following one token.
    struct ApiTokenSubscription
    {
      // The id the client asked for, compared as text with a token's lookup hash.
      QString hash;
      int requestId = 0;
    };

    // Empty tag types: they exist only so that the two indexes below are picked by name in get<>()
    // and not by position.
    struct ApiTokenByRequest
    {};
    struct ApiTokenByHash
    {};

    /// Unique by request id; searched by hash, where equal hashes keep the
    /// order in which they were added (a non-unique ordered index inserts
    /// an equal key after the ones already there).
    using ApiTokenSubscriptions = boost::multi_index_container<
      ApiTokenSubscription,
      boost::multi_index::indexed_by<
        boost::multi_index::hashed_unique<
          boost::multi_index::tag<ApiTokenByRequest>,
          boost::multi_index::member<ApiTokenSubscription, int, &ApiTokenSubscription::requestId>>,
        boost::multi_index::ordered_non_unique<
          boost::multi_index::tag<ApiTokenByHash>,
          boost::multi_index::member<ApiTokenSubscription, QString, &ApiTokenSubscription::hash>>>>;

    /// Answers a failed engine call: a refusal (blocked users included)
    /// with 6, anything else with 1, each with the engine's text.
    void apiTokenFailure(Callory& callory, int requestId, const Async::ExceptionWrapper& error)
    {
      // Rethrowing is how the stored exception gets back its concrete type. Handlers are tried in
      // order, so the refusal must stay above the general one, and the last catches whatever is no
      // std::exception, so that the request still gets an answer.
      try
      {
        error.throw_exception();
      }
      catch (const Tandel::PermissionDeniedError& e)
      {
        callory.sendErrorStatus(requestId, ERR_CODE_FORBIDDEN, QString::fromUtf8(e.what()));
      }
      catch (const std::exception& e)
      {
        callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QString::fromUtf8(e.what()));
      }
      catch (...)
      {
        callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QStringLiteral("Unknown error"));
      }
    }

    // Needs the hash alone, because a removal event carries no token any more. The "id" key
    // matches the one in serializeToken, so a client can find the entry it has to drop.
    QJsonObject apiTokenDeletionNotice(const Tandel::TokenHash& hash)
    {
      return QJsonObject{{QStringLiteral("id"), hash.hash()}, {QStringLiteral("state"), QStringLiteral("deleted")}};
    }

    // The result points into `tokens` and is good only as long as that vector lives and is
    // unchanged; null when no hash equals `id`. The comparison is exact, case included.
    const Tandel::UserToken* findApiToken(const std::vector<Tandel::UserToken>& tokens, const QString& id)
    {
      for (const Tandel::UserToken& token : tokens)
      {
        if (token.hash.hash() == id)
          return &token;
      }
      return nullptr;
    }
  } // namespace

  QJsonObject serializeToken(const Tandel::UserToken& token)
  {
    // An invalid creation time becomes an empty string, so the key is present in every answer. The
    // C locale keeps the text independent of the system's language; milliseconds are padded to
    // three digits (7 ms ends in ".007"), and no time zone is written.
    const QString created = token.created.isValid()
                              ? QLocale::c().toString(token.created, QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"))
                              : QString();
    return QJsonObject{{QStringLiteral("id"), token.hash.hash()},
                       {QStringLiteral("description"), token.description},
                       {QStringLiteral("created_at"), created}};
  }

  // The model's state: who acts, whose tokens are shown, who follows them, and the owner object
  // that ties the listeners to the model's life.
  class ApiTokensModel::D
  {
  public:
    D(Callory& callory, const Tandel::User& user, Tandel::AuthHandler* authHandler, int userId)
      : callory(callory), user(user), authHandler(authHandler), userId(userId)
    {
    }

    Callory& callory;
    // The user on whose behalf the engine is called, which may differ from the owner in userId. It
    // is replaced by setActingUser and read anew at each engine call.
    Tandel::User user;
    /// Not owned; null only in a server without accounts.
    Tandel::AuthHandler* authHandler;
    /// The owner whose tokens the model shows.
    int userId;
    /// Ascending, the order list messages go out in.
    std::set<int> listSubscribers;
    // Requests following one token each. The request id is unique here, so a second insert with
    // the same id changes nothing, while many requests may follow the same hash.
    ApiTokenSubscriptions elementSubscribers;
    /// The weak owner of the token listeners: made once, kept until the
    /// model dies, so that a listener task already queued when the model
    /// is freed finds it expired and does nothing.
    std::shared_ptr<int> listenerOwner;
  };

  ApiTokensModel::ApiTokensModel(Callory& callory, const Tandel::User& actingUser, Tandel::AuthHandler* authHandler,
                                 int userId)
    : m_d(std::make_unique<D>(callory, actingUser, authHandler, userId))
  {
  }

  ApiTokensModel::~ApiTokensModel()
  {
    // The owner first: queued listener tasks check it before they call in.
    m_d->listenerOwner.reset();
  }

  void ApiTokensModel::setActingUser(const Tandel::User& user) { m_d->user = user; }

  const Tandel::User& ApiTokensModel::actingUser() const { return m_d->user; }

  // The document is named after the owner of the tokens, not after the acting user.
  QString ApiTokensModel::docId() const { return QString::number(m_d->userId); }

  QByteArray ApiTokensModel::docType() const { return QByteArrayLiteral("api-tokens"); }

  bool ApiTokensModel::hasUploadingAssets() const { return false; }

  bool ApiTokensModel::hasBeenArchived() const { return false; }

  // Also decides when listeners are attached and detached, so both containers must count: leaving
  // one out would cut off its followers once the other is empty.
  bool ApiTokensModel::hasSubscribers() const
  {
    return !m_d->listSubscribers.empty() || !m_d->elementSubscribers.empty();
  }

  bool ApiTokensModel::hasSubscriber(int requestId) const
  {
    return m_d->listSubscribers.contains(requestId) ||
           m_d->elementSubscribers.get<ApiTokenByRequest>().contains(requestId);
  }

  // Merges both containers into one copy, so the caller may unsubscribe ids while walking the
  // result.
  std::set<int> ApiTokensModel::subscribers() const
  {
    std::set<int> all = m_d->listSubscribers;
    for (const ApiTokenSubscription& subscription : m_d->elementSubscribers)
      all.insert(subscription.requestId);
    return all;
  }

  // True means the type was refused and the error already sent: the caller must return without
  // answering again.
  bool ApiTokensModel::refuseElementType(const Request& request, const std::type_index& elementType)
  {
    if (elementType == std::type_index(typeid(ApiToken)))
      return false;
    m_d->callory.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                 QStringLiteral("ApiTokensModel doesn't support operations on element type %1")
                                   .arg(apiTokensTypeName(elementType)));
    return true;
  }

  // An empty result means that the error was already sent, so callers just return. A missing key
  // and an empty value get different texts but the same bad request code.
  QString ApiTokensModel::descriptionOf(const Request& request, const VariantMap& parameters)
  {
    const auto it = parameters.constFind(QStringLiteral("description"));
    if (it == parameters.constEnd())
    {
      m_d->callory.sendErrorStatus(request.requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("Description is missing"));
      return QString();
    }
    // Numbers and booleans read as their text; null, arrays and objects as
    // nothing.
    QString description;
    // For example, the number 42 gives "42" and true gives "true", while null falls to the default
    // and ends in the "can't be empty" answer below. Text is not trimmed: a single space passes as
    // a description.
    switch (it->userType())
    {
    case QMetaType::QString:
    case QMetaType::Bool:
    case QMetaType::Double:
    case QMetaType::Int:
    case QMetaType::LongLong:
      description = it->toString();
      break;
    default:
      break;
    }
    if (description.isEmpty())
      m_d->callory.sendErrorStatus(request.requestId, ERR_CODE_BAD_REQUEST,
                                   QStringLiteral("Description can't be empty"));
    return description;
  }

  // Shared first half of the reads and subscriptions. `found` runs on the main thread and only
  // when the list was read; it must then send the answer itself. Without an account handler, or
  // when the engine fails, the error is sent here and `found` is never called.
  void ApiTokensModel::withTokens(const Request& request, std::function<void(std::vector<Tandel::UserToken>&&)> found)
  {
    const int requestId = request.requestId;
    if (!m_d->authHandler)
    {
      m_d->callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QStringLiteral("No account service"));
      return;
    }
    // Two guards on purpose: this one covers the model until the method returns, and the one
    // captured below goes with the continuation, which uses a bare `this` after the method may
    // long have returned.
    const GcLockGuard hold(this);
    (void)m_d->authHandler->listTokens(m_d->userId, m_d->user, Tandel::TokenFlag::ApiTokens)
      .via(m_d->callory.mainThreadExecutor())
      .thenTry([this, requestId, found = std::move(found),
                hold = GcLockGuard(this)](Async::Try<std::vector<Tandel::UserToken>>&& listed) {
        if (listed.hasException())
          return apiTokenFailure(m_d->callory, requestId, std::move(listed).exception());
        found(std::move(listed).value());
      });
  }

  void ApiTokensModel::getElementList(const Request& request, const std::type_index& elementType, const VariantMap&)
  {
    if (refuseElementType(request, elementType))
      return;
    const int requestId = request.requestId;
    // Only the id is captured, since `request` is a reference that need not outlive this call.
    withTokens(request, [this, requestId](std::vector<Tandel::UserToken>&& tokens) {
      QJsonArray list;
      for (const Tandel::UserToken& token : tokens)
        list.append(serializeToken(token));
      // An owner without tokens gets an empty array, not an error.
      m_d->callory.sendJson(requestId, list);
    });
  }

  void ApiTokensModel::subscribeElementList(const Request& request, const std::type_index& elementType,
                                            const VariantMap&)
  {
    if (refuseElementType(request, elementType))
      return;
    const int requestId = request.requestId;
    withTokens(request, [this, requestId](std::vector<Tandel::UserToken>&& tokens) {
      // A client that left while the list was read gets no subscriber that
      // nobody would remove.
      if (m_d->callory.hasSubscriptionEnded(requestId))
        return;
      QJsonArray list;
      for (const Tandel::UserToken& token : tokens)
        list.append(serializeToken(token));
      // The full list goes out before the request is registered, so the client has its starting
      // state before any change message.
      m_d->callory.sendJson(requestId, list);
      // Must come before the insert: it attaches listeners only while there are no subscribers.
      // With the new id already in the set it would return at once, and the first subscriber would
      // never hear of a change.
      subscribeListIfNecessary();
      m_d->listSubscribers.insert(requestId);
    });
  }

  void ApiTokensModel::unsubscribe(int requestId)
  {
    // The list is tried first, and the single-token entries only if nothing was erased there. An
    // id unknown to both removes nothing.
    if (m_d->listSubscribers.erase(requestId) == 0)
      m_d->elementSubscribers.get<ApiTokenByRequest>().erase(requestId);
    // Comes after the erase, because it looks at whether any subscriber is left.
    unsubscribeListIfneccessary();
  }

  // True means only that the request was taken up; the token itself, or "not found", is sent later
  // from the continuation. False means that the element type was refused, with the error already
  // sent.
  bool ApiTokensModel::getElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                                  const VariantMap&)
  {
    if (refuseElementType(request, elementType))
      return false;
    const int requestId = request.requestId;
    withTokens(request, [this, requestId, elementId](std::vector<Tandel::UserToken>&& tokens) {
      // The search runs over this owner's API tokens only, so an id that exists for another user
      // is answered as not found here.
      const Tandel::UserToken* token = findApiToken(tokens, elementId);
      if (!token)
        return m_d->callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                            QStringLiteral("Token %1 not found").arg(elementId));
      m_d->callory.sendJson(requestId, serializeToken(*token));
    });
    return true;
  }

  void ApiTokensModel::subscribeElement(const Request& request, const std::type_index& elementType,
                                        const QString& elementId, const VariantMap&)
  {
    if (refuseElementType(request, elementType))
      return;
    const int requestId = request.requestId;
    withTokens(request, [this, requestId, elementId](std::vector<Tandel::UserToken>&& tokens) {
      // The subscription may have ended while the list was being read; registering it now would
      // leave an entry behind.
      if (m_d->callory.hasSubscriptionEnded(requestId))
        return;
      const Tandel::UserToken* token = findApiToken(tokens, elementId);
      if (!token)
        return m_d->callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                            QStringLiteral("Token %1 not found").arg(elementId));
      m_d->callory.sendJson(requestId, serializeToken(*token));
      // As with the list, listeners are attached before the insert, while hasSubscribers() can
      // still be false. A token that was not found has returned above, so it leaves neither
      // listeners nor an entry.
      subscribeListIfNecessary();
      m_d->elementSubscribers.insert(ApiTokenSubscription{elementId, requestId});
    });
  }

  // Refuses whatever the element type, but still answers, so that the request is not left waiting.
  void ApiTokensModel::getAsset(const Request& request, const std::type_index&, const QString&)
  {
    m_d->callory.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                 QStringLiteral("ApiTokensModel doesn't support getAsset method"));
  }

  void ApiTokensModel::createElement(const Request& request, const std::type_index& elementType,
                                     const VariantMap& parameters)
  {
    if (refuseElementType(request, elementType))
      return;
    // Checked before the account handler, so a bad description is reported even in a server
    // without accounts.
    const QString description = descriptionOf(request, parameters);
    if (description.isEmpty())
      return;
    const int requestId = request.requestId;
    Tandel::AuthHandler* auth = m_d->authHandler;
    if (!auth)
      return m_d->callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                          QStringLiteral("No account service"));
    const GcLockGuard hold(this);
    // Built now and copied into the step below, because neither `request` nor the current acting
    // user can be relied on once the engine completes. The new token belongs to the user found by
    // userId; the acting user is passed separately.
    const Tandel::ActingUser acting(m_d->user, request.remoteAddr);
    // The steps only answer: they run where the engine completes (its
    // database thread, or here when a rule refuses at once). The clear
    // token lives only in the answer built here.
    (void)auth->findUserById(m_d->userId, m_d->user)
      .thenValue(
        [auth, description, acting](Tandel::User&& owner) { return auth->createApiToken(description, owner, acting); })
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<Tandel::PlainUserToken>&& made) {
        // The one place where both steps end: a failed user lookup skips the creation and arrives
        // here as the exception, just like a failed creation.
        if (made.hasException())
          return apiTokenFailure(m_d->callory, requestId, std::move(made).exception());
        const Tandel::PlainUserToken& token = made.value();
        QJsonObject answer = serializeToken(token);
        // Added to the creation answer only; serializeToken never writes it, so lists, reads and
        // change messages do not carry the clear token.
        answer.insert(QStringLiteral("plain_token"), token.plainToken);
        m_d->callory.sendJson(requestId, answer);
      });
  }

  void ApiTokensModel::setElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                                  const VariantMap& parameters)
  {
    if (refuseElementType(request, elementType))
      return;
    const QString description = descriptionOf(request, parameters);
    if (description.isEmpty())
      return;
    const int requestId = request.requestId;
    if (!m_d->authHandler)
      return m_d->callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                          QStringLiteral("No account service"));
    const GcLockGuard hold(this);
    // The path id is the lookup hash as it stands; a clear token is no id.
    Tandel::TokenHash hash;
    hash.setHash(elementId);
    (void)m_d->authHandler
      ->updateApiTokenDescription(hash, description, Tandel::ActingUser(m_d->user, request.remoteAddr))
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<Tandel::UserToken>&& changed) {
        if (changed.hasException())
          return apiTokenFailure(m_d->callory, requestId, std::move(changed).exception());
        // Answers the caller alone. Requests following the list or this token are served by the
        // token listeners, not from here.
        m_d->callory.sendJson(requestId, serializeToken(changed.value()));
      });
  }

  void ApiTokensModel::deleteElement(const Request& request, const std::type_index& elementType,
                                     const QString& elementId, const VariantMap&)
  {
    if (refuseElementType(request, elementType))
      return;
    const int requestId = request.requestId;
    if (!m_d->authHandler)
      return m_d->callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                          QStringLiteral("No account service"));
    const GcLockGuard hold(this);
    Tandel::TokenHash hash;
    hash.setHash(elementId);
    (void)m_d->authHandler->deleteApiToken(hash, Tandel::ActingUser(m_d->user, request.remoteAddr))
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<Async::Unit>&& deleted) {
        if (deleted.hasException())
          return apiTokenFailure(m_d->callory, requestId, std::move(deleted).exception());
        // Only a status for the caller; the "deleted" notices come from
        // notifySubscribersOnTokenDeleted when the removal event arrives.
        m_d->callory.sendOkStatus(requestId);
      });
  }

  // Serves both creation and update events, which look the same to a client: it adds or replaces
  // the entry by "id".
  void ApiTokensModel::notifySubscribersOnToken(const Tandel::UserToken& token)
  {
    const QJsonObject json = serializeToken(token);
    if (!m_d->listSubscribers.empty())
    {
      // List followers get an array even for one token, the same shape as their first answer;
      // followers of a single token get the bare object.
      const QJsonArray one{json};
      for (int requestId : m_d->listSubscribers)
        m_d->callory.sendJson(requestId, one);
    }
    // The range is empty when nobody follows this hash, and the loop then sends nothing.
    auto [first, last] = m_d->elementSubscribers.get<ApiTokenByHash>().equal_range(token.hash.hash());
    for (auto it = first; it != last; ++it)
      m_d->callory.sendJson(it->requestId, json);
  }

  // List followers get the notice alone, as their list goes on without the token. Followers of the
  // token itself get the notice and then a not found status.
  void ApiTokensModel::notifySubscribersOnTokenDeleted(const Tandel::TokenHash& hash)
  {
    const QJsonObject notice = apiTokenDeletionNotice(hash);
    const QJsonArray one{notice};
    for (int requestId : m_d->listSubscribers)
      m_d->callory.sendJson(requestId, one);
    // The entries stay until their requests' unsubscribe.
    auto [first, last] = m_d->elementSubscribers.get<ApiTokenByHash>().equal_range(hash.hash());
    for (auto it = first; it != last; ++it)
    {
      m_d->callory.sendJson(it->requestId, notice);
      m_d->callory.sendErrorStatus(it->requestId, ERR_CODE_NOT_FOUND,
                                   QStringLiteral("Token %1 was deleted").arg(hash.hash()));
    }
  }

  // Call it before adding a subscriber: existing subscribers are taken as proof that the listeners
  // are attached, which prevents a second set and doubled messages.
  void ApiTokensModel::subscribeListIfNecessary()
  {
    if (hasSubscribers() || !m_d->authHandler)
      return;
    // The number is never read; only the object's lifetime matters. The same owner is used again
    // when followers return after all had left.
    if (!m_d->listenerOwner)
      m_d->listenerOwner = std::make_shared<int>(0);
    Tandel::AuthHandler& auth = *m_d->authHandler;
    Async::Executor* main = m_d->callory.mainThreadExecutor();
    const std::weak_ptr<void> owner = m_d->listenerOwner;
    const int userId = m_d->userId;
    // Login tokens have an expiry and are no API tokens: they never show.
    auto onToken = [this, userId](const Tandel::UserToken& token) {
      // The events are not limited to this model's owner: with userId 7, a token of user 8 is
      // ignored. A set expiry marks a login token, which is ignored too.
      if (token.userId == userId && token.validUntil.isNull())
        notifySubscribersOnToken(token);
    };
    auth.onTokenCreated.addListener(owner, main, onToken);
    auth.onTokenUpdated.addListener(owner, main, onToken);
    auth.onTokenRemoved.addListener(
      owner, main, [this, userId](const Tandel::TokenHash& hash, Tandel::TokenFlags flags, int32_t ownerId) {
        // A removal brings no token to inspect, so owner and kind come as arguments. The flags
        // must equal ApiTokens exactly; a combination with another flag does not match.
        if (ownerId == userId && flags == Tandel::TokenFlag::ApiTokens)
          notifySubscribersOnTokenDeleted(hash);
      });
    Torvik::Trace::trace(apiTokensModule, Torvik::Trace::DEBUG,
                         "ApiTokensModel::subscribeListIfNecessary # listening to the tokens of user %d", userId);
  }

  // Call it after the erase. With requests 4 and 9 following, the end of 4 changes nothing here
  // and the end of 9 detaches the listeners. Without an owner none were ever attached.
  void ApiTokensModel::unsubscribeListIfneccessary()
  {
    if (hasSubscribers() || !m_d->authHandler || !m_d->listenerOwner)
      return;
    // The owner is kept and only the listeners go. Should a listener call still arrive afterwards,
    // it finds both containers empty and sends nothing.
    const std::weak_ptr<void> owner = m_d->listenerOwner;
    m_d->authHandler->onTokenCreated.removeListeners(owner);
    m_d->authHandler->onTokenUpdated.removeListeners(owner);
    m_d->authHandler->onTokenRemoved.removeListeners(owner);
  }
} // namespace Callory
