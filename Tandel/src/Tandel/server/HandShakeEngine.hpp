// Tandel/server/HandShakeEngine.hpp - what the handshake of a new client
// transport needs of the engine server: its identity and version, the
// running settings, the main-thread executor, the credential checks of its
// authentication services, the connection a reconnecting client returns to,
// and the reports of a handshake that succeeded, failed or is over.
//
// The engine's TandelServer implements it; tests drive the handshake
// through a small fake without making an engine server.
#pragma once

#include <memory>

class QByteArray;
class QString;

namespace Async
{
  class Executor;
  template <typename T>
  class Future;
} // namespace Async

namespace Torvik
{
  class VersionString;
}

namespace Tandel
{
  class ReconnectableConnection;
  class RefusalThrottle;
  class ServerHandShakeHandler;
  class Settings;
  struct User;
  struct UserAndToken;

  /// Main thread only, like the handshakes it serves.
  class HandShakeEngine
  {
  public:
    HandShakeEngine();
    virtual ~HandShakeEngine();
    HandShakeEngine(const HandShakeEngine&) = delete;
    HandShakeEngine& operator=(const HandShakeEngine&) = delete;

    [[nodiscard]] virtual QString serverId() const = 0;
    /// The product version the engine reports; it also bounds the protocols
    /// the handshake offers.
    [[nodiscard]] virtual const Torvik::VersionString& serverVersion() const = 0;
    /// The running configuration (server name, shared configuration,
    /// connection password).
    [[nodiscard]] virtual const Settings& settings() const = 0;
    /// Where the outcome of a credential check is handled.
    [[nodiscard]] virtual std::shared_ptr<Async::Executor> mainThreadExecutor() const = 0;
    /// True for a server reached only through its in-process transport.
    [[nodiscard]] virtual bool isInternalServer() const = 0;

    /// True while credentials can be checked (the authentication services
    /// exist: after the start, and never on an internal server).
    [[nodiscard]] virtual bool canCheckCredentials() const = 0;
    /// The user of a clear access token; fails with the account errors of
    /// the authentication services (`PermissionDeniedError`,
    /// `UserBlockedError`) or an unexpected error when the check itself fails.
    /// Only called while `canCheckCredentials()`.
    [[nodiscard]] virtual Async::Future<UserAndToken> validateToken(const QString& token) = 0;
    /// The guest user for a client from `peerAddress`; fails with
    /// `UserBlockedError` when the guest is blocked. Only called while
    /// `canCheckCredentials()`.
    [[nodiscard]] virtual Async::Future<User> connectAsGuest(const QString& peerAddress) = 0;
    /// True once the user services exist, so that the internal server user
    /// can be admitted on an internal server.
    [[nodiscard]] virtual bool hasUserServices() const = 0;
    /// Why new handshakes are refused right now (the engine is still
    /// starting), or empty when they are not. Default: never refused.
    [[nodiscard]] virtual QString handShakeRefusal() const;

    /// The live connection with this reconnect token; null for an empty
    /// token or none.
    [[nodiscard]] virtual std::shared_ptr<ReconnectableConnection>
    reconnectableConnection(const QByteArray& token) const = 0;

    /// What slows down the guessing of credentials per address; null (the
    /// default) checks every credential at once.
    [[nodiscard]] virtual RefusalThrottle* refusalThrottle();

    /// The handshake succeeded for `user`: the engine makes the client connection.
    virtual void handShakeSucceeded(std::shared_ptr<ServerHandShakeHandler> handler, User user) = 0;
    /// The handshake failed. With `closeNow` false the transport stays open a
    /// little longer so that a refusal still arrives.
    virtual void handShakeFailed(std::shared_ptr<ServerHandShakeHandler> handler, bool closeNow) = 0;
    /// The handshake is over (a reconnect took its transport): the engine
    /// forgets it, releasing it only after the current call returned.
    virtual void removeHandShakeHandler(std::shared_ptr<ServerHandShakeHandler> handler) = 0;
  };
} // namespace Tandel
