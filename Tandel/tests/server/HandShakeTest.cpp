// HandShakeTest.cpp - the server's side of the engine handshake, driven by a
// raw-socket client against a running server: protocol choice, init key,
// malformed and out-of-order messages, credentials (guest, token, blocked,
// wrong), refusals that reach the client before the socket closes, logs
// without floods, the deadline, and the in-process door. The handshake
// against a fake engine and a fake connection is in HandShakeFakeTest.cpp.
#include "support/ConnTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/messages/EngineMessagesHandShake.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/ServerHandShakeHandler.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>
#include <Brisko/TransportReceiver.hpp>

#include <Async/Future.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QRegularExpression>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using namespace Tandel;
using RawEngine::Client;

namespace
{
  constexpr uint32_t CONNECT_RESPONSE = MESSAGE_HAND_SHAKE_CONNECT_RESPONSE;
  constexpr uint32_t CREDENTIALS_RESPONSE = MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE;

  class ServerHandShakeTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      running = std::make_unique<ConnTest::RunningServer>(ConnTest::Storage::File);
      ASSERT_TRUE(running->ok());
    }

    std::unique_ptr<Client> connected()
    {
      auto client = std::make_unique<Client>();
      EXPECT_TRUE(client->connectTo(running->port())) << client->error().toStdString();
      return client;
    }

    std::shared_ptr<TandelServer> server() const { return running->server(); }

    std::unique_ptr<ConnTest::RunningServer> running;
  };

  /// A handshake whose credential check is replaced by the test's.
  class ScriptedCheckHandler : public ServerHandShakeHandler
  {
  public:
    using Check = std::function<Async::Future<UserAndToken>()>;
    ScriptedCheckHandler(const std::shared_ptr<TandelServer>& server,
                         const std::shared_ptr<Brisko::TransportManager>& transport, uint32_t id, Check check)
      : ServerHandShakeHandler(server, transport, id, false), m_check(std::move(check))
    {
    }
    Async::Future<UserAndToken> checkCredentials(const MessageHandShakeCredentialsSend& message) override
    {
      if (state() != StateConnectAccepted)
        return ServerHandShakeHandler::checkCredentials(message);
      return m_check();
    }

  private:
    Check m_check;
  };

  void useCheck(TandelServer& server, ScriptedCheckHandler::Check check)
  {
    server.setHandShakeCreator([check](std::shared_ptr<TandelServer> s, std::shared_ptr<Brisko::TransportManager> t,
                                       uint32_t id,
                                       bool) { return std::make_shared<ScriptedCheckHandler>(s, t, id, check); });
  }

  QByteArray startOfHandshake(const QList<QByteArray>& protocols)
  {
    return RawEngine::initKey(RawEngine::sharedInitKey()) + RawEngine::connect(protocols);
  }
} // namespace

// The newest protocol both sides speak is chosen; a client without a common
// one, or with none at all, is refused with the reason.
TEST_F(ServerHandShakeTest, ProtocolChoice)
{
  struct Row
  {
    const char* name;
    QList<QByteArray> offered;
    int32_t result;
    QByteArray protocol;
    QString text;
  };
  const Row rows[] = {
    {"newest", {"3.2.0", "3.1.1", "3.1.0", "3.0.0"}, 1, "3.2.0", {}},
    {"older-client", {"3.1.0", "3.0.0"}, 1, "3.1.0", {}},
    {"oldest", {"2.9.0", "3.0.0"}, 1, "3.0.0", {}},
    {"only-newer",
     {"4.0.0"},
     0,
     "",
     QStringLiteral("Your client only supports protocol 4.0.0, while this server requires version 3.2.0")},
    {"too-old",
     {"2.0.0", "1.9.0"},
     0,
     "",
     QStringLiteral("Your client only supports protocol 2.0.0, while this server requires version 3.2.0")},
    {"empty", {}, 0, "", QStringLiteral("Empty protocol list from client")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    auto client = connected();
    ASSERT_TRUE(client->send(0, startOfHandshake(row.offered)));
    const auto response = client->waitFor(CONNECT_RESPONSE);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result, row.result);
    EXPECT_EQ(response->protocol, row.protocol);
    EXPECT_EQ(response->text, row.text);
    if (row.result == 1)
    {
      // One bundle of exactly three messages: response, configuration,
      // connection id.
      EXPECT_EQ(response->serverVersion, QByteArray("26.4.0"));
      const auto config = client->next();
      const auto id = client->next();
      ASSERT_TRUE(config && id);
      EXPECT_EQ(config->type, uint32_t(MESSAGE_HAND_SHAKE_CONFIG));
      EXPECT_EQ(config->map.size(), 14);
      EXPECT_EQ(id->type, uint32_t(MESSAGE_HAND_SHAKE_SET_CONNECTION_ID));
      EXPECT_GT(id->number, 0u);
    }
    else
    {
      // The refusal arrived, then the server closes the socket.
      EXPECT_TRUE(client->waitClosed());
    }
  }
}

