// Tandel/server/ServerHandShakeHandler.hpp - the server's side of the engine
// handshake on stream 0 of a new client transport: init key, protocol
// choice, shared configuration and connection id, the client's migration
// lists, and the credential check (connection password, access token or
// guest); or the re-attachment of a reconnecting client to its old
// connection. It sees the engine server only as a `HandShakeEngine`.
#pragma once

#include <Brisko/TransportReceiver.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <cstdint>
#include <memory>

namespace Async
{
  template <typename T>
  class Future;
}

namespace Brisko
{
  class TransportManager;
}

namespace Tandel
{
  class MessageHandShakeConnect;
  class MessageHandShakeCredentialsSend;
  class MessageHandShakeReconnect;
  class ClientConnection;
  class HandShakeEngine;
  struct UserAndToken;

  /// Made by the engine server for each transport it takes, and made the
  /// receiver of stream 0. Holds the engine and the transport weakly. Main
  /// thread only.
  ///
  /// A handshake that has not succeeded or failed when its deadline passes
  /// is refused ("Handshake timed out"), so a silent or stalled peer never
  /// keeps a pending entry forever.
  class ServerHandShakeHandler : public Brisko::TransportReceiver,
                                 public std::enable_shared_from_this<ServerHandShakeHandler>
  {
  public:
    enum State : int
    {
      StateNew = 0,
      StateInitKeyAccepted = 1,
      StateFailed = 4,
      /// Connect accepted, credentials expected or being checked.
      StateConnectAccepted = 5,
      StateSucceeded = 6,
    };

    /// Default time from construction until an unfinished handshake is refused.
    static constexpr int DEFAULT_DEADLINE_MS = 30000;

    /// `flag` is the creator's fourth argument; the handshake does not read it.
    ServerHandShakeHandler(const std::shared_ptr<HandShakeEngine>& server,
                           const std::shared_ptr<Brisko::TransportManager>& transport, uint32_t connectionId,
                           bool flag);
    ~ServerHandShakeHandler() override;

    ServerHandShakeHandler(const ServerHandShakeHandler&) = delete;
    ServerHandShakeHandler& operator=(const ServerHandShakeHandler&) = delete;

    // Brisko::TransportReceiver
    /// Reads the bundle's messages and runs them in order; never throws.
    void receiveData(int stream, const QByteArray& data) override;

    /// Selects the protocol when the server speaks exactly this text.
    virtual bool selectProtocol(const QByteArray& protocol);
    /// The engine's protocols that the server's reported version covers,
    /// newest first; empty once the server is gone.
    [[nodiscard]] virtual QList<QByteArray> supportedProtocols() const;

    /// Replaces the deadline (milliseconds from now); <= 0 turns it off.
    void setDeadlineMs(int milliseconds);

    // Steps of the handshake, called by its actions.
    void initKeyReceived(bool equal);
    void processHandShakeConnect(const MessageHandShakeConnect& message);
    void reconnectReceived(const MessageHandShakeReconnect& message);
    /// False when the server or the transport is gone.
    bool credentialsReceived(const MessageHandShakeCredentialsSend& message);
    void migrationListsReceived(const QMap<QByteArray, int32_t>& lists);

    /// The user the credentials stand for; fails with invalid_argument
    /// (connection password), logic_error (protocol, internal), or the
    /// account errors of the authentication handler.
    /// Virtual so that a test can stand in for the account services.
    [[nodiscard]] virtual Async::Future<UserAndToken> checkCredentials(const MessageHandShakeCredentialsSend& message);
    void sendConnectResponse(const QByteArray& protocol);
    void sendConnectionRefusal(const QString& reason);
    void handShakeSucceeded(const UserAndToken& user);
    void logRefusal(int code, const std::shared_ptr<Brisko::TransportManager>& transport, const QString& text);
    /// Enters StateFailed and reports to the server.
    void fail(bool closeNow);

    [[nodiscard]] State state() const;
    [[nodiscard]] uint32_t connectionId() const;
    /// Made when the connect response is sent; empty before.
    [[nodiscard]] const QByteArray& reconnectToken() const;
    /// 0 until a protocol is selected.
    [[nodiscard]] uint32_t protocolVersion() const;
    /// The last failure or refusal reason.
    [[nodiscard]] const QString& failureReason() const;
    [[nodiscard]] const QMap<QByteArray, int32_t>& clientMigrationLists() const;
    [[nodiscard]] std::shared_ptr<Brisko::TransportManager> transport() const;
    /// The connection made for this handshake; null before success and after
    /// the connection ended. Set and cleared by the connection.
    [[nodiscard]] ClientConnection* clientConnection() const;
    void setClientConnection(ClientConnection* connection);

    /// Handlers alive in the process.
    static int totalHandlerCount();

    class D;

  private:
    std::unique_ptr<D> d;
  };
} // namespace Tandel
