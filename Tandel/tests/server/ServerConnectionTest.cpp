// ServerConnectionTest.cpp - the server-to-client connection and the
// server's connection bookkeeping: stream receivers, the reconnect window,
// the shutdown notice followed by the drop, account events, and the map of
// subscribed documents.
#include "support/ConnTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/ServerFlushHandler.hpp>
#include <Tandel/server/ServerHandShakeHandler.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sync/DocumentMap.hpp>

#include <Brisko/TransportManager.hpp>
#include <Brisko/TransportReceiver.hpp>

#include <Torvik/memory/HeapTrimmer.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

using namespace Tandel;
using RawEngine::Client;

namespace
{
  class ServerConnectionTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      running = std::make_unique<ConnTest::RunningServer>(ConnTest::Storage::File);
      ASSERT_TRUE(running->ok());
    }

    std::shared_ptr<TandelServer> server() const { return running->server(); }

    /// A logged-in guest and its server-side connection.
    std::shared_ptr<ServerToClientConnection> loggedIn(Client& client, QByteArray* token = nullptr)
    {
      EXPECT_TRUE(client.connectTo(running->port()));
      const auto login = client.login();
      EXPECT_TRUE(login && login->credentials.result == 0);
      if (!login)
        return nullptr;
      if (token)
        *token = login->token;
      EXPECT_TRUE(ConnTest::waitUntil([&] { return server()->findConnectionByToken(login->token) != nullptr; }));
      return server()->findConnectionByToken(login->token);
    }

    std::unique_ptr<ConnTest::RunningServer> running;
  };

  QByteArray reconnectBundle(const QByteArray& token)
  {
    return RawEngine::initKey(RawEngine::sharedInitKey()) + RawEngine::reconnect(token);
  }

  int64_t secondsAgo(double seconds)
  {
    return Torvik::TimeStamp::currentTime().value() - int64_t(seconds * Torvik::TimeStamp::FRACTIONS_PER_SECOND);
  }
} // namespace

// A client that lost its transport comes back within the window with its
// old connection, id and protocol; just outside it, or with a bad token, it
// is refused.
TEST_F(ServerConnectionTest, ReconnectWindow)
{
  // A client that stops answering pings loses its transport (failed, not
  // closed): the connection waits for a reconnect.
  server()->setPingParameters(0.1, 1.0);
  QByteArray token;
  Client first;
  const auto connection = loggedIn(first, &token);
  ASSERT_TRUE(connection);
  const uint32_t id = connection->connectionId();

  ASSERT_TRUE(ConnTest::waitUntil([&] { return connection->transportFailedAt() > 0; }));

  struct Row
  {
    const char* name;
    QByteArray token;
    double failedSecondsAgo;
    int32_t result;
    QString text;
  };
  const Row rows[] = {
    {"too-short", token.left(9), 1, 0, QStringLiteral("Token is too short")},
    {"unknown", QByteArray(36, 'a'), 1, 0, QStringLiteral("No old connection with matching token")},
    {"just-outside", token, 31, 0, QStringLiteral("Old connection cannot reconnect")},
    {"just-inside", token, 29, 2, QString()},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    connection->setTransportFailedAtForTest(secondsAgo(row.failedSecondsAgo));
    Client again;
    ASSERT_TRUE(again.connectTo(running->port()));
    ASSERT_TRUE(again.send(0, reconnectBundle(row.token)));
    const auto answer = again.waitFor(MESSAGE_HAND_SHAKE_CONNECT_RESPONSE);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result, row.result);
    EXPECT_EQ(answer->text, row.text);
    if (row.result == 0)
    {
      EXPECT_TRUE(again.waitClosed());
      continue;
    }
    // Re-attached: the old protocol, nothing more of a handshake, and the
    // same connection object on a connected transport.
    EXPECT_EQ(answer->protocol, QByteArray("3.2.0"));
    EXPECT_TRUE(again.quietFor(300));
    EXPECT_EQ(connection->transportFailedAt(), 0);
    EXPECT_EQ(server()->findConnectionByToken(token), connection);
    EXPECT_EQ(connection->connectionId(), id);
    ASSERT_TRUE(again.send(10, RawEngine::flush(77)));
    const auto flushed = again.waitFor(MESSAGE_FLUSH_RESPONSE);
    ASSERT_TRUE(flushed);
    EXPECT_EQ(flushed->number, 77u);
  }
}

