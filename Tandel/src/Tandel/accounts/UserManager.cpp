// Tandel/accounts/UserManager.cpp - the reserved accounts and lookups in the "users" table.
#include <Tandel/accounts/UserManager.hpp>

#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqlUtils.hpp>
#include <Tandel/documents/StorageServer.hpp>

#include <Torvik/Trace.hpp>

#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <stdexcept>

namespace Tandel
{
  namespace
  {
    // The same statements run on PostgreSQL and on the SQLite user database
    // of the file mode.
    constexpr char s_selectUser[] =
      "SELECT id, full_name, email, password_hash, admin, blocked, need_email_confirmation, approved, created, "
      "last_login, password_history, password_timestamp FROM users WHERE id = ? AND NOT archived";
    constexpr char s_insertUser[] = "INSERT INTO users (id, full_name, admin) VALUES (?, ?, ?) ON CONFLICT DO NOTHING";
    constexpr char s_insertGroup[] =
      "INSERT INTO groups (id, name, description) VALUES (?, ?, ?) ON CONFLICT DO NOTHING";
    constexpr char s_insertMember[] = "INSERT INTO group_users (group_id, user_id) VALUES (?, ?) ON CONFLICT DO NOTHING";
    constexpr char s_setBlocked[] = "UPDATE users SET blocked = ? WHERE id = ?";
    constexpr char s_deleteTokens[] = "DELETE FROM access_tokens WHERE user_id = ?";
    constexpr char s_deleteMemberships[] = "DELETE FROM group_users WHERE user_id = ?";
    constexpr char s_deleteUser[] = "DELETE FROM users WHERE id = ?";

    void execOrThrow(QSqlQuery& query)
    {
      if (!TANDEL_EXEC_SQL(query))
        throw std::runtime_error("SQL query failed");
    }

    void insertUser(SqlConnection& connection, const User& user)
    {
      QSqlQuery query(connection.db());
      query.prepare(QString::fromLatin1(s_insertUser));
      query.addBindValue(user.id);
      query.addBindValue(user.fullName);
      query.addBindValue(user.admin);
      execOrThrow(query);
    }

    void insertMembership(SqlConnection& connection, int32_t groupId, int32_t userId)
    {
      QSqlQuery query(connection.db());
      query.prepare(QString::fromLatin1(s_insertMember));
      query.addBindValue(groupId);
      query.addBindValue(userId);
      execOrThrow(query);
    }
    /// Account rows and the changes an administrator is told are done
    /// survive a power loss too, where commits do not wait for the disk.
    void makeDurable(SqlConnection& connection)
    {
      if (!connection.makeCommitsDurable())
        throw std::runtime_error("Could not make the change durable");
    }
  } // namespace

  class UserManager::D
  {
  public:
    std::weak_ptr<StorageServer> server;
    SqlConnection* sql = nullptr;
    bool internalServer = false;

    /// The executor that brings results back; inline without a server.
    Async::Executor* resultExecutor() const
    {
      auto owner = server.lock();
      return owner ? owner->mainThreadExecutor().get() : nullptr;
    }

    template <typename T, typename F>
    Async::Future<T> onDatabase(F&& work)
    {
      if (!sql)
        return Async::makeFuture<T>(std::runtime_error("No database connection"));
      auto future = Async::via(sql, std::forward<F>(work));
      if (Async::Executor* executor = resultExecutor())
        return std::move(future).via(executor);
      return future;
    }

    bool initAccounts(bool withInternalUser);
  };

  UserManager::UserManager(std::weak_ptr<StorageServer> server, SqlConnection* sqlConnection)
    : m_d(std::make_shared<D>())
  {
    m_d->server = std::move(server);
    m_d->sql = sqlConnection;
  }

  UserManager::~UserManager() = default;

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

  User UserManager::defaultGuestUser()
  {
    User user;
    user.id = guestUserId();
    user.fullName = QStringLiteral("Guest");
    return user;
  }

