// Tandel/accounts/UserManagerPrivate.hpp - what the sources of the user manager
// share: the statement helpers over the account tables and the private part
// of UserManager. Not part of the interface.
#pragma once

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
#include <string>
#include <utility>


namespace Tandel
{
  /// Statement texts and row helpers of the account tables, used by every
  /// source of the user manager.
  namespace UserManagerSql
  {
    /// The result columns that `readUserRow` reads, in its order.
    inline constexpr char s_userColumns[] = "id, full_name, email, password_hash, admin, blocked, "
                                            "need_email_confirmation, approved, created, last_login, "
                                            "password_history, password_timestamp";

    /// A confirmation token is valid for one day after it was stored.
    inline constexpr int s_confirmTokenLifetimeSeconds = 86400;

    inline QByteArray userSelect(const char* rest)
    {
      return QByteArray("SELECT ") + s_userColumns + " FROM users " + rest;
    }

    /// A UTC time in the one text form of the account tables
    /// ("2024-01-31T12:34:56.789Z"): on SQLite the text comparison of such
    /// times is their order, and PostgreSQL reads the same text into a
    /// timestamp without zone unchanged, whatever zone either side runs in.
    inline QVariant sqlTime(const QDateTime& time)
    {
      return QLocale::c().toString(time.toUTC(), QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz")) + QLatin1Char('Z');
    }

    inline QVariant nullText() { return QVariant(QVariant::String); }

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

    inline Columns fillFields(const UserFields& fields)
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

    inline Columns fillFields(const GroupFields& fields)
    {
      Columns columns;
      if (fields.name)
        columns.emplace_back("name", *fields.name);
      if (fields.description)
        columns.emplace_back("description", *fields.description);
      return columns;
    }

    inline QByteArray insertText(const char* table, const Columns& columns)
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

    inline QByteArray updateText(const char* table, const Columns& columns, const char* where)
    {
      if (columns.empty())
        throw std::invalid_argument("Need to have at least one value to update");
      QByteArrayList assignments;
      for (const auto& column : columns)
        assignments << column.first + " = ?";
      return QByteArray("UPDATE ") + table + " SET " + assignments.join(", ") + where;
    }

    inline void bindColumns(QSqlQuery& query, const Columns& columns)
    {
      int index = 0;
      for (const auto& column : columns)
        query.bindValue(index++, column.second);
    }

    inline QString errorText(const QSqlQuery& query) { return query.lastError().text(); }

    inline std::runtime_error databaseError(const QSqlQuery& query)
    {
      return std::runtime_error(errorText(query).toStdString());
    }

    /// Inserts one row and answers its id; a unique violation on
    /// `uniqueColumn` fails with DuplicateError(`duplicateText`).
    inline int insertRow(SqlConnection& sql, const char* table, const Columns& columns, const char* uniqueColumn,
                         const char* duplicateText)
    {
      Statement insert(sql, insertText(table, columns));
      bindColumns(insert.query(), columns);
      insert.query().exec();
      if (insert.query().lastError().type() == QSqlError::NoError)
        return insert.query().lastInsertId().toInt();
      if (errorText(insert.query()).contains(QLatin1String(uniqueColumn)))
      {
        // A name or address that is taken is the caller's mistake, answered
        // as such, not a fault of the database: no error line. The failed
        // statement still counts, so that its transaction is not committed.
        countFailedStatement();
        Torvik::Trace::info("UserManager::insertRow # No new row in %s: %s", table, duplicateText);
        throw DuplicateError(duplicateText);
      }
      (void)printSqlErrors(insert.query(), __FILE__, __LINE__, __func__);
      throw databaseError(insert.query());
    }

    inline QString userNotFound(int id) { return QStringLiteral("Couldn't find a user with id %1").arg(id); }

    /// The reserved-account rules of an update, tested before anything runs.
    inline std::exception_ptr updateRefusal(int id, const UserFields& fields)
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
    inline QStringList nextPasswordHistory(const User& before, int length)
    {
      QStringList history = before.passwordHistory;
      history << before.passwordHash.combined();
      while (history.size() > std::max(length, 0))
        history.removeFirst();
      return history;
    }

    inline constexpr char s_insertMembership[] = "INSERT INTO group_users (user_id, group_id) VALUES (?, ?)";

    /// The home folder follows a confirmed user's name: renamed when it
    /// exists, made when it does not (yet).
    inline std::function<void(UserFolderTree&)> homeFolderStep(const User& user)
    {
      return [user](UserFolderTree& tree) {
        if (tree.hasHomeFolder(user.id))
          tree.renameHomeFolder(user);
        else
          tree.createHomeFolder(user);
      };
    }
  } // namespace UserManagerSql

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

    /// The account rows outlive a crash of the database and a power loss
    /// too, where commits do not wait for the disk: the change is answered
    /// only once it is durable. A change that could not be made durable
    /// fails its caller, and the caches and listeners do not hear of it (the
    /// session is then gone, or the row may be).
    void makeDurable(const char* what)
    {
      if (sql->makeTaskCommitsDurable())
        return;
      Torvik::Trace::error("UserManager::%s # Could not make the committed change durable", what);
      throw std::runtime_error(std::string(what) + ": the change could not be made durable");
    }

    /// Runs `work` on the database thread, inside one transaction when
    /// `transaction` is set; once the commit is durable the caches change
    /// and the events are raised, and the folder-tree step runs on the main thread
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
        }
        else
        {
          value.emplace(work(after));
        }
        self->makeDurable(what);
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
} // namespace Tandel
