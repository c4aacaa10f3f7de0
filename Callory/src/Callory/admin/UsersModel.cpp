// Callory/admin/UsersModel.cpp - the users model's frame: construction, the
// subscriber bookkeeping, the reads and subscriptions over the account
// handler, the user events turned into stream messages, the withdrawal of
// every subscription when the acting user is revoked, the parameter readers
// and the dispatch of the create operation.
#include <Callory/admin/UsersModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/GarbageCollectable.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <QtCore/QStringView>

#include <array>
#include <utility>

namespace Callory
{
  namespace
  {
    const QString usersNotImplemented = QStringLiteral("Not implemented");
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

  void UsersModel::getDocumentList(const Request& request, const VariantMap&)
  {
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, usersNotImplemented);
  }

  void UsersModel::subscribeDocumentList(const Request& request, const VariantMap&)
  {
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, usersNotImplemented);
  }

  void UsersModel::unsubscribe(int requestId)
  {
    if (m_revokedUserSubscribers.erase(requestId) == 0 && m_listSubscribers.erase(requestId) == 0)
      m_userSubscribers.get<ByRequest>().erase(requestId);
    unsubscribeListIfNecessary();
  }

  bool UsersModel::getDocument(const Request& request, const QString& documentId, const VariantMap&)
  {
    if (!userIdOf(request, documentId))
      return false;
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, usersNotImplemented);
    return true;
  }

  void UsersModel::subscribeDocument(const Request& request, const QString& documentId, const VariantMap&)
  {
    if (!userIdOf(request, documentId))
      return;
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, usersNotImplemented);
  }

  void UsersModel::createDocument(const Request& request, const VariantMap& parameters)
  {
    switch (parseAction(parameters))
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

  Async::Future<Tandel::UserFields> UsersModel::toUserFields(const VariantMap&, std::optional<int32_t>)
  {
    return Async::makeFuture<Tandel::UserFields>(RestapiError(usersNotImplemented, ERR_CODE_NOT_IMPLEMENTED));
  }

  void UsersModel::subscribeListIfNecessary() {}

  void UsersModel::unsubscribeListIfNecessary() {}

  void UsersModel::notifySubscribersOnUser(const Tandel::User&) {}

  void UsersModel::notifySubscribersOnUserDeleted(int32_t) {}

  void UsersModel::onActingUserRevoked() {}
} // namespace Callory
