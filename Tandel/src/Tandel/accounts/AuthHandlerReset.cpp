// Tandel/accounts/AuthHandlerReset.cpp - password reset, e-mail confirmation
// through the handler, and the daily collection of stale tokens.
#include <Tandel/accounts/AuthHandler.hpp>

#include <Tandel/accounts/AuthHandlerPrivate.hpp>

#include <Tandel/accounts/AccountErrors.hpp>
#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <QtCore/QByteArray>

#include <stdexcept>

namespace Tandel
{
  namespace
  {
    /// A reset token is usable for one day after its row was inserted.
    constexpr int s_resetTokenLifetime = 86400;

    constexpr char s_insertResetToken[] = "INSERT INTO password_reset_tokens (reset_token, user_id) VALUES (?, ?)";
    constexpr char s_selectResetToken[] =
      "SELECT user_id FROM password_reset_tokens WHERE reset_token = ? AND created >= ?";
    constexpr char s_deleteResetTokensOfUser[] = "DELETE FROM password_reset_tokens WHERE user_id = ?";
    constexpr char s_gcReservedTokens[] = "DELETE FROM access_tokens WHERE user_id < ?";
    constexpr char s_gcResetTokens[] = "DELETE FROM password_reset_tokens WHERE created < ?";
    constexpr char s_gcExpiredLoginTokens[] =
      "DELETE FROM access_tokens WHERE valid_until IS NOT NULL AND valid_until < ?";

    /// The stored form of a presented or new reset token. Run on the password
    /// executor: a token hash is a bcrypt hash too.
    TokenHash resetTokenHash(const QString& clearToken)
    {
      TokenHash hash(clearToken);
      if (hash.hash().isEmpty())
        throw std::runtime_error("Could not hash the token");
      return hash;
    }

    /// The user id of a usable reset token; none when there is no such row.
    std::optional<int32_t> findResetToken(SqlConnection& sql, const TokenHash& hash)
    {
      AuthStatement select(sql, s_selectResetToken);
      select.bind(hash.hash()).bind(sqlTime(QDateTime::currentDateTimeUtc().addSecs(-s_resetTokenLifetime)));
      select.exec("AuthHandler::validatePasswordResetToken");
      if (!select.next())
        return std::nullopt;
      return select.value(0).toInt();
    }

    Async::Future<Async::Unit> passwordAuthDisabled()
    {
      return Async::makeFuture<Async::Unit>(PermissionDeniedError("Password authentication is disabled"));
    }
  } // namespace

  Async::Future<UserAndPasswordResetToken> AuthHandler::createPasswordResetToken(const QString& email,
                                                                                 const QByteArray& clientAddress)
  {
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<UserAndPasswordResetToken>();
    if (!services->settings.isPasswordAuthEnabled())
      return Async::makeFuture<UserAndPasswordResetToken>(PermissionDeniedError("Password authentication is disabled"));
    std::shared_ptr<D> self = m_d;
    SqlConnection* sql = services->sql.get();
    auto created = m_d->users.load()
                     ->findUserByEmail(email)
                     .via(services->password.get())
                     .thenValue([](User&& user) {
                       if (UserManager::isReservedUserId(user.id))
                         throw PermissionDeniedError("Can't reset password for this user");
                       UserAndPasswordResetToken result;
                       result.resetToken = createRandomToken(user.email.toUtf8());
                       result.user = std::move(user);
                       const TokenHash hash = resetTokenHash(result.resetToken);
                       return std::make_pair(std::move(result), hash);
                     })
                     .via(sql)
                     .thenValue([self, sql, clientAddress](std::pair<UserAndPasswordResetToken, TokenHash>&& made) {
                       UserAndPasswordResetToken& result = made.first;
                       {
                         AuthStatement insert(*sql, s_insertResetToken);
                         insert.bind(made.second.hash()).bind(result.user.id);
                         insert.exec("AuthHandler::createPasswordResetToken");
                       }
                       makeDurable(*sql, "AuthHandler::createPasswordResetToken");
                       if (AuditLog* log = self->audit.load())
                         log->logCreatePasswordResetToken(ActingUser(result.user, clientAddress));
                       return std::move(result);
                     });
    return D::deliver(std::move(created), *services);
  }

  Async::Future<Async::Unit> AuthHandler::validatePasswordResetToken(const QString& token)
  {
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<Async::Unit>();
    if (!services->settings.isPasswordAuthEnabled())
      return passwordAuthDisabled();
    SqlConnection* sql = services->sql.get();
    auto checked = Async::via(services->password.get(), [token] { return resetTokenHash(token); })
                     .via(sql)
                     .thenValue([sql](TokenHash&& hash) {
                       if (!findResetToken(*sql, hash))
                         throw PermissionDeniedError("Invalid token");
                       return Async::Unit();
                     });
    return D::deliver(std::move(checked), *services);
  }

