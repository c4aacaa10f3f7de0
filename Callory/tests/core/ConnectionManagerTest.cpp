// ConnectionManagerTest.cpp - the per-caller in-process engine connections on
// a real engine server in both storage modes: one connection per token and
// client address however many requests wait for it, one per address, a new
// one once the old owner is gone or its connection is no longer connected,
// every waiter failed when the connect fails, and the token's text in no
// failure and no log line.
#include "support/ConnectionTestSupport.hpp"

#include <TestSupport/LogCapture.hpp>


using namespace CalloryConnTest;
using TandelTest::ServerStorage;

namespace
{
  class ConnectionManagerTest : public CalloryServerTest
  {
  protected:
    using OwnerFuture = Async::Future<std::shared_ptr<Callory::ConnectionOwner>>;

    OwnerFuture connect(const Tandel::PlainUserToken& token, const QByteArray& address)
    {
      return d().connections.connectionFor(token, address);
    }

    std::shared_ptr<Callory::ConnectionOwner> connected(const Tandel::PlainUserToken& token, const QByteArray& address)
    {
      OwnerFuture future = connect(token, address);
      EXPECT_TRUE(settle(future));
      EXPECT_EQ(outcomeOf(future), "ok");
      return future.hasValue() ? std::move(future).value() : nullptr;
    }
  };
} // namespace

// Requests of one caller that arrive while its first connect runs all get
// the one owner of one engine connection, which later requests reuse.
TEST_P(ConnectionManagerTest, ConcurrentFirstRequestsShareOneConnection)
{
  const Tandel::User user = addUser();
  const Tandel::PlainUserToken token = tokenOf(user);
  OwnerFuture first = connect(token, "10.1.0.1");
  OwnerFuture second = connect(token, "10.1.0.1");
  OwnerFuture third = connect(token, "10.1.0.1");
  EXPECT_FALSE(first.isReady());
  ASSERT_TRUE(settle(first) && settle(second) && settle(third));
  ASSERT_EQ(outcomeOf(first), "ok");
  ASSERT_EQ(outcomeOf(second), "ok");
  ASSERT_EQ(outcomeOf(third), "ok");
  const auto owner = std::move(first).value();
  EXPECT_EQ(std::move(second).value(), owner);
  EXPECT_EQ(std::move(third).value(), owner);
  ASSERT_TRUE(owner->connection());
  EXPECT_EQ(owner->connection()->state(), Tandel::ConnectionStateConnected);
  EXPECT_EQ(owner->connection()->userId(), user.id);
  EXPECT_EQ(owner->clientAddress(), QByteArray("10.1.0.1"));
  EXPECT_EQ(owner->tokenHash().hash(), token.hash.hash());
  EXPECT_EQ(restConnections(), QList<QByteArray>{"10.1.0.1"});

  // Established: the next request gets the same owner at once.
  OwnerFuture later = connect(token, "10.1.0.1");
  ASSERT_TRUE(later.isReady());
  EXPECT_EQ(std::move(later).value(), owner);
  EXPECT_EQ(restConnections().size(), 1);
  EXPECT_EQ(d().connections.clientManager()->connections().size(), 1);
}

// The same token from two client addresses gets two connections, each
// showing its own address to the engine.
TEST_P(ConnectionManagerTest, EachClientAddressHasItsOwnConnection)
{
  const Tandel::PlainUserToken token = tokenOf(addUser());
  const auto one = connected(token, "10.1.0.1");
  const auto two = connected(token, "10.1.0.2");
  ASSERT_TRUE(one && two);
  EXPECT_NE(one, two);
  EXPECT_NE(one->connection(), two->connection());
  QList<QByteArray> addresses = restConnections();
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (QList<QByteArray>{"10.1.0.1", "10.1.0.2"}));
}

// Two users from one address have a connection each.
TEST_P(ConnectionManagerTest, EachTokenHasItsOwnConnection)
{
  const Tandel::User ann = addUser();
  const Tandel::User bob = addUser();
  const auto forAnn = connected(tokenOf(ann), "10.1.0.1");
  const auto forBob = connected(tokenOf(bob), "10.1.0.1");
  ASSERT_TRUE(forAnn && forBob);
  EXPECT_NE(forAnn->connection(), forBob->connection());
  EXPECT_EQ(forAnn->connection()->userId(), ann.id);
  EXPECT_EQ(forBob->connection()->userId(), bob.id);
  EXPECT_EQ(restConnections().size(), 2);
}

// Once nobody holds the owner, its connection is released on the main
// thread and the engine drops it; the next request opens a new one.
TEST_P(ConnectionManagerTest, NewConnectionAfterTheOwnerIsGone)
{
  const Tandel::PlainUserToken token = tokenOf(addUser());
  auto owner = connected(token, "10.1.0.1");
  ASSERT_TRUE(owner);
  std::weak_ptr<Tandel::ClientToServerConnection> old = owner->connection();
  owner.reset();
  ASSERT_TRUE(pump([&] { return old.expired(); }));
  ASSERT_TRUE(pump([&] { return restConnections().isEmpty(); }));

  const auto fresh = connected(token, "10.1.0.1");
  ASSERT_TRUE(fresh && fresh->connection());
  EXPECT_EQ(fresh->connection()->state(), Tandel::ConnectionStateConnected);
  EXPECT_EQ(restConnections().size(), 1);
}

