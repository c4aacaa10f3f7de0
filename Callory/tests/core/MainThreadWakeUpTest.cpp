// MainThreadWakeUpTest.cpp - the REST object's work reaches the main thread by
// wake-ups, not by timer ticks: with the main-thread executors' fallback tick
// at an hour and the REST object's own update timer stopped, a sign-in (the
// user store's thread), a canvas and a note made (the document store's
// thread), a note change (the REST object's in-process engine connection,
// both ways) and a REST stream that sees the change are all answered, in
// both storage modes.
#include "support/CalloryServerFixture.hpp"
#include "support/CalloryTestAccess.hpp"

#include <Tandel/base/MainThreadExecutorDriver.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using CalloryTest::HttpReply;

namespace
{
  class MainThreadWakeUpTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    void SetUp() override
    {
      // Made from here on (the engine's and the in-process client's
      // executors among them), the drivers tick once an hour: a hand-over
      // without its wake-up would wait past every time-out of this test.
      previousPeriod = Tandel::MainThreadExecutorDriver::tickPeriod();
      Tandel::MainThreadExecutorDriver::setTickPeriod(std::chrono::hours(1));
      CalloryTest::CalloryServerFixture::SetUp();
      if (HasFatalFailure())
        return;
      // The timer for work due by time (old locks) would otherwise also
      // carry the engine connection's messages every 10 ms.
      Callory::CalloryTestAccess::d(*callory).updateTimer.stop();
    }

    void TearDown() override
    {
      CalloryTest::CalloryServerFixture::TearDown();
      Tandel::MainThreadExecutorDriver::setTickPeriod(previousPeriod);
    }

    static QString text(const HttpReply& reply, const char* key)
    {
      return reply.json().object().value(QLatin1String(key)).toString();
    }

    std::chrono::milliseconds previousPeriod{10};
  };

  TEST_P(MainThreadWakeUpTest, RestCallsAndStreamsRunWithoutTicks)
  {
    const Tandel::User user = addUser(QStringLiteral("woken@example.com"));
    const QByteArray token = loginToken(user.email);
    ASSERT_FALSE(token.isEmpty());

    const HttpReply canvas = send("POST", "/api/v1/canvases", token, R"({"name":"Woken"})");
    ASSERT_EQ(canvas.status, 200) << canvas.body.constData();
    const QByteArray canvasId = text(canvas, "id").toUtf8();
    ASSERT_FALSE(canvasId.isEmpty());

    auto stream = openStream("/api/v1/canvases/" + canvasId + "/widgets?subscribe", token);
    ASSERT_TRUE(waitUntil([&] { return !stream->lines().isEmpty(); })) << stream->errors().constData();
    EXPECT_EQ(stream->status(), 200);

    const HttpReply note = send("POST", "/api/v1/canvases/" + canvasId + "/notes", token, R"({"text":"first"})");
    ASSERT_EQ(note.status, 200) << note.body.constData();
    const QByteArray noteId = text(note, "id").toUtf8();
    ASSERT_FALSE(noteId.isEmpty());

    const QByteArray notePath = "/api/v1/canvases/" + canvasId + "/notes/" + noteId;
    const HttpReply patched = send("PATCH", notePath, token, R"({"text":"changed-without-a-tick"})");
    ASSERT_EQ(patched.status, 200) << patched.body.constData();
    EXPECT_EQ(text(patched, "text"), QStringLiteral("changed-without-a-tick"));

    // The stream sees the change, and a read after the answer holds it.
    ASSERT_TRUE(waitUntil([&] { return stream->lines().join('\n').contains("changed-without-a-tick"); }))
      << stream->lines().join('\n').constData();
    const HttpReply read = get(notePath, token);
    ASSERT_EQ(read.status, 200) << read.body.constData();
    EXPECT_EQ(text(read, "text"), QStringLiteral("changed-without-a-tick"));
  }

  // Work posted to the engine's main-thread executor from other threads
  // (here plain threads, as the front end's and the stores' are) runs from
  // the event loop without a tick, in the order of each thread's posts.
  TEST_P(MainThreadWakeUpTest, WorkPostedFromOtherThreadsRunsWithoutTicks)
  {
    const auto executor = server->tandel().mainThreadExecutor();
    constexpr int Threads = 4;
    constexpr int Posts = 50;
    std::vector<std::vector<int>> ran(Threads);
    std::atomic<int> count{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < Threads; ++t)
      posters.emplace_back([&, t] {
        for (int i = 0; i < Posts; ++i)
          executor->add([&, t, i] {
            ran[size_t(t)].push_back(i);
            count.fetch_add(1);
          });
      });
    for (auto& poster : posters)
      poster.join();
    ASSERT_TRUE(waitUntil([&] { return count.load() == Threads * Posts; })) << count.load();
    for (int t = 0; t < Threads; ++t)
    {
      ASSERT_EQ(ran[size_t(t)].size(), size_t(Posts));
      for (int i = 0; i < Posts; ++i)
        EXPECT_EQ(ran[size_t(t)][size_t(i)], i);
    }
  }

  INSTANTIATE_TEST_SUITE_P(Storage, MainThreadWakeUpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace
