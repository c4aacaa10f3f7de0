#include "support/FakeHandShakeEngine.hpp"

#include <Tandel/server/ServerHandShakeHandler.hpp>

#include <Async/ManualExecutor.hpp>

#include <stdexcept>

namespace TandelTest
{
  using namespace Tandel;

  bool FakeReconnectableConnection::adoptTransport(std::shared_ptr<Brisko::TransportManager> transport,
                                                   const QByteArray& data)
  {
    adoptedTransports.append(std::move(transport));
    pendingData.append(data);
    return acceptTransport;
  }

  FakeHandShakeEngine::FakeHandShakeEngine()
    : version(QStringLiteral("26.4.0")), executor(std::make_shared<Async::ManualExecutor>())
  {
  }

  FakeHandShakeEngine::~FakeHandShakeEngine() = default;

  std::shared_ptr<Async::Executor> FakeHandShakeEngine::mainThreadExecutor() const { return executor; }

  Async::Future<UserAndToken> FakeHandShakeEngine::validateToken(const QString& token)
  {
    queries << QStringLiteral("token ") + token;
    if (!tokenCheck)
      return Async::makeFuture<UserAndToken>(std::runtime_error("no check scripted"));
    return tokenCheck(token);
  }

  Async::Future<User> FakeHandShakeEngine::connectAsGuest(const QString& peerAddress)
  {
    queries << QStringLiteral("guest ") + peerAddress;
    if (!guestCheck)
      return Async::makeFuture<User>(std::runtime_error("no check scripted"));
    return guestCheck(peerAddress);
  }

  std::shared_ptr<ReconnectableConnection> FakeHandShakeEngine::reconnectableConnection(const QByteArray& token) const
  {
    queries << QStringLiteral("find ") + QString::fromLatin1(token);
    return connections.value(token);
  }

  void FakeHandShakeEngine::handShakeSucceeded(std::shared_ptr<ServerHandShakeHandler> handler, User user)
  {
    reports << QStringLiteral("succeeded %1 user %2").arg(handler->connectionId()).arg(user.id);
  }

  void FakeHandShakeEngine::handShakeFailed(std::shared_ptr<ServerHandShakeHandler> handler, bool closeNow)
  {
    reports << QStringLiteral("failed %1 %2")
                 .arg(handler->connectionId())
                 .arg(closeNow ? QStringLiteral("close-now") : QStringLiteral("close-later"));
  }

  void FakeHandShakeEngine::removeHandShakeHandler(std::shared_ptr<ServerHandShakeHandler> handler)
  {
    reports << QStringLiteral("removed %1").arg(handler->connectionId());
  }
} // namespace TandelTest
