// ClientConnectionTest.cpp - a client connection against a scripted engine
// server on an in-process pair: handshake results, the state table, the
// document requests with their answers and time-outs, and crafted bytes on
// the document and flush streams.
#include "client/ClientTestSupport.hpp"

#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/client/connection/ClientDocumentHandler.hpp>
#include <Tandel/client/connection/ClientFlushHandler.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/documents/DocumentJSON.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/elements/ElementFactory.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/EngineMessagesDocumentStream.hpp>
#include <Tandel/messages/EngineMessagesFlush.hpp>
#include <Tandel/messages/EngineMessagesHandShake.hpp>
#include <Tandel/messages/EngineMessagesNode.hpp>
#include <Tandel/messages/MessageReader.hpp>

#include <TestSupport/FailureText.hpp>
#include <Wendrel/BundleCore.hpp>

#include <Async/Future.hpp>
#include <Async/ManualExecutor.hpp>
#include <Brisko/TransportManagerThreadToThread.hpp>
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Torvik/formats/BinaryData.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

using namespace Tandel;
using ClientTest::pump;
using ClientTest::ScriptedServer;

namespace
{
  using TestSupport::failureText;

  class ClientConnectionTest : public ::testing::Test
  {
  protected:
    // First, so that it outlives the connection's last events.
    QList<int> states;
    std::shared_ptr<ConnectionManager> manager =
      std::make_shared<ConnectionManager>(nullptr, QMap<QByteArray, unsigned int>{{"fabrel", 3}});
    ScriptedServer server;
    std::shared_ptr<ClientToServerConnection> connection;
    int stateLink = -1;

    ~ClientConnectionTest() override
    {
      // The facade may outlive the test in a task of the main thread.
      if (connection && stateLink >= 0)
        connection->eventRemoveListener(stateLink);
    }

    void open(const QString& credentials = QStringLiteral("token"))
    {
      connection = manager->openConnection(server.clientEnd(), false, false, credentials);
      stateLink = connection->eventAddListenerBd(
        "state-changed", [this](Torvik::BinaryData& data) { states << (data.total() >= 4 ? data.readInt32() : -1); });
    }

    bool connected()
    {
      open();
      return pump(*manager, [&] { return connection->state() == ConnectionStateConnected; });
    }

    ClientDocumentHandler& documents() { return *connection->documentHandler(); }

    /// Requests the list and answers it with one document.
    std::shared_ptr<DocumentInfo> listOne(const QByteArray& id = "doc-1")
    {
      auto list = connection->requestListOfAllDocumentsFromServer();
      MessageDocumentInfoList answer;
      answer.complete = true;
      DocumentInfoRecord entry;
      entry.id = id;
      entry.name = QStringLiteral("First");
      entry.type = "server-test";
      entry.state = "active_autosave";
      answer.entries << entry;
      server.send(8, answer);
      EXPECT_TRUE(pump(*manager, [&] { return list.isReady(); }));
      return connection->documents()->findDocumentInfoById(id);
    }
  };
} // namespace

// A connection over an existing transport speaks 3.2.0 before any message,
// completes the handshake, takes over the server's data and sends
// "state-changed" 3 and "connected"; the document handler exists from then.
TEST_F(ClientConnectionTest, HandshakeOverPair)
{
  open();
  EXPECT_EQ(connection->protocolVersion(), uint32_t(ProtocolVersion_3_2_0));
  EXPECT_TRUE(connection->isUsersSupported());
  EXPECT_EQ(connection->documentHandler(), nullptr);
  int connectedEvents = 0;
  connection->eventAddListener("connected", [&] { ++connectedEvents; });
  ASSERT_TRUE(pump(*manager, [&] { return connection->state() == ConnectionStateConnected; }));
  EXPECT_EQ(states, QList<int>{3});
  EXPECT_EQ(connectedEvents, 1);
  EXPECT_EQ(connection->connectionId(), 42u);
  EXPECT_EQ(connection->userId(), 7);
  EXPECT_EQ(connection->username(), QStringLiteral("scripted"));
  EXPECT_EQ(connection->serverId(), QStringLiteral("scripted-server"));
  EXPECT_EQ(connection->serverEndonym(), QStringLiteral("Scripted"));
  EXPECT_EQ(connection->latestErrorFlags().value(), 0u);
  EXPECT_EQ(connection->stateDescription(), QStringLiteral("Connected"));
  EXPECT_NE(connection->documentHandler(), nullptr);
}

