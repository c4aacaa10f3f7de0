// Tandel/accounts/UserManager.cpp - users, groups, memberships and address
// confirmations over the account tables, with the two caches and six events:
// construction, the built-in records, the reads and the caches. The changes
// of users, groups and confirmations are in UserManagerUsers.cpp,
// UserManagerGroups.cpp and UserManagerConfirmation.cpp.
#include <Tandel/accounts/UserManager.hpp>

#include <Tandel/accounts/UserManagerPrivate.hpp>

#include <QtCore/QHash>

namespace Tandel
{
  using namespace UserManagerSql;

  // The header only declares this destructor; defining it here, outside the class, lets files that
  // include the interface use the type without each emitting the destructor.
  UserFolderTree::~UserFolderTree() = default;

  // Fills both caches from the account tables before it returns, so a cache look-up never meets a
  // half-loaded manager. The load runs as one task on the SQL connection's thread while this
  // thread waits; the task can therefore hold the bare pointer d, since m_d lives until the wait
  // is over.
  UserManager::UserManager(std::weak_ptr<StorageServer> server, SqlConnection* sql) : m_d(std::make_shared<D>())
  {
    if (!sql)
      throw std::invalid_argument("UserManager needs an SQL connection");
    m_d->server = std::move(server);
    m_d->sql = sql;
    D* d = m_d.get();
    auto loaded = Async::via(sql, [d] {
      {
        // Groups are loaded before memberships so that a group without members still gets an
        // entry, an empty set. With groups 1 and 1000 and a single membership of user 100 in group
        // 1, the cache ends as 1 -> {100} and 1000 -> {}.
        Statement groups(*d->sql, "SELECT id FROM groups");
        TANDEL_EXEC_SQL_OR_THROW(groups.query());
        // The lock is taken only once the statement has run, so the mutex covers the reading of
        // the rows and not the execution of the query.
        std::lock_guard lock(d->groupMutex);
        while (groups.query().next())
          d->groupCache.insert(groups.query().value(0).toInt(), {});
      }
      {
        Statement members(*d->sql, "SELECT group_id, user_id FROM group_users");
        TANDEL_EXEC_SQL_OR_THROW(members.query());
        std::lock_guard lock(d->groupMutex);
        // The index operator creates a missing key, so a membership row naming a group that the
        // first query did not return would add that group to the cache.
        while (members.query().next())
          d->groupCache[members.query().value(0).toInt()].insert(members.query().value(1).toInt());
      }
      // The same condition as the ConfirmedOnly look-ups: archived users and those awaiting
      // confirmation stay out of the cache. The two conditions must stay alike, or isCachedUser()
      // and findUserById() would disagree after a restart.
      Statement users(*d->sql, "SELECT id FROM users WHERE NOT archived AND NOT need_email_confirmation");
      TANDEL_EXEC_SQL_OR_THROW(users.query());
      std::lock_guard lock(d->userMutex);
      while (users.query().next())
        d->userCache.insert(users.query().value(0).toInt());
    });
    loaded.wait();
    // Whatever the task threw, the caller gets this one error; the exception leaves the
    // constructor, so no manager with partly filled caches can be used.
    if (!loaded.hasValue())
      throw std::runtime_error("SQL query failed");
  }

  UserManager::~UserManager() = default;

  // Built-in records

  User UserManager::systemUser()
  {
    // Built from constants without reading the database, so it can differ from a stored row with
    // the same id. Fields not set here keep the defaults of User, and the same holds for the other
    // built-in records below.
    User user;
    user.id = systemUserId();
    user.fullName = QStringLiteral("System");
    user.admin = true;
    return user;
  }

  User UserManager::internalServerUser()
  {
    User user;
    user.id = internalServerUserId();
    user.fullName = QStringLiteral("Guest");
    user.admin = true;
    return user;
  }

  User UserManager::defaultGuestUserWithoutGroups()
  {
    User user;
    user.id = guestUserId();
    user.fullName = QStringLiteral("Guest");
    return user;
  }

  Group UserManager::defaultAllUsersGroup()
  {
    Group group;
    group.id = allUsersGroupId();
    group.name = QStringLiteral("All Users");
    group.description = QStringLiteral("All users on this server.");
    return group;
  }

  // Look-ups on the database thread

