// Tandel/accounts/AuthHandler.cpp - access tokens and guests.
#include <Tandel/accounts/AuthHandler.hpp>

#include <Tandel/base/BCrypt.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqlUtils.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/accounts/UserManager.hpp>

#include <Torvik/Trace.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QRandomGenerator>
#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>

#include <stdexcept>

namespace Tandel
{
  namespace
  {
    constexpr char s_selectToken[] =
      "SELECT user_id, description, created, valid_until, token_hash FROM access_tokens WHERE token_hash = ?";
    constexpr char s_updateLastLogin[] = "UPDATE users SET last_login = ? WHERE id = ?";

    QDateTime utc(const QVariant& value)
    {
      QDateTime time = value.toDateTime();
      if (time.isValid())
        time.setTimeSpec(Qt::UTC);
      return time;
    }

    /// The user's row (without its groups), on the database thread; the
    /// user manager's look-up needs the manager, which this handler does not
    /// reach.
    User findUserRow(SqlConnection& connection, int32_t id)
    {
      QSqlQuery query(connection.db());
      query.prepare(QStringLiteral("SELECT id, full_name, email, password_hash, admin, blocked, "
                                   "need_email_confirmation, approved, created, last_login, password_history, "
                                   "password_timestamp FROM users WHERE id = ? AND NOT archived"));
      query.addBindValue(id);
      if (!TANDEL_EXEC_SQL(query))
        throw std::runtime_error("SQL query failed");
      if (!query.next())
        throw NotFoundError("User not found");
      User user;
      readUserRow(user, query);
      return user;
    }

    /// The token row and its owner, on the database thread.
    UserAndToken lookUpToken(SqlConnection& connection, const QString& hash)
    {
      if (hash.isEmpty())
        throw std::runtime_error("Could not hash the token");
      QSqlQuery query(connection.db());
      query.prepare(QString::fromLatin1(s_selectToken));
      query.addBindValue(hash);
      if (!TANDEL_EXEC_SQL(query))
        throw std::runtime_error("SQL query failed");
      if (!query.next())
        throw PermissionDeniedError("Invalid token");
      // The row was found by its hash; the stored text is compared once more
      // in constant time so that no comparison of the secret stops early.
      if (!BCrypt::constantTimeEquals(query.value(4).toString().toLatin1(), hash.toLatin1()))
        throw PermissionDeniedError("Invalid token");
      const QDateTime validUntil = utc(query.value(3));
      if (validUntil.isValid() && validUntil < QDateTime::currentDateTimeUtc())
        throw PermissionDeniedError("Invalid token");
      bool numeric = false;
      const int32_t userId = query.value(0).toString().toInt(&numeric);
      if (!numeric)
        throw PermissionDeniedError("Invalid token");

      UserAndToken result;
      result.user = findUserRow(connection, userId);
      if (result.user.blocked)
        throw UserBlockedError("User is blocked");
      // Reserved accounts (the guest, the internal server user) never sign in
      // with a token; the system account may, for administrative commands.
      if (UserManager::isReservedUserId(userId) && userId != UserManager::systemUserId())
        throw PermissionDeniedError("This user can't sign in");
      result.token.hash.setHash(hash);
      result.token.description = query.value(1).toString();
      result.token.userId = userId;
      result.token.created = utc(query.value(2)).toLocalTime();
      result.token.validUntil = validUntil.isValid() ? validUntil.toLocalTime() : QDateTime();
      return result;
    }

    /// The last step of a chain that runs on the connection's thread: it
    /// holds the connection until the result is back on the main thread, so
    /// the connection is never released on its own thread.
    template <typename T>
    auto keepAlive(std::shared_ptr<SqlConnection> connection)
    {
      return [connection = std::move(connection)](Async::Try<T>&& result) { return std::move(result).value(); };
    }

    QByteArray randomBytes(int count)
    {
      QByteArray bytes;
      bytes.reserve(count);
      for (int i = 0; i < count; ++i)
        bytes.append(char(QRandomGenerator::system()->generate() >> 24));
      return bytes;
    }
  } // namespace

  class AuthHandler::D
  {
  public:
    std::weak_ptr<StorageServer> server;
  };

  AuthHandler::AuthHandler(std::weak_ptr<StorageServer> server) : m_d(std::make_unique<D>())
  {
    m_d->server = std::move(server);
  }

  AuthHandler::~AuthHandler() = default;

  Async::Executor* AuthHandler::passwordExecutor() const
  {
    auto server = m_d->server.lock();
    return server ? server->passwordExecutor().get() : nullptr;
  }

  Async::Future<UserAndToken> AuthHandler::validateToken(const QString& token)
  {
    auto server = m_d->server.lock();
    if (!server || !server->sqlConnection() || !server->passwordExecutor())
      return Async::makeFuture<UserAndToken>(std::runtime_error("The server is not running"));
    std::shared_ptr<SqlConnection> connection = server->sqlConnection();
    SqlConnection* sql = connection.get();
    return Async::via(server->passwordExecutor().get(), [token] { return TokenHash(token).hash(); })
      .via(sql)
      .thenValue([sql](QString&& hash) { return lookUpToken(*sql, hash); })
      .via(server->mainThreadExecutor().get())
      .thenTry(keepAlive<UserAndToken>(std::move(connection)));
  }

  Async::Future<User> AuthHandler::connectAsGuest(const QString&)
  {
    auto server = m_d->server.lock();
    if (!server || !server->sqlConnection())
      return Async::makeFuture<User>(std::runtime_error("The server is not running"));
    std::shared_ptr<SqlConnection> connection = server->sqlConnection();
    SqlConnection* sql = connection.get();
    return Async::via(sql,
                      [sql] {
                        User guest = findUserRow(*sql, UserManager::guestUserId());
                        if (guest.blocked)
                          throw UserBlockedError("Guest user is blocked");
                        guest.lastLogin = QDateTime::currentDateTimeUtc();
                        QSqlQuery query(sql->db());
                        query.prepare(QString::fromLatin1(s_updateLastLogin));
                        query.addBindValue(guest.lastLogin);
                        query.addBindValue(guest.id);
                        // The last-login time is bookkeeping: a store that
                        // cannot take it (a full disk) does not stop the login,
                        // and the login does not wait for it to reach the disk
                        // (on SQLite the commit only appends to the write-ahead
                        // log; a power loss may take the last ones). The guest
                        // is handed no row of its own, so nothing else is written.
                        if (!TANDEL_EXEC_SQL(query))
                          Torvik::Trace::error("AuthHandler::connectAsGuest # Could not record the last login of "
                                               "the guest; the login goes on");
                        return guest;
                      })
      .via(server->mainThreadExecutor().get())
      .thenTry(keepAlive<User>(std::move(connection)));
  }

  QByteArray AuthHandler::createRandomData(QByteArray seed, int count)
  {
    seed.append(randomBytes(qMax(0, count)));
    return QCryptographicHash::hash(seed, QCryptographicHash::Sha3_256);
  }

  QString AuthHandler::createRandomToken(QByteArray seed)
  {
    seed.append(randomBytes(16));
    const QByteArray digest = QCryptographicHash::hash(seed, QCryptographicHash::Sha3_256);
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  }
} // namespace Tandel
