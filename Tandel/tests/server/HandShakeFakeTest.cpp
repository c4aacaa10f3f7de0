// HandShakeFakeTest.cpp - the server's side of the engine handshake against a
// fake engine (no engine server at all): the client's messages are written
// with the message codecs and sent over a real transport (an in-process pair
// or TCP on 127.0.0.1), the answers are decoded with the same codecs, and the
// fake engine records what the handshake asked of it and reported to it.
// The handshake's dealings with the client connection it made (protocol,
// stop after a failure) are driven through the fake connection.
#include "support/FakeClientConnection.hpp"
#include "support/FakeHandShakeEngine.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/messages/EngineMessagesHandShake.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/server/ServerHandShakeHandler.hpp>

#include <Brisko/TransportManagerTCP.hpp>
#include <Brisko/TransportManagerThreadToThread.hpp>
#include <Brisko/TransportReceiver.hpp>

#include <Async/ManualExecutor.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/LoopbackListener.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QUrl>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <stdexcept>

using namespace Tandel;
using TandelTest::FakeHandShakeEngine;
using TandelTest::FakeReconnectableConnection;

namespace
{
  constexpr uint32_t CONNECTION_ID = 41;

  /// A handshake without transport whose server speaks exactly `protocols`.
  class ProtocolsOnlyHandler : public ServerHandShakeHandler
  {
  public:
    ProtocolsOnlyHandler(const std::shared_ptr<HandShakeEngine>& engine, QList<QByteArray> protocols)
      : ServerHandShakeHandler(engine, nullptr, CONNECTION_ID, false), m_protocols(std::move(protocols))
    {
    }
    QList<QByteArray> supportedProtocols() const override { return m_protocols; }

  private:
    QList<QByteArray> m_protocols;
  };

  /// One bundle of client messages, written with the engine's codecs.
  QByteArray bundleOf(std::initializer_list<const MessageObject*> messages)
  {
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, nullptr, 0);
    for (const MessageObject* message : messages)
      message->write(writer);
    return bundle.packet();
  }

  MessageHandShakeInitKey initKey()
  {
    MessageHandShakeInitKey message;
    message.key = handShakeInitKey();
    return message;
  }

  MessageHandShakeConnect connect(QList<QByteArray> protocols)
  {
    MessageHandShakeConnect message;
    message.protocols = std::move(protocols);
    return message;
  }

  MessageHandShakeCredentialsSend credentials(const QString& password, const QString& token)
  {
    MessageHandShakeCredentialsSend message;
    message.connectionPassword = password;
    message.credentials = token;
    return message;
  }

  /// What the server sent on stream 0, decoded with the codecs.
  class Answers : public Brisko::TransportReceiver
  {
  public:
    void receiveData(int stream, const QByteArray& data) override
    {
      if (stream != 0)
      {
        ADD_FAILURE() << "data on stream " << stream;
        return;
      }
      decode(data, protocol);
    }

    void decode(const QByteArray& data, uint32_t version)
    {
      const Wendrel::BundleCore bundle(data);
      MessageReader reader(bundle, nullptr, version);
      while (!reader.atEnd())
      {
        const MessageType type = reader.readMessageType();
        types << uint32_t(type);
        switch (type)
        {
        case MESSAGE_HAND_SHAKE_CONNECT_RESPONSE:
          connectResponse.emplace().read(reader);
          break;
        case MESSAGE_HAND_SHAKE_CONFIG:
          config.emplace().read(reader);
          break;
        case MESSAGE_HAND_SHAKE_SET_CONNECTION_ID:
          connectionId.emplace().read(reader);
          break;
        case MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE:
          credentialsResponse.emplace().read(reader);
          break;
        case MESSAGE_HAND_SHAKE_SET_TOKEN:
          token.emplace().read(reader);
          break;
        default:
          ADD_FAILURE() << "unexpected message " << messageTypeName(type);
          return;
        }
      }
    }

    /// The version the answers are read with.
    uint32_t protocol = ProtocolVersion_3_2_0;
    QList<uint32_t> types;
    std::optional<MessageHandShakeConnectResponse> connectResponse;
    std::optional<MessageHandShakeConfig> config;
    std::optional<MessageHandShakeSetConnectionId> connectionId;
    std::optional<MessageHandShakeCredentialsResponse> credentialsResponse;
    std::optional<MessageHandShakeSetToken> token;
  };

  enum class Door
  {
    InProcess,
    Tcp,
  };

  /// The two ends of a real transport: the server end goes to the handshake,
  /// the client end's stream 0 is decoded into `answers`.
  struct TransportPair
  {
    explicit TransportPair(Door door)
    {
      if (door == Door::InProcess)
      {
        auto clientEnd = Brisko::TransportManagerThreadToThread::create("fake-test-client");
        auto serverEnd = Brisko::TransportManagerThreadToThread::create("fake-test-server");
        clientEnd->setPeer(serverEnd);
        client = clientEnd;
        server = serverEnd;
      }
      else
      {
        TestSupport::LoopbackListener::listen(listener);
        auto clientEnd = std::make_shared<Brisko::TransportManagerTCP>("fake-test-client", false);
        auto serverEnd = std::make_shared<Brisko::TransportManagerTCP>("fake-test-server", true);
        clientEnd->init(QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(listener.serverPort())));
        if (TestSupport::waitUntil([&] { return listener.hasPendingConnections(); }))
        {
          std::unique_ptr<QTcpSocket> socket(listener.nextPendingConnection());
          socket->setParent(nullptr);
          serverEnd->init(std::move(socket));
        }
        client = clientEnd;
        server = serverEnd;
      }
      client->setAllReceivers(&answers);
    }

    ~TransportPair() { client->setAllReceivers(nullptr); }

    bool connected() const
    {
      return TestSupport::waitUntil([&] {
        return client->state() == Brisko::TransportManager::STATE_CONNECTED &&
               server->state() == Brisko::TransportManager::STATE_CONNECTED;
      });
    }

    QTcpServer listener;
    Answers answers;
    std::shared_ptr<Brisko::TransportManager> client;
    std::shared_ptr<Brisko::TransportManager> server;
  };

  UserAndToken userAndToken(int32_t id, const QString& email, const QString& token)
  {
    UserAndToken user;
    user.user.id = id;
    user.user.email = email;
    user.token.hash.setHash(token);
    return user;
  }
} // namespace

