// Callory/admin/UsersModel.cpp - the users model's frame: construction, the
// subscriber bookkeeping, the reads and subscriptions over the account
// handler, the user events turned into stream messages, the withdrawal of
// every subscription when the acting user is revoked, the parameter readers
// and the dispatch of the create operation.
#include <Callory/admin/UsersModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/base/UserJson.hpp>
#include <Callory/core/AnonymousLimit.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/GarbageCollectable.hpp>

#include <Tandel/accounts/AccountErrors.hpp>
#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/ExceptionWrapper.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QStringView>

#include <array>
#include <exception>
#include <expected>
#include <utility>
#include <vector>

namespace Callory
{
  namespace
  {
    constexpr const char* usersModule = "Callory";

    /// Lists: a refusal 7, anything else 1.
    constexpr UsersModelFailureCodes usersListFailures{ERR_CODE_UNAUTHORIZED, ERR_CODE_INTERNAL_SERVER_ERROR,
                                                       ERR_CODE_INTERNAL_SERVER_ERROR, ERR_CODE_INTERNAL_SERVER_ERROR};
    /// Reads: a missing user 3, anything else (refusals included) 1.
    constexpr UsersModelFailureCodes usersReadFailures{ERR_CODE_INTERNAL_SERVER_ERROR, ERR_CODE_INTERNAL_SERVER_ERROR,
                                                       ERR_CODE_NOT_FOUND, ERR_CODE_INTERNAL_SERVER_ERROR};

    QJsonArray userArray(const std::vector<Tandel::User>& users)
    {
      QJsonArray list;
      for (const Tandel::User& user : users)
        list.append(serializeUser(user));
      return list;
    }
  } // namespace

  UsersModel::UsersModel(Callory& callory, const Tandel::User& actingUser, Tandel::AuthHandler* authHandler,
                         Tandel::UserManager* userManager)
    : m_callory(callory), m_actingUser(actingUser), m_authHandler(authHandler), m_userManager(userManager)
  {
  }

  UsersModel::~UsersModel()
  {
    // The token first: queued listener tasks check it before they call in.
    m_lifetimeToken.reset();
  }

  void UsersModel::setActingUser(const Tandel::User& user) { m_actingUser = user; }

  const Tandel::User& UsersModel::actingUser() const { return m_actingUser; }

  bool UsersModel::hasSubscribers() const
  {
    return !m_listSubscribers.empty() || !m_userSubscribers.empty() || !m_revokedUserSubscribers.empty();
  }

  bool UsersModel::hasSubscriber(int requestId) const
  {
    return m_listSubscribers.contains(requestId) || hasUserSubscriber(requestId) || hasRevokedUserSubscriber(requestId);
  }

  bool UsersModel::hasUserSubscriber(int requestId) const
  {
    return m_userSubscribers.get<ByRequest>().contains(requestId);
  }

  bool UsersModel::hasRevokedUserSubscriber(int requestId) const
  {
    return m_revokedUserSubscribers.contains(requestId);
  }

  bool UsersModel::hasUploadingAssets() const { return false; }

  std::set<int> UsersModel::subscribers() const
  {
    std::set<int> all = m_listSubscribers;
    for (const UserSubscription& subscription : m_userSubscribers)
      all.insert(subscription.requestId);
    all.insert(m_revokedUserSubscribers.begin(), m_revokedUserSubscribers.end());
    return all;
  }