  User UserManager::findUserSync(int id, FindUserSyncFlags flags)
  {
    // Both texts are built once, at the first call, and shared by all later ones. They differ only
    // in the confirmation test; archived users are excluded from both.
    static const QByteArray confirmedOnly = userSelect("WHERE id = ? AND NOT archived AND NOT need_email_confirmation");
    static const QByteArray withUnconfirmed = userSelect("WHERE id = ? AND NOT archived");
    User user;
    {
      // Only the exact value IncludeNotConfirmed widens the search; any other value falls back to
      // the stricter text.
      Statement select(*m_d->sql, flags == IncludeNotConfirmed ? withUnconfirmed : confirmedOnly);
      TANDEL_EXEC_SQL_OR_THROW(select.bind(id));
      if (!select.query().next())
        throw NotFoundError(userNotFound(id).toStdString());
      readUserRow(user, select.query());
    }
    // The inner block has ended, so the user's statement is destroyed before this call runs
    // another on the same connection. Keep the block when changing this method.
    const std::vector<Group> groups = userGroupsSync(id);
    user.groups = QList<Group>(groups.begin(), groups.end());
    return user;
  }

  // Throws NotFoundError when no row has the id, which the group operations use as their existence
  // test. The id is not selected but copied from the argument, so column 0 is the name and column
  // 1 the description.
  Group UserManager::findGroupSync(int id)
  {
    Statement select(*m_d->sql, "SELECT name, description FROM groups WHERE id = ?");
    TANDEL_EXEC_SQL_OR_THROW(select.bind(id));
    if (!select.query().next())
      throw NotFoundError(QStringLiteral("Couldn't find a group with id %1").arg(id).toStdString());
    Group group;
    group.id = id;
    group.name = select.query().value(0).toString();
    group.description = select.query().value(1).toString();
    return group;
  }

  // An unknown user, or one without memberships, gives an empty list and no error. The inner join
  // also leaves out memberships whose group has no row.
  std::vector<Group> UserManager::userGroupsSync(int userId)
  {
    // In group id order, the order the user list gives them too.
    Statement select(*m_d->sql, "SELECT id, name, description FROM groups g INNER JOIN group_users gu  ON g.id = "
                                "gu.group_id AND gu.user_id = ? ORDER BY g.id");
    TANDEL_EXEC_SQL_OR_THROW(select.bind(userId));
    std::vector<Group> groups;
    while (select.query().next())
    {
      Group group;
      group.id = select.query().value(0).toInt();
      group.name = select.query().value(1).toString();
      group.description = select.query().value(2).toString();
      groups.push_back(std::move(group));
    }
    return groups;
  }

  namespace
  {
    /// Reads every row first: the groups of each user come from another
    /// statement, which must not run while this one still delivers rows.
    std::vector<User> readUsers(QSqlQuery& query)
    {
      std::vector<User> users;
      while (query.next())
      {
        User user;
        readUserRow(user, query);
        users.push_back(std::move(user));
      }
      return users;
    }
  } // namespace

  // Works in two passes: all member rows first, then one userGroupsSync() statement per member, so
  // 50 members cost 51 statements. An unknown group gives an empty list rather than an error, and
  // the order of the members is not fixed because the text has no ORDER BY.
  std::vector<User> UserManager::groupMembersSync(int groupId)
  {
    // The prefix "u." reaches only the first name in s_userColumns. Every other name in that list
    // must therefore exist in just one of the two joined tables, or the statement becomes
    // ambiguous.
    static const QByteArray sql =
      QByteArray("SELECT u.") + s_userColumns +
      " FROM users u INNER JOIN group_users gu  ON u.id = gu.user_id AND gu.group_id = ? AND NOT u.archived";
    std::vector<User> users;
    {
      Statement select(*m_d->sql, sql);
      TANDEL_EXEC_SQL_OR_THROW(select.bind(groupId));
      users = readUsers(select.query());
    }
    for (User& user : users)
    {
      const std::vector<Group> groups = userGroupsSync(user.id);
      user.groups = QList<Group>(groups.begin(), groups.end());
    }
    return users;
  }

  void UserManager::updateLastLoginSync(int id, const QDateTime& time)
  {
    {
      Statement update(*m_d->sql, "UPDATE users SET last_login = ? WHERE id = ? AND NOT archived");
      TANDEL_EXEC_SQL_OR_THROW(update.bind(UserManagerSql::sqlTime(time), id));
      // An UPDATE that matches no row is no SQL error, so the count is what tells an unknown or
      // archived id from a success.
      if (update.query().numRowsAffected() < 1)
        throw NotFoundError(userNotFound(id).toStdString());
    }
    // Raised directly on the calling thread, not queued in an AfterCommit as the group changes do,
    // because this method does not go through D::run. The false says that no password reset took
    // place.
    onUserUpdated.raise(findUserSync(id, ConfirmedOnly), false);
  }

  // Asynchronous look-ups

  Async::Future<std::vector<User>> UserManager::groupMembers(int groupId)
  {
    return Async::via(m_d->sql, [this, groupId] { return groupMembersSync(groupId); });
  }