  Async::Future<Async::Unit> AuthHandler::resetPassword(const QString& token, const QString& newPassword,
                                                        const QByteArray& clientAddress)
  {
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<Async::Unit>();
    if (!services->settings.isPasswordAuthEnabled())
      return passwordAuthDisabled();
    std::shared_ptr<D> self = m_d;
    SqlConnection* sql = services->sql.get();
    const Settings settings = services->settings;
    auto reset = Async::via(services->password.get(), [token] { return resetTokenHash(token); })
                   .via(sql)
                   .thenValue([self, sql, clientAddress](TokenHash&& hash) {
                     const std::optional<int32_t> userId = findResetToken(*sql, hash);
                     if (!userId)
                     {
                       if (AuditLog* log = self->audit.load())
                         log->logResetPasswordFailure(clientAddress);
                       throw PermissionDeniedError("Invalid token");
                     }
                     UserManager* manager = self->users.load();
                     if (!manager)
                       throw std::runtime_error("The server is not running");
                     return manager->findUserSync(*userId, UserManager::ConfirmedOnly);
                   })
                   .via(services->password.get())
                   .thenValue([settings, newPassword](User&& user) {
                     const auto complex = UserManager::isPasswordComplex(settings, user, user.id, newPassword);
                     if (!complex)
                       throw PasswordComplexityError(complex.error().toStdString());
                     ServerDocumentPassword password;
                     password.setPassword(newPassword);
                     return std::make_pair(std::move(user), password);
                   })
                   .via(services->main.get())
                   .thenValue([self](std::pair<User, ServerDocumentPassword>&& change) {
                     UserManager* manager = self->users.load();
                     if (!manager)
                       throw std::runtime_error("The server is not running");
                     UserFields fields;
                     fields.passwordHash = change.second;
                     return manager->updateUser(change.first.id, fields);
                   })
                   .via(sql)
                   .thenValue([self, sql, clientAddress](User&& user) {
                     if (AuditLog* log = self->audit.load())
                       log->logResetPassword(ActingUser(user, clientAddress));
                     {
                       AuthStatement remove(*sql, s_deleteResetTokensOfUser);
                       remove.bind(user.id);
                       remove.exec("AuthHandler::resetPassword");
                     }
                     // Whoever signed in with the old password is signed out: the
                     // login tokens end with it. API tokens were made on purpose and stay.
                     const int ended = self->endLoginTokens(*sql, user.id);
                     if (AuditLog* log = self->audit.load())
                       log->logSignInsEnded(ActingUser(user, clientAddress), user.id, ended,
                                            D::countApiTokens(*sql, user.id), false);
                     return Async::Unit();
                   });
    return D::deliver(std::move(reset), *services);
  }

  Async::Future<int> AuthHandler::deletePasswordResetTokens(int32_t userId, const ActingUser& acting)
  {
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<int>();
    if (!acting.user.admin)
      return Async::makeFuture<int>(PermissionDeniedError("Not allowed"));
    try
    {
      checkUserState(acting.user);
    }
    catch (...)
    {
      return Async::makeFuture<int>(std::current_exception());
    }
    SqlConnection* sql = services->sql.get();
    auto deleted = Async::via(sql, [sql, userId] {
      int removed = 0;
      {
        AuthStatement remove(*sql, s_deleteResetTokensOfUser);
        remove.bind(userId);
        remove.exec("AuthHandler::deletePasswordResetTokens");
        removed = remove.numRowsAffected();
      }
      makeDurable(*sql, "AuthHandler::deletePasswordResetTokens");
      return removed;
    });
    return D::deliver(std::move(deleted), *services);
  }

  Async::Future<User> AuthHandler::confirmEmail(const QString& token, const QByteArray& clientAddress)
  {
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<User>();
    std::shared_ptr<D> self = m_d;
    auto confirmed = m_d->users.load()->confirmEmail(token).thenValue([self, clientAddress](User&& user) {
      if (AuditLog* log = self->audit.load())
        log->logConfirmEmail(ActingUser(user, clientAddress));
      return std::move(user);
    });
    return D::deliver(std::move(confirmed), *services);
  }

  Async::Future<UserAndEmailConfirmToken> AuthHandler::createEmailConfirmToken(int32_t userId, const QString& email,
                                                                               const ActingUser& acting)
  {
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return D::notRunning<UserAndEmailConfirmToken>();
    try
    {
      checkUserState(acting.user);
    }
    catch (...)
    {
      return Async::makeFuture<UserAndEmailConfirmToken>(std::current_exception());
    }
    if (!acting.user.admin && acting.user.id != userId)
      return Async::makeFuture<UserAndEmailConfirmToken>(PermissionDeniedError("Not allowed"));
    std::shared_ptr<D> self = m_d;
    auto created = m_d->users.load()
                     ->createEmailConfirmToken(userId, email)
                     .thenValue([self, acting, userId, email](UserAndEmailConfirmToken&& made) {
                       if (AuditLog* log = self->audit.load())
                         log->logCreateEmailConfirmationToken(acting, userId, email);
                       return std::move(made);
                     });
    return D::deliver(std::move(created), *services);
  }

  void AuthHandler::runDbGarbageCollection()
  {
    UserManager* manager = m_d->users.load();
    if (manager)
      manager->runDbGarbageCollection();
    const std::optional<D::Services> services = m_d->services();
    if (!services)
      return;
    SqlConnection* sql = services->sql.get();
    // Nobody waits for the task; a failed statement has been logged by the
    // checked execution and ends the run, the later statements are skipped.
    sql->add([sql] {
      try
      {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        {
          AuthStatement reserved(*sql, s_gcReservedTokens);
          reserved.bind(UserManager::firstNormalUserId());
          reserved.exec("AuthHandler::runDbGarbageCollection");
        }
        {
          AuthStatement resets(*sql, s_gcResetTokens);
          resets.bind(sqlTime(now.addSecs(-s_resetTokenLifetime)));
          resets.exec("AuthHandler::runDbGarbageCollection");
        }
        AuthStatement expired(*sql, s_gcExpiredLoginTokens);
        expired.bind(sqlTime(now));
        expired.exec("AuthHandler::runDbGarbageCollection");
      }
      catch (const std::exception&)
      {
      }
    });
  }
} // namespace Tandel