  std::optional<int32_t> UsersModel::userIdOf(const Request& request, const QString& documentId)
  {
    bool ok = false;
    const int32_t id = documentId.toInt(&ok, 10);
    if (ok)
      return id;
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_BAD_REQUEST,
                              QStringLiteral("User ID %1 is not an integer").arg(documentId));
    return std::nullopt;
  }

  bool UsersModel::refuseWithoutAccounts(const Request& request)
  {
    if (m_authHandler && m_userManager)
      return false;
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QStringLiteral("No account service"));
    return true;
  }

  Tandel::ActingUser UsersModel::actingUserFor(const Request& request) const
  {
    return Tandel::ActingUser(m_actingUser, request.remoteAddr);
  }

  Tandel::EmailSender& UsersModel::emailSender() const { return m_callory.server().emailSender(); }

  void UsersModel::answerFailure(int requestId, const Async::ExceptionWrapper& error,
                                 const UsersModelFailureCodes& codes) const
  {
    try
    {
      error.throw_exception();
    }
    catch (const Tandel::PermissionDeniedError& e)
    {
      m_callory.sendErrorStatus(requestId, codes.refused, QString::fromUtf8(e.what()));
    }
    catch (const RestapiError& e)
    {
      m_callory.sendErrorStatus(requestId, e.code(), QString::fromUtf8(e.what()));
    }
    catch (const Tandel::PasswordComplexityError& e)
    {
      m_callory.sendErrorStatus(requestId, codes.complexity, QString::fromUtf8(e.what()));
    }
    catch (const Tandel::NotFoundError& e)
    {
      m_callory.sendErrorStatus(requestId, codes.notFound, QString::fromUtf8(e.what()));
    }
    catch (const std::exception& e)
    {
      m_callory.sendErrorStatus(requestId, codes.other, QString::fromUtf8(e.what()));
    }
    catch (...)
    {
      // No engine road raises these; answered rather than left open.
      m_callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QStringLiteral("Unknown error"));
    }
  }

  void UsersModel::getDocumentList(const Request& request, const VariantMap&)
  {
    if (refuseWithoutAccounts(request))
      return;
    const int requestId = request.requestId;
    (void)m_authHandler->listUsers(m_actingUser)
      .via(m_callory.mainThreadExecutor())
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<std::vector<Tandel::User>>&& listed) {
        if (listed.hasException())
          return answerFailure(requestId, listed.exception(), usersListFailures);
        m_callory.sendJson(requestId, userArray(listed.value()));
      });
  }

  void UsersModel::subscribeDocumentList(const Request& request, const VariantMap&)
  {
    if (refuseWithoutAccounts(request))
      return;
    const int requestId = request.requestId;
    (void)m_authHandler->listUsers(m_actingUser)
      .via(m_callory.mainThreadExecutor())
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<std::vector<Tandel::User>>&& listed) {
        if (listed.hasException())
          return answerFailure(requestId, listed.exception(), usersListFailures);
        // A client that left while the list was read gets no subscriber
        // that nobody would remove.
        if (m_callory.hasSubscriptionEnded(requestId))
          return;
        m_callory.sendJson(requestId, userArray(listed.value()));
        subscribeListIfNecessary();
        m_listSubscribers.insert(requestId);
      });
  }

  void UsersModel::unsubscribe(int requestId)
  {
    if (m_revokedUserSubscribers.erase(requestId) == 0 && m_listSubscribers.erase(requestId) == 0)
      m_userSubscribers.get<ByRequest>().erase(requestId);
    unsubscribeListIfNecessary();
  }

  bool UsersModel::getDocument(const Request& request, const QString& documentId, const VariantMap&)
  {
    const std::optional<int32_t> id = userIdOf(request, documentId);
    if (!id)
      return false;
    if (refuseWithoutAccounts(request))
      return true;
    const int requestId = request.requestId;
    (void)m_authHandler->findUserById(*id, m_actingUser)
      .via(m_callory.mainThreadExecutor())
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<Tandel::User>&& found) {
        if (found.hasException())
          return answerFailure(requestId, found.exception(), usersReadFailures);
        m_callory.sendJson(requestId, serializeUser(found.value()));
      });
    return true;
  }

  void UsersModel::subscribeDocument(const Request& request, const QString& documentId, const VariantMap&)
  {
    const std::optional<int32_t> id = userIdOf(request, documentId);
    if (!id || refuseWithoutAccounts(request))
      return;
    const int requestId = request.requestId;
    (void)m_authHandler->findUserById(*id, m_actingUser)
      .via(m_callory.mainThreadExecutor())
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<Tandel::User>&& found) {
        if (found.hasException())
          return answerFailure(requestId, found.exception(), usersReadFailures);
        if (m_callory.hasSubscriptionEnded(requestId))
          return;
        const Tandel::User& user = found.value();
        m_callory.sendJson(requestId, serializeUser(user));
        subscribeListIfNecessary();
        // A request id already following a user is not added again.
        m_userSubscribers.insert(UserSubscription{user.id, requestId});
      });
  }

  bool UsersModel::refuseOverRate(const Request& request, const char* route, const VariantMap& parameters)
  {
    const auto email = parameters.constFind(QStringLiteral("email"));
    const QString named = email == parameters.constEnd() ? QString() : email->toString();
    const int waitMs = m_callory.anonymousLimit().take(route, request.remoteAddr, named);
    if (waitMs <= 0)
      return false;
    m_callory.sendRetryLater(request.requestId, waitMs, QStringLiteral("Too many requests, try again later"));
    return true;
  }

  void UsersModel::createDocument(const Request& request, const VariantMap& parameters)
  {
    // The routes that need no token are rated per caller address and per
    // e-mail address named before anything is looked up, hashed or mailed.
    const Action action = parseAction(parameters);
    static const std::array<std::pair<Action, const char*>, 5> anonymous{{
      {Action::RegisterUser, "register"},
      {Action::ConfirmEmail, "confirm-email"},
      {Action::CreateResetToken, "create-reset-token"},
      {Action::ValidateResetToken, "validate-reset-token"},
      {Action::ResetUserPassword, "reset"},
    }};
    for (const auto& [kind, route] : anonymous)
      if (kind == action && refuseOverRate(request, route, parameters))
        return;
    switch (action)
    {
    case Action::Unknown:
      m_callory.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QStringLiteral("Unknown action"));
      return;
    case Action::CreateUser:
      return createUser(request, parameters);
    case Action::RegisterUser:
      return registerUser(request, parameters);
    case Action::ConfirmEmail:
      return confirmEmail(request, parameters);
    case Action::CreateResetToken:
      return createResetToken(request, parameters);
    case Action::ValidateResetToken:
      return validateResetToken(request.requestId, parameters);
    case Action::ResetUserPassword:
      return reset(request, parameters);
    case Action::SetInfo:
    case Action::SetPassword:
    case Action::Block:
    case Action::Unblock:
    case Action::Approve:
    case Action::ChangeEmail:
    case Action::ForcePasswordReset:
      break;
    }
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                              QStringLiteral("Unsupported action for createDocument method"));
  }

  UsersModel::Action UsersModel::parseAction(const VariantMap& parameters)
  {
    static const std::array<std::pair<QStringView, Action>, 13> actions{{
      {u"setinfo", Action::SetInfo},
      {u"setpassword", Action::SetPassword},
      {u"block", Action::Block},
      {u"unblock", Action::Unblock},
      {u"create_user", Action::CreateUser},
      {u"approve", Action::Approve},
      {u"register_user", Action::RegisterUser},
      {u"change_email", Action::ChangeEmail},
      {u"confirm_email", Action::ConfirmEmail},
      {u"create_reset_token", Action::CreateResetToken},
      {u"validate_reset_token", Action::ValidateResetToken},
      {u"reset_user_password", Action::ResetUserPassword},
      {u"force_password_reset", Action::ForcePasswordReset},
    }};
    const auto found = parameters.constFind(QStringLiteral("action"));
    if (found == parameters.constEnd())
      return Action::Unknown;
    const QString text = found->toString();
    for (const auto& [name, action] : actions)
      if (text == name)
        return action;
    return Action::Unknown;
  }

  Async::Future<Tandel::UserFields> UsersModel::toUserFields(const VariantMap& parameters,
                                                             std::optional<int32_t> userId)
  {
    Tandel::UserFields fields;
    if (const auto name = parameters.constFind(QStringLiteral("name")); name != parameters.constEnd())
      fields.fullName = name->toString();
    if (const auto email = parameters.constFind(QStringLiteral("email")); email != parameters.constEnd())
      fields.email = email->toString();
    const std::pair<const char*, std::optional<bool> Tandel::UserFields::*> flags[] = {
      {"admin", &Tandel::UserFields::admin},
      {"blocked", &Tandel::UserFields::blocked},
      {"need_email_confirmation", &Tandel::UserFields::needEmailConfirmation},
      {"approved", &Tandel::UserFields::approved},
    };
    for (const auto& [key, member] : flags)
      if (const auto flag = parameters.constFind(QString::fromLatin1(key)); flag != parameters.constEnd())
        fields.*member = flag->toBool();

    const auto passwordValue = parameters.constFind(QStringLiteral("password"));
    if (passwordValue == parameters.constEnd())
      return Async::makeFuture(std::move(fields));
    const QString password = passwordValue->toString();
    if (!m_authHandler)
      return Async::makeFuture<Tandel::UserFields>(
        RestapiError(QStringLiteral("No account service"), ERR_CODE_INTERNAL_SERVER_ERROR));
    Async::Executor* hashing = m_authHandler->passwordExecutor();
    const int32_t actingId = m_actingUser.id;

    if (fields.email)
    {
      // The new address is the user name; no history applies to it.
      if (actingId != Tandel::UserManager::systemUserId())
      {
        const std::expected<void, QString> complex = Tandel::UserManager::isPasswordComplex(
          m_callory.server().settings().passwordComplexity(), password, *fields.email);
        if (!complex)
          return Async::makeFuture<Tandel::UserFields>(Tandel::PasswordComplexityError(complex.error().toStdString()));
      }
      return Tandel::ServerDocumentPassword::makeAsync(*hashing, password)
        .thenValue([fields = std::move(fields)](Tandel::ServerDocumentPassword&& hash) mutable {
          fields.passwordHash = std::move(hash);
          return std::move(fields);
        });
    }
    if (!userId)
      return Async::makeFuture<Tandel::UserFields>(
        Tandel::PasswordComplexityError("Was not able to get user information to check password complexity"));

    return m_authHandler->findUserById(*userId, m_actingUser)
      .via(hashing)
      .thenValue([settings = Tandel::Settings(m_callory.server().settings()), actingId, password,
                  fields = std::move(fields)](Tandel::User&& stored) mutable {
        const std::expected<void, QString> complex =
          Tandel::UserManager::isPasswordComplex(settings, stored, actingId, password);
        if (!complex)
          throw Tandel::PasswordComplexityError(complex.error().toStdString());
        Tandel::ServerDocumentPassword hash;
        hash.setPassword(password);
        fields.passwordHash = std::move(hash);
        return std::move(fields);
      });
  }

  void UsersModel::subscribeListIfNecessary()
  {
    if (!m_listSubscribers.empty() || !m_userSubscribers.empty() || !m_userManager)
      return;
    Torvik::Trace::trace(usersModule, Torvik::Trace::DEBUG,
                         "UsersModel::subscribeListIfNecessary # listening to the user events");
    if (!m_lifetimeToken)
      m_lifetimeToken = std::make_shared<int>(0);
    const std::weak_ptr<void> token = m_lifetimeToken;
    Async::Executor* main = m_callory.mainThreadExecutor();
    Tandel::UserManager& users = *m_userManager;
    users.onUserCreated.addListener(token, main, [this](const Tandel::User& user) { notifySubscribersOnUser(user); });
    users.onUserUpdated.addListener(token, main, [this](const Tandel::User& user, bool passwordReset) {
      if (!passwordReset)
        notifySubscribersOnUser(user);
    });
    users.onUserDeleted.addListener(token, main, [this](int userId) { notifySubscribersOnUserDeleted(userId); });
  }

  void UsersModel::unsubscribeListIfNecessary()
  {
    if (!m_listSubscribers.empty() || !m_userSubscribers.empty() || !m_userManager || !m_lifetimeToken)
      return;
    const std::weak_ptr<void> token = m_lifetimeToken;
    // Nothing registered under the token: nothing to log either.
    const int removed = m_userManager->onUserCreated.removeListeners(token) +
                        m_userManager->onUserUpdated.removeListeners(token) +
                        m_userManager->onUserDeleted.removeListeners(token);
    if (removed > 0)
      Torvik::Trace::trace(usersModule, Torvik::Trace::DEBUG,
                           "UsersModel::unsubscribeListIfNecessary # no longer listening to the user events");
  }

  void UsersModel::notifySubscribersOnUser(const Tandel::User& user)
  {
    const QJsonObject json = serializeUser(user);
    if (!m_listSubscribers.empty())
    {
      const QJsonArray one{json};
      for (int requestId : m_listSubscribers)
        m_callory.sendJson(requestId, one);
    }
    auto [first, last] = m_userSubscribers.get<ByUser>().equal_range(user.id);
    for (auto it = first; it != last; ++it)
      m_callory.sendJson(it->requestId, json);
    if (user.blocked && user.id == m_actingUser.id)
      onActingUserRevoked();
  }

  void UsersModel::notifySubscribersOnUserDeleted(int32_t userId)
  {
    const QJsonObject notice{{QStringLiteral("id"), userId}, {QStringLiteral("state"), QStringLiteral("deleted")}};
    if (!m_listSubscribers.empty())
    {
      const QJsonArray one{notice};
      for (int requestId : m_listSubscribers)
        m_callory.sendJson(requestId, one);
    }
    const bool self = userId == m_actingUser.id;
    // The entries stay until their requests' unsubscribe.
    auto [first, last] = m_userSubscribers.get<ByUser>().equal_range(userId);
    for (auto it = first; it != last; ++it)
    {
      m_callory.sendJson(it->requestId, notice);
      if (!self)
        m_callory.sendErrorStatus(it->requestId, ERR_CODE_NOT_FOUND, QStringLiteral("User %1 was deleted").arg(userId));
    }
    if (self)
      onActingUserRevoked();
  }

  void UsersModel::onActingUserRevoked()
  {
    // Ids revoked before are forgotten: they were told already.
    m_revokedUserSubscribers = std::move(m_listSubscribers);
    m_listSubscribers.clear();
    for (const UserSubscription& subscription : m_userSubscribers)
      m_revokedUserSubscribers.insert(subscription.requestId);
    m_userSubscribers.clear();
    unsubscribeListIfNecessary();
    Torvik::Trace::trace(usersModule, Torvik::Trace::INFO,
                         "UsersModel::onActingUserRevoked # user %d blocked or deleted, %zu subscriptions end",
                         m_actingUser.id, m_revokedUserSubscribers.size());
    for (int requestId : m_revokedUserSubscribers)
      m_callory.sendErrorStatus(requestId, ERR_CODE_UNAUTHORIZED, QStringLiteral("Invalid user"));
  }
} // namespace Callory
