// Tandel/accounts/UserManagerUsers.cpp - creating, changing and deleting users,
// and forcing a password reset.
#include <Tandel/accounts/UserManager.hpp>

#include <Tandel/accounts/UserManagerPrivate.hpp>

namespace Tandel
{
  using namespace UserManagerSql;


  Async::Future<User> UserManager::createUser(UserFields fields)
  {
    auto context = m_d->takeFolderContext();
    if (!context)
      return Async::makeFuture<User>(context.error());
    if (!fields.fullName)
      return Async::makeFuture<User>(MissingFieldError("Missing user full name"));
    if (fields.email && !matchesEmailPattern(*fields.email))
      return Async::makeFuture<User>(std::invalid_argument("Invalid email address"));

    D* d = m_d.get();
    return D::run<User>(
      m_d, "createUser", true, std::move(*context),
      [this, d, fields = std::move(fields)](D::AfterCommit& after) mutable {
        // A user awaiting confirmation always starts unapproved.
        if (fields.needEmailConfirmation.value_or(false))
          fields.approved = false;
        Columns columns = fillFields(fields);
        if (fields.passwordHash)
          columns.emplace_back("password_timestamp", UserManagerSql::sqlTime(QDateTime::currentDateTimeUtc()));
        const int id = insertRow(*d->sql, "users", columns, "email", "This email address is already in use");
        User user = findUserSync(id, IncludeNotConfirmed);
        if (user.needEmailConfirmation)
          return user;

        const Group all = findGroupSync(allUsersGroupId());
        {
          Statement member(*d->sql, s_insertMembership);
          TANDEL_EXEC_SQL_OR_THROW(member.bind(id, all.id));
        }
        user = findUserSync(id, ConfirmedOnly);
        after.cacheChanges.push_back([d, id, group = all.id] {
          d->addMember(group, id);
          d->addConfirmedUser(id);
        });
        after.events.push_back([this, user, all] {
          onUserCreated.raise(user);
          onGroupUpdated.raise(all);
        });
        after.folderStep = [user](UserFolderTree& tree) { tree.createHomeFolder(user); };
        return user;
      });
  }


  Async::Future<User> UserManager::updateUser(int id, UserFields fields)
  {
    auto context = m_d->takeFolderContext();
    if (!context)
      return Async::makeFuture<User>(context.error());
    if (std::exception_ptr refusal = updateRefusal(id, fields))
      return Async::makeFuture<User>(refusal);
    if (fields.email && !matchesEmailPattern(*fields.email))
      return Async::makeFuture<User>(std::invalid_argument("Invalid email address"));

    const int historyLength = m_d->settings().passwordHistoryCount();
    return D::run<User>(m_d, "updateUser", true, std::move(*context),
                        [this, id, historyLength, fields = std::move(fields)](D::AfterCommit& after) {
                          return D::updateInTransaction(*this, id, fields, historyLength, after);
                        });
  }

  User UserManager::D::updateInTransaction(UserManager& manager, int id, const UserFields& fields, int historyLength,
                                           AfterCommit& done)
  {
    D* d = manager.m_d.get();
    SqlConnection& sql = *d->sql;
    // An unconfirmed user can only be changed together with its flag.
    const UserManager::FindUserSyncFlags flags =
      fields.needEmailConfirmation ? UserManager::IncludeNotConfirmed : UserManager::ConfirmedOnly;
    const User before = manager.findUserSync(id, flags);
    if (fields.needEmailConfirmation.value_or(false))
    {
      if (!before.needEmailConfirmation)
        throw PermissionDeniedError("It is forbidden to unconfirm user");
    }
    else if (!before.needEmailConfirmation && fields.approved && !*fields.approved && before.approved)
    {
      throw PermissionDeniedError("It is forbidden to unapprove user");
    }

    Columns columns = fillFields(fields);
    if (columns.empty())
      return before;
    if (fields.passwordHash)
    {
      const QStringList history = nextPasswordHistory(before, historyLength);
      columns.emplace_back("password_history", history.isEmpty() ? nullText() : QVariant(formatSqlTextArray(history)));
      columns.emplace_back("password_timestamp", UserManagerSql::sqlTime(QDateTime::currentDateTimeUtc()));
    }
    {
      Statement update(sql, updateText("users", columns, " WHERE id = ? AND NOT archived"));
      bindColumns(update.query(), columns);
      update.query().bindValue(static_cast<int>(columns.size()), id);
      if (!TANDEL_EXEC_SQL(update.query()))
      {
        if (errorText(update.query()).contains(QLatin1String("email")))
          throw DuplicateError("This email address is already in use");
        throw databaseError(update.query());
      }
    }
    const User changed = manager.findUserSync(id, flags);
    if (changed == before)
      return changed;

    if (before.needEmailConfirmation)
    {
      if (changed.needEmailConfirmation)
        return changed;
      // Just confirmed: the user joins "All Users" and the server.
      const Group all = manager.findGroupSync(UserManager::allUsersGroupId());
      {
        Statement member(sql, s_insertMembership);
        TANDEL_EXEC_SQL_OR_THROW(member.bind(id, all.id));
      }
      done.cacheChanges.push_back([d, id, group = all.id] {
        d->addMember(group, id);
        d->addConfirmedUser(id);
      });
      done.events.push_back([&manager, changed, all] {
        manager.onUserCreated.raise(changed);
        manager.onGroupUpdated.raise(all);
      });
      done.folderStep = homeFolderStep(changed);
      return changed;
    }

    done.events.push_back([&manager, changed] { manager.onUserUpdated.raise(changed, false); });
    if (changed.fullName != before.fullName)
      done.folderStep = homeFolderStep(changed);
    return changed;
  }