  bool UserManager::D::initAccounts(bool withInternalUser)
  {
    if (!sql)
    {
      Torvik::Trace::error("UserManager::initAccounts # No database connection");
      return false;
    }
    SqlConnection* connection = sql;
    auto done = Async::via(connection, [connection, withInternalUser] {
      connection->inTransaction("initAccounts", [&] {
        insertUser(*connection, systemUser());
        insertUser(*connection, defaultGuestUser());
        QSqlQuery group(connection->db());
        group.prepare(QString::fromLatin1(s_insertGroup));
        group.addBindValue(allUsersGroupId());
        group.addBindValue(QStringLiteral("All Users"));
        group.addBindValue(QStringLiteral("All users on this server."));
        execOrThrow(group);
        insertMembership(*connection, allUsersGroupId(), guestUserId());
        if (withInternalUser)
        {
          insertUser(*connection, internalServerUser());
          insertMembership(*connection, allUsersGroupId(), internalServerUserId());
        }
        return true;
      });
      makeDurable(*connection);
    });
    done.wait();
    if (done.hasException())
    {
      Torvik::Trace::error("UserManager::initAccounts # Could not create the built-in accounts: %s",
                           done.result().exception().what().c_str());
      return false;
    }
    return true;
  }

  bool UserManager::initBuiltInAccounts()
  {
    return m_d->initAccounts(false);
  }

  bool UserManager::initInternalServer()
  {
    if (!m_d->initAccounts(true))
      return false;
    m_d->internalServer = true;
    return true;
  }

  bool UserManager::isInternalServer() const
  {
    return m_d->internalServer;
  }

  SqlConnection* UserManager::sql() const
  {
    return m_d->sql;
  }

  User UserManager::findUserSync(SqlConnection& connection, int32_t id)
  {
    QSqlQuery query(connection.db());
    query.prepare(QString::fromLatin1(s_selectUser));
    query.addBindValue(id);
    execOrThrow(query);
    if (!query.next())
      throw NotFoundError("User not found");
    User user;
    readUserRow(user, query);
    return user;
  }

  Async::Future<User> UserManager::findUser(int32_t id)
  {
    SqlConnection* connection = m_d->sql;
    return m_d->onDatabase<User>([connection, id] { return findUserSync(*connection, id); });
  }

  Async::Future<User> UserManager::guestUser()
  {
    SqlConnection* connection = m_d->sql;
    return m_d->onDatabase<User>([connection] {
      try
      {
        return findUserSync(*connection, guestUserId());
      }
      catch (const NotFoundError&)
      {
        return defaultGuestUser();
      }
    });
  }

  Async::Future<User> UserManager::setUserBlocked(int32_t id, bool blocked)
  {
    SqlConnection* connection = m_d->sql;
    std::weak_ptr<D> weak = m_d;
    return m_d
      ->onDatabase<User>([connection, id, blocked] {
        QSqlQuery query(connection->db());
        query.prepare(QString::fromLatin1(s_setBlocked));
        query.addBindValue(blocked);
        query.addBindValue(id);
        execOrThrow(query);
        if (query.numRowsAffected() < 1)
          throw NotFoundError("User not found");
        makeDurable(*connection);
        return findUserSync(*connection, id);
      })
      .thenValue([this, weak](User&& user) {
        if (weak.lock())
          onUserChanged.raise(user, false);
        return std::move(user);
      });
  }

  Async::Future<Async::Unit> UserManager::deleteUser(int32_t id)
  {
    if (isReservedUserId(id))
      return Async::makeFuture<Async::Unit>(PermissionDeniedError("Built-in users can't be deleted"));
    SqlConnection* connection = m_d->sql;
    std::weak_ptr<D> weak = m_d;
    return m_d
      ->onDatabase<Async::Unit>([connection, id] {
        connection->inTransaction("deleteUser", [&] {
          for (const char* statement : {s_deleteTokens, s_deleteMemberships, s_deleteUser})
          {
            QSqlQuery query(connection->db());
            query.prepare(QString::fromLatin1(statement));
            query.addBindValue(id);
            execOrThrow(query);
            if (statement == s_deleteUser && query.numRowsAffected() < 1)
              throw NotFoundError("User not found");
          }
          return true;
        });
        makeDurable(*connection);
        return Async::Unit();
      })
      .thenValue([this, weak, id](Async::Unit) {
        if (weak.lock())
          onUserDeleted.raise(id);
        return Async::Unit();
      });
  }
} // namespace Tandel
