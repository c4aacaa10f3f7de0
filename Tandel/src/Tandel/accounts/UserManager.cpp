// Tandel/accounts/UserManager.cpp - users, groups, memberships and address
// confirmations over the account tables, with the two caches and six events.
#include <Tandel/accounts/UserManager.hpp>

#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/CheckedSql.hpp>
#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/accounts/UserFolderTree.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QLocale>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Tandel
{
  namespace
  {
    /// The result columns that `readUserRow` reads, in its order.
    constexpr char s_userColumns[] = "id, full_name, email, password_hash, admin, blocked, "
                                     "need_email_confirmation, approved, created, last_login, "
                                     "password_history, password_timestamp";

    /// A confirmation token is valid for one day after it was stored.
    constexpr int s_confirmTokenLifetimeSeconds = 86400;

    QByteArray userSelect(const char* rest) { return QByteArray("SELECT ") + s_userColumns + " FROM users " + rest; }

    /// A UTC time in the one text form of the account tables
    /// ("2024-01-31T12:34:56.789Z"): on SQLite the text comparison of such
    /// times is their order, and PostgreSQL reads the same text into a
    /// timestamp without zone unchanged, whatever zone either side runs in.
    QVariant sqlTime(const QDateTime& time)
    {
      return QLocale::c().toString(time.toUTC(), QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz")) + QLatin1Char('Z');
    }

    QVariant nullText() { return QVariant(QVariant::String); }

    /// A statement of the connection's cache. Finished when the scope ends,
    /// so that no read keeps its result (and on SQLite its read lock) longer.
    class Statement
    {
    public:
      Statement(SqlConnection& connection, const QByteArray& sql) : m_query(connection.preparedQueries().query(sql)) {}
      ~Statement() { m_query.finish(); }
      Statement(const Statement&) = delete;
      Statement& operator=(const Statement&) = delete;

      /// Binds the values in order, from the first placeholder on.
      template <typename... Values>
      QSqlQuery& bind(const Values&... values)
      {
        int index = 0;
        (m_query.bindValue(index++, QVariant(values)), ...);
        return m_query;
      }
      QSqlQuery& query() { return m_query; }

    private:
      QSqlQuery& m_query;
    };

    /// The (column, value) pairs of a generated statement.
    using Columns = std::vector<std::pair<QByteArray, QVariant>>;

    Columns fillFields(const UserFields& fields)
    {
      Columns columns;
      if (fields.fullName)
        columns.emplace_back("full_name", *fields.fullName);
      if (fields.email)
        columns.emplace_back("email", fields.email->toLower());
      if (fields.passwordHash)
        columns.emplace_back("password_hash",
                             fields.passwordHash->isEmpty() ? nullText() : QVariant(fields.passwordHash->combined()));
      if (fields.admin)
        columns.emplace_back("admin", *fields.admin);
      if (fields.blocked)
        columns.emplace_back("blocked", *fields.blocked);
      if (fields.needEmailConfirmation)
        columns.emplace_back("need_email_confirmation", *fields.needEmailConfirmation);
      if (fields.approved)
        columns.emplace_back("approved", *fields.approved);
      return columns;
    }

    Columns fillFields(const GroupFields& fields)
    {
      Columns columns;
      if (fields.name)
        columns.emplace_back("name", *fields.name);
      if (fields.description)
        columns.emplace_back("description", *fields.description);
      return columns;
    }

    QByteArray insertText(const char* table, const Columns& columns)
    {
      QByteArray sql = QByteArray("INSERT INTO ") + table + ' ';
      if (columns.empty())
        return sql + "DEFAULT VALUES";
      QByteArrayList names;
      for (const auto& column : columns)
        names << column.first;
      sql += '(' + names.join(", ") + ") VALUES (?";
      for (size_t i = 1; i < columns.size(); ++i)
        sql += ", ?";
      return sql + ')';
    }

    QByteArray updateText(const char* table, const Columns& columns, const char* where)
    {
      if (columns.empty())
        throw std::invalid_argument("Need to have at least one value to update");
      QByteArrayList assignments;
      for (const auto& column : columns)
        assignments << column.first + " = ?";
      return QByteArray("UPDATE ") + table + " SET " + assignments.join(", ") + where;
    }

    void bindColumns(QSqlQuery& query, const Columns& columns)
    {
      int index = 0;
      for (const auto& column : columns)
        query.bindValue(index++, column.second);
    }

    QString errorText(const QSqlQuery& query) { return query.lastError().text(); }

    std::runtime_error databaseError(const QSqlQuery& query)
    {
      return std::runtime_error(errorText(query).toStdString());
    }

    /// Inserts one row and answers its id; a unique violation on
    /// `uniqueColumn` fails with DuplicateError(`duplicateText`).
    int insertRow(SqlConnection& sql, const char* table, const Columns& columns, const char* uniqueColumn,
                  const char* duplicateText)
    {
      Statement insert(sql, insertText(table, columns));
      bindColumns(insert.query(), columns);
      if (!TANDEL_EXEC_SQL(insert.query()))
      {
        if (errorText(insert.query()).contains(QLatin1String(uniqueColumn)))
          throw DuplicateError(duplicateText);
        throw databaseError(insert.query());
      }
      return insert.query().lastInsertId().toInt();
    }

    QString userNotFound(int id) { return QStringLiteral("Couldn't find a user with id %1").arg(id); }

    /// The reserved-account rules of an update, tested before anything runs.
    std::exception_ptr updateRefusal(int id, const UserFields& fields)
    {
      if (!UserManager::isReservedUserId(id))
        return nullptr;
      if (id == UserManager::systemUserId())
        return std::make_exception_ptr(PermissionDeniedError("System user can't be modified"));
      if (id != UserManager::guestUserId())
        return std::make_exception_ptr(PermissionDeniedError("This user can't be modified"));
      // The guest may change only its flags.
      if (fields.fullName || fields.email || fields.passwordHash || fields.admin)
        return std::make_exception_ptr(PermissionDeniedError("Guest user can't be modified"));
      return nullptr;
    }

    /// The history after a password change: the previous hash appended, the
    /// oldest entries dropped until at most `length` remain.
    QStringList nextPasswordHistory(const User& before, int length)
    {
      QStringList history = before.passwordHistory;
      history << before.passwordHash.combined();
      while (history.size() > std::max(length, 0))
        history.removeFirst();
      return history;
    }

  } // namespace

  UserFolderTree::~UserFolderTree() = default;

  class UserManager::D
  {
  public:
    /// What an operation does once its statements are committed: cache
    /// changes, then events (both on the database thread), then the
    /// folder-tree step on the main thread.
    struct AfterCommit
    {
      std::vector<std::function<void()>> cacheChanges;
      std::vector<std::function<void()>> events;
      std::function<void(UserFolderTree&)> folderStep;
    };

    /// A value with the folder-tree step still to follow it.
    template <typename T>
    struct Committed
    {
      T value;
      std::function<void(UserFolderTree&)> folderStep;
    };

    /// The statements of one user update inside the caller's transaction,
    /// and what follows their commit. `historyLength` is the configured
    /// password-history length.
    static User updateInTransaction(UserManager& manager, int id, const UserFields& fields, int historyLength,
                                    AfterCommit& done);

    std::weak_ptr<StorageServer> server;
    SqlConnection* sql = nullptr;
    std::atomic<bool> internalServer{false};

    /// Written only on the database thread; read from any thread by copy.
    mutable std::mutex groupMutex;
    QMap<int, QSet<int>> groupCache;
    mutable std::mutex userMutex;
    QSet<int> userCache;

    /// Main thread only.
    std::shared_ptr<UserFolderTree> folderTree;

    /// What a main-thread step needs, taken on the calling thread when the
    /// operation is called: the server documents (kept alive until the step
    /// ran) and the main-thread executor. Empty for operations without one.
    struct FolderContext
    {
      std::shared_ptr<ServerDocuments> documents;
      std::shared_ptr<Async::Executor> mainExecutor;
    };

    /// The context when the server has its documents and a folder tree,
    /// else the refusal that the operations touching home folders fail with.
    std::expected<FolderContext, std::exception_ptr> takeFolderContext() const
    {
      std::shared_ptr<StorageServer> owner = server.lock();
      std::shared_ptr<ServerDocuments> documents = owner ? owner->documents() : nullptr;
      if (!documents)
        return std::unexpected(std::make_exception_ptr(std::runtime_error("ServerDocuments not found")));
      if (!owner->serverIndex())
        return std::unexpected(std::make_exception_ptr(std::runtime_error("ServerIndex not found")));
      return FolderContext{std::move(documents), owner->mainThreadExecutor()};
    }

    Settings settings() const
    {
      std::shared_ptr<StorageServer> owner = server.lock();
      return owner ? owner->settings() : Settings();
    }

    void addMember(int groupId, int userId)
    {
      std::lock_guard lock(groupMutex);
      groupCache[groupId].insert(userId);
    }

    void addConfirmedUser(int userId)
    {
      std::lock_guard lock(userMutex);
      userCache.insert(userId);
    }

    /// The account rows outlive a power loss too, where commits do not wait
    /// for the disk. The change is committed either way, so a failure here
    /// is only logged and what follows the commit still happens.
    void makeDurable(const char* what)
    {
      if (!sql->makeCommitsDurable())
        Torvik::Trace::error("UserManager::%s # Could not make the committed change durable", what);
    }

    /// Runs `work` on the database thread, inside one transaction when
    /// `transaction` is set; after the commit the caches change and the
    /// events are raised, and the folder-tree step runs on the main thread
    /// before the future completes. A failure anywhere before the commit
    /// leaves the tables, caches and listeners untouched.
    ///
    /// Nothing here locks the server from the database thread: the last
    /// reference to it must never be dropped there (its destruction stops
    /// and joins that very thread).
    template <typename T, typename Work>
    static Async::Future<T> run(const std::shared_ptr<D>& self, const char* what, bool transaction,
                                FolderContext context, Work work)
    {
      SqlConnection* connection = self->sql;
      auto committed = Async::via(connection, [self, what, transaction, work = std::move(work)]() mutable {
        AfterCommit after;
        std::optional<T> value;
        if (transaction)
        {
          self->sql->inTransaction(what, [&] {
            value.emplace(work(after));
            return true;
          });
          self->makeDurable(what);
        }
        else
        {
          value.emplace(work(after));
        }
        for (auto& change : after.cacheChanges)
          change();
        for (auto& event : after.events)
          event();
        return Committed<T>{std::move(*value), std::move(after.folderStep)};
      });
      return std::move(committed).thenValue(
        [self, context = std::move(context)](Committed<T>&& done) mutable -> Async::Future<T> {
          if (!done.folderStep || !context.mainExecutor)
            return Async::makeFuture<T>(std::move(done.value));
          Async::Executor* main = context.mainExecutor.get();
          return Async::via(main, [self, context = std::move(context), done = std::move(done)]() mutable {
            // The folder tree is asked for again: it may have gone since the call.
            std::shared_ptr<StorageServer> owner = self->server.lock();
            if (owner && owner->serverIndex() && self->folderTree)
              done.folderStep(*self->folderTree);
            return std::move(done.value);
          });
        });
    }
  };

  UserManager::UserManager(std::weak_ptr<StorageServer> server, SqlConnection* sql) : m_d(std::make_shared<D>())
  {
    if (!sql)
      throw std::invalid_argument("UserManager needs an SQL connection");
    m_d->server = std::move(server);
    m_d->sql = sql;
    D* d = m_d.get();
    auto loaded = Async::via(sql, [d] {
      {
        Statement groups(*d->sql, "SELECT id FROM groups");
        TANDEL_EXEC_SQL_OR_THROW(groups.query());
        std::lock_guard lock(d->groupMutex);
        while (groups.query().next())
          d->groupCache.insert(groups.query().value(0).toInt(), {});
      }
      {
        Statement members(*d->sql, "SELECT group_id, user_id FROM group_users");
        TANDEL_EXEC_SQL_OR_THROW(members.query());
        std::lock_guard lock(d->groupMutex);
        while (members.query().next())
          d->groupCache[members.query().value(0).toInt()].insert(members.query().value(1).toInt());
      }
      Statement users(*d->sql, "SELECT id FROM users WHERE NOT archived AND NOT need_email_confirmation");
      TANDEL_EXEC_SQL_OR_THROW(users.query());
      std::lock_guard lock(d->userMutex);
      while (users.query().next())
        d->userCache.insert(users.query().value(0).toInt());
    });
    loaded.wait();
    if (!loaded.hasValue())
      throw std::runtime_error("SQL query failed");
  }

  UserManager::~UserManager() = default;

  // Built-in records

  User UserManager::systemUser()
  {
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
    static const QByteArray confirmedOnly = userSelect("WHERE id = ? AND NOT archived AND NOT need_email_confirmation");
    static const QByteArray withUnconfirmed = userSelect("WHERE id = ? AND NOT archived");
    User user;
    {
      Statement select(*m_d->sql, flags == IncludeNotConfirmed ? withUnconfirmed : confirmedOnly);
      TANDEL_EXEC_SQL_OR_THROW(select.bind(id));
      if (!select.query().next())
        throw NotFoundError(userNotFound(id).toStdString());
      readUserRow(user, select.query());
    }
    const std::vector<Group> groups = userGroupsSync(id);
    user.groups = QList<Group>(groups.begin(), groups.end());
    return user;
  }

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

  std::vector<Group> UserManager::userGroupsSync(int userId)
  {
    Statement select(*m_d->sql, "SELECT id, name, description FROM groups g INNER JOIN group_users gu  ON g.id = "
                                "gu.group_id AND gu.user_id = ?");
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

  std::vector<User> UserManager::groupMembersSync(int groupId)
  {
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
      TANDEL_EXEC_SQL_OR_THROW(update.bind(sqlTime(time), id));
      if (update.query().numRowsAffected() < 1)
        throw NotFoundError(userNotFound(id).toStdString());
    }
    onUserUpdated.raise(findUserSync(id, ConfirmedOnly), false);
  }

  // Asynchronous look-ups

  Async::Future<std::vector<User>> UserManager::groupMembers(int groupId)
  {
    return Async::via(m_d->sql, [this, groupId] { return groupMembersSync(groupId); });
  }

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
      for (User& user : users)
      {
        const std::vector<Group> groups = userGroupsSync(user.id);
        user.groups = QList<Group>(groups.begin(), groups.end());
      }
      return users;
    });
  }

  Async::Future<std::vector<Group>> UserManager::listGroups()
  {
    return Async::via(m_d->sql, [this] {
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
    return Async::via(m_d->sql, [this, email = email.toLower()] {
      static const QByteArray sql = userSelect("WHERE email = ? AND NOT archived AND NOT need_email_confirmation");
      User user;
      {
        Statement select(*m_d->sql, sql);
        TANDEL_EXEC_SQL_OR_THROW(select.bind(email));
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
      Statement select(*m_d->sql, sql);
      TANDEL_EXEC_SQL_OR_THROW(select.bind(email));
      if (!select.query().next())
        throw NotFoundError("Unable to find not confirmed user.");
      User user;
      readUserRow(user, select.query());
      return user;
    });
  }

  Async::Future<User> UserManager::guestUser() { return findUserById(guestUserId()); }

  Async::Future<Group> UserManager::findGroupById(int id)
  {
    return Async::via(m_d->sql, [this, id] { return findGroupSync(id); });
  }

  Async::Future<Group> UserManager::allUsersGroup() { return findGroupById(allUsersGroupId()); }

  // Users

  namespace
  {
    constexpr char s_insertMembership[] = "INSERT INTO group_users (user_id, group_id) VALUES (?, ?)";
  } // namespace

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
    return D::run<User>(m_d, "createUser", true, std::move(*context),
                        [this, d, fields = std::move(fields)](D::AfterCommit& after) mutable {
                          // A user awaiting confirmation always starts unapproved.
                          if (fields.needEmailConfirmation.value_or(false))
                            fields.approved = false;
                          Columns columns = fillFields(fields);
                          if (fields.passwordHash)
                            columns.emplace_back("password_timestamp", sqlTime(QDateTime::currentDateTimeUtc()));
                          const int id =
                            insertRow(*d->sql, "users", columns, "email", "This email address is already in use");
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

  namespace
  {
    /// The home folder follows a confirmed user's name: renamed when it
    /// exists, made when it does not (yet).
    std::function<void(UserFolderTree&)> homeFolderStep(const User& user)
    {
      return [user](UserFolderTree& tree) {
        if (tree.hasHomeFolder(user.id))
          tree.renameHomeFolder(user);
        else
          tree.createHomeFolder(user);
      };
    }
  } // namespace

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
      columns.emplace_back("password_timestamp", sqlTime(QDateTime::currentDateTimeUtc()));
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

  // Groups and memberships

  Async::Future<Group> UserManager::createGroup(GroupFields fields)
  {
    if (!fields.name)
      return Async::makeFuture<Group>(MissingFieldError("Missing group name"));
    D* d = m_d.get();
    return D::run<Group>(m_d, "createGroup", true, {}, [this, d, fields = std::move(fields)](D::AfterCommit& after) {
      const Columns columns = fillFields(fields);
      const int id = insertRow(*d->sql, "groups", columns, "name", "This group name is already in use");
      const Group group = findGroupSync(id);
      after.cacheChanges.push_back([d, id] {
        std::lock_guard lock(d->groupMutex);
        d->groupCache.insert(id, {});
      });
      after.events.push_back([this, group] { onGroupCreated.raise(group); });
      return group;
    });
  }

  Async::Future<Group> UserManager::updateGroup(int id, GroupFields fields)
  {
    if (isReservedGroupId(id))
      return Async::makeFuture<Group>(PermissionDeniedError("This group can't be modified"));
    D* d = m_d.get();
    return D::run<Group>(m_d, "updateGroup", true, {},
                         [this, d, id, fields = std::move(fields)](D::AfterCommit& after) {
                           const Columns columns = fillFields(fields);
                           const Group before = findGroupSync(id);
                           if (columns.empty())
                             return before;
                           {
                             Statement update(*d->sql, updateText("groups", columns, " WHERE id = ?"));
                             bindColumns(update.query(), columns);
                             update.query().bindValue(static_cast<int>(columns.size()), id);
                             TANDEL_EXEC_SQL_OR_THROW(update.query());
                           }
                           const Group changed = findGroupSync(id);
                           if (!(changed == before))
                             after.events.push_back([this, changed] { onGroupUpdated.raise(changed); });
                           return changed;
                         });
  }

  Async::Future<Async::Unit> UserManager::deleteGroup(int id)
  {
    if (isReservedGroupId(id))
      return Async::makeFuture<Async::Unit>(PermissionDeniedError("This group can't be deleted"));
    D* d = m_d.get();
    return D::run<Async::Unit>(m_d, "deleteGroup", true, {}, [this, d, id](D::AfterCommit& after) {
      const std::vector<User> members = groupMembersSync(id);
      {
        Statement remove(*d->sql, "DELETE FROM groups WHERE id = ?");
        TANDEL_EXEC_SQL_OR_THROW(remove.bind(id));
        if (remove.query().numRowsAffected() < 1)
          throw NotFoundError("Group not found");
      }
      // The group's memberships and explicit permissions go with it, so that
      // no later read or cache load finds rows of a group that is gone.
      for (const char* text :
           {"DELETE FROM group_users WHERE group_id = ?", "DELETE FROM group_permissions WHERE group_id = ?"})
      {
        Statement remove(*d->sql, text);
        TANDEL_EXEC_SQL_OR_THROW(remove.bind(id));
      }
      after.cacheChanges.push_back([d, id] {
        std::lock_guard lock(d->groupMutex);
        d->groupCache.remove(id);
      });
      after.events.push_back([this, id, members] {
        onGroupDeleted.raise(id);
        for (const User& member : members)
          onUserUpdated.raise(member, false);
      });
      return Async::Unit();
    });
  }

  Async::Future<Async::Unit> UserManager::addUserToGroup(int userId, int groupId)
  {
    if (isReservedGroupId(groupId))
      return Async::makeFuture<Async::Unit>(PermissionDeniedError("Users can't be added to this group"));
    if (userId == systemUserId())
      return Async::makeFuture<Async::Unit>(PermissionDeniedError("This user can't be added to any group"));
    D* d = m_d.get();
    // One statement that writes, and its unique-key failure means success:
    // inside a transaction that failure would doom the commit on PostgreSQL.
    return D::run<Async::Unit>(m_d, "addUserToGroup", false, {}, [this, d, userId, groupId](D::AfterCommit& after) {
      const User user = findUserSync(userId, ConfirmedOnly);
      const Group group = findGroupSync(groupId);
      Statement insert(*d->sql, s_insertMembership);
      if (!TANDEL_EXEC_SQL(insert.bind(userId, groupId)))
      {
        if (errorText(insert.query()).toLower().contains(QLatin1String("unique")))
          return Async::Unit();
        throw databaseError(insert.query());
      }
      after.cacheChanges.push_back([d, userId, groupId] { d->addMember(groupId, userId); });
      // Read again: the listeners (the folder tree's user mirror) take the
      // user's groups from the record, which must hold the new membership.
      const User updated = findUserSync(userId, ConfirmedOnly);
      after.events.push_back([this, updated, group] {
        onUserUpdated.raise(updated, false);
        onGroupUpdated.raise(group);
      });
      return Async::Unit();
    });
  }

  Async::Future<Async::Unit> UserManager::removeUserFromGroup(int userId, int groupId)
  {
    if (isReservedGroupId(groupId))
      return Async::makeFuture<Async::Unit>(PermissionDeniedError("Users can't be removed from this group"));
    if (userId == systemUserId())
      return Async::makeFuture<Async::Unit>(PermissionDeniedError("This user can't be removed from any groups"));
    D* d = m_d.get();
    return D::run<Async::Unit>(
      m_d, "removeUserFromGroup", false, {}, [this, d, userId, groupId](D::AfterCommit& after) {
        const User user = findUserSync(userId, ConfirmedOnly);
        const Group group = findGroupSync(groupId);
        Statement remove(*d->sql, "DELETE FROM group_users WHERE user_id = ? AND group_id = ?");
        TANDEL_EXEC_SQL_OR_THROW(remove.bind(userId, groupId));
        if (remove.query().numRowsAffected() < 1)
          return Async::Unit();
        after.cacheChanges.push_back([d, userId, groupId] {
          std::lock_guard lock(d->groupMutex);
          d->groupCache[groupId].remove(userId);
        });
        const User updated = findUserSync(userId, ConfirmedOnly);
        after.events.push_back([this, updated, group] {
          onUserUpdated.raise(updated, false);
          onGroupUpdated.raise(group);
        });
        return Async::Unit();
      });
  }

  // Address confirmation

  Async::Future<UserAndEmailConfirmToken> UserManager::createEmailConfirmToken(int userId, const QString& email)
  {
    // No token is made, stored or mailed for something that is no address.
    if (!matchesEmailPattern(email))
      return Async::makeFuture<UserAndEmailConfirmToken>(std::invalid_argument("Invalid email address"));
    QString token = AuthHandler::createRandomToken(email.toUtf8());
    const QString hash = TokenHash(token).hash();
    if (hash.isEmpty())
      return Async::makeFuture<UserAndEmailConfirmToken>(std::runtime_error("Could not hash the confirmation token"));
    D* d = m_d.get();
    return D::run<UserAndEmailConfirmToken>(
      m_d, "createEmailConfirmToken", true, {},
      [this, d, userId, hash, address = email.toLower(), token = std::move(token)](D::AfterCommit&) {
        const User user = findUserSync(userId, IncludeNotConfirmed);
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
          Statement insert(*d->sql,
                           "INSERT INTO email_confirm_tokens (confirm_token, user_id, email) VALUES (?, ?, ?)");
          TANDEL_EXEC_SQL_OR_THROW(insert.bind(hash, userId, address));
        }
        return UserAndEmailConfirmToken{user, token};
      });
  }

  Async::Future<User> UserManager::confirmEmail(const QString& token)
  {
    auto context = m_d->takeFolderContext();
    if (!context)
      return Async::makeFuture<User>(context.error());
    const bool approvalRequired = m_d->settings().isAdminApprovalRequired();
    D* d = m_d.get();
    // The look-up, the change of the user (with its membership) and the
    // removal of the user's tokens commit together or not at all.
    return D::run<User>(
      m_d, "confirmEmail", true, std::move(*context), [this, d, token, approvalRequired](D::AfterCommit& after) {
        const QString hash = TokenHash(token).hash();
        int userId = 0;
        QString address;
        {
          Statement select(*d->sql, "SELECT user_id, email FROM email_confirm_tokens WHERE "
                                    "confirm_token = ? AND created >= ?");
          const QDateTime oldest = QDateTime::currentDateTimeUtc().addSecs(-s_confirmTokenLifetimeSeconds);
          TANDEL_EXEC_SQL_OR_THROW(select.bind(hash, sqlTime(oldest)));
          if (!select.query().next())
            throw NotFoundError("Invalid email confirmation token.");
          userId = select.query().value(0).toInt();
          address = select.query().value(1).toString();
        }
        const User user = findUserSync(userId, IncludeNotConfirmed);
        User result = user;
        if (address != user.email || user.needEmailConfirmation)
        {
          UserFields fields;
          if (address == user.email)
          {
            fields.needEmailConfirmation = false;
            fields.approved = !approvalRequired;
          }
          else
          {
            fields.email = address;
          }
          if (std::exception_ptr refusal = updateRefusal(userId, fields))
            std::rethrow_exception(refusal);
          result = D::updateInTransaction(*this, userId, fields, 0, after);
        }
        Statement remove(*d->sql, "DELETE FROM email_confirm_tokens WHERE user_id = ?");
        TANDEL_EXEC_SQL_OR_THROW(remove.bind(result.id));
        return result;
      });
  }

  // Caches

  QSet<int> UserManager::cachedUsers() const
  {
    std::lock_guard lock(m_d->userMutex);
    return m_d->userCache;
  }

  QMap<int, QSet<int>> UserManager::cachedGroups() const
  {
    std::lock_guard lock(m_d->groupMutex);
    return m_d->groupCache;
  }

  // Modes and maintenance

  void UserManager::initInternalServer()
  {
    m_d->internalServer = true;
    D* d = m_d.get();
    (void)D::run<Async::Unit>(m_d, "initInternalServer", true, {}, [d](D::AfterCommit& after) {
      // Inserts the row or overwrites the one with the same key; SQLite says
      // REPLACE, PostgreSQL an upsert.
      const bool onPostgres = d->sql->db().driverName() == QLatin1String("QPSQL");
      const User user = internalServerUser();
      {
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
      after.cacheChanges.push_back([d, id = user.id] { d->addMember(allUsersGroupId(), id); });
      return Async::Unit();
    });
  }

  bool UserManager::isInternalServer() const { return m_d->internalServer; }

  void UserManager::runDbGarbageCollection()
  {
    D* d = m_d.get();
    // Nobody waits: a failure ends the task, logged by the statement.
    (void)D::run<Async::Unit>(m_d, "runDbGarbageCollection", false, {}, [d](D::AfterCommit&) {
      {
        Statement expired(*d->sql, "DELETE FROM email_confirm_tokens WHERE created < ?");
        const QDateTime oldest = QDateTime::currentDateTimeUtc().addSecs(-s_confirmTokenLifetimeSeconds);
        TANDEL_EXEC_SQL_OR_THROW(expired.bind(sqlTime(oldest)));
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