// stopAfterError tells the client why, receives nothing more, forgets the
// token at once and drops the connection a second later.
TEST_F(ServerConnectionTest, ShutdownNoticeThenDrop)
{
  QByteArray token;
  Client client;
  const auto connection = loggedIn(client, &token);
  ASSERT_TRUE(connection);

  QElapsedTimer timer;
  timer.start();
  connection->stopAfterError(QStringLiteral("Stopped by the test"));
  EXPECT_TRUE(connection->isClosing());
  EXPECT_EQ(server()->findConnectionByToken(token), nullptr);
  for (int stream = 0; stream < ServerToClientConnection::RECEIVER_COUNT; ++stream)
    EXPECT_EQ(connection->transport()->receiver(stream), nullptr) << stream;
  EXPECT_EQ(server()->numberOfConnections(), 1);

  const auto notice = client.waitFor(MESSAGE_CONNECTION_SHUTDOWN);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text, QStringLiteral("Stopped by the test"));
  EXPECT_EQ(notice->details, QString());
  // Whatever the client sends now is not answered.
  ASSERT_TRUE(client.send(10, RawEngine::flush(1)));
  EXPECT_TRUE(client.waitClosed());
  EXPECT_GE(timer.elapsed(), 900);
  EXPECT_TRUE(client.queued().isEmpty());
  EXPECT_TRUE(ConnTest::waitUntil([&] { return server()->numberOfConnections() == 0; }));
  EXPECT_EQ(connection->transport(), nullptr);
}

// A closed client socket ends the connection after the failure time-out.
TEST_F(ServerConnectionTest, FailedTransportIsRemovedAfterTimeout)
{
  server()->setConnectionFailureTimeoutSeconds(0.2f);
  Client client;
  const auto connection = loggedIn(client);
  ASSERT_TRUE(connection);
  client.close();
  EXPECT_TRUE(ConnTest::waitUntil([&] { return server()->numberOfConnections() == 0; }));
}

// Account events of the connection's own user end it with their reason;
// events of other users change nothing.
TEST_F(ServerConnectionTest, AccountEvents)
{
  struct Row
  {
    const char* name;
    bool otherUser;
    bool blocked;
    bool forcedReset;
    bool deleted;
    QString reason;
  };
  const Row rows[] = {
    {"other-user", true, true, true, false, {}},
    {"refresh-only", false, false, false, false, {}},
    {"blocked", false, true, false, false, QStringLiteral("User was blocked")},
    {"reset-wins", false, true, true, false, QStringLiteral("Password was reset forcefully")},
    {"deleted", false, false, false, true, QStringLiteral("User was deleted")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Client client;
    const auto connection = loggedIn(client);
    ASSERT_TRUE(connection);
    const QString serverId = connection->actingUser().user.serverId;
    User user = connection->actingUser().user;
    if (row.otherUser)
      user.id += 1;
    user.blocked = row.blocked;
    user.email = QStringLiteral("changed@example.com");
    if (row.deleted)
      connection->onUserDeleted(user.id);
    else
      connection->onUserChanged(user, row.forcedReset);
    if (row.reason.isEmpty())
    {
      EXPECT_FALSE(connection->isClosing());
      EXPECT_EQ(connection->actingUser().user.email, row.otherUser ? QString() : QStringLiteral("changed@example.com"));
      EXPECT_EQ(connection->actingUser().user.serverId, serverId);
      connection->stopAfterError(QStringLiteral("cleanup"));
      continue;
    }
    const auto notice = client.waitFor(MESSAGE_CONNECTION_SHUTDOWN);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, row.reason);
  }
}

// Receivers of the connection are kept per stream; out-of-range streams are
// refused, and a receiver fed another stream stops the client.
TEST_F(ServerConnectionTest, StreamReceivers)
{
  Client client;
  const auto connection = loggedIn(client);
  ASSERT_TRUE(connection);
  EXPECT_NE(connection->flushHandler(), nullptr);
  EXPECT_EQ(connection->transport()->receiver(10), connection->flushHandler());

  class Nothing : public Brisko::TransportReceiver
  {
  public:
    void receiveData(int, const QByteArray&) override {}
  };
  auto receiver = std::make_shared<Nothing>();
  EXPECT_FALSE(connection->setReceiver(-1, receiver));
  EXPECT_FALSE(connection->setReceiver(11, receiver));
  EXPECT_TRUE(connection->setReceiver(3, receiver));
  EXPECT_EQ(connection->receiver(3), receiver);
  EXPECT_EQ(connection->transport()->receiver(3), receiver.get());
  EXPECT_TRUE(connection->setReceiver(3, nullptr));
  EXPECT_EQ(connection->transport()->receiver(3), nullptr);

  connection->flushHandler()->receiveData(3, RawEngine::flush(1));
  const auto notice = client.waitFor(MESSAGE_CONNECTION_SHUTDOWN);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text,
            QStringLiteral("Problem in flush handler: ServerFlushHandler::receiveData # Wrong stream index"));
}

