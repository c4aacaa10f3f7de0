// FakeHandShakeEngine.hpp - an engine for the handshake without an engine
// server: it answers the credential checks and the reconnect look-up the
// test scripts, runs the handshake's main-thread work on a manual executor
// and records every report of the handshake (succeeded, failed, removed).
#pragma once

#include <Tandel/accounts/User.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/server/HandShakeEngine.hpp>
#include <Tandel/server/ReconnectableConnection.hpp>

#include <Async/Future.hpp>

#include <Torvik/platform/VersionString.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>

namespace Async
{
  class ManualExecutor;
}

namespace TandelTest
{
  /// The connection a reconnecting client returns to: it records the
  /// transports it is given and the bytes it is to send over them.
  class FakeReconnectableConnection : public Tandel::ReconnectableConnection
  {
  public:
    bool reconnectable = true;
    uint32_t protocol = 30200;
    /// What `adoptTransport` answers.
    bool acceptTransport = true;
    /// Every `adoptTransport`, in order.
    QList<std::shared_ptr<Brisko::TransportManager>> adoptedTransports;
    QList<QByteArray> pendingData;

    bool canReconnect() const override { return reconnectable; }
    uint32_t protocolVersion() const override { return protocol; }
    bool adoptTransport(std::shared_ptr<Brisko::TransportManager> transport, const QByteArray& data) override;
  };

  class FakeHandShakeEngine : public Tandel::HandShakeEngine
  {
  public:
    FakeHandShakeEngine();
    ~FakeHandShakeEngine() override;

    QString id = QStringLiteral("fake-engine-id");
    Torvik::VersionString version;
    Tandel::Settings configuration;
    /// Runs the handshake's main-thread continuations when the test drains it.
    std::shared_ptr<Async::ManualExecutor> executor;
    bool internal = false;
    bool credentialChecks = true;
    bool userServices = true;
    /// Answer the credential checks; unset: the check fails with
    /// std::runtime_error "no check scripted".
    std::function<Async::Future<Tandel::UserAndToken>(const QString&)> tokenCheck;
    std::function<Async::Future<Tandel::User>(const QString&)> guestCheck;
    /// The live connections by reconnect token.
    QMap<QByteArray, std::shared_ptr<FakeReconnectableConnection>> connections;

    /// What the handshake asked: "token <text>", "guest <peer>", "find <token>".
    mutable QStringList queries;
    /// What the handshake reported, with its connection id: "succeeded 41
    /// user 100", "failed 41 close-now", "failed 41 close-later", "removed 41".
    QStringList reports;

    // Tandel::HandShakeEngine
    QString serverId() const override { return id; }
    const Torvik::VersionString& serverVersion() const override { return version; }
    const Tandel::Settings& settings() const override { return configuration; }
    std::shared_ptr<Async::Executor> mainThreadExecutor() const override;
    bool isInternalServer() const override { return internal; }
    bool canCheckCredentials() const override { return credentialChecks; }
    Async::Future<Tandel::UserAndToken> validateToken(const QString& token) override;
    Async::Future<Tandel::User> connectAsGuest(const QString& peerAddress) override;
    bool hasUserServices() const override { return userServices; }
    std::shared_ptr<Tandel::ReconnectableConnection> reconnectableConnection(const QByteArray& token) const override;
    void handShakeSucceeded(std::shared_ptr<Tandel::ServerHandShakeHandler> handler, Tandel::User user) override;
    void handShakeFailed(std::shared_ptr<Tandel::ServerHandShakeHandler> handler, bool closeNow) override;
    void removeHandShakeHandler(std::shared_ptr<Tandel::ServerHandShakeHandler> handler) override;
  };
} // namespace TandelTest