// Broken starts get no answer at all: the socket just closes, and the server
// logs why (a second init key is refused without a log line).
TEST_F(ServerHandShakeTest, BrokenStartsAreClosedWithoutAnswer)
{
  QList<QByteArray> protocols101;
  for (int i = 0; i < 101; ++i)
    protocols101.append("3.2.0");
  struct Row
  {
    const char* name;
    QByteArray bundle;
    /// Patterns of the whole error lines logged for the start, in order;
    /// empty: none.
    QStringList logged;
  };
  const Row rows[] = {
    {"wrong-init-key",
     RawEngine::initKey("Tandel-Handshake-Key2") + RawEngine::connect({"3.2.0"}),
     {R"(ServerHandShakeHandler::initKeyReceived # \d+ # Wrong init key received)"}},
    {"short-init-key",
     RawEngine::initKey("Tandel-Handshake-Key") + RawEngine::connect({"3.2.0"}),
     {R"(ServerHandShakeHandler::initKeyReceived # \d+ # Wrong init key received)"}},
    {"init-key-twice",
     RawEngine::initKey(RawEngine::sharedInitKey()) + RawEngine::initKey(RawEngine::sharedInitKey()),
     {}},
    {"connect-before-init-key",
     RawEngine::connect({"3.2.0"}),
     {R"(ServerHandShakeHandler::processHandShakeConnect # Wrong internal state 0)"}},
    {"101-protocols",
     RawEngine::initKey(RawEngine::sharedInitKey()) + RawEngine::connect(protocols101),
     {R"(ServerHandShakeHandler::receiveData # Caught exception Too many protocols in a hand shake message)"}},
    {"unknown-message",
     RawEngine::initKey(RawEngine::sharedInitKey()) + RawEngine::Encoder().u32(700).u32(1).data(),
     {R"(ActionFactory::addActionsToList # Missing factory 700 \(MESSAGE_FLUSH\) at 32 after 1 \(505\))",
      R"(ServerHandShakeHandler::receiveData # Caught exception ActionFactory::addActionsToList # Missing factory)"}},
    {"truncated",
     RawEngine::initKey(RawEngine::sharedInitKey()) + RawEngine::Encoder().u32(500).u32(3).data(),
     {R"(ServerHandShakeHandler::receiveData # Caught exception BundleReader::read # tried to read past the end)"}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TandelTest::LogCapture log;
    auto client = connected();
    ASSERT_TRUE(client->send(0, row.bundle));
    EXPECT_TRUE(client->waitClosed());
    EXPECT_TRUE(client->queued().isEmpty());
    EXPECT_EQ(server()->numberOfConnections(), 0);
    const QStringList errors = log.texts(Torvik::Trace::ERROR);
    ASSERT_EQ(errors.size(), row.logged.size()) << errors.join('\n').toStdString();
    for (qsizetype i = 0; i < errors.size(); ++i)
    {
      const QRegularExpression pattern(QRegularExpression::anchoredPattern(row.logged[i]));
      EXPECT_TRUE(pattern.match(errors[i]).hasMatch()) << errors[i].toStdString();
    }
  }
}

// Data on another stream than 0 ends the handshake at once.
TEST_F(ServerHandShakeTest, WrongStreamIsRefused)
{
  std::shared_ptr<ServerHandShakeHandler> handler;
  server()->setHandShakeCreator(
    [&handler](std::shared_ptr<TandelServer> s, std::shared_ptr<Brisko::TransportManager> t, uint32_t id, bool flag) {
      handler = std::make_shared<ServerHandShakeHandler>(s, t, id, flag);
      return handler;
    });
  auto client = connected();
  ASSERT_TRUE(ConnTest::waitUntil([&] { return handler != nullptr; }));
  handler->receiveData(3, RawEngine::initKey(RawEngine::sharedInitKey()));
  EXPECT_EQ(handler->state(), ServerHandShakeHandler::StateFailed);
  EXPECT_EQ(handler->failureReason(), QStringLiteral("ServerHandShakeReceiver::initKeyReceived # Wrong data class: 3"));
  EXPECT_TRUE(client->waitClosed());
}

// A guest login: id 100, no token text, a reconnect token of 36 characters;
// the server then holds one connection with the negotiated protocol.
TEST_F(ServerHandShakeTest, GuestLogin)
{
  auto client = connected();
  const auto login = client->login();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->configKeys, 14);
  EXPECT_EQ(login->credentials.result, 0);
  EXPECT_EQ(login->credentials.userId, 100);
  EXPECT_EQ(login->credentials.tokenText, QString());
  EXPECT_EQ(login->token.size(), 36);
  ASSERT_TRUE(ConnTest::waitUntil([&] { return server()->numberOfConnections() == 1; }));
  const auto connection = server()->connections().first();
  EXPECT_EQ(connection->protocolVersion(), uint32_t(ProtocolVersion_3_2_0));
  EXPECT_EQ(connection->connectionId(), login->connectionId);
  EXPECT_EQ(connection->token(), login->token);
  EXPECT_EQ(connection->actingUser().user.id, 100);
  EXPECT_EQ(connection->handShakeHandler()->clientMigrationLists(), (QMap<QByteArray, int32_t>{{"fabrel", 1}}));
  EXPECT_EQ(server()->findConnectionByToken(login->token), connection);
  EXPECT_EQ(server()->findConnectionByToken(QByteArray()), nullptr);
}

