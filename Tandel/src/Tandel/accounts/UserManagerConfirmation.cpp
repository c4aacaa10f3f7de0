// Tandel/accounts/UserManagerConfirmation.cpp - address confirmation tokens:
// storing one and confirming an address with it.
#include <Tandel/accounts/UserManager.hpp>

#include <Tandel/accounts/UserManagerPrivate.hpp>

namespace Tandel
{
  using namespace UserManagerSql;

  namespace
  {
    /// The stored form of a confirmation token, hashed on the server's
    /// password executor (a token hash is a bcrypt hash too); inline only for
    /// a manager whose server has no such executor.
    Async::Future<QString> confirmTokenHash(const std::weak_ptr<StorageServer>& server, const QString& token)
    {
      // The weak pointer may have expired; the executor is then null, just as for a server without
      // one, and the hash is computed on the calling thread.
      const std::shared_ptr<StorageServer> owner = server.lock();
      Async::Executor* executor = owner ? owner->passwordExecutor().get() : nullptr;
      auto hash = [token] {
        // Confirming looks the token up by equality with the stored hash, so hashing the same
        // token twice must give the same text. An empty result becomes a failed future, and so is
        // neither stored nor searched for.
        QString text = TokenHash(token).hash();
        if (text.isEmpty())
          throw std::runtime_error("Could not hash the confirmation token");
        return text;
      };
      if (!executor)
        return Async::makeFutureWith(std::move(hash));
      return Async::via(executor, std::move(hash));
    }
  } // namespace

  // Runs in three steps: the token is made on the calling thread, hashed by confirmTokenHash(),
  // then stored in one transaction on the database thread. Only the hash reaches the table; the
  // clear token travels through the captures to the result.
  Async::Future<UserAndEmailConfirmToken> UserManager::createEmailConfirmToken(int userId, const QString& email)
  {
    // No token is made, stored or mailed for something that is no address.
    if (!matchesEmailPattern(email))
      return Async::makeFuture<UserAndEmailConfirmToken>(std::invalid_argument("Invalid email address"));
    QString token = AuthHandler::createRandomToken(email.toUtf8());
    D* d = m_d.get();
    std::shared_ptr<D> self = m_d;
    return confirmTokenHash(m_d->server, token)
      .thenValue([this, d, self, userId, address = email.toLower(), token](QString&& hash) {
        return D::run<UserAndEmailConfirmToken>(
          self, "createEmailConfirmToken", true, {}, [this, d, userId, hash, address, token](D::AfterCommit&) {
            // Unconfirmed users must be found too, since they are the ones who need a first
            // confirmation. An unknown or archived id throws here, before any earlier token is
            // touched.
            const User user = findUserSync(userId, IncludeNotConfirmed);
            // Skipped for the user's own address, because the query would find that very user and
            // report a duplicate. Unconfirmed users count as holders of an address, since only
            // archived ones are excluded.
            if (address != user.email)
            {
              Statement taken(*d->sql, "SELECT id FROM users WHERE email = ? AND NOT archived");
              TANDEL_EXEC_SQL_OR_THROW(taken.bind(address));
              if (taken.query().next())
                throw DuplicateError("Email is already in use.");
            }
            {
              Statement earlier(*d->sql, "DELETE FROM email_confirm_tokens WHERE user_id = ?");
              (void)TANDEL_EXEC_SQL(earlier.bind(userId));
            }
            {
              // The creation time is not bound, so the column's default must supply it in a form
              // that compares correctly with the UTC limit confirmEmail() binds.
              Statement insert(*d->sql,
                               "INSERT INTO email_confirm_tokens (confirm_token, user_id, email) VALUES (?, ?, ?)");
              TANDEL_EXEC_SQL_OR_THROW(insert.bind(hash, userId, address));
            }
            // The user is returned as read above: a new address exists only in the token's row
            // until it is confirmed.
            return UserAndEmailConfirmToken{user, token};
          });
      });
  }

  Async::Future<User> UserManager::confirmEmail(const QString& token)
  {
    // Taken before any work is queued, so a missing folder context fails the call while the token
    // is still unused.
    auto context = m_d->takeFolderContext();
    if (!context)
      return Async::makeFuture<User>(context.error());
    // Read on the calling thread and carried into the task by value, so the database task does not
    // touch the settings.
    const bool approvalRequired = m_d->settings().isAdminApprovalRequired();
    D* d = m_d.get();
    // The look-up, the change of the user (with its membership) and the
    // removal of the user's tokens commit together or not at all.
    std::shared_ptr<D> self = m_d;
    // The lambda is mutable because the context is moved on into D::run; it can therefore run only
    // once.
    return confirmTokenHash(m_d->server, token)
      .thenValue([this, d, self, approvalRequired, context = std::move(*context)](QString&& hash) mutable {
        return D::run<User>(
          self, "confirmEmail", true, std::move(context), [this, d, hash, approvalRequired](D::AfterCommit& after) {
            int userId = 0;
            QString address;
            {
              Statement select(*d->sql, "SELECT user_id, email FROM email_confirm_tokens WHERE "
                                        "confirm_token = ? AND created >= ?");
              const QDateTime oldest = QDateTime::currentDateTimeUtc().addSecs(-s_confirmTokenLifetimeSeconds);
              TANDEL_EXEC_SQL_OR_THROW(select.bind(hash, UserManagerSql::sqlTime(oldest)));
              // An unknown token and an expired one give the same error.
              if (!select.query().next())
                throw NotFoundError("Invalid email confirmation token.");
              userId = select.query().value(0).toInt();
              address = select.query().value(1).toString();
            }
            const User user = findUserSync(userId, IncludeNotConfirmed);
            User result = user;
            // When the address is unchanged and the user already confirmed, nothing is updated and
            // only the tokens are removed.
            if (address != user.email || user.needEmailConfirmation)
            {
              UserFields fields;
              if (address == user.email)
              {
                // The token proves the address the user already has, so this completes the
                // registration. With admin approval required, the user becomes confirmed but
                // approved is set to false.
                fields.needEmailConfirmation = false;
                fields.approved = !approvalRequired;
              }
              else
              {
                fields.email = address;
              }
              // Thrown inside the transaction, so a refused change rolls back and the token stays
              // stored.
              if (std::exception_ptr refusal = updateRefusal(userId, fields))
                std::rethrow_exception(refusal);
              // Joins the running transaction instead of opening its own, and receives the same
              // AfterCommit to queue what must follow the commit.
              result = D::updateInTransaction(*this, userId, fields, 0, after);
            }
            Statement remove(*d->sql, "DELETE FROM email_confirm_tokens WHERE user_id = ?");
            TANDEL_EXEC_SQL_OR_THROW(remove.bind(result.id));
            return result;
          });
      });
  }

} // namespace Tandel