// A connection the engine closed is no longer handed out: the next request
// opens a new one, while the old owner still exists for whoever holds it.
TEST_P(ConnectionManagerTest, NewConnectionWhenTheOldOneIsNotConnected)
{
  const Tandel::PlainUserToken token = tokenOf(addUser());
  const auto owner = connected(token, "10.1.0.1");
  ASSERT_TRUE(owner);
  ASSERT_EQ(server().connections().size(), 1);
  server().removeConnection(server().connections().first());
  ASSERT_TRUE(pump([&] { return owner->connection()->state() != Tandel::ConnectionStateConnected; }));

  const auto fresh = connected(token, "10.1.0.1");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, owner);
  EXPECT_NE(fresh->connection(), owner->connection());
  EXPECT_EQ(fresh->connection()->state(), Tandel::ConnectionStateConnected);
  EXPECT_EQ(restConnections(), QList<QByteArray>{"10.1.0.1"});
  // And that one is reused.
  OwnerFuture again = connect(token, "10.1.0.1");
  ASSERT_TRUE(again.isReady());
  EXPECT_EQ(std::move(again).value(), fresh);
}

// An older connection of the same caller that ends while a new connect runs
// (its last owner dropped) leaves that connect alone: the new connection is
// not failed because the old one went away.
TEST_P(ConnectionManagerTest, AnOldConnectionEndingLeavesTheNewConnectAlone)
{
  const Tandel::PlainUserToken token = tokenOf(addUser());
  auto owner = connected(token, "10.1.0.1");
  ASSERT_TRUE(owner);
  server().removeConnection(server().connections().first());
  ASSERT_TRUE(pump([&] { return owner->connection()->state() == Tandel::ConnectionStateFailedTemporary; }));
  OwnerFuture fresh = connect(token, "10.1.0.1");
  EXPECT_FALSE(fresh.isReady());
  // The old connection goes while the new one connects; it reports its end.
  std::weak_ptr<Tandel::ClientToServerConnection> old = owner->connection();
  owner.reset();
  ASSERT_TRUE(settle(fresh));
  EXPECT_TRUE(old.expired());
  ASSERT_EQ(outcomeOf(fresh), "ok");
  const auto made = std::move(fresh).value();
  EXPECT_EQ(made->connection()->state(), Tandel::ConnectionStateConnected);
  // And it is the one handed out from now on.
  OwnerFuture again = connect(token, "10.1.0.1");
  ASSERT_TRUE(again.isReady());
  EXPECT_EQ(std::move(again).value(), made);
}

// A token the engine refuses fails every waiting request with code 1 and the
// engine's reason; neither the failures nor the log carry the token's text.
TEST_P(ConnectionManagerTest, RefusedConnectFailsEveryWaiterWithoutTheToken)
{
  TestSupport::LogCapture log;
  Tandel::PlainUserToken token;
  token.plainToken = QStringLiteral("secret-token-text-4711");
  token.hash = Tandel::TokenHash(token.plainToken);
  OwnerFuture first = connect(token, "10.1.0.1");
  OwnerFuture second = connect(token, "10.1.0.1");
  ASSERT_TRUE(settle(first) && settle(second));
  const std::string failure = outcomeOf(first);
  EXPECT_EQ(failure.substr(0, 2), "1 ") << failure;
  EXPECT_GT(failure.size(), 2u) << "the engine's reason is missing";
  EXPECT_EQ(outcomeOf(second), failure);
  EXPECT_EQ(failure.find("secret-token-text-4711"), std::string::npos) << failure;
  for (const QString& line : log.texts())
    EXPECT_FALSE(line.contains(QStringLiteral("secret-token-text-4711"))) << line.toStdString();

  // Nothing of the failed connect stays: a later request connects anew.
  const auto owner = connected(tokenOf(addUser()), "10.1.0.1");
  EXPECT_TRUE(owner);
}

// A successful connect writes the token's text into no log line either.
TEST_P(ConnectionManagerTest, TheTokenIsInNoLogLine)
{
  TestSupport::LogCapture log;
  const Tandel::PlainUserToken token = tokenOf(addUser());
  auto owner = connected(token, "10.1.0.1");
  ASSERT_TRUE(owner);
  owner.reset();
  ASSERT_TRUE(pump([&] { return restConnections().isEmpty(); }));
  ASSERT_FALSE(log.texts().isEmpty());
  for (const QString& line : log.texts())
    EXPECT_FALSE(line.contains(token.plainToken)) << line.toStdString();
}

// The owner made without a connection holds only the caller's key.
TEST(ConnectionOwnerTest, WithoutConnection)
{
  const Tandel::TokenHash hash(QStringLiteral("some-token"));
  const Callory::ConnectionOwner owner(hash, "10.9.9.9");
  EXPECT_FALSE(owner.connection());
  EXPECT_EQ(owner.clientAddress(), QByteArray("10.9.9.9"));
  EXPECT_EQ(owner.tokenHash().hash(), hash.hash());
}

INSTANTIATE_TEST_SUITE_P(Storage, ConnectionManagerTest, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         storageParam);
