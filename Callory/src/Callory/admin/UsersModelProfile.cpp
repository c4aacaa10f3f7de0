// Callory/admin/UsersModelProfile.cpp - the users model's profile changes
// (setinfo, setpassword, block, unblock, approve) and deletion. Who may
// change or delete whom is the engine's rule; here are the parameter rules,
// the current-password test of setpassword, the restriction of password
// changes through setinfo to administrators, and the complexity test before
// the password is hashed (on the engine's password executor). Setpassword
// settles whether the caller may change the password at all before it
// compares the current one, so that a refused caller learns nothing of it,
// and its comparisons pass the refusal throttle that sign-ins pass.
#include <Callory/admin/UsersModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/base/UserJson.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/GarbageCollectable.hpp>

#include <Tandel/accounts/AccountErrors.hpp>
#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/RefusalThrottle.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/ExceptionWrapper.hpp>
#include <Async/Promise.hpp>

#include <QtCore/QJsonObject>
#include <QtCore/QTimer>

#include <expected>
#include <memory>
#include <stdexcept>

namespace Callory
{
  namespace
  {
    /// Changes: a refusal 7, a failed password rule 6, anything else 4.
    constexpr UsersModelFailureCodes usersChangeFailures{ERR_CODE_UNAUTHORIZED, ERR_CODE_FORBIDDEN,
                                                         ERR_CODE_BAD_REQUEST, ERR_CODE_BAD_REQUEST};
    /// Deletion: a refusal 7, anything else 4.
    constexpr UsersModelFailureCodes usersDeleteFailures{ERR_CODE_UNAUTHORIZED, ERR_CODE_BAD_REQUEST,
                                                         ERR_CODE_BAD_REQUEST, ERR_CODE_BAD_REQUEST};

    /// A wrong current password: counted and audited as such, answered as
    /// any refusal.
    class CurrentPasswordMismatch : public Tandel::PermissionDeniedError
    {
    public:
      CurrentPasswordMismatch() : Tandel::PermissionDeniedError("The current password doesn't match") {}
    };
  } // namespace

  void UsersModel::setDocument(const Request& request, const QString& documentId, const VariantMap& parameters)
  {
    const std::optional<int32_t> id = userIdOf(request, documentId);
    if (!id)
      return;
    const Action action = parseAction(parameters);
    switch (action)
    {
    case Action::Unknown:
      m_callory.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QStringLiteral("Unknown action"));
      return;
    case Action::ChangeEmail:
      return changeEmail(request, *id, parameters);
    case Action::ForcePasswordReset:
      return forcePasswordReset(request, *id);
    default:
      break;
    }
    if (refuseWithoutAccounts(request))
      return;