// Each refusal of the credentials ends in state 5 with its flag and the
// server's text; nothing reconnects.
TEST_F(ClientConnectionTest, CredentialRefusals)
{
  struct Row
  {
    const char* name;
    int32_t result;
    unsigned flag;
  };
  const Row rows[] = {
    {"invalid", 2, InvalidCredentials}, {"denied", 3, PermissionDenied},  {"blocked", 4, UserBlocked},
    {"internal", 1, CredentialsError},  {"unknown", 9, CredentialsError},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    ScriptedServer refusing;
    refusing.credentialsResult = row.result;
    refusing.credentialsText = QString::fromLatin1(row.name);
    TestSupport::LogCapture log;
    auto refused = manager->openConnection(refusing.clientEnd(), false, false, QStringLiteral("t"));
    ASSERT_TRUE(pump(*manager, [&] { return refused->state() == ConnectionStateFailedPermanent; }));
    EXPECT_EQ(refused->latestErrorFlags().value(), row.flag);
    EXPECT_EQ(refused->latestErrorString(), QString::fromLatin1(row.name));
    EXPECT_EQ(refused->stateDescription(), QStringLiteral("Connection failure: ") + QString::fromLatin1(row.name));
    EXPECT_EQ(refused->documentHandler(), nullptr);
  }
}

// Credentials past 1024 UTF-8 bytes stop the connection while the
// handshake runs; exactly 1024 bytes log in.
TEST_F(ClientConnectionTest, OverlongCredentials)
{
  {
    TestSupport::LogCapture log;
    open(QString(1025, QLatin1Char('x')));
    ASSERT_TRUE(pump(*manager, [&] { return connection->state() == ConnectionStateFailedPermanent; }));
    EXPECT_EQ(connection->latestErrorString(), QStringLiteral("Problem in hand shake handler: Too long text field"));
    EXPECT_EQ(connection->latestErrorFlags().value(), unsigned(StoppedAfterError));
  }
  ScriptedServer other;
  auto atLimit = manager->openConnection(other.clientEnd(), false, false, QString(1024, QLatin1Char('x')));
  EXPECT_TRUE(pump(*manager, [&] { return atLimit->state() == ConnectionStateConnected; }));
}