  // Reads users and memberships in two statements and joins them in memory, so the number of
  // statements stays at two however many users there are.
  Async::Future<std::vector<User>> UserManager::listUsers()
  {
    return Async::via(m_d->sql, [this] {
      static const QByteArray sql = userSelect("WHERE NOT archived AND NOT need_email_confirmation AND id >= ?");
      std::vector<User> users;
      {
        Statement select(*m_d->sql, sql);
        // From 2 on: every confirmed account but the system user.
        TANDEL_EXEC_SQL_OR_THROW(select.bind(2));
        users = readUsers(select.query());
      }
      // Every membership in one statement, not one statement per user.
      QHash<int, QList<Group>> groupsOfUser;
      {
        // Sorted by group id within each user, which gives each list the order userGroupsSync()
        // produces. Rows (1000, 1) and (1000, 1001) make the list [1, 1001] for user 1000.
        Statement select(*m_d->sql, "SELECT gu.user_id, g.id, g.name, g.description FROM groups g INNER JOIN "
                                    "group_users gu ON g.id = gu.group_id ORDER BY gu.user_id, g.id");
        TANDEL_EXEC_SQL_OR_THROW(select.query());
        while (select.query().next())
        {
          Group group;
          group.id = select.query().value(1).toInt();
          group.name = select.query().value(2).toString();
          group.description = select.query().value(3).toString();
          groupsOfUser[select.query().value(0).toInt()].append(std::move(group));
        }
      }
      // value() returns an empty list for a user without memberships and inserts nothing. Entries
      // of users that the first statement left out, such as unconfirmed ones, are never looked up.
      for (User& user : users)
        user.groups = groupsOfUser.value(user.id);
      return users;
    });
  }

  Async::Future<std::vector<Group>> UserManager::listGroups()
  {
    return Async::via(m_d->sql, [this] {
      // No ORDER BY, so callers that need a fixed order must sort the result themselves.
      Statement select(*m_d->sql, "SELECT id, name, description FROM groups");
      TANDEL_EXEC_SQL_OR_THROW(select.query());
      std::vector<Group> groups;
      while (select.query().next())
      {
        Group group;
        group.id = select.query().value(0).toInt();
        group.name = select.query().value(1).toString();
        group.description = select.query().value(2).toString();
        groups.push_back(std::move(group));
      }
      return groups;
    });
  }

  Async::Future<User> UserManager::findUserById(int id)
  {
    return Async::via(m_d->sql, [this, id] { return findUserSync(id, ConfirmedOnly); });
  }

  Async::Future<User> UserManager::findUserByEmail(const QString& email)
  {
    // The address is lowered before the task is queued and then compared exactly, so this finds
    // only addresses stored in lower case. Whatever stores an address must keep to that form.
    return Async::via(m_d->sql, [this, email = email.toLower()] {
      static const QByteArray sql = userSelect("WHERE email = ? AND NOT archived AND NOT need_email_confirmation");
      User user;
      {
        Statement select(*m_d->sql, sql);
        TANDEL_EXEC_SQL_OR_THROW(select.bind(email));
        // An unknown address, an archived user and one still awaiting confirmation all end in this
        // same message, so the caller cannot tell these cases apart.
        if (!select.query().next())
          throw NotFoundError("Invalid username or password.");
        readUserRow(user, select.query());
      }
      const std::vector<Group> groups = userGroupsSync(user.id);
      user.groups = QList<Group>(groups.begin(), groups.end());
      return user;
    });
  }

  Async::Future<User> UserManager::findNotConfirmedUser(const QString& email)
  {
    return Async::via(m_d->sql, [this, email = email.toLower()] {
      static const QByteArray sql = userSelect("WHERE email = ? AND NOT archived AND need_email_confirmation");
      // This statement may stay open until the return, since no second one runs here: the groups
      // are deliberately left empty.
      Statement select(*m_d->sql, sql);
      TANDEL_EXEC_SQL_OR_THROW(select.bind(email));
      if (!select.query().next())
        throw NotFoundError("Unable to find not confirmed user.");
      User user;
      readUserRow(user, select.query());
      return user;
    });
  }

  // Reads the stored guest row, unlike defaultGuestUserWithoutGroups(), so it fails with
  // NotFoundError when the database has no confirmed user 100.
  Async::Future<User> UserManager::guestUser() { return findUserById(guestUserId()); }

  Async::Future<Group> UserManager::findGroupById(int id)
  {
    return Async::via(m_d->sql, [this, id] { return findGroupSync(id); });
  }

  Async::Future<Group> UserManager::allUsersGroup() { return findGroupById(allUsersGroupId()); }

  // Caches

  // A plain copy of a Qt container shares its data with the cache until one
  // of them changes; the database thread would then change in place what a
  // caller on another thread still reads once the copy's count dropped back
  // (the count is read without ordering). Each copy is made whole under the
  // lock instead.
  QSet<int> UserManager::cachedUsers() const
  {
    std::lock_guard lock(m_d->userMutex);
    QSet<int> copy = m_d->userCache;
    copy.detach();
    return copy;
  }