// The protocol the handshake selects becomes the protocol of its client
// connection, announced once to whoever follows the connection; a text the
// server does not speak changes nothing.
TEST(ServerHandShakeFakeTest, SelectedProtocolReachesTheConnection)
{
  TandelTest::FakeClientConnection client;
  QList<uint32_t> announced;
  client.protocolVersionChanged.addListener([&announced](uint32_t version) { announced << version; });
  const auto engine = std::make_shared<FakeHandShakeEngine>();
  const auto handler = std::make_shared<ProtocolsOnlyHandler>(engine, QList<QByteArray>{"3.2.0", "3.1.0"});
  handler->setClientConnection(&client);
  EXPECT_FALSE(handler->selectProtocol("9.9.9"));
  EXPECT_EQ(client.protocol, 0u);
  EXPECT_EQ(handler->protocolVersion(), 0u);
  EXPECT_TRUE(handler->selectProtocol("3.1.0"));
  EXPECT_EQ(handler->protocolVersion(), 30100u);
  EXPECT_EQ(client.protocol, 30100u);
  EXPECT_EQ(announced, QList<uint32_t>({30100}));
  EXPECT_TRUE(client.sent.isEmpty());
  EXPECT_TRUE(client.stopReasons.isEmpty());
  EXPECT_TRUE(engine->reports.isEmpty());
  handler->setClientConnection(nullptr);
}

