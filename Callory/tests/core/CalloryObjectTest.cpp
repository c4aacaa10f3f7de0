// CalloryObjectTest.cpp - the REST object over a real engine server and its
// real front end: the front end serves on its port and its failures reach
// `finished()` once; `stop()` ends the front-end thread, also right after
// `start()`; the account-service listeners die with the object.
#include "support/CalloryServerFixture.hpp"
#include "support/CalloryTestAccess.hpp"

#include <Callory/core/EntryPoints.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/LoopbackListener.hpp>

#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace CalloryObjectTestNames
{
  using CalloryTest::CalloryServerFixture;

  class CalloryObjectTest : public CalloryServerFixture
  {};

  TEST_P(CalloryObjectTest, TheFrontEndServesOnItsPort)
  {
    // A route the front end knows nothing of is its own answer: the REST
    // object is not called.
    const CalloryTest::HttpReply unknown = get("/api/v1/no-such-kind", "some-token");
    EXPECT_EQ(unknown.status, 400) << unknown.error.toStdString();
    EXPECT_EQ(unknown.message(), QStringLiteral("Wrong url /api/v1/no-such-kind for GET method"));
    const CalloryTest::HttpReply wrongPrefix = get("/nothing/here/at/all");
    EXPECT_EQ(wrongPrefix.status, 400) << wrongPrefix.error.toStdString();
    EXPECT_EQ(wrongPrefix.message(), QStringLiteral("All requests should be prefixed with /api/"));
    // A request that needs a token and has none.
    const CalloryTest::HttpReply noToken = get("/api/v1/users");
    EXPECT_EQ(noToken.status, 401);
    EXPECT_EQ(noToken.message(),
              QStringLiteral("The request should be authenticated. Private-Token header is missing."));
  }

  TEST_P(CalloryObjectTest, ARegularStopEmitsNoFinished)
  {
    std::atomic<int> finished{0};
    QObject::connect(callory.get(), &Callory::Callory::finished, [&] { ++finished; });
    EXPECT_TRUE(portAnswers());
    callory->stop();
    server->processEvents();
    EXPECT_FALSE(portAnswers());
    EXPECT_EQ(finished.load(), 0);
    // Stopped: the object may start again, on the same port.
    ASSERT_TRUE(startCallory());
    callory->stop();
    server->processEvents();
    EXPECT_EQ(finished.load(), 0);
  }

  INSTANTIATE_TEST_SUITE_P(Storage, CalloryObjectTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);

  /// The object made, its front end not started.
  class CalloryUnstartedTest : public CalloryServerFixture
  {
  protected:
    bool startsFrontend() const override { return false; }
  };

  TEST_P(CalloryUnstartedTest, APortInUseGivesFinishedOnceAndStopStillReturns)
  {
    TestSupport::LoopbackListener taken;
    QJsonObject settings = frontendSettings();
    settings.insert(QStringLiteral("Port"), int(taken.port()));
    makeCallory(settings);
    std::atomic<int> finished{0};
    // Emitted on the front-end thread: counted there.
    QObject::connect(
      callory.get(), &Callory::Callory::finished, callory.get(), [&] { ++finished; }, Qt::DirectConnection);
    TestSupport::LogCapture log;
    callory->start();
    ASSERT_TRUE(waitUntil([&] { return finished.load() > 0; }));
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QStringLiteral("Http frontend returned error 3")))
      << log.texts().join('\n').toStdString();
    // The front end's own lines arrive through the log table.
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QStringLiteral("ListenAndServe failed")));
    callory->stop();
    server->processEvents();
    EXPECT_EQ(finished.load(), 1);
  }

  TEST_P(CalloryUnstartedTest, StopRightAfterStartReturns)
  {
    // The stop may come before the front end can take it; it must not be lost.
    for (int round = 0; round < 30; ++round)
    {
      callory->start();
      callory->stop();
    }
    EXPECT_FALSE(portAnswers());
    // The stop right as the start job enters the front end's start call.
    TestSupport::LogCapture log;
    for (int round = 0; round < 30; ++round)
    {
      log.clear();
      callory->start();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!log.contains(QStringLiteral("Callory::start # starting the http frontend")) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      callory->stop();
    }
    EXPECT_FALSE(portAnswers());
    // Once more, waiting for the port first.
    ASSERT_TRUE(startCallory());
    callory->stop();
    EXPECT_FALSE(portAnswers());
  }

  TEST_P(CalloryUnstartedTest, StopWithoutStartLeavesTheObjectDestructible)
  {
    callory->stop();
    callory->stop();
    callory.reset();
    SUCCEED();
  }

  TEST_P(CalloryUnstartedTest, AfterDestructionTheAccountListenersAreSkipped)
  {
    Tandel::AuthHandler& auth = *server->tandel().authHandler();
    Tandel::UserManager& users = *server->tandel().userManager();
    const Tandel::User user = addUser(QStringLiteral("leaving@example.com"));
    const Tandel::User admin = addUser(QStringLiteral("admin@example.com"), true);
    const QByteArray token = loginToken(user.email);
    ASSERT_FALSE(token.isEmpty());
    server->processEvents();
    // The object's listeners are alive beside the engine's own.
    const int tokenBefore = auth.onTokenRemoved.listenerCount();
    const int deleteBefore = users.onUserDeleted.listenerCount();
    ASSERT_GE(tokenBefore, 1);
    ASSERT_GE(deleteBefore, 1);
    callory.reset();

    // The revocation finds the listener's owner gone and drops it.
    auto logout = auth.logout(QString::fromUtf8(token), Tandel::ActingUser(user, "127.0.0.1"));
    ASSERT_TRUE(server->settle(logout));
    server->processEvents(20);
    EXPECT_EQ(auth.onTokenRemoved.listenerCount(), tokenBefore - 1);
    auto removed = auth.deleteUser(user.id, Tandel::ActingUser(admin, "127.0.0.1"));
    ASSERT_TRUE(server->settle(removed));
    server->processEvents(20);
    EXPECT_EQ(users.onUserDeleted.listenerCount(), deleteBefore - 1);
  }

  INSTANTIATE_TEST_SUITE_P(Storage, CalloryUnstartedTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace CalloryObjectTestNames