// Every outcome of the credential check is answered with its code and
// text; the refusal reaches the client before the socket closes.
TEST_F(ServerHandShakeTest, CredentialOutcomes)
{
  struct Row
  {
    const char* name;
    ScriptedCheckHandler::Check check;
    int32_t code;
    QString text;
  };
  const Row rows[] = {
    {"invalid-token", [] { return Async::makeFuture<UserAndToken>(PermissionDeniedError("Invalid token")); }, 3,
     QStringLiteral("Invalid token")},
    {"blocked", [] { return Async::makeFuture<UserAndToken>(UserBlockedError("User is blocked")); }, 4,
     QStringLiteral("User is blocked")},
    {"invalid-argument", [] { return Async::makeFuture<UserAndToken>(std::invalid_argument("Bad request")); }, 2,
     QStringLiteral("Bad request")},
    {"logic-error", [] { return Async::makeFuture<UserAndToken>(std::logic_error("Out of order")); }, 1,
     QStringLiteral("Out of order")},
    // An unexpected failure (the database went away) still gets an answer.
    {"unexpected", [] { return Async::makeFuture<UserAndToken>(std::runtime_error("db down")); }, 1,
     QStringLiteral("Internal error while checking the credentials")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    useCheck(*server(), row.check);
    auto client = connected();
    const auto login = client->login("some-token");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->credentials.result, row.code);
    EXPECT_EQ(login->credentials.text, row.text);
    EXPECT_EQ(login->credentials.userId, 0);
    EXPECT_TRUE(login->token.isEmpty());
    EXPECT_TRUE(client->waitClosed());
    EXPECT_EQ(server()->numberOfConnections(), 0);
  }
}

// A successful token check admits that user and echoes the token text.
TEST_F(ServerHandShakeTest, TokenLogin)
{
  useCheck(*server(), [] {
    UserAndToken user;
    user.user.id = 1234;
    user.user.email = QStringLiteral("ann@example.com");
    user.token.hash.setHash(QStringLiteral("token-text"));
    return Async::makeFuture(std::move(user));
  });
  auto client = connected();
  const auto login = client->login("token-text");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->credentials.result, 0);
  EXPECT_EQ(login->credentials.userId, 1234);
  EXPECT_EQ(login->credentials.email, QStringLiteral("ann@example.com"));
  EXPECT_EQ(login->credentials.tokenText, QStringLiteral("token-text"));
  ASSERT_TRUE(ConnTest::waitUntil([&] { return server()->numberOfConnections() == 1; }));
}