// A bundle that does not read fails the handshake and stops the client
// connection it already made, with the reason; data on another stream fails
// it without a word to the connection. Nothing is sent through the
// connection either way; the engine hears of the failure.
TEST(ServerHandShakeFakeTest, FailuresStopTheClientConnection)
{
  struct Row
  {
    const char* name;
    int stream;
    QByteArray bundle;
    QString failure;
    QStringList stopReasons;
    QString report;
  };
  const Row rows[] = {
    {"truncated",
     0,
     RawEngine::initKey(RawEngine::sharedInitKey()) + RawEngine::Encoder().u32(500).u32(3).data(),
     QStringLiteral("BundleReader::read # tried to read past the end"),
     {QStringLiteral("Problem in handshake handler: BundleReader::read # tried to read past the end")},
     QStringLiteral("failed 41 close-later")},
    {"unknown-message",
     0,
     RawEngine::Encoder().u32(700).u32(1).data(),
     QStringLiteral("ActionFactory::addActionsToList # Missing factory"),
     {QStringLiteral("Problem in handshake handler: ActionFactory::addActionsToList # Missing factory")},
     QStringLiteral("failed 41 close-later")},
    {"wrong-stream",
     3,
     RawEngine::initKey(RawEngine::sharedInitKey()),
     QStringLiteral("ServerHandShakeReceiver::initKeyReceived # Wrong data class: 3"),
     {},
     QStringLiteral("failed 41 close-now")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TestSupport::LogCapture log;
    TandelTest::FakeClientConnection client;
    const auto engine = std::make_shared<FakeHandShakeEngine>();
    const auto handler = std::make_shared<ProtocolsOnlyHandler>(engine, QList<QByteArray>{"3.2.0"});
    handler->setClientConnection(&client);
    handler->receiveData(row.stream, row.bundle);
    EXPECT_EQ(handler->state(), ServerHandShakeHandler::StateFailed);
    EXPECT_EQ(handler->failureReason(), row.failure);
    EXPECT_EQ(client.stopReasons, row.stopReasons);
    EXPECT_TRUE(client.sent.isEmpty());
    EXPECT_EQ(engine->reports, QStringList{row.report});
    handler->setClientConnection(nullptr);
  }
}

// A new client's handshake from init key to the credentials answer: what the
// client reads, what the handshake asked of the engine and what it reported.
TEST(ServerHandShakeFakeTest, LoginOutcomes)
{
  struct Row
  {
    const char* name;
    Door door;
    QList<QByteArray> offered;
    QString password;
    QString token;
    /// Set on the engine before the handshake starts.
    std::function<void(FakeHandShakeEngine&)> script;
    QList<uint32_t> types;
    int32_t connectResult;
    QByteArray protocol;
    QString connectText;
    /// The credentials answer; unused when `types` has none.
    int32_t credentialsResult;
    QString credentialsText;
    int32_t userId;
    QStringList queries;
    QStringList reports;
  };
  const auto guest = [](FakeHandShakeEngine& engine) {
    engine.guestCheck = [](const QString&) {
      User user;
      user.id = 100;
      return Async::makeFuture(std::move(user));
    };
  };
  const auto doorPassword = [](FakeHandShakeEngine& engine) {
    engine.configuration.setConnectionPassword(QStringLiteral("door"));
    engine.guestCheck = [](const QString&) {
      User user;
      user.id = 100;
      return Async::makeFuture(std::move(user));
    };
  };
  const QList<uint32_t> accepted = {MESSAGE_HAND_SHAKE_CONNECT_RESPONSE, MESSAGE_HAND_SHAKE_CONFIG,
                                    MESSAGE_HAND_SHAKE_SET_CONNECTION_ID, MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE,
                                    MESSAGE_HAND_SHAKE_SET_TOKEN};
  const QList<uint32_t> refusedCredentials = {MESSAGE_HAND_SHAKE_CONNECT_RESPONSE, MESSAGE_HAND_SHAKE_CONFIG,
                                              MESSAGE_HAND_SHAKE_SET_CONNECTION_ID,
                                              MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE};
  const QList<uint32_t> refusedConnect = {MESSAGE_HAND_SHAKE_CONNECT_RESPONSE};
  const Row rows[] = {
    {"guest-accepted",
     Door::Tcp,
     {"3.2.0"},
     {},
     {},
     guest,
     accepted,
     1,
     "3.2.0",
     {},
     0,
     {},
     100,
     {QStringLiteral("guest 127.0.0.1")},
     {QStringLiteral("succeeded 41 user 100")}},
    {"guest-blocked",
     Door::InProcess,
     {"3.2.0"},
     {},
     {},
     [](FakeHandShakeEngine& engine) {
       engine.guestCheck = [](const QString&) {
         return Async::makeFuture<User>(UserBlockedError("Guest user is blocked"));
       };
     },
     refusedCredentials,
     1,
     "3.2.0",
     {},
     4,
     QStringLiteral("Guest user is blocked"),
     0,
     {QStringLiteral("guest local-thread")},
     {QStringLiteral("failed 41 close-later")}},
    {"token-accepted",
     Door::InProcess,
     {"3.2.0"},
     {},
     QStringLiteral("token-text"),
     [](FakeHandShakeEngine& engine) {
       engine.tokenCheck = [](const QString&) {
         return Async::makeFuture(userAndToken(1234, QStringLiteral("ann@example.com"), QStringLiteral("hash")));
       };
     },
     accepted,
     1,
     "3.2.0",
     {},
     0,
     {},
     1234,
     {QStringLiteral("token token-text")},
     {QStringLiteral("succeeded 41 user 1234")}},
    // The connection password is checked before the engine is asked.
    {"wrong-password-tcp",
     Door::Tcp,
     {"3.2.0"},
     QStringLiteral("wrong"),
     {},
     doorPassword,
     refusedCredentials,
     1,
     "3.2.0",
     {},
     2,
     QStringLiteral("Incorrect connection password"),
     0,
     {},
     {QStringLiteral("failed 41 close-later")}},
    {"right-password-tcp",
     Door::Tcp,
     {"3.2.0"},
     QStringLiteral("door"),
     {},
     doorPassword,
     accepted,
     1,
     "3.2.0",
     {},
     0,
     {},
     100,
     {QStringLiteral("guest 127.0.0.1")},
     {QStringLiteral("succeeded 41 user 100")}},
    {"wrong-password-in-process",
     Door::InProcess,
     {"3.2.0"},
     QStringLiteral("wrong"),
     {},
     doorPassword,
     accepted,
     1,
     "3.2.0",
     {},
     0,
     {},
     100,
     {QStringLiteral("guest local-thread")},
     {QStringLiteral("succeeded 41 user 100")}},
    // An unexpected failure of the check (the database went away) is answered.
    {"unexpected-error",
     Door::InProcess,
     {"3.2.0"},
     {},
     QStringLiteral("some-token"),
     [](FakeHandShakeEngine& engine) {
       engine.tokenCheck = [](const QString&) {
         return Async::makeFuture<UserAndToken>(std::runtime_error("db down"));
       };
     },
     refusedCredentials,
     1,
     "3.2.0",
     {},
     1,
     QStringLiteral("Internal error while checking the credentials"),
     0,
     {QStringLiteral("token some-token")},
     {QStringLiteral("failed 41 close-later")}},
    {"no-credential-checks",
     Door::InProcess,
     {"3.2.0"},
     {},
     {},
     [](FakeHandShakeEngine& engine) { engine.credentialChecks = false; },
     refusedCredentials,
     1,
     "3.2.0",
     {},
     1,
     QStringLiteral("Server is not ready to accept clients"),
     0,
     {},
     {QStringLiteral("failed 41 close-later")}},
    {"internal-user",
     Door::InProcess,
     {"3.2.0"},
     {},
     {},
     [](FakeHandShakeEngine& engine) {
       engine.credentialChecks = false;
       engine.internal = true;
     },
     accepted,
     1,
     "3.2.0",
     {},
     0,
     {},
     2,
     {},
     {QStringLiteral("succeeded 41 user 2")}},
    {"internal-over-tcp",
     Door::Tcp,
     {"3.2.0"},
     {},
     {},
     [](FakeHandShakeEngine& engine) {
       engine.credentialChecks = false;
       engine.internal = true;
     },
     refusedCredentials,
     1,
     "3.2.0",
     {},
     1,
     QStringLiteral("Server is not ready to accept clients"),
     0,
     {},
     {QStringLiteral("failed 41 close-later")}},
    // The engine's version bounds the protocols: 3.1.0 speaks neither 3.2.0 nor 3.1.1.
    {"engine-version-bounds",
     Door::InProcess,
     {"3.2.0", "3.1.1", "3.1.0"},
     {},
     {},
     [guest](FakeHandShakeEngine& engine) {
       guest(engine);
       engine.version = Torvik::VersionString(QStringLiteral("3.1.0"));
     },
     accepted,
     1,
     "3.1.0",
     {},
     0,
     {},
     100,
     {QStringLiteral("guest local-thread")},
     {QStringLiteral("succeeded 41 user 100")}},
    {"only-newer",
     Door::InProcess,
     {"4.0.0"},
     {},
     {},
     guest,
     refusedConnect,
     0,
     "",
     QStringLiteral("Your client only supports protocol 4.0.0, while this server requires version 3.2.0"),
     0,
     {},
     0,
     {},
     {QStringLiteral("failed 41 close-later")}},
    {"empty-protocols",
     Door::InProcess,
     {},
     {},
     {},
     guest,
     refusedConnect,
     0,
     "",
     QStringLiteral("Empty protocol list from client"),
     0,
     {},
     0,
     {},
     {QStringLiteral("failed 41 close-later")}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TestSupport::LogCapture log;
    const auto engine = std::make_shared<FakeHandShakeEngine>();
    engine->configuration.setServerName(QStringLiteral("Fake engine"));
    row.script(*engine);
    TransportPair pair(row.door);
    ASSERT_TRUE(pair.connected());
    pair.answers.protocol = protocolVersionFromString(QString::fromLatin1(row.protocol));
    const auto handler = std::make_shared<ServerHandShakeHandler>(engine, pair.server, CONNECTION_ID, false);
    pair.server->setReceiver(0, handler.get());

    const MessageHandShakeInitKey key = initKey();
    const MessageHandShakeConnect connectMessage = connect(row.offered);
    const MessageHandShakeCredentialsSend credentialsMessage = credentials(row.password, row.token);
    const bool connectAccepted = row.connectResult == MessageHandShakeConnectResponse::ResultAccepted;
    pair.client->addDataToWriteStream(0, connectAccepted ? bundleOf({&key, &connectMessage, &credentialsMessage})
                                                         : bundleOf({&key, &connectMessage}));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return pair.answers.connectResponse.has_value(); }));
    // The outcome of the check is handled on the engine's main-thread executor.
    EXPECT_FALSE(pair.answers.credentialsResponse.has_value());
    engine->executor->drain();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return pair.answers.types.size() >= row.types.size(); }));

    EXPECT_EQ(pair.answers.types, row.types);
    const MessageHandShakeConnectResponse& response = *pair.answers.connectResponse;
    EXPECT_EQ(response.result, row.connectResult);
    EXPECT_EQ(response.protocol, row.protocol);
    EXPECT_EQ(response.message, row.connectText);
    EXPECT_EQ(engine->queries, row.queries);
    EXPECT_EQ(engine->reports, row.reports);
    if (connectAccepted)
    {
      EXPECT_EQ(response.serverVersion, engine->version.str().toUtf8());
      EXPECT_EQ(response.serverId, QByteArray("fake-engine-id"));
      EXPECT_EQ(response.serverName, QStringLiteral("Fake engine"));
      ASSERT_TRUE(pair.answers.config && pair.answers.connectionId && pair.answers.credentialsResponse);
      EXPECT_EQ(pair.answers.config->config, engine->configuration.sharedConfig());
      EXPECT_EQ(pair.answers.connectionId->connectionId, CONNECTION_ID);
      EXPECT_EQ(pair.answers.credentialsResponse->result, row.credentialsResult);
      EXPECT_EQ(pair.answers.credentialsResponse->message, row.credentialsText);
      EXPECT_EQ(pair.answers.credentialsResponse->userId, row.userId);
    }
    if (row.credentialsResult == 0 && connectAccepted)
    {
      EXPECT_EQ(handler->state(), ServerHandShakeHandler::StateSucceeded);
      ASSERT_TRUE(pair.answers.token);
      EXPECT_EQ(pair.answers.token->token, handler->reconnectToken());
      EXPECT_EQ(handler->reconnectToken().size(), 36);
    }
    else
    {
      EXPECT_EQ(handler->state(), ServerHandShakeHandler::StateFailed);
    }
    // The credentials step lets go of stream 0; a refused connect leaves it.
    EXPECT_EQ(pair.server->receiver(0) == handler.get(), !connectAccepted);
    pair.server->setReceiver(0, nullptr);
  }
}