// Crafted handshake answers: an unknown type, a protocol the client does not
// speak, a token before the credentials were accepted, and a shutdown.
TEST_F(ClientConnectionTest, CraftedHandshakeAnswers)
{
  struct Row
  {
    const char* name;
    std::function<QByteArray()> bytes;
    ConnectionState state;
    unsigned flags;
    QString text;
  };
  const Row rows[] = {
    {"unknown-type", [] { return QByteArray::fromHex("0c000000"); }, ConnectionStateFailedPermanent, StoppedAfterError,
     QStringLiteral("Problem in hand shake handler: ActionFactory::addActionsToList # Missing factory")},
    {"foreign-protocol",
     [] {
       MessageHandShakeConnectResponse response;
       response.result = MessageHandShakeConnectResponse::ResultAccepted;
       response.protocol = "9.0.0";
       return ClientTest::bundle({&response});
     },
     ConnectionStateFailedTemporary, HandshakeError, QStringLiteral("Server did not approve any protocol versions")},
    {"early-token",
     [] {
       MessageHandShakeSetToken token;
       token.token = "t";
       return ClientTest::bundle({&token});
     },
     ConnectionStateFailedTemporary, HandshakeError,
     QStringLiteral("Hand shake should be ready but some stage didn't complete")},
    {"refused-empty",
     [] {
       MessageHandShakeConnectResponse response;
       response.result = MessageHandShakeConnectResponse::ResultRefused;
       return ClientTest::bundle({&response});
     },
     ConnectionStateFailedPermanent, ProtocolFailure, QStringLiteral("Connection refused by the server")},
    {"shutdown",
     [] {
       MessageConnectionShutdown shutdown;
       shutdown.reason = QStringLiteral("Server going down");
       return ClientTest::bundle({&shutdown});
     },
     ConnectionStateFailedPermanent, StoppedAfterError, QStringLiteral("Server going down")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    ScriptedServer silent;
    silent.answerHandShake = false;
    TestSupport::LogCapture log;
    auto client = manager->openConnection(silent.clientEnd(), false, false, QStringLiteral("t"));
    silent.send(0, row.bytes());
    ASSERT_TRUE(pump(*manager, [&] { return client->state() == row.state; })) << client->state();
    EXPECT_EQ(client->latestErrorFlags().value(), row.flags);
    EXPECT_EQ(client->latestErrorString(), row.text);
  }
}

// The states outside a handshake: a scheme the client lacks, no scheme,
// stopAfterError, flags that block reconnecting, and the permanent-failure
// time-out that turns 4 into 5 in one call.
TEST_F(ClientConnectionTest, StateTable)
{
  TestSupport::LogCapture log;
  {
    auto ftp = manager->openConnection(QUrl(QStringLiteral("ftp://127.0.0.1:1")), false, QString());
    bool withoutPayload = false;
    ftp->eventAddListenerBd("state-changed", [&](Torvik::BinaryData& data) { withoutPayload = data.total() == 0; });
    EXPECT_EQ(ftp->state(), ConnectionStateFailedPermanent);
    EXPECT_EQ(ftp->latestErrorString(), QStringLiteral("Unsupported scheme for connection: \"ftp\""));
    EXPECT_EQ(ftp->latestErrorFlags().value(), 0u);
    EXPECT_TRUE(pump(*manager, [&] { return withoutPayload; }));
  }
  {
    auto bare = manager->openConnection(QUrl(QStringLiteral("127.0.0.1")), false, QString());
    EXPECT_EQ(bare->state(), ConnectionStateFailedPermanent);
    EXPECT_EQ(bare->latestErrorString(), QStringLiteral("No scheme specified in the URL (127.0.0.1)"));
  }
  ASSERT_TRUE(connected());
  auto transport = connection->transport();
  connection->internal()->stopAfterError(QStringLiteral("x"));
  EXPECT_EQ(connection->state(), ConnectionStateFailedPermanent);
  EXPECT_EQ(connection->latestErrorString(), QStringLiteral("x"));
  EXPECT_EQ(connection->latestErrorFlags().value(), unsigned(StoppedAfterError));
  for (int stream = 0; stream <= 10; ++stream)
    EXPECT_EQ(transport->receiver(stream), nullptr) << stream;
  EXPECT_TRUE(log.contains(QStringLiteral("ClientToServerConnectionInternal::stopAfterError # x")));
  EXPECT_EQ(states, (QList<int>{3, 5}));
}

// A lost transport without protocol failure: 4, "disconnected", "Unable to
// connect" with flag 2; past the permanent-failure time the next change
// goes on to 5 in the same call, both sent.
TEST_F(ClientConnectionTest, LostTransportAndPermanentFailure)
{
  TestSupport::LogCapture log;
  ASSERT_TRUE(connected());
  connection->internal()->setReconnectDelay(600000);
  int disconnected = 0;
  connection->eventAddListener("disconnected", [&] { ++disconnected; });
  server.close();
  ASSERT_TRUE(pump(*manager, [&] { return connection->state() == ConnectionStateFailedTemporary; }));
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(connection->latestErrorString(), QStringLiteral("Unable to connect"));
  EXPECT_EQ(connection->latestErrorFlags().value(), unsigned(ConnectionFailed));
  EXPECT_EQ(connection->stateDescription(), QStringLiteral("Connection failure: Unable to connect"));

  // A connection over a transport has no URL: its reconnect fails for good.
  connection->internal()->setReconnectDelay(1);
  connection->internal()->setPermanentFailureTimeout(600000);
  connection->internal()->setErrorFlags(ErrorFlags(ProtocolFailure));
  connection->internal()->reconnect();
  EXPECT_EQ(connection->state(), ConnectionStateFailedTemporary);
  connection->internal()->setErrorFlags(ErrorFlags(ConnectionFailed));
  connection->internal()->reconnect();
  EXPECT_EQ(connection->state(), ConnectionStateFailedPermanent);
  EXPECT_EQ(connection->latestErrorString(), QStringLiteral("No scheme specified in the URL ()"));
}

TEST_F(ClientConnectionTest, PermanentFailureTimeout)
{
  TestSupport::LogCapture log;
  open();
  connection->internal()->setPermanentFailureTimeout(0);
  connection->internal()->setState(ConnectionStateFailedTemporary);
  EXPECT_EQ(states, (QList<int>{4, 5}));
  EXPECT_EQ(connection->state(), ConnectionStateFailedPermanent);
}

// Requests before "connected" fail "Connection is not ready", never crash.
TEST_F(ClientConnectionTest, RequestsBeforeConnected)
{
  TestSupport::LogCapture log;
  server.answerHandShake = false;
  open();
  auto list = connection->requestListOfAllDocumentsFromServer();
  auto created = connection->createNewDocument(QStringLiteral("n"), QString(), "server-test", nullptr);
  auto subscribed = connection->subscribeCanvas("doc");
  auto json = connection->requestDocumentAsJSON(nullptr, QString(), DocumentPasswordMain);
  for (const std::string& text : {failureText(list), failureText(created), failureText(subscribed), failureText(json)})
    EXPECT_EQ(text, "Connection is not ready");
}

// The change answer maps its result to the failure: 0 success, 2 denied
// (empty text "Permission denied"), other codes runtime_error ("Operation
// failed" when empty); an unknown request id changes nothing.
TEST_F(ClientConnectionTest, ChangeAnswerCodes)
{
  ASSERT_TRUE(connected());
  auto info = listOne();
  ASSERT_TRUE(info);
  struct Row
  {
    const char* name;
    int32_t result;
    QString text;
    std::string expected;
    bool denied;
  };
  const Row rows[] = {
    {"done", 0, QString(), "", false},
    {"denied-empty", 2, QString(), "Permission denied", true},
    {"denied-text", 2, QStringLiteral("Not yours"), "Not yours", true},
    {"failed-empty", 1, QString(), "Operation failed", false},
    {"failed-text", 7, QStringLiteral("Disk full"), "Disk full", false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const int before = server.count(MESSAGE_DOCUMENT_CHANGE_NAME);
    auto renamed = info->changeDocumentNameOnServer(QStringLiteral("Second"), QString());
    ASSERT_TRUE(pump(*manager, [&] { return server.count(MESSAGE_DOCUMENT_CHANGE_NAME) == before + 1; }));
    MessageDocumentChangeName sent;
    {
      const Wendrel::BundleCore core(server.received().back().bundle);
      MessageReader reader(core, nullptr, 30200);
      reader.readMessageType();
      sent.read(reader);
    }
    EXPECT_EQ(sent.newName, QStringLiteral("Second"));
    MessageDocumentChangeResponse stray;
    stray.requestId = sent.requestId + 1000;
    server.send(8, stray);
    MessageDocumentChangeResponse answer;
    answer.documentId = info->documentId();
    answer.requestId = sent.requestId;
    answer.result = row.result;
    answer.message = row.text;
    server.send(8, answer);
    ASSERT_TRUE(pump(*manager, [&] { return renamed.isReady(); }));
    if (row.expected.empty())
      EXPECT_TRUE(renamed.hasValue());
    else
    {
      EXPECT_EQ(failureText(renamed), row.expected);
      EXPECT_EQ(renamed.result().exception().is<PermissionDeniedError>(), row.denied);
    }
  }
  EXPECT_EQ(documents().pendingRequestCount(), 0);
}

// Generic and document-as-JSON requests without an answer fail "Request to
// server timed out"; a lost connection fails what is still waiting
// "Connection lost", and later requests "Connection failed".
TEST_F(ClientConnectionTest, RequestTimeOutsAndLoss)
{
  TestSupport::LogCapture log;
  ASSERT_TRUE(connected());
  auto info = listOne();
  ASSERT_TRUE(info);
  documents().setGenericRequestTimeoutMs(50);
  auto saved = info->saveDocumentToPersistentStorage(QString(), DocumentPasswordMain);
  auto json = connection->requestDocumentAsJSON(info, QString(), DocumentPasswordMain);
  ASSERT_TRUE(pump(*manager, [&] { return saved.isReady() && json.isReady(); }));
  EXPECT_EQ(failureText(saved), "Request to server timed out");
  EXPECT_EQ(failureText(json), "Request to server timed out");

  documents().setGenericRequestTimeoutMs(600000);
  auto verified = info->verifyPassword(QStringLiteral("p"), DocumentPasswordMain);
  auto json2 = connection->requestDocumentAsJSON(info, QString(), DocumentPasswordMain);
  auto subscribed = connection->subscribeDocument(info, QString(), DocumentPasswordMain, true);
  auto flushed = connection->flush();
  connection->close();
  ASSERT_TRUE(pump(*manager, [&] { return verified.isReady() && json2.isReady() && subscribed.isReady(); }));
  EXPECT_EQ(failureText(verified), "Connection lost");
  EXPECT_EQ(failureText(json2), "Connection lost");
  EXPECT_EQ(failureText(subscribed), "Connection failed");
  EXPECT_EQ(failureText(flushed), "Disconnected");
  auto late = info->verifyPassword(QStringLiteral("p"), DocumentPasswordMain);
  EXPECT_EQ(failureText(late), "Connection failed");
  EXPECT_EQ(info->documentState(), DocumentStateInvalidated);
}

// A failed subscribe answer gives the reason code of its result; the same
// document keeps its wire id for the next try; the first is 1000001.
TEST_F(ClientConnectionTest, SubscribeRefusals)
{
  TestSupport::LogCapture log;
  ASSERT_TRUE(connected());
  auto info = listOne();
  struct Row
  {
    int32_t result;
    int reason;
  };
  const Row rows[] = {{2, 2}, {4, 3}, {5, 4}, {6, 5}, {3, 6}, {7, 0}};
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.result);
    const int before = server.count(MESSAGE_DOCUMENT_SUBSCRIBE);
    auto subscribed = connection->subscribeDocument(info, QString(), DocumentPasswordMain, true);
    ASSERT_TRUE(pump(*manager, [&] { return server.count(MESSAGE_DOCUMENT_SUBSCRIBE) == before + 1; }));
    MessageDocumentSubscribe sent;
    {
      const Wendrel::BundleCore core(server.received().back().bundle);
      MessageReader reader(core, nullptr, 30200);
      reader.readMessageType();
      sent.read(reader);
    }
    EXPECT_EQ(sent.wireId, 1000001u);
    EXPECT_EQ(sent.documentId, info->documentId());
    MessageDocumentSubscribeResponse answer;
    answer.documentId = info->documentId();
    answer.result = row.result;
    answer.message = QStringLiteral("refused %1").arg(row.result);
    server.send(8, answer);
    ASSERT_TRUE(pump(*manager, [&] { return subscribed.isReady(); }));
    ASSERT_TRUE(subscribed.hasException());
    const auto* refusal = subscribed.result().exception().get_exception<ClientToServerConnection::SubscribeException>();
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->reason(), row.reason);
    EXPECT_EQ(std::string(refusal->what()), answer.message.toStdString());
  }
}

