// Tandel/client/connection/ClientHandShakeHandler.hpp - the client half of the engine
// handshake on stream 0 of one transport: init key, protocol offer or
// reconnect token, configuration, module versions, credentials; reports the
// outcome to its connection and afterwards keeps reporting transport failures
// and executes the server's shutdown message.
#pragma once

#include <Brisko/TransportReceiver.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <Torvik/platform/VersionString.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace Brisko
{
  class TransportManager;
}

namespace Tandel
{
  class ClientToServerConnectionInternal;
  class MessageHandShakeConfig;
  class MessageHandShakeConnectResponse;
  class MessageHandShakeCredentialsResponse;
  class MessageHandShakeSetToken;

  class ClientHandShakeHandler : public Brisko::TransportReceiver,
                                 public std::enable_shared_from_this<ClientHandShakeHandler>
  {
  public:
    /// Binds the handler to stream 0 and listens to the transport's state.
    static std::shared_ptr<ClientHandShakeHandler> create(ClientToServerConnectionInternal* owner,
                                                          std::shared_ptr<Brisko::TransportManager> transport);
    ~ClientHandShakeHandler() override;

    void start(bool reconnect);
    /// Restarts a running time-out with `milliseconds` (the default length
    /// without).
    void restartTimer(std::optional<int> milliseconds = std::nullopt);
    /// Time-out of a network handshake; 20000 ms unless a test sets another.
    void setTimeoutMs(int milliseconds);

    void receiveData(int stream, const QByteArray& data) override;

    // Steps, called by the handshake actions.
    void processConnectResponse(const MessageHandShakeConnectResponse& message);
    void processConfig(const MessageHandShakeConfig& message);
    void sendCredentials(uint32_t connectionId);
    void processCredentialsResponse(const MessageHandShakeCredentialsResponse& message);
    void processSetToken(const MessageHandShakeSetToken& message);
    void processShutdown(const QString& reason);

    void clearOwner();
    [[nodiscard]] int state() const;
    [[nodiscard]] bool isReconnect() const;
    [[nodiscard]] bool isResultTaken() const;
    void setResultTaken();
    [[nodiscard]] const Torvik::VersionString& serverVersion() const;
    [[nodiscard]] const QString& serverId() const;
    [[nodiscard]] int userId() const;
    [[nodiscard]] const QString& username() const;
    [[nodiscard]] const QString& tokenHash() const;
    [[nodiscard]] const QByteArray& reconnectToken() const;
    [[nodiscard]] uint32_t connectionId() const;
    [[nodiscard]] std::shared_ptr<Brisko::TransportManager> transport() const;
    [[nodiscard]] uint32_t protocolVersion() const;
    void setProtocolVersion(uint32_t version);

  private:
    ClientHandShakeHandler(ClientToServerConnectionInternal* owner,
                           std::shared_ptr<Brisko::TransportManager> transport);
    void sendConnect();
    void sendMigrationsList();
    void transportStateChanged();
    void timedOut();
    void report(int flags, const QString& text);

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
