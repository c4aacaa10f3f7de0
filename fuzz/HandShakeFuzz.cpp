// HandShakeFuzz.cpp - libFuzzer target over the server's side of the engine
// handshake (stream 0): init key, connect, reconnect, credentials and the
// migration lists, read by ServerHandShakeHandler from an in-process
// transport, against an engine that answers guest logins, one token and one
// reconnectable connection.
//
// The input is the sequence of bundles the client sends, separated by
// "#~#~"; the engine's main-thread work runs after each. The handshake must
// stay in one of its states, report success at most once, and report it (or,
// for a reconnection, hand the transport over) whenever it ends in success.
#include "FuzzSupport.hpp"

#include "support/FakeClientConnection.hpp"
#include "support/FakeHandShakeEngine.hpp"

#include <Tandel/accounts/User.hpp>
#include <Tandel/server/ServerHandShakeHandler.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>
#include <Brisko/TransportReceiver.hpp>

#include <Async/Future.hpp>
#include <Async/ManualExecutor.hpp>

#include <memory>
#include <stdexcept>

using namespace Tandel;

namespace
{
  const char* const TARGET = "HandShakeFuzz";

  class Discard : public Brisko::TransportReceiver
  {
  public:
    void receiveData(int, const QByteArray&) override {}
  };

  std::shared_ptr<TandelTest::FakeHandShakeEngine> makeEngine()
  {
    auto engine = std::make_shared<TandelTest::FakeHandShakeEngine>();
    engine->guestCheck = [](const QString&) {
      User user;
      user.id = 100;
      return Async::makeFuture(std::move(user));
    };
    engine->tokenCheck = [](const QString& token) {
      if (token != QLatin1String("fuzz-token"))
        return Async::makeFuture<UserAndToken>(std::runtime_error("unknown token"));
      UserAndToken user;
      user.user.id = 101;
      user.token.hash.setHash(token);
      return Async::makeFuture(std::move(user));
    };
    engine->connections.insert("fuzz-reconnect-token", std::make_shared<TandelTest::FakeReconnectableConnection>());
    return engine;
  }

  bool knownState(ServerHandShakeHandler::State state)
  {
    switch (state)
    {
    case ServerHandShakeHandler::StateNew:
    case ServerHandShakeHandler::StateInitKeyAccepted:
    case ServerHandShakeHandler::StateFailed:
    case ServerHandShakeHandler::StateConnectAccepted:
    case ServerHandShakeHandler::StateSucceeded:
      return true;
    }
    return false;
  }
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const QList<QByteArray> bundles = ZorvFuzz::deliveries(ZorvFuzz::bytesOf(data, size));

  Discard discard;
  auto clientEnd = Brisko::TransportManagerThreadToThread::create("fuzz-client");
  auto serverEnd = Brisko::TransportManagerThreadToThread::create("fuzz-server");
  clientEnd->setPeer(serverEnd);
  clientEnd->setAllReceivers(&discard);

  auto engine = makeEngine();
  TandelTest::FakeClientConnection client;
  {
    auto handler = std::make_shared<ServerHandShakeHandler>(engine, serverEnd, 41, false);
    handler->setDeadlineMs(0);
    handler->setClientConnection(&client);
    for (const QByteArray& bundle : bundles)
    {
      handler->receiveData(0, bundle);
      engine->executor->drain();
      ZorvFuzz::processEvents(1);
      engine->executor->drain();
      if (!knownState(handler->state()))
        ZorvFuzz::finding(TARGET, QStringLiteral("state %1").arg(int(handler->state())));
    }
    if (engine->reports.filter(QStringLiteral("succeeded")).size() > 1)
      ZorvFuzz::finding(TARGET, QStringLiteral("reports: %1").arg(engine->reports.join(QStringLiteral(", "))));
    // A new client's success is reported to the engine, a reconnection's is
    // the transport handed to the connection it returns to.
    const bool reported = !engine->reports.filter(QStringLiteral("succeeded")).isEmpty() ||
                          !engine->connections.value("fuzz-reconnect-token")->adoptedTransports.isEmpty();
    if (handler->state() == ServerHandShakeHandler::StateSucceeded && !reported)
      ZorvFuzz::finding(TARGET, QStringLiteral("succeeded without telling the engine"));
    handler->setClientConnection(nullptr);
  }
  engine->executor->drain();
  clientEnd->setAllReceivers(nullptr);
  clientEnd->closeConnection();
  serverEnd->closeConnection();
  ZorvFuzz::processEvents(1);
  return 0;
}