// Credentials before an accepted connect are a protocol error (code 1).
TEST_F(ServerHandShakeTest, CredentialsBeforeConnect)
{
  auto client = connected();
  ASSERT_TRUE(client->send(0, RawEngine::initKey(RawEngine::sharedInitKey()) + RawEngine::credentials("", "")));
  const auto answer = client->waitFor(CREDENTIALS_RESPONSE);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, 1);
  EXPECT_EQ(answer->text, QStringLiteral("Protocol error. Server is not expecting credentials"));
  EXPECT_TRUE(client->waitClosed());
}

// Ten equal refusals from one peer log one line; another text logs at once.
TEST_F(ServerHandShakeTest, RefusalsAreLoggedWithoutFlood)
{
  const QString text = QStringLiteral("Refused for flood test %1").arg(QUuid::createUuid().toString());
  const QString other = text + QStringLiteral(" (other)");
  QString current = text;
  useCheck(*server(),
           [&current] { return Async::makeFuture<UserAndToken>(PermissionDeniedError(current.toStdString())); });
  TandelTest::LogCapture log;
  const auto countLines = [&](const QString& reason) {
    int n = 0;
    for (const QString& line : log.texts())
      n += line.contains(QStringLiteral("to 127.0.0.1 refused: ") + reason) &&
           !line.contains(reason + QStringLiteral(" ("));
    return n;
  };
  for (int i = 0; i < 10; ++i)
  {
    auto client = connected();
    const auto login = client->login("x");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->credentials.text, text);
  }
  EXPECT_EQ(countLines(text), 1);
  current = other;
  auto client = connected();
  ASSERT_TRUE(client->login("x"));
  EXPECT_EQ(countLines(other), 1);
}

// A handshake that stalls is refused when its deadline passes: before the
// connect with a connect refusal, after it with a credentials refusal.
TEST_F(ServerHandShakeTest, Deadline)
{
  server()->setHandShakeCreator(
    [](std::shared_ptr<TandelServer> s, std::shared_ptr<Brisko::TransportManager> t, uint32_t id, bool flag) {
      auto handler = std::make_shared<ServerHandShakeHandler>(s, t, id, flag);
      handler->setDeadlineMs(300);
      return handler;
    });
  {
    auto silent = connected();
    const auto refusal = silent->waitFor(CONNECT_RESPONSE);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->result, 0);
    EXPECT_EQ(refusal->text, QStringLiteral("Handshake timed out"));
    EXPECT_TRUE(silent->waitClosed());
  }
  {
    auto stalled = connected();
    ASSERT_TRUE(stalled->send(0, startOfHandshake({"3.2.0"})));
    const auto accepted = stalled->waitFor(CONNECT_RESPONSE);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->result, 1);
    const auto refusal = stalled->waitFor(CREDENTIALS_RESPONSE);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->result, 1);
    EXPECT_EQ(refusal->text, QStringLiteral("Handshake timed out"));
    EXPECT_TRUE(stalled->waitClosed());
  }
  EXPECT_EQ(server()->numberOfConnections(), 0);
}

// Twenty clients that say nothing until their deadline: each is refused,
// and the log holds a line or two for all of them (the first with its
// state, or the count of a window), not two lines each.
TEST_F(ServerHandShakeTest, SilentConnectionsAreLoggedOncePerEpisode)
{
  server()->setHandShakeCreator(
    [](std::shared_ptr<TandelServer> s, std::shared_ptr<Brisko::TransportManager> t, uint32_t id, bool flag) {
      auto handler = std::make_shared<ServerHandShakeHandler>(s, t, id, flag);
      handler->setDeadlineMs(200);
      return handler;
    });
  TandelTest::LogCapture log;
  std::vector<decltype(connected())> silent;
  for (int i = 0; i < 20; ++i)
    silent.push_back(connected());
  for (auto& client : silent)
  {
    const auto refusal = client->waitFor(CONNECT_RESPONSE);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->text, QStringLiteral("Handshake timed out"));
  }
  int deadlineLines = 0;
  int refusalLines = 0;
  for (const QString& line : log.texts())
  {
    deadlineLines += line.contains(QStringLiteral("Handshake did not complete in time")) ||
                     line.contains(QStringLiteral("Handshakes that did not complete in time"));
    refusalLines += line.contains(QStringLiteral("sendConnectionRefusal # Handshake timed out"));
  }
  EXPECT_LE(deadlineLines, 2);
  EXPECT_EQ(refusalLines, 0);
}

