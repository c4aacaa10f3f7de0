// Callory/admin/UsersModelReset.cpp - the users model's password reset in
// three requests (ask for the mail, check the token, set the password), the
// change of an address by a confirmation mail to the new one, and the
// administrator's forced reset with its report.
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
#include <Tandel/accounts/EmailSender.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/RefusalThrottle.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/ExceptionWrapper.hpp>
#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TracePeerText.hpp>

#include <QtCore/QJsonObject>

#include <algorithm>
#include <exception>
#include <string_view>
#include <vector>

namespace Callory
{
  namespace
  {
    constexpr const char* usersResetModule = "Callory";

    /// The text of a failure; "Unknown error" for one that is no standard
    /// exception.
    QString usersResetErrorText(const Async::ExceptionWrapper& error)
    {
      if (const auto* failure = error.get_exception<std::exception>())
        return QString::fromUtf8(failure->what());
      return QStringLiteral("Unknown error");
    }

    /// An engine refusal is forbidden (6), a missing user not found (3),
    /// anything else (a masked mail failure, an address in use) internal (1).
    void answerAccountChangeFailure(Callory& callory, int requestId, const Async::ExceptionWrapper& error)
    {
      if (error.get_exception<Tandel::PermissionDeniedError>())
        return callory.sendErrorStatus(requestId, ERR_CODE_FORBIDDEN, usersResetErrorText(error));
      if (error.get_exception<Tandel::NotFoundError>())
        return callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, usersResetErrorText(error));
      callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, usersResetErrorText(error));
    }

    QJsonObject forcedResetJson(const ForcedPasswordResetResult& result)
    {
      QJsonObject json{{QStringLiteral("user"), serializeUser(result.user)},
                       {QStringLiteral("removed_login_token_count"), result.removedLoginTokenCount},
                       {QStringLiteral("remaining_login_token_count"), result.remainingLoginTokenCount},
                       {QStringLiteral("remaining_access_token_count"), result.remainingAccessTokenCount}};
      if (result.tokenDeleteError)
        json.insert(QStringLiteral("token_delete_error"), *result.tokenDeleteError);
      if (result.emailSendError)
        json.insert(QStringLiteral("email_send_error"), *result.emailSendError);
      return json;
    }
  } // namespace

  void UsersModel::createResetToken(const Request& request, const VariantMap& parameters)
  {
    const int requestId = request.requestId;
    const auto email = parameters.constFind(QStringLiteral("email"));
    if (email == parameters.constEnd())
    {
      m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("email parameter is missing"));
      return;
    }
    if (refuseWithoutAccounts(request))
      return;
    const GcLockGuard hold(this);
    const QString address = email->toString();
    // Every outcome answers alike, after the mail attempt, so that the
    // answer tells nobody whether the address has an account; the log
    // keeps the reason.
    (void)m_authHandler->createPasswordResetToken(address, request.remoteAddr)
      .via(m_callory.mainThreadExecutor())
      .thenValue([this, hold = GcLockGuard(this)](Tandel::UserAndPasswordResetToken&& made) {
        return emailSender()
          .sendPasswordResetMessage(made.user, made.resetToken)
          .thenError([](const Async::ExceptionWrapper& error) -> Async::Unit { maskEmailSenderException(error); });
      })
      // The mail completes on the mail thread; the answer and the hold's
      // release belong on the main thread, where the model is collected.
      .via(m_callory.mainThreadExecutor())
      .thenError([address](const Async::ExceptionWrapper& error) {
        // The address is the caller's text, and the engine's message may
        // quote it: both escaped, so that neither starts a log line. The
        // route's rate (AnonymousLimit) bounds how many such lines anyone
        // can cause.
        Torvik::Trace::trace(usersResetModule, Torvik::Trace::ERROR,
                             "UsersModel::createResetToken # createResetToken %s: %s",
                             Torvik::Trace::escapedPeerText(address).constData(),
                             Torvik::Trace::escapedPeerText(usersResetErrorText(error)).constData());
      })
      .ensure([this, requestId, hold = GcLockGuard(this)] { m_callory.sendOkStatus(requestId); });
  }

  void UsersModel::validateResetToken(int requestId, const VariantMap& parameters)
  {
    const auto token = parameters.constFind(QStringLiteral("token"));
    if (token == parameters.constEnd())
    {
      m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("token parameter is missing"));
      return;
    }
    if (!m_authHandler)
    {
      m_callory.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QStringLiteral("No account service"));
      return;
    }
    const GcLockGuard hold(this);
    // The step only answers: it runs where the engine completes.
    (void)m_authHandler->validatePasswordResetToken(token->toString())
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<Async::Unit>&& checked) {
        if (checked.hasValue())
          return m_callory.sendOkStatus(requestId);
        m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, usersResetErrorText(checked.exception()));
      });
  }

  void UsersModel::reset(const Request& request, const VariantMap& parameters)
  {
    const int requestId = request.requestId;
    const auto token = parameters.constFind(QStringLiteral("token"));
    if (token == parameters.constEnd())
    {
      m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("token parameter is missing"));
      return;
    }
    const auto password = parameters.constFind(QStringLiteral("password"));
    if (password == parameters.constEnd())
    {
      m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("password parameter is missing"));
      return;
    }
    if (refuseWithoutAccounts(request))
      return;
    // The token is a secret checked like a password: from an address past
    // its free refusals a check waits its turn, answered "too many
    // requests" until then.
    const QList<QByteArray> keys{request.remoteAddr};
    Tandel::RefusalThrottle* throttle = m_callory.server().refusalThrottle();
    if (const int waitMs = throttle ? throttle->admitCheck(keys) : 0; waitMs > 0)
      return m_callory.sendRetryLater(requestId, waitMs, QStringLiteral("Too many invalid tokens, try again later"));
    const GcLockGuard hold(this);
    (void)m_authHandler->resetPassword(token->toString(), password->toString(), request.remoteAddr)
      .via(m_callory.mainThreadExecutor())
      .thenTry([this, requestId, keys, hold = GcLockGuard(this)](Async::Try<Async::Unit>&& changed) {
        if (changed.hasValue())
          return m_callory.sendOkStatus(requestId);
        const Async::ExceptionWrapper& error = changed.exception();
        // Only a token that was not found is a guess; a disabled password
        // sign-in refuses everyone alike.
        if (const auto* denied = error.get_exception<Tandel::PermissionDeniedError>();
            denied && std::string_view(denied->what()) == "Invalid token")
        {
          if (Tandel::RefusalThrottle* counted = m_callory.server().refusalThrottle())
            counted->noteRefusal(keys);
        }
        if (error.get_exception<Tandel::PasswordComplexityError>())
          return m_callory.sendErrorStatus(requestId, ERR_CODE_FORBIDDEN, usersResetErrorText(error));
        m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, usersResetErrorText(error));
      });
  }

  void UsersModel::changeEmail(const Request& request, int32_t userId, const VariantMap& parameters)
  {
    const int requestId = request.requestId;
    const auto newEmail = parameters.constFind(QStringLiteral("new_email"));
    if (newEmail == parameters.constEnd())
    {
      m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("new_email parameter is missing"));
      return;
    }
    const QString address = newEmail->toString();
    if (!Tandel::EmailSender::isValidEmailAddress(address))
    {
      m_callory.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST,
                                QStringLiteral("new_email is not a valid email address"));
      return;
    }
    if (refuseWithoutAccounts(request))
      return;
    const GcLockGuard hold(this);
    // The address changes only when the mailed token comes back through
    // confirm_email.
    (void)m_authHandler->createEmailConfirmToken(userId, address, actingUserFor(request))
      .via(m_callory.mainThreadExecutor())
      .thenValue([this, address, hold = GcLockGuard(this)](Tandel::UserAndEmailConfirmToken&& made) {
        return emailSender()
          .sendEmailChangeConfirmMessage(made.user, address, made.confirmToken)
          .thenError([](const Async::ExceptionWrapper& error) -> Async::Unit { maskEmailSenderException(error); });
      })
      .via(m_callory.mainThreadExecutor())
      .thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<Async::Unit>&& sent) {
        if (sent.hasValue())
          return m_callory.sendOkStatus(requestId);
        answerAccountChangeFailure(m_callory, requestId, sent.exception());
      });
  }

  void UsersModel::forcePasswordReset(const Request& request, int32_t userId)
  {
    if (refuseWithoutAccounts(request))
      return;
    const GcLockGuard hold(this);
    const int requestId = request.requestId;
    const QByteArray clientAddress = request.remoteAddr;
    // Copied here, on the main thread: the steps run where the engine's
    // futures complete, one after the other.
    const Tandel::ActingUser acting = actingUserFor(request);
    Tandel::AuthHandler* auth = m_authHandler;
    // The engine's reset ends the login tokens itself, in the transaction
    // that clears the password, so the deletion below finds (almost) none.
    // The report's count of removed sign-ins is therefore taken as the
    // unexpired login tokens before the reset, plus what the deletion
    // removed, less those still listed at the end. The count before is
    // read only; when it fails it counts nothing and the reset's own
    // refusal answers.
    (void)auth->listTokens(userId, acting.user, Tandel::TokenFlag::ValidLoginTokens)
      .thenTry([](Async::Try<std::vector<Tandel::UserToken>>&& listed) {
        return listed.hasValue() ? static_cast<int32_t>(listed.value().size()) : 0;
      })
      .thenValue([auth, acting, userId](int32_t before) {
        return auth->forcePasswordReset(userId, acting).thenValue([before](Tandel::User&& user) {
          ForcedPasswordResetResult result;
          result.user = std::move(user);
          result.removedLoginTokenCount = before;
          return result;
        });
      })
      .thenValue([auth, acting](ForcedPasswordResetResult&& result) {
        const int32_t id = result.user.id;
        return auth->deleteTokens(id, acting, Tandel::TokenFlag::ValidLoginTokens)
          .thenTry([result = std::move(result)](Async::Try<int>&& deleted) mutable {
            // A failed deletion is reported, and the reset goes on.
            if (deleted.hasValue())
              result.removedLoginTokenCount += deleted.value();
            else
              result.tokenDeleteError = usersResetErrorText(deleted.exception());
            return std::move(result);
          });
      })
      .thenValue([auth, acting](ForcedPasswordResetResult&& result) {
        const int32_t id = result.user.id;
        return auth
          ->listTokens(id, acting.user,
                       Tandel::TokenFlags(Tandel::TokenFlag::ApiTokens) | Tandel::TokenFlag::ValidLoginTokens)
          .thenValue([result = std::move(result)](std::vector<Tandel::UserToken>&& tokens) mutable {
            for (const Tandel::UserToken& token : tokens)
            {
              if (token.validUntil.isNull())
                ++result.remainingAccessTokenCount;
              else
                ++result.remainingLoginTokenCount;
            }
            result.removedLoginTokenCount =
              std::max<int32_t>(0, result.removedLoginTokenCount - result.remainingLoginTokenCount);
            return std::move(result);
          });
      })
      .thenValue([auth, acting](ForcedPasswordResetResult&& result) {
        const int32_t id = result.user.id;
        return auth->deletePasswordResetTokens(id, acting).thenValue([result = std::move(result)](int) mutable {
          return std::move(result);
        });
      })
      .thenValue([this, auth, clientAddress, hold = GcLockGuard(this)](ForcedPasswordResetResult&& result) {
        if (result.user.blocked)
        {
          result.emailSendError = QStringLiteral("User is blocked. Email to reset password was not sent.");
          return Async::makeFuture(std::move(result));
        }
        const QString email = result.user.email;
        return auth->createPasswordResetToken(email, clientAddress)
          .via(m_callory.mainThreadExecutor())
          .thenValue([this, email, result = std::move(result),
                      hold = GcLockGuard(this)](Tandel::UserAndPasswordResetToken&& made) mutable {
            return emailSender()
              .sendPasswordResetMessage(result.user, made.resetToken)
              .thenTry([email, result = std::move(result)](Async::Try<Async::Unit>&& sent) mutable {
                // A failed mail is part of the report, not a failed request.
                if (sent.hasException())
                {
                  const QString text = QStringLiteral("Failed to send reset email to %1").arg(email);
                  Torvik::Trace::error("UsersModel::forcePasswordReset # %s during forced password reset: %s",
                                       text.toUtf8().constData(),
                                       usersResetErrorText(sent.exception()).toUtf8().constData());
                  result.emailSendError = text;
                }
                return std::move(result);
              });
          });
      })
      .via(m_callory.mainThreadExecutor())
      .thenTry([this, requestId, acting, hold = GcLockGuard(this)](Async::Try<ForcedPasswordResetResult>&& done) {
        if (done.hasValue())
        {
          // The reset ended the user's sign-ins; the API tokens stay, and
          // the audit log says so as the answer does.
          const ForcedPasswordResetResult& result = done.value();
          m_callory.server().auditLog().logSignInsEnded(acting, result.user.id, result.removedLoginTokenCount,
                                                        result.remainingAccessTokenCount, false);
          return m_callory.sendJson(requestId, forcedResetJson(result));
        }
        answerAccountChangeFailure(m_callory, requestId, done.exception());
      });
  }
} // namespace Callory