  QMap<int, QSet<int>> UserManager::cachedGroups() const
  {
    std::lock_guard lock(m_d->groupMutex);
    QMap<int, QSet<int>> copy = m_d->groupCache;
    // The non-const begin() detaches the outer map, but that copies only the set handles, which
    // still point to the cache's data. Detaching each set as well completes the separation; with
    // either step missing, a reader could share data with the database thread.
    for (auto it = copy.begin(); it != copy.end(); ++it)
      it->detach();
    return copy;
  }

  // The answer is true for the moment of the lock only; the database thread may add or remove the
  // id right after it.
  bool UserManager::isCachedUser(int id) const
  {
    std::lock_guard lock(m_d->userMutex);
    return m_d->userCache.contains(id);
  }

  bool UserManager::isCachedGroup(int id) const
  {
    std::lock_guard lock(m_d->groupMutex);
    return m_d->groupCache.contains(id);
  }

  // Modes and maintenance

  void UserManager::initInternalServer()
  {
    // Set at once, before the queued task has run, so isInternalServer() can already be true while
    // the user's row is not yet stored.
    m_d->internalServer = true;
    D* d = m_d.get();
    (void)D::run<Async::Unit>(m_d, "initInternalServer", true, {}, [d](D::AfterCommit& after) {
      // Inserts the row or overwrites the one with the same key; SQLite says
      // REPLACE, PostgreSQL an upsert.
      const bool onPostgres = d->sql->db().driverName() == QLatin1String("QPSQL");
      const User user = internalServerUser();
      {
        // Repeatable at every start in both forms. They differ for columns not named here: REPLACE
        // deletes the old row and inserts a new one, so those columns return to their defaults,
        // while the PostgreSQL upsert leaves them as they were.
        Statement upsert(*d->sql, onPostgres ? "INSERT INTO users (id, admin, full_name) VALUES (?, ?, ?) ON CONFLICT "
                                               "(id) DO UPDATE SET admin = EXCLUDED.admin, full_name = "
                                               "EXCLUDED.full_name"
                                             : "REPLACE INTO users (id, admin, full_name) VALUES (?, ?, ?)");
        TANDEL_EXEC_SQL_OR_THROW(upsert.bind(user.id, user.admin, user.fullName));
      }
      {
        Statement member(*d->sql, onPostgres
                                    ? "INSERT INTO group_users (user_id, group_id) VALUES (?, ?) ON CONFLICT DO NOTHING"
                                    : "REPLACE INTO group_users (user_id, group_id) VALUES (?, ?)");
        TANDEL_EXEC_SQL_OR_THROW(member.bind(user.id, allUsersGroupId()));
      }
      // addMember() takes the group first and the user second, the reverse of the bind above. Both
      // are plain integers, so the compiler would not notice a swap.
      after.cacheChanges.push_back([d, id = user.id] { d->addMember(allUsersGroupId(), id); });
      return Async::Unit();
    });
  }

  bool UserManager::isInternalServer() const { return m_d->internalServer; }

  // The order of the two deletions matters: expired tokens go first, so a registration whose only
  // token has just been removed is found without one and goes in the same run. Reversed, it would
  // stay until the next run.
  void UserManager::runDbGarbageCollection()
  {
    D* d = m_d.get();
    // Nobody waits: a failure ends the task, logged by the statement.
    (void)D::run<Async::Unit>(m_d, "runDbGarbageCollection", false, {}, [d](D::AfterCommit&) {
      {
        Statement expired(*d->sql, "DELETE FROM email_confirm_tokens WHERE created < ?");
        // The same limit as in confirmEmail(), taken from the same constant, so a token that can
        // still be redeemed is not removed here. With a lifetime of one day, a token stored 25
        // hours ago goes and one stored 23 hours ago stays.
        const QDateTime oldest = QDateTime::currentDateTimeUtc().addSecs(-s_confirmTokenLifetimeSeconds);
        TANDEL_EXEC_SQL_OR_THROW(expired.bind(UserManagerSql::sqlTime(oldest)));
      }
      // An unconfirmed registration goes with its last token.
      Statement stale(*d->sql, "DELETE FROM users WHERE need_email_confirmation AND id NOT in (SELECT user_id FROM "
                               "email_confirm_tokens)");
      TANDEL_EXEC_SQL_OR_THROW(stale.query());
      return Async::Unit();
    });
  }

  SqlConnection* UserManager::sql() const { return m_d->sql; }

  void UserManager::setFolderTree(std::shared_ptr<UserFolderTree> folderTree)
  {
    m_d->folderTree = std::move(folderTree);
  }
} // namespace Tandel