// A check that answers after the deadline admits nobody.
TEST_F(ServerHandShakeTest, LateCheckAfterDeadlineAdmitsNobody)
{
  auto promise = std::make_shared<Async::Promise<UserAndToken>>();
  server()->setHandShakeCreator(
    [promise](std::shared_ptr<TandelServer> s, std::shared_ptr<Brisko::TransportManager> t, uint32_t id, bool) {
      auto handler = std::make_shared<ScriptedCheckHandler>(s, t, id, [promise] { return promise->getFuture(); });
      // Long enough for the connect stage to finish first, on a slow (checked) build too.
      handler->setDeadlineMs(1500);
      return handler;
    });
  auto client = connected();
  const auto login = client->login("x");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->credentials.text, QStringLiteral("Handshake timed out"));
  UserAndToken user;
  user.user.id = 1234;
  promise->setValue(std::move(user));
  EXPECT_TRUE(client->waitClosed());
  // Time is what this checks: the late answer admits no connection within the window.
  ConnTest::pumpFor(100);
  EXPECT_EQ(server()->numberOfConnections(), 0);
}

namespace
{
  /// Collects what the server end of an in-process pair sends.
  class CollectingReceiver : public Brisko::TransportReceiver
  {
  public:
    void receiveData(int stream, const QByteArray& data) override
    {
      if (const auto messages = RawEngine::decode(stream, data))
        received += *messages;
    }
    QList<RawEngine::Message> received;
  };
} // namespace

// The in-process door: a peer that sends the wrong connection password is
// still admitted, where a TCP peer with the same password is refused.
TEST_F(ServerHandShakeTest, ConnectionPasswordInProcessAndOverTcp)
{
  ConnTest::RunningServer protectedServer(
    ConnTest::Storage::File, [](Settings& settings) { settings.setConnectionPassword(QStringLiteral("door")); });
  ASSERT_TRUE(protectedServer.ok());

  Client tcp;
  ASSERT_TRUE(tcp.connectTo(protectedServer.port()));
  const auto refused = tcp.login(QByteArray(), "wrong");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->credentials.result, 2);
  EXPECT_EQ(refused->credentials.text, QStringLiteral("Incorrect connection password"));
  EXPECT_TRUE(tcp.waitClosed());

  Client right;
  ASSERT_TRUE(right.connectTo(protectedServer.port()));
  const auto accepted = right.login(QByteArray(), "door");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->credentials.result, 0);

  auto clientEnd = Brisko::TransportManagerThreadToThread::create("test-client");
  auto serverEnd = Brisko::TransportManagerThreadToThread::create("test-server");
  clientEnd->setPeer(serverEnd);
  CollectingReceiver receiver;
  clientEnd->setAllReceivers(&receiver);
  protectedServer.server()->connectTransport(serverEnd);
  clientEnd->addDataToWriteStream(0, startOfHandshake({"3.2.0"}));
  ASSERT_TRUE(ConnTest::waitUntil([&] { return receiver.received.size() >= 3; }));
  clientEnd->addDataToWriteStream(0, RawEngine::credentials("wrong", ""));
  ASSERT_TRUE(ConnTest::waitUntil([&] { return receiver.received.size() >= 5; }));
  EXPECT_EQ(receiver.received.at(3).type, uint32_t(CREDENTIALS_RESPONSE));
  EXPECT_EQ(receiver.received.at(3).result, 0);
  EXPECT_EQ(receiver.received.at(4).type, uint32_t(MESSAGE_HAND_SHAKE_SET_TOKEN));
  clientEnd->setAllReceivers(nullptr);
}

// A server that has not been started has no authentication: nobody is
// admitted, least of all as the internal user.
TEST(ServerHandShakeUnstartedTest, NoInternalUserByAccident)
{
  auto server = ConnTest::unstartedListeningServer();
  ASSERT_TRUE(server.server);
  Client client;
  ASSERT_TRUE(client.connectTo(server.port));
  const auto login = client.login();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->credentials.result, 1);
  EXPECT_EQ(login->credentials.text, QStringLiteral("Server is not ready to accept clients"));
  EXPECT_EQ(login->credentials.userId, 0);
  EXPECT_TRUE(client.waitClosed());
  EXPECT_EQ(server.server->numberOfConnections(), 0);
}
