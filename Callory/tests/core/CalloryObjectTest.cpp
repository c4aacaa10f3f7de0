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
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <TestSupport/FailureText.hpp>
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/LoopbackListener.hpp>

#include <QtCore/QJsonObject>
#include <QtCore/QMetaMethod>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace CalloryObjectTestNames
{
  using CalloryTest::CalloryServerFixture;

  // Adds nothing to the base fixture; the name of its own gives these tests their own suite, in
  // which the front end is running.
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
    // This request has no token and still gets 400 rather than 401, so the prefix is checked
    // before the token.
    EXPECT_EQ(wrongPrefix.status, 400) << wrongPrefix.error.toStdString();
    EXPECT_EQ(wrongPrefix.message(), QStringLiteral("All requests should be prefixed with /api/"));
    // A request that needs a token and has none.
    const CalloryTest::HttpReply noToken = get("/api/v1/users");
    // The route is known here, so the missing header is what decides.
    EXPECT_EQ(noToken.status, 401);
    EXPECT_EQ(noToken.message(),
              QStringLiteral("The request should be authenticated. Private-Token header is missing."));
  }

  TEST_P(CalloryObjectTest, AStreamReadsTheHeadAndTheBodyLines)
  {
    auto stream = openStream("/api/v1/users?subscribe");
    // The lines are read after the stream has ended; before that, the body could still be
    // incomplete.
    ASSERT_TRUE(waitUntil([&] { return stream->ended(); })) << stream->errors().toStdString();
    EXPECT_EQ(stream->status(), 401);
    // Fatal because json(0) below needs the line. A refused subscription answers with one JSON
    // line and closes instead of staying open.
    ASSERT_EQ(stream->lines().size(), 1) << stream->lines().join('|').toStdString();
    EXPECT_EQ(stream->json(0).object().value(QStringLiteral("msg")).toString(),
              QStringLiteral("The request should be authenticated. Private-Token header is missing."));
  }

  TEST_P(CalloryObjectTest, CanvasesAndTokensComeFromTheEngine)
  {
    const Tandel::User owner = addUser(QStringLiteral("owner@example.com"));
    ASSERT_GT(owner.id, 0);
    const QByteArray canvasId = addCanvas(QStringLiteral("Plan"), owner.id);
    ASSERT_FALSE(canvasId.isEmpty());
    // Looks the canvas up in the engine itself, so that the fixture's helper is checked without
    // going through the REST object.
    const auto canvas = server->tandel().documents()->findDocumentById(canvasId);
    ASSERT_TRUE(canvas);
    EXPECT_EQ(canvas->documentName(), QStringLiteral("Plan"));
    EXPECT_EQ(canvas->documentType(), QByteArrayLiteral("zorv-tessary"));
    // Both kinds of token must lead back to the same user, whether they come from a login or were
    // made for the API.
    for (const QByteArray& token : {loginToken(owner.email), apiToken(owner)})
    {
      ASSERT_FALSE(token.isEmpty());
      auto checked = server->tandel().authHandler()->validateToken(QString::fromUtf8(token));
      ASSERT_TRUE(server->settle(checked));
      ASSERT_TRUE(checked.hasValue()) << TestSupport::failureText(checked);
      EXPECT_EQ(checked.value().user.id, owner.id);
    }
  }

  TEST_P(CalloryObjectTest, ARegularStopEmitsNoFinished)
  {
    // Atomic because the signal may be emitted on the front-end thread: a connection without a
    // context object runs the lambda on the emitting thread.
    std::atomic<int> finished{0};
    QObject::connect(callory.get(), &Callory::Callory::finished, [&] { ++finished; });
    // Shows that the port did answer before the stop; otherwise the check after it would prove
    // nothing.
    EXPECT_TRUE(portAnswers());
    callory->stop();
    // Gives work queued on the main thread a chance to run, so that a late signal would be counted
    // before the check.
    server->processEvents();
    EXPECT_FALSE(portAnswers());
    EXPECT_EQ(finished.load(), 0);
    // Stopped: the object may start again, on the same port.
    ASSERT_TRUE(startCallory());
    // The connection made above still holds, so the counter covers this second stop too.
    callory->stop();
    server->processEvents();
    EXPECT_EQ(finished.load(), 0);
  }

  INSTANTIATE_TEST_SUITE_P(Storage, CalloryObjectTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);

  /// The object made, its front end not started.
  class CalloryUnstartedTest : public CalloryServerFixture
  {
  protected:
    // Keeps SetUp from starting the front end, because these tests need to control the moment of
    // start() themselves.
    bool startsFrontend() const override { return false; }
  };

  TEST_P(CalloryUnstartedTest, APortInUseGivesFinishedOnceAndStopStillReturns)
  {
    // Holds a port for the whole test. It must outlive start(), or the port would be free again
    // and the front end could listen on it.
    TestSupport::LoopbackListener taken;
    QJsonObject settings = frontendSettings();
    settings.insert(QStringLiteral("Port"), int(taken.port()));
    // Makes the object with the occupied port in its settings. The signal is connected afterwards
    // because the connection must be to this object.
    makeCallory(settings);
    std::atomic<int> finished{0};
    // Emitted on the front-end thread: counted there.
    QObject::connect(
      callory.get(), &Callory::Callory::finished, callory.get(), [&] { ++finished; }, Qt::DirectConnection);
    TestSupport::LogCapture log;
    // Returns before the failure is known: the front end tries the port on its own thread, and the
    // outcome comes through the signal.
    callory->start();
    ASSERT_TRUE(waitUntil([&] { return finished.load() > 0; }));
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QStringLiteral("Http frontend returned error 3")))
      << log.texts().join('\n').toStdString();
    // The front end's own lines arrive through the log table.
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QStringLiteral("ListenAndServe failed")));
    // The front end has already ended by itself. The stop must still return, and it must not lead
    // to a second signal, which the count of 1 below checks.
    callory->stop();
    server->processEvents();
    EXPECT_EQ(finished.load(), 1);
  }

  TEST_P(CalloryUnstartedTest, StopRightAfterStartReturns)
  {
    // The stop may come before the front end can take it; it must not be lost.
    for (int round = 0; round < 30; ++round)
    {
      // Nothing waits between the two calls. The race falls out differently from run to run, so it
      // is repeated 30 times.
      callory->start();
      callory->stop();
    }
    EXPECT_FALSE(portAnswers());
    // The stop right as the start job enters the front end's start call.
    TestSupport::LogCapture log;
    for (int round = 0; round < 30; ++round)
    {
      // The line waited for below is logged in each round; an older one left in the log would end
      // the wait at once, before this round's job had run.
      log.clear();
      callory->start();
      // Bounds the wait to 10 seconds a round. If the line does not come, the loop goes on to
      // stop() rather than hanging.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The log line marks the moment just before the front end's start call, which is where a
      // stop is easiest to lose. Yielding instead of sleeping keeps the gap to stop() short.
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

  TEST_P(CalloryUnstartedTest, TheMetaObjectListsTheSignalAndSlotsInOrder)
  {
    const QMetaObject* meta = callory->metaObject();
    EXPECT_STREQ(meta->className(), "Callory::Callory");
    // qt_metacast() gives null for a name the class does not answer to, so these two lines check
    // that both the second base and the class itself are known to it.
    EXPECT_NE(callory->qt_metacast("Patterns::NotCopyable"), nullptr);
    EXPECT_NE(callory->qt_metacast("Callory::Callory"), nullptr);
    // The order matters because Qt numbers methods by their place in the meta-object, signals
    // first.
    const std::vector<std::pair<QMetaMethod::MethodType, QByteArray>> expected{
      {QMetaMethod::Signal, "finished"},
      {QMetaMethod::Slot, "start"},
      {QMetaMethod::Slot, "stop"},
      {QMetaMethod::Slot, "update"},
      {QMetaMethod::Slot, "unsubscribeUnusedDocuments"},
      {QMetaMethod::Slot, "unsubscribeArchivedDocuments"},
      {QMetaMethod::Slot, "renewActiveSubscribersTokens"}};
    // methodCount() includes inherited methods and methodOffset() is the number of those, so the
    // difference is the class's own seven. Fatal, since the loop indexes by it.
    ASSERT_EQ(meta->methodCount() - meta->methodOffset(), int(expected.size()));
    for (int i = 0; i < int(expected.size()); ++i)
    {
      const QMetaMethod method = meta->method(meta->methodOffset() + i);
      EXPECT_EQ(method.methodType(), expected[i].first) << i;
      EXPECT_EQ(method.name(), expected[i].second) << i;
      EXPECT_EQ(method.parameterCount(), 0) << i;
    }
  }

  TEST_P(CalloryUnstartedTest, TheServerTimeIsTheWallClock)
  {
    // Taking the time before and after brackets the tested value, so no tolerance is needed.
    const Torvik::TimeStamp before = Torvik::TimeStamp::currentTime();
    const Torvik::TimeStamp now = Callory::Callory::currentServerTime();
    const Torvik::TimeStamp after = Torvik::TimeStamp::currentTime();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    // Compares pointers: the object must use the engine's own executor and server, not others of
    // the same kind.
    EXPECT_EQ(callory->mainThreadExecutor(), server->tandel().mainThreadExecutor().get());
    EXPECT_EQ(&callory->server(), &server->tandel());
  }

  TEST_P(CalloryUnstartedTest, StopWithoutStartLeavesTheObjectDestructible)
  {
    // Neither the first stop without a start nor the second may block or upset the destructor that
    // runs next.
    callory->stop();
    callory->stop();
    callory.reset();
    // Reaching this line is the result; a hang or a crash above is what would fail the test.
    SUCCEED();
  }

  TEST_P(CalloryUnstartedTest, AfterDestructionTheAccountListenersAreSkipped)
  {
    // These references belong to the engine, not to the REST object, so they stay valid after
    // callory.reset().
    Tandel::AuthHandler& auth = *server->tandel().authHandler();
    Tandel::UserManager& users = *server->tandel().userManager();
    const Tandel::User user = addUser(QStringLiteral("leaving@example.com"));
    const Tandel::User admin = addUser(QStringLiteral("admin@example.com"), true);
    const QByteArray token = loginToken(user.email);
    ASSERT_FALSE(token.isEmpty());
    // Lets work left over from adding the users and the login finish before the listeners are
    // counted.
    server->processEvents();
    // The object's listeners are alive beside the engine's own.
    const int tokenBefore = auth.onTokenRemoved.listenerCount();
    const int deleteBefore = users.onUserDeleted.listenerCount();
    // With no listener at the start, "one fewer" could not be observed below.
    ASSERT_GE(tokenBefore, 1);
    ASSERT_GE(deleteBefore, 1);
    // Destroying the object is not what lowers the counts; each listener is dropped when its event
    // next fires, so both events are triggered below.
    callory.reset();

    // The revocation finds the listener's owner gone and drops it.
    auto logout = auth.logout(QString::fromUtf8(token), Tandel::ActingUser(user, "127.0.0.1"));
    ASSERT_TRUE(server->settle(logout));
    server->processEvents(20);
    // Exactly one fewer: the object's listener is gone and the engine's others remain.
    EXPECT_EQ(auth.onTokenRemoved.listenerCount(), tokenBefore - 1);
    // The logout fired the token event alone, so the listener for deleted users needs a deletion
    // of its own. The admin acts here because the user is the one being removed.
    auto removed = auth.deleteUser(user.id, Tandel::ActingUser(admin, "127.0.0.1"));
    ASSERT_TRUE(server->settle(removed));
    server->processEvents(20);
    EXPECT_EQ(users.onUserDeleted.listenerCount(), deleteBefore - 1);
  }

  INSTANTIATE_TEST_SUITE_P(Storage, CalloryUnstartedTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace CalloryObjectTestNames