// Two subscribes before the answer send one request and complete with the
// same handle; the handle is view-only when the answer says so.
TEST_F(ClientConnectionTest, SubscribeTwiceBeforeTheAnswer)
{
  ASSERT_TRUE(connected());
  // A replica is connected only with a document root, which its factory makes.
  manager->setElementFactory("server-test", std::make_shared<ElementFactory>());
  auto info = listOne();
  auto first = connection->subscribeDocument(info, QString(), DocumentPasswordMain, true);
  auto second = connection->subscribeDocument(info, QString(), DocumentPasswordMain, true);
  ASSERT_TRUE(pump(*manager, [&] { return server.count(MESSAGE_DOCUMENT_SUBSCRIBE) >= 1; }));
  MessageDocumentSubscribeResponse answer;
  answer.documentId = info->documentId();
  answer.result = MessageDocumentSubscribeResponse::RESULT_SUBSCRIBED;
  answer.flags = MessageDocumentSubscribeResponse::FLAG_VIEW_ONLY;
  server.send(8, answer);
  MessageDocumentConnectionActive active;
  active.wireId = 1000001;
  MessageDocumentBegin begin;
  MessageNodeIntroduce root(MESSAGE_NODE_INTRODUCE_ROOT);
  root.guid = "root-guid";
  root.nodeId = 1;
  root.typeName = "node";
  root.name = "root";
  MessageDocumentEnd end;
  server.send(2, ClientTest::bundle({&active, &begin, &root, &end}));
  ASSERT_TRUE(pump(*manager, [&] { return first.isReady() && second.isReady(); }));
  ASSERT_TRUE(first.hasValue()) << failureText(first);
  ASSERT_TRUE(second.hasValue());
  EXPECT_EQ(first.value(), second.value());
  EXPECT_TRUE(first.value()->isViewOnly());
  EXPECT_TRUE(first.value()->isComplete());
  EXPECT_EQ(server.count(MESSAGE_DOCUMENT_SUBSCRIBE), 1);
  EXPECT_EQ(first.value()->documentInfo(), info);
  EXPECT_EQ(first.value()->connection(), connection);
  // Releasing the handle unsubscribes its wire id.
  first = Async::makeFuture<std::shared_ptr<DocumentConnection>>(nullptr);
  second = Async::makeFuture<std::shared_ptr<DocumentConnection>>(nullptr);
  EXPECT_TRUE(pump(*manager, [&] { return server.count(MESSAGE_DOCUMENT_UNSUBSCRIBE) == 1; }));
}

