// Tandel/accounts/AuthHandlerPrivate.hpp - not API: the private state of the
// authentication handler and the statement helpers its sources share
// (AuthHandler.cpp, AuthHandlerReset.cpp, AuthHandlerApiTokens.cpp).
#pragma once

#include <Tandel/accounts/AuthHandler.hpp>

#include <Tandel/accounts/ActingUser.hpp>

#include <Tandel/base/Settings.hpp>

#include <Async/Future.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QTimer>
#include <QtCore/QVariant>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <stdexcept>

class QSqlQuery;

namespace Tandel
{
  class SqlConnection;

  /// One cached prepared statement of the database thread, its values bound
  /// by position from 0. The statement is finished when the helper goes, so
  /// a cached statement never keeps a result (or an SQLite read lock) open
  /// between tasks. `exec` runs it through the checked execution and turns a
  /// failure into `std::runtime_error` "SQL query failed".
  class AuthStatement
  {
  public:
    AuthStatement(SqlConnection& connection, const char* sql);
    ~AuthStatement();
    AuthStatement(const AuthStatement&) = delete;
    AuthStatement& operator=(const AuthStatement&) = delete;

    AuthStatement& bind(const QVariant& value);
    /// `function` names the operation in the log line; the file and line are
    /// the caller's.
    void exec(const char* function, std::source_location where = std::source_location::current());
    [[nodiscard]] bool next();
    [[nodiscard]] QVariant value(int column) const;
    [[nodiscard]] int numRowsAffected() const;

  private:
    QSqlQuery& m_query;
    int m_bound = 0;
  };

  /// Makes the commits of the running database task durable, so that a
  /// token is reported made or gone only once a crash of the database
  /// cannot undo it; call it after the task's last statement, before its
  /// events. Throws `std::runtime_error` "<what>: the change could not be
  /// made durable" when it could not.
  void makeDurable(SqlConnection& sql, const char* what);

  /// The bound form of a UTC time: every stored time is UTC, bound and
  /// compared in this one form, whatever the zones of the process and of the
  /// database session.
  [[nodiscard]] QVariant sqlTime(const QDateTime& utc);
  /// A stored time read back as UTC (invalid for NULL).
  [[nodiscard]] QDateTime readUtc(const QVariant& value);
  /// The local-time form in which tokens are reported; null stays null.
  [[nodiscard]] QDateTime reported(const QDateTime& utc);
  /// The text form of a user's password record, "scheme:salt:hash" (empty
  /// parts for a user without password): the seed of login and API tokens.
  [[nodiscard]] QByteArray passwordSeed(const User& user);

  class AuthHandler::D
  {
  public:
    /// What one operation needs of the server, taken when it is called.
    struct Services
    {
      std::shared_ptr<SqlConnection> sql;
      std::shared_ptr<Async::Executor> password;
      std::shared_ptr<Async::Executor> main;
      Settings settings;
    };

    std::weak_ptr<StorageServer> server;
    /// Cleared by the handler's destructor (on the main thread); database
    /// steps no longer run by then, because the server stops its SQL
    /// connection before it drops the handler.
    std::atomic<UserManager*> users{nullptr};
    std::atomic<AuditLog*> audit{nullptr};
    /// The handler whose events are raised; null once it is destroyed.
    AuthHandler* owner = nullptr;
    /// Held shared while an event is raised, uniquely while `owner` is cleared.
    std::shared_mutex ownerLock;
    /// The record an unknown address is checked against, so that its
    /// refusal costs what a wrong password costs: a random password hashed
    /// at the configured cost, made on the first need (on the password
    /// executor) and again when the cost changed.
    std::mutex dummyLock;
    ServerDocumentPassword dummyPassword;
    int dummyCost = 0;
    /// The lookup hashes of presented tokens that the database accepted,
    /// by a salted SHA-256 of the clear token, so that a client presenting
    /// its token with every request (the REST API) costs one bcrypt per
    /// token, not one per request, and its checks never queue behind
    /// password sign-ins on the password executor. The database still
    /// decides every check, so a revoked or expired token is refused as
    /// before; at most `KnownTokenLimit` entries, the oldest go first.
    static constexpr int KnownTokenLimit = 4096;
    std::mutex knownTokensLock;
    QByteArray knownTokenSalt;
    QHash<QByteArray, TokenHash> knownTokens;
    std::deque<QByteArray> knownTokenOrder;
    /// The hash of a presented token: from the table at once, or computed
    /// on the password executor (refusing a token too long to be one).
    [[nodiscard]] Async::Future<TokenHash> presentedHash(const Services& services, const QString& clearToken);
    /// Enters a token the database accepted under `hash`.
    void rememberToken(const QString& clearToken, const TokenHash& hash);
    [[nodiscard]] QByteArray knownTokenKey(const QString& clearToken);

    int longLoginTokenLifetime = 1209600;
    int loginTokenLifetime = 86400;
    std::unique_ptr<QTimer> gcTimer;

    /// The dummy record at the current cost; password executor only.
    [[nodiscard]] ServerDocumentPassword dummyRecord();
    /// The one password check of a password sign-in: `record` against
    /// `password`, or the dummy record where there is nothing to check (no
    /// user, a user without password, an empty password), so that every
    /// sign-in hashes once. Password executor only.
    [[nodiscard]] bool checkSignInPassword(const ServerDocumentPassword* record, const QString& password);

    /// None when the server is gone or has no SQL connection or executors.
    [[nodiscard]] std::optional<Services> services() const;
    /// The failure of an operation called while the server is not running.
    template <typename T>
    static Async::Future<T> notRunning()
    {
      return Async::makeFuture<T>(std::runtime_error("The server is not running"));
    }

    /// Calls `raise` with the handler when it still exists.
    template <typename F>
    void withOwner(F&& raise)
    {
      std::shared_lock lock(ownerLock);
      if (owner)
        raise(*owner);
    }

    /// Ends a chain on the main thread, holding the SQL connection until
    /// then, so that the connection is never released on its own thread.
    template <typename T>
    static Async::Future<T> deliver(Async::Future<T>&& future, const Services& services)
    {
      return std::move(future).via(services.main.get()).thenTry([sql = services.sql](Async::Try<T>&& result) {
        return std::move(result).value();
      });
    }

    // Steps on the database thread (throwing their errors).
    /// The validated token and its owner (validation steps 1 to 5).
    UserAndToken validateOnDatabase(SqlConnection& sql, const TokenHash& hash);
    /// Stores the login token, records the login and reports the result
    /// (the database half of the common end of the sign-ins).
    UserAndPlainToken storeLogin(SqlConnection& sql, const User& user, const PlainUserToken& token, LoginFlags flags,
                                 LoginMethod method, const QByteArray& address);
    /// Deletes the user's login tokens but `kept` (the one that made a
    /// change) and raises `onTokenRemoved` for each; the number deleted.
    int endLoginTokens(SqlConnection& sql, int32_t userId, const std::optional<TokenHash>& kept = std::nullopt);
    /// The user's API tokens (those without expiry), which a password
    /// change leaves alone.
    static int countApiTokens(SqlConnection& sql, int32_t userId);

    /// The common end of the three sign-ins, from the user record on.
    Async::Future<UserAndPlainToken> loginImpl(const Services& services, std::shared_ptr<D> self, User user,
                                               LoginFlags flags, LoginMethod method, QByteArray address);
  };
} // namespace Tandel
