// Tandel/accounts/AuthHandler.hpp - the authentication handler of the engine server:
// turns an access token or a guest request into the user a client connection
// acts for. It reaches the SQL connection and the password and main-thread
// executors through the engine services (`StorageServer`).
#pragma once

#include <Tandel/accounts/User.hpp>

#include <Async/Future.hpp>

#include <memory>

class QByteArray;
class QString;

namespace Async
{
  class Executor;
}

namespace Tandel
{
  class StorageServer;

  class AuthHandler
  {
  public:
    explicit AuthHandler(std::weak_ptr<StorageServer> server);
    ~AuthHandler();
    AuthHandler(const AuthHandler&) = delete;
    AuthHandler& operator=(const AuthHandler&) = delete;

    /// The user of a clear access token. The token is hashed on the password
    /// executor and its row looked up by the hash on the database thread.
    /// Fails with `PermissionDeniedError` "Invalid token" (unknown or expired
    /// token), `UserBlockedError` "User is blocked", `PermissionDeniedError`
    /// "This user can't sign in" (a reserved user other than the system user),
    /// and `std::runtime_error` when the database fails.
    [[nodiscard]] Async::Future<UserAndToken> validateToken(const QString& token);
    /// The guest user; fails with `UserBlockedError` "Guest user is blocked"
    /// when the guest is blocked, `std::runtime_error` when the database fails.
    [[nodiscard]] Async::Future<User> connectAsGuest(const QString& peerAddress);

    /// SHA3-256 of the seed followed by `count` random bytes (32 raw bytes).
    [[nodiscard]] static QByteArray createRandomData(QByteArray seed, int count);
    /// Base64url (no padding, 43 characters) of SHA3-256 of the seed and 16 random bytes.
    [[nodiscard]] static QString createRandomToken(QByteArray seed);

    /// The server's password executor; null once the server is gone.
    [[nodiscard]] Async::Executor* passwordExecutor() const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