// A reconnecting client: a known token gives its transport and the encoded
// answer (written with the old connection's protocol) to the old connection,
// and the engine forgets the handshake; an unknown token, or a connection
// that can no longer be re-attached, is refused.
TEST(ServerHandShakeFakeTest, Reconnect)
{
  struct Row
  {
    const char* name;
    QByteArray token;
    bool reconnectable;
    QString refusal;
    QStringList reports;
  };
  const QByteArray known = "known-token-0123456789";
  const Row rows[] = {
    {"known", known, true, {}, {QStringLiteral("removed 41")}},
    {"unknown",
     "unknown-token-0123456789",
     true,
     QStringLiteral("No old connection with matching token"),
     {QStringLiteral("failed 41 close-later")}},
    {"expired",
     known,
     false,
     QStringLiteral("Old connection cannot reconnect"),
     {QStringLiteral("failed 41 close-later")}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TestSupport::LogCapture log;
    const auto engine = std::make_shared<FakeHandShakeEngine>();
    const auto old = std::make_shared<FakeReconnectableConnection>();
    old->protocol = ProtocolVersion_3_1_0;
    old->reconnectable = row.reconnectable;
    engine->connections.insert(known, old);
    TransportPair pair(Door::InProcess);
    ASSERT_TRUE(pair.connected());
    const auto handler = std::make_shared<ServerHandShakeHandler>(engine, pair.server, CONNECTION_ID, false);
    pair.server->setReceiver(0, handler.get());

    const MessageHandShakeInitKey key = initKey();
    MessageHandShakeReconnect reconnect;
    reconnect.token = row.token;
    pair.client->addDataToWriteStream(0, bundleOf({&key, &reconnect}));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !engine->reports.isEmpty(); }));
    EXPECT_EQ(engine->queries, QStringList{QStringLiteral("find ") + QString::fromLatin1(row.token)});
    EXPECT_EQ(engine->reports, row.reports);

    if (row.refusal.isEmpty())
    {
      EXPECT_EQ(handler->state(), ServerHandShakeHandler::StateSucceeded);
      EXPECT_EQ(pair.server->receiver(0), nullptr);
      ASSERT_EQ(old->adoptedTransports.size(), 1);
      EXPECT_EQ(old->adoptedTransports.first(), pair.server);
      Answers adopted;
      adopted.decode(old->pendingData.first(), ProtocolVersion_3_1_0);
      EXPECT_EQ(adopted.types, QList<uint32_t>{MESSAGE_HAND_SHAKE_CONNECT_RESPONSE});
      ASSERT_TRUE(adopted.connectResponse);
      EXPECT_EQ(adopted.connectResponse->result, MessageHandShakeConnectResponse::ResultReconnected);
      EXPECT_EQ(adopted.connectResponse->protocol, QByteArray("3.1.0"));
      EXPECT_EQ(adopted.connectResponse->serverVersion, QByteArray("26.4.0"));
      EXPECT_EQ(adopted.connectResponse->serverId, QByteArray("fake-engine-id"));
    }
    else
    {
      EXPECT_EQ(handler->state(), ServerHandShakeHandler::StateFailed);
      EXPECT_TRUE(old->adoptedTransports.isEmpty());
      ASSERT_TRUE(TestSupport::waitUntil([&] { return pair.answers.connectResponse.has_value(); }));
      EXPECT_EQ(pair.answers.types, QList<uint32_t>{MESSAGE_HAND_SHAKE_CONNECT_RESPONSE});
      EXPECT_EQ(pair.answers.connectResponse->result, MessageHandShakeConnectResponse::ResultRefused);
      EXPECT_EQ(pair.answers.connectResponse->message, row.refusal);
      pair.server->setReceiver(0, nullptr);
    }
  }
}