    Async::Future<Tandel::UserFields> fields = [&] {
      switch (action)
      {
      case Action::SetInfo:
        return parameters.contains(QStringLiteral("password")) ? toUserFieldsWithPassword(parameters, *id)
                                                               : toUserFields(parameters, *id);
      case Action::SetPassword:
        return toUserFieldsPassword(parameters, *id, request.remoteAddr);
      case Action::Block:
        return userFieldsBlock();
      case Action::Unblock:
        return userFieldsUnblock();
      case Action::Approve:
        return userFieldsApprove();
      default:
        return Async::makeFuture<Tandel::UserFields>(
          RestapiError(QStringLiteral("Unsupported action for setDocument method"), ERR_CODE_INTERNAL_SERVER_ERROR));
      }
    }();
    const int requestId = request.requestId;
    // The acting user as it is now: a later change does not reach this chain.
    // A new password ends the user's other sign-ins (login tokens, and the
    // gateway sessions that hold them); the caller's own token, when the
    // user changes the own password, and the API tokens stay: the answer
    // says how many of each.
    (void)std::move(fields)
      .via(m_callory.mainThreadExecutor())
      .thenValue([this, userId = *id, acting = actingUserFor(request),
                  callerToken = QString::fromUtf8(request.authToken)](Tandel::UserFields&& changes) {
        if (!changes.passwordHash)
          return m_authHandler->updateUser(userId, std::move(changes), acting).thenValue([](Tandel::User&& user) {
            return serializeUser(user);
          });
        return m_authHandler->changePassword(userId, std::move(changes), acting, callerToken)
          .thenValue([](Tandel::PasswordChange&& change) {
            QJsonObject json = serializeUser(change.user);
            json.insert(QStringLiteral("ended_login_token_count"), change.endedLoginTokens);
            json.insert(QStringLiteral("kept_own_login_token"), change.keptCallerToken);
            json.insert(QStringLiteral("remaining_access_token_count"), change.keptApiTokens);
            return json;
          });
      })
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<QJsonObject>&& changed) {
        if (changed.hasException())
          return answerFailure(requestId, changed.exception(), usersChangeFailures);
        // Subscribers learn of the change through the engine's event.
        m_callory.sendJson(requestId, changed.value());
      });
  }

  void UsersModel::deleteDocument(const Request& request, const QString& documentId, const VariantMap&)
  {
    const std::optional<int32_t> id = userIdOf(request, documentId);
    if (!id || refuseWithoutAccounts(request))
      return;
    const int requestId = request.requestId;
    // The step only answers: it runs where the engine completes.
    (void)m_authHandler->deleteUser(*id, actingUserFor(request))
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<Async::Unit>&& deleted) {
        if (deleted.hasException())
          return answerFailure(requestId, deleted.exception(), usersDeleteFailures);
        m_callory.sendOkStatus(requestId);
      });
  }

  Async::Future<Tandel::UserFields> UsersModel::toUserFieldsWithPassword(const VariantMap& parameters, int32_t userId)
  {
    if (!m_actingUser.admin)
      return Async::makeFuture<Tandel::UserFields>(
        std::runtime_error("Password can be changed only through password endpoint"));
    return toUserFields(parameters, userId);
  }

  Async::Future<Tandel::UserFields> UsersModel::toUserFieldsPassword(const VariantMap& parameters, int32_t userId,
                                                                     const QByteArray& address)
  {
    const auto newPassword = parameters.constFind(QStringLiteral("new_password"));
    if (newPassword == parameters.constEnd())
      return Async::makeFuture<Tandel::UserFields>(std::runtime_error("new_password is missing"));
    const auto currentPassword = parameters.constFind(QStringLiteral("current_password"));
    if (currentPassword == parameters.constEnd())
      return Async::makeFuture<Tandel::UserFields>(std::runtime_error("current_password is missing"));
    // The engine's rule of who may change whom, applied before the
    // comparison: answering a refused caller only after it would tell that
    // caller whether its guess of another user's password was right.
    try
    {
      Tandel::checkUserState(m_actingUser);
      if (!m_actingUser.admin && userId != m_actingUser.id)
        throw Tandel::PermissionDeniedError("Not allowed");
    }
    catch (...)
    {
      return Async::makeFuture<Tandel::UserFields>(std::current_exception());
    }

    Async::Executor* main = m_callory.mainThreadExecutor();
    Tandel::TandelServer& server = m_callory.server();
    const Tandel::ActingUser acting = Tandel::ActingUser(m_actingUser, address);
    auto subject = std::make_shared<QByteArray>();
    // Admitted by the throttle on the main thread; compared, tested and
    // hashed on the password executor, on copies; a mismatch counted and
    // audited back on the main thread.
    return m_authHandler->findUserById(userId, m_actingUser)
      .via(main)
      .thenValue([this, &server, subject, address](Tandel::User&& stored) {
        // The sign-in's rule: the caller's address (and its pair with the
        // account) past its delay is refused; the account's own refusals
        // only space the comparisons, on a timer of the main thread.
        *subject = Tandel::RefusalThrottle::accountKey(stored.email);
        Tandel::RefusalThrottle* throttle = server.refusalThrottle();
        const Tandel::RefusalThrottle::SignInLeave leave =
          throttle ? throttle->admitSignIn(address, *subject) : Tandel::RefusalThrottle::SignInLeave{};
        if (leave.refused)
          throw RestapiError::retryLater(leave.waitMs, QStringLiteral("Too many wrong passwords, try again later"));
        if (leave.waitMs <= 0)
          return Async::makeFuture(std::move(stored));
        auto turn = std::make_shared<Async::Promise<Tandel::User>>();
        Async::Future<Tandel::User> later = turn->getFuture();
        QTimer::singleShot(leave.waitMs, &m_callory,
                           [turn, stored = std::move(stored)]() mutable { turn->setValue(std::move(stored)); });
        return later;
      })
      .via(m_authHandler->passwordExecutor())
      .thenValue([settings = Tandel::Settings(server.settings()), actingId = m_actingUser.id,
                  current = currentPassword->toString(), wanted = newPassword->toString()](Tandel::User&& stored) {
        if (!stored.passwordHash.passwordMatches(current))
          throw CurrentPasswordMismatch();
        const std::expected<void, QString> complex =
          Tandel::UserManager::isPasswordComplex(settings, stored, actingId, wanted);
        if (!complex)
          throw Tandel::PasswordComplexityError(complex.error().toStdString());
        Tandel::UserFields fields;
        Tandel::ServerDocumentPassword hash;
        hash.setPassword(wanted);
        fields.passwordHash = std::move(hash);
        return fields;
      })
      .via(main)
      .thenError(
        [&server, subject, acting, address, userId](const Async::ExceptionWrapper& error) -> Tandel::UserFields {
          if (error.get_exception<CurrentPasswordMismatch>())
          {
            if (Tandel::RefusalThrottle* throttle = server.refusalThrottle())
              throttle->noteSignInRefusal(address, *subject);
            server.auditLog().logChangePasswordFailure(acting, userId);
          }
          error.throw_exception();
        });
  }

  Async::Future<Tandel::UserFields> UsersModel::userFieldsApprove()
  {
    Tandel::UserFields fields;
    fields.approved = true;
    return Async::makeFuture(std::move(fields));
  }

  Async::Future<Tandel::UserFields> UsersModel::userFieldsBlock()
  {
    Tandel::UserFields fields;
    fields.blocked = true;
    return Async::makeFuture(std::move(fields));
  }

  Async::Future<Tandel::UserFields> UsersModel::userFieldsUnblock()
  {
    Tandel::UserFields fields;
    fields.blocked = false;
    return Async::makeFuture(std::move(fields));
  }
} // namespace Callory
