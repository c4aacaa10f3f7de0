// Callory/admin/UsersModelAccounts.cpp - the users model's account creation:
// an administrator's new account (or the take-over of a pending
// registration), self-registration with its confirmation mail, the
// password-setting mail of an account made without password, the
// confirmation of an address, and the one generic answer of every failed
// mail.
#include <Callory/admin/UsersModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/base/UserJson.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/GarbageCollectable.hpp>

#include <Tandel/accounts/AccountErrors.hpp>
#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/EmailSender.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/ExceptionWrapper.hpp>
#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>

#include <exception>
#include <stdexcept>

namespace Callory
{
  namespace
  {
    /// A failed `toUserFields` of a creation road: a password outside the
    /// policy is forbidden (6); anything else is answered by its type.
    void answerCreationFieldsFailure(Callory& callory, int requestId, const Async::ExceptionWrapper& error)
    {
      if (const auto* complexity = error.get_exception<Tandel::PasswordComplexityError>())
      {
        callory.sendErrorStatus(requestId, ERR_CODE_FORBIDDEN, QString::fromUtf8(complexity->what()));
        return;
      }
      callory.sendErrorStatus(requestId, error);
    }

    /// A failed engine creation (or its completion): a refusal of the
    /// engine's rules is unauthorized (7), any other error a bad request (4)
    /// with its text.
    void answerCreationFailure(Callory& callory, int requestId, const Async::ExceptionWrapper& error)
    {
      if (const auto* refused = error.get_exception<Tandel::PermissionDeniedError>())
      {
        callory.sendErrorStatus(requestId, ERR_CODE_UNAUTHORIZED, QString::fromUtf8(refused->what()));
        return;
      }
      if (const auto* other = error.get_exception<std::exception>())
      {
        callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QString::fromUtf8(other->what()));
        return;
      }
      callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QStringLiteral("Unknown error"));
    }
  } // namespace

  void UsersModel::maskEmailSenderException(const Async::ExceptionWrapper& error)
  {
    // The caller learns only that the mail failed; why (not configured, no
    // recipient, the SMTP conversation) is for the log.
    if (const auto* failure = error.get_exception<std::exception>())
      Torvik::Trace::error("UsersModel::maskEmailSenderException # Failed to send email: %s", failure->what());
    throw RestapiError(QStringLiteral("Failed to send email"), ERR_CODE_INTERNAL_SERVER_ERROR);
  }

  void UsersModel::createUser(const Request& request, const VariantMap& parameters)
  {
    const int requestId = request.requestId;
    if (!m_actingUser.admin)
    {
      m_callory.sendErrorStatus(requestId, ERR_CODE_FORBIDDEN,
                                QStringLiteral("Unprivileged users have to use register endpoint"));
      return;
    }
    if (refuseWithoutAccounts(request))
      return;
    const GcLockGuard hold(this);
    (void)toUserFields(parameters, std::nullopt)
      .via(m_callory.mainThreadExecutor())
      .thenTry([this, request, hold = GcLockGuard(this)](Async::Try<Tandel::UserFields>&& read) {
        if (read.hasException())
          return answerCreationFieldsFailure(m_callory, request.requestId, read.exception());
        Tandel::UserFields fields = std::move(read).value();
        if (!fields.email)
          return m_callory.sendErrorStatus(request.requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("Email is missing"));
        if (!fields.fullName)
          return m_callory.sendErrorStatus(request.requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("Name is missing"));
        // An administrator's account needs no confirmation of its address.
        fields.needEmailConfirmation = false;
        // Both branches build the acting user from the model's record, so
        // they run on the main thread, where that record is replaced.
        (void)m_userManager->findNotConfirmedUser(*fields.email)
          .via(m_callory.mainThreadExecutor())
          .thenTry([this, request, fields, hold = GcLockGuard(this)](Async::Try<Tandel::User>&& pending) {
            if (pending.hasValue())
              return updateUnconfirmedUser(request, pending.value().id, fields);
            // Normally: no registration awaits this address.
            createNewUser(request, fields);
          });
      });
  }

  void UsersModel::createNewUser(const Request& request, const Tandel::UserFields& fields)
  {
    const GcLockGuard hold(this);
    const int requestId = request.requestId;
    (void)m_authHandler->createUser(fields, actingUserFor(request))
      .thenValue([this, request, hold = GcLockGuard(this)](Tandel::UserAndEmailConfirmToken&& made) {
        return finishUserCreation(request, made.user);
      })
      .thenError([this, requestId, hold = GcLockGuard(this)](const Async::ExceptionWrapper& error) {
        answerCreationFailure(m_callory, requestId, error);
      });
  }

  void UsersModel::updateUnconfirmedUser(const Request& request, int32_t userId, Tandel::UserFields fields)
  {
    const GcLockGuard hold(this);
    const int requestId = request.requestId;
    fields.approved = true;
    // The pending account's password is the registrant's, whose address was
    // never proven: kept, it would sign in to the account the administrator
    // now vouches for. Unless the administrator gives one, the account is
    // left without password, so that the address's owner gets the
    // password-setting mail.
    if (!fields.passwordHash)
      fields.passwordHash = Tandel::ServerDocumentPassword();
    (void)m_authHandler->updateUser(userId, std::move(fields), actingUserFor(request))
      .thenValue(
        [this, request, hold = GcLockGuard(this)](Tandel::User&& user) { return finishUserCreation(request, user); })
      .thenError([this, requestId, hold = GcLockGuard(this)](const Async::ExceptionWrapper& error) {
        answerCreationFailure(m_callory, requestId, error);
      });
  }

  Async::Future<Async::Unit> UsersModel::finishUserCreation(const Request& request, const Tandel::User& user)
  {
    const GcLockGuard hold(this);
    const int requestId = request.requestId;
    if (!user.passwordHash.isEmpty())
    {
      m_callory.sendJson(requestId, serializeUser(user));
      return Async::makeFuture(Async::Unit());
    }
    // Without password the account cannot sign in: its owner sets one
    // through the reset mail, and the answer waits for that mail.
    return m_authHandler->createPasswordResetToken(user.email, request.remoteAddr)
      .via(m_callory.mainThreadExecutor())
      .thenValue([this, hold = GcLockGuard(this)](Tandel::UserAndPasswordResetToken&& made) {
        return emailSender()
          .sendPasswordResetMessage(made.user, made.resetToken)
          .thenError([](const Async::ExceptionWrapper& error) -> Async::Unit { maskEmailSenderException(error); });
      })
      // The mail completes on the mail thread; the answer and the hold's
      // release belong on the main thread, where the model is collected.
      .via(m_callory.mainThreadExecutor())
      .thenValue([this, requestId, user, hold = GcLockGuard(this)](Async::Unit) {
        m_callory.sendJson(requestId, serializeUser(user));
      });
  }

  void UsersModel::registerUser(const Request& request, const VariantMap& parameters)
  {
    const GcLockGuard hold(this);
    const int requestId = request.requestId;
    if (refuseWithoutAccounts(request))
      return;
    if (!m_callory.server().settings().isPasswordSignUpEnabled())
    {
      m_callory.sendErrorStatus(requestId, ERR_CODE_FORBIDDEN,
                                QStringLiteral("Sign-up using a password is not enabled"));
      return;
    }
    (void)toUserFields(parameters, std::nullopt)
      .via(m_callory.mainThreadExecutor())
      .thenTry([this, request, hold = GcLockGuard(this)](Async::Try<Tandel::UserFields>&& read) {
        const int requestId = request.requestId;
        if (read.hasException())
          return answerCreationFieldsFailure(m_callory, requestId, read.exception());
        const Tandel::UserFields& fields = read.value();
        if (!fields.email)
          return m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("Email is missing"));
        if (!fields.fullName)
          return m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("Name is missing"));
        if (!fields.passwordHash)
          return m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST,
                                           QStringLiteral("You have to specify password"));
        // The flags the registrant sent reach the engine, whose sign-up
        // rules refuse or override them for anyone but an administrator.
        (void)m_authHandler->createUser(fields, actingUserFor(request))
          .via(m_callory.mainThreadExecutor())
          .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<Tandel::UserAndEmailConfirmToken>&& made) {
            if (made.hasException())
              return answerCreationFailure(m_callory, requestId, made.exception());
            const Tandel::User user = made.value().user;
            if (made.value().confirmToken.isEmpty())
              return m_callory.sendJson(requestId, serializeUser(user));
            (void)emailSender()
              .sendNewUserConfirmMessage(user, made.value().confirmToken)
              .thenError([](const Async::ExceptionWrapper& error) -> Async::Unit { maskEmailSenderException(error); })
              .via(m_callory.mainThreadExecutor())
              .thenTry([this, requestId, user, hold = GcLockGuard(this)](Async::Try<Async::Unit>&& sent) {
                // A failed mail leaves the account awaiting its confirmation.
                if (sent.hasException())
                  return m_callory.sendErrorStatus(requestId, sent.exception());
                m_callory.sendJson(requestId, serializeUser(user));
              });
          });
      });
  }

  void UsersModel::confirmEmail(const Request& request, const VariantMap& parameters)
  {
    const int requestId = request.requestId;
    const auto token = parameters.constFind(QStringLiteral("token"));
    if (token == parameters.constEnd())
    {
      m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("token parameter is missing"));
      return;
    }
    if (refuseWithoutAccounts(request))
      return;
    const GcLockGuard hold(this);
    // The step only answers: it runs where the engine completes.
    (void)m_authHandler->confirmEmail(token->toString(), request.remoteAddr)
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<Tandel::User>&& confirmed) {
        if (confirmed.hasValue())
          return m_callory.sendOkStatus(requestId);
        if (const auto* refused = confirmed.exception().get_exception<std::exception>())
          return m_callory.sendErrorStatus(requestId, ERR_CODE_FORBIDDEN, QString::fromUtf8(refused->what()));
        m_callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QStringLiteral("Unknown error"));
      });
  }
} // namespace Callory