  Async::Future<Async::Unit> UserManager::deleteUser(int id)
  {
    auto context = m_d->takeFolderContext();
    if (!context)
      return Async::makeFuture<Async::Unit>(context.error());
    if (isReservedUserId(id))
      return Async::makeFuture<Async::Unit>(PermissionDeniedError("This user can't be deleted"));

    D* d = m_d.get();
    return D::run<Async::Unit>(m_d, "deleteUser", true, std::move(*context), [this, d, id](D::AfterCommit& after) {
      const std::vector<Group> groups = userGroupsSync(id);
      {
        // Archived, never removed: the row keeps the id taken.
        Statement archive(*d->sql, "UPDATE users SET full_name = ?, email = ?, password_hash = ?, admin = ?, "
                                   "archived = ? WHERE id = ? AND NOT archived");
        TANDEL_EXEC_SQL_OR_THROW(archive.bind(QStringLiteral("Deleted user #%1").arg(id),
                                              QStringLiteral("deleted user #%1").arg(id), nullText(), false, true, id));
        if (archive.query().numRowsAffected() < 1)
          throw NotFoundError("User not found");
      }
      for (const char* text :
           {"DELETE FROM group_users WHERE user_id = ?", "DELETE FROM access_tokens WHERE user_id = ?",
            "DELETE FROM user_permissions WHERE user_id = ?"})
      {
        Statement remove(*d->sql, text);
        TANDEL_EXEC_SQL_OR_THROW(remove.bind(id));
      }
      bool wasConfirmed = false;
      {
        Statement state(*d->sql, "SELECT need_email_confirmation FROM users WHERE id = ?");
        TANDEL_EXEC_SQL_OR_THROW(state.bind(id));
        if (!state.query().next())
          throw NotFoundError("User not found");
        wasConfirmed = !state.query().value(0).toBool();
      }
      after.cacheChanges.push_back([d, id] {
        {
          std::lock_guard lock(d->groupMutex);
          for (QSet<int>& members : d->groupCache)
            members.remove(id);
        }
        std::lock_guard lock(d->userMutex);
        d->userCache.remove(id);
      });
      after.events.push_back([this, id, wasConfirmed, groups] {
        if (wasConfirmed)
          onUserDeleted.raise(id);
        for (const Group& group : groups)
          onGroupUpdated.raise(group);
      });
      after.folderStep = [id](UserFolderTree& tree) { tree.deleteUserContent(id); };
      return Async::Unit();
    });
  }

  Async::Future<User> UserManager::forcePasswordReset(int id)
  {
    auto context = m_d->takeFolderContext();
    if (!context)
      return Async::makeFuture<User>(context.error());

    D* d = m_d.get();
    return D::run<User>(m_d, "forcePasswordReset", true, std::move(*context), [this, d, id](D::AfterCommit& after) {
      {
        Statement clear(
          *d->sql, "UPDATE users SET password_hash = NULL, password_timestamp = NULL WHERE id = ? AND NOT archived");
        TANDEL_EXEC_SQL_OR_THROW(clear.bind(id));
      }
      {
        // The sign-ins end with the password: login tokens expire, API tokens
        // (which never do) stay.
        Statement tokens(*d->sql, "DELETE FROM access_tokens WHERE user_id = ? AND valid_until IS NOT NULL");
        TANDEL_EXEC_SQL_OR_THROW(tokens.bind(id));
      }
      User user = findUserSync(id, ConfirmedOnly);
      after.events.push_back([this, user] { onUserUpdated.raise(user, true); });
      return user;
    });
  }
} // namespace Tandel