// Receivers registered for the engine's streams are made for every new
// connection, in stream order.
TEST_F(ServerConnectionTest, ReceiverCreatorsRunPerConnection)
{
  struct Recording : public Brisko::TransportReceiver
  {
    void receiveData(int stream, const QByteArray& data) override { received.append({stream, data}); }
    QList<QPair<int, QByteArray>> received;
  };
  std::shared_ptr<Recording> made;
  ServerToClientConnection::setReceiverCreator(2, [&made](const std::shared_ptr<ServerToClientConnection>&) {
    made = std::make_shared<Recording>();
    return made;
  });
  Client client;
  const auto connection = loggedIn(client);
  ServerToClientConnection::setReceiverCreator(2, {});
  ASSERT_TRUE(connection && made);
  EXPECT_EQ(connection->receiver(2), made);
  ASSERT_TRUE(client.send(2, RawEngine::Encoder().u32(220).u32(5).data()));
  ASSERT_TRUE(ConnTest::waitUntil([&] { return !made->received.isEmpty(); }));
  EXPECT_EQ(made->received.first().first, 2);
}

// Several clients at once each get their own id, transport and handler.
TEST_F(ServerConnectionTest, SeveralClientsAtOnce)
{
  constexpr int COUNT = 5;
  Client clients[COUNT];
  for (Client& client : clients)
    ASSERT_TRUE(client.connectTo(running->port()));
  QSet<uint32_t> ids;
  for (Client& client : clients)
  {
    const auto login = client.login();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->credentials.result, 0);
    ids.insert(login->connectionId);
  }
  EXPECT_EQ(ids.size(), COUNT);
  EXPECT_TRUE(ConnTest::waitUntil([&] { return server()->numberOfConnections() == COUNT; }));
}

// A wave of connections that end gives the freed heap back: the process's
// heap trimmer runs once the closes are over.
TEST_F(ServerConnectionTest, ClosedConnectionsEndInATrimOfTheHeap)
{
  using namespace std::chrono_literals;
  Torvik::HeapTrimmer& trimmer = Torvik::HeapTrimmer::instance();
  Torvik::HeapTrimmer::Timing quick;
  quick.quiet = 50ms;
  quick.longest = 1000ms;
  quick.spacing = 0ms;
  trimmer.setTiming(quick);
  server()->setConnectionFailureTimeoutSeconds(0.2f);
  constexpr int COUNT = 3;
  Client clients[COUNT];
  for (Client& client : clients)
    ASSERT_TRUE(loggedIn(client));
  ASSERT_TRUE(ConnTest::waitUntil([&] { return server()->numberOfConnections() == COUNT; }));
  // Trims of earlier tests' waves are over before the count is taken.
  const uint64_t before = trimmer.trims();
  for (Client& client : clients)
    client.close();
  EXPECT_TRUE(ConnTest::waitUntil([&] { return server()->numberOfConnections() == 0; }));
  EXPECT_TRUE(ConnTest::waitUntil([&] { return trimmer.trims() > before; }));
  trimmer.setTiming(Torvik::HeapTrimmer::Timing{});
}

// The documents of a connection by wire id: a used wire id keeps the first
// document; removing frees the wire id and the document's entry.
TEST(DocumentMapTest, AddFindRemove)
{
  struct Doc
  {
    int n;
  };
  DocumentMap<QByteArray, Doc> map;
  auto a = std::make_shared<Doc>(Doc{1});
  auto b = std::make_shared<Doc>(Doc{2});
  EXPECT_FALSE(map.contains(7));
  EXPECT_EQ(map.document(7), nullptr);
  EXPECT_TRUE(map.add(7, "doc-a", a));
  EXPECT_FALSE(map.add(7, "doc-b", b));
  EXPECT_EQ(map.document(7), a);
  EXPECT_EQ(map.itemByDocumentId("doc-b"), nullptr);
  EXPECT_TRUE(map.add(8, "doc-b", b));
  EXPECT_EQ(map.itemByDocumentId("doc-b")->wireId, 8u);
  map.remove(99);
  EXPECT_EQ(map.size(), 2);
  map.remove(7);
  EXPECT_FALSE(map.contains(7));
  EXPECT_EQ(map.itemByDocumentId("doc-a"), nullptr);
  EXPECT_EQ(map.size(), 1);
  EXPECT_TRUE(map.add(7, "doc-b", b));
  map.remove(8);
  // The document id now belongs to wire id 7, which stays.
  ASSERT_NE(map.itemByDocumentId("doc-b"), nullptr);
  EXPECT_EQ(map.itemByDocumentId("doc-b")->wireId, 7u);
}