// A subscribe on a connection whose manager is gone fails instead of
// handing out an empty handle, and sends nothing.
TEST_F(ClientConnectionTest, SubscribeWithoutManager)
{
  TestSupport::LogCapture log;
  ASSERT_TRUE(connected());
  auto info = listOne();
  manager.reset();
  auto subscribed = connection->documentHandler()->subscribeDocument(info, QString(), DocumentPasswordMain, true);
  ASSERT_TRUE(subscribed.isReady());
  EXPECT_EQ(failureText(subscribed), "ConnectionManager not found");
  EXPECT_EQ(server.count(MESSAGE_DOCUMENT_SUBSCRIBE), 0);
}

// Bytes that are not flush answers on stream 10 stop the connection with a
// trace instead of throwing into the transport; an answer for no waiting
// flush is traced once and dropped, and the next one completes its flush.
TEST_F(ClientConnectionTest, FlushStreamFaults)
{
  TestSupport::LogCapture log;
  ASSERT_TRUE(connected());
  auto first = connection->flush();
  auto second = connection->flush();
  ASSERT_TRUE(pump(*manager, [&] { return server.flushIds() == (QList<uint32_t>{0, 1}); }));
  MessageFlushResponse answer;
  answer.flushId = 1;
  server.send(10, answer);
  ASSERT_TRUE(pump(*manager, [&] { return first.isReady() && second.isReady(); }));
  EXPECT_EQ(failureText(first), "Flush response not received");
  EXPECT_TRUE(second.hasValue());
  server.send(10, answer);
  ASSERT_TRUE(pump(*manager, [&] { return log.contains(QStringLiteral("Unknown flush response 1")); }));
  for (int i = 0; i < 5; ++i)
    pump(*manager, [] { return false; }, std::chrono::milliseconds(5));
  EXPECT_EQ(log.texts().filter(QStringLiteral("Unknown flush response")).size(), 1);
  auto third = connection->flush();
  answer.flushId = 2;
  server.send(10, answer);
  ASSERT_TRUE(pump(*manager, [&] { return third.isReady(); }));
  EXPECT_TRUE(third.hasValue());

  server.send(10, QByteArray::fromHex("bc020000"));
  ASSERT_TRUE(pump(*manager, [&] { return connection->state() == ConnectionStateFailedPermanent; }));
  EXPECT_EQ(connection->latestErrorFlags().value(), unsigned(StoppedAfterError));
  EXPECT_TRUE(connection->latestErrorString().startsWith(QStringLiteral("Problem in flush handler: ")));
}

// A queued message with a field over its limit is refused when queued, and
// the messages around it are written once, in order.
TEST_F(ClientConnectionTest, OverlongMessageRefusedWhenQueued)
{
  ASSERT_TRUE(connected());
  auto flushed = connection->flush();
  auto tooLong = std::make_shared<MessageDocumentJSONRequest>();
  tooLong->documentId = QByteArray(5000, 'x');
  EXPECT_THROW(connection->internal()->enqueueMessage(10, tooLong), std::invalid_argument);
  auto after = connection->flush();
  ASSERT_TRUE(pump(*manager, [&] { return server.flushIds() == (QList<uint32_t>{0, 1}); }));
  MessageFlushResponse zero;
  zero.flushId = 0;
  MessageFlushResponse one;
  one.flushId = 1;
  server.send(10, ClientTest::bundle({&zero, &one}));
  ASSERT_TRUE(pump(*manager, [&] { return flushed.isReady() && after.isReady(); }));
  EXPECT_TRUE(flushed.hasValue());
  EXPECT_TRUE(after.hasValue());
  EXPECT_EQ(connection->internal()->queuedMessages(10), 0);
}

// Without anyone calling the manager's update (only the event loop runs): a
// queued flush is sent, its answer is processed and completes the future, and
// an idle task runs, each asking for the update itself.
TEST_F(ClientConnectionTest, QueuedAndReceivedMessagesNeedNoUpdateCall)
{
  ASSERT_TRUE(connected());
  auto flushed = connection->flush();
  ASSERT_TRUE(TestSupport::waitUntil([&] { return server.flushIds() == QList<uint32_t>{0}; }))
    << server.flushIds().size();
  MessageFlushResponse answer;
  answer.flushId = 0;
  server.send(10, answer);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return flushed.isReady(); }));
  EXPECT_TRUE(flushed.hasValue());

  bool idleRan = false;
  connection->idleExecutor().add([&] { idleRan = true; });
  ASSERT_TRUE(TestSupport::waitUntil([&] { return idleRan; }));
  EXPECT_EQ(connection->internal()->queuedMessages(10), 0);
}
