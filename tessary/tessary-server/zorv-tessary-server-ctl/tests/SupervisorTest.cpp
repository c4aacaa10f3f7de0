// SupervisorTest.cpp - the restart supervisor with server threads that fail
// on cue: the wait between starts, the two ways it gives up, a stop, and a
// server thread that does not end when asked.
#include <ZorvTessaryServerCtl/TessaryServerFacade.hpp>

#include <ZorvTessaryServerLib/TessaryServerThread.hpp>

#include "support/TandelTestSupport.hpp"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using TessaryServer::TessaryServerFacade;
using TessaryServer::TessaryServerThread;

namespace
{
  /// How a fake server thread behaves.
  enum class Behaviour
  {
    /// Runs its event loop until asked to end.
    Serve,
    /// Reports a lost database after `delayMs`, then serves.
    LoseDatabase,
    /// Reports an invalid reverse-proxy configuration, then serves.
    BadProxyConfiguration,
    /// Ignores the request to end until `release` is set.
    Hang,
  };

  class FakeServerThread : public TessaryServerThread
  {
  public:
    FakeServerThread(const QFileInfo& file, Behaviour behaviour, int delayMs,
                     std::shared_ptr<std::atomic<bool>> release)
      : TessaryServerThread(file), m_behaviour(behaviour), m_delayMs(delayMs), m_release(std::move(release))
    {
    }

  protected:
    void run() override
    {
      if (m_behaviour == Behaviour::LoseDatabase)
      {
        // Time is what the tests measure: the failure comes a set time after the start.
        std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
        emit databaseConnectionFailure();
      }
      if (m_behaviour == Behaviour::BadProxyConfiguration)
        emit reverseProxyConfigurationError();
      if (m_behaviour == Behaviour::Hang)
      {
        while (!m_release->load())
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      exec();
    }

  private:
    Behaviour m_behaviour;
    int m_delayMs;
    /// Shared, since a kept thread may outlive its supervisor.
    std::shared_ptr<std::atomic<bool>> m_release;
  };

  /// A supervisor whose n-th server thread behaves as `plan[n]` (the last
  /// entry repeats); the start times are recorded.
  struct Supervised
  {
    explicit Supervised(std::vector<Behaviour> plan_, int delayMs = 0)
      : plan(std::move(plan_)),
        facade(QFileInfo(dir.filePath(QStringLiteral("none.ini"))), TessaryServerFacade::Logging::Unchanged)
    {
      clock.start();
      facade.setServerThreadFactory([this, delayMs](const QFileInfo& file) -> TessaryServerThread* {
        std::lock_guard lock(mutex);
        const size_t index = std::min(starts.size(), plan.size() - 1);
        starts.push_back(clock.elapsed());
        return new FakeServerThread(file, plan[index], delayMs, release);
      });
    }

    std::vector<qint64> startTimes()
    {
      std::lock_guard lock(mutex);
      return starts;
    }

    bool waitForStarts(size_t count, int timeoutMs)
    {
      QElapsedTimer timer;
      timer.start();
      while (timer.elapsed() < timeoutMs)
      {
        if (startTimes().size() >= count)
          return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    }

    QTemporaryDir dir;
    std::vector<Behaviour> plan;
    std::mutex mutex;
    std::vector<qint64> starts;
    QElapsedTimer clock;
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    TessaryServerFacade facade;
  };
} // namespace

// The database goes 1 s after a start: the next start comes at the full
// interval after the previous one, and the restart is logged.
TEST(Supervisor, EarlyFailureRestartsOneIntervalAfterTheLastStart)
{
  TandelTest::LogCapture log;
  Supervised s({Behaviour::LoseDatabase, Behaviour::Serve}, 1000);
  s.facade.setRestartIntervalMs(5000);
  s.facade.start();
  ASSERT_TRUE(s.waitForStarts(2, 15000));
  const std::vector<qint64> starts = s.startTimes();
  EXPECT_GE(starts[1] - starts[0], 5000);
  EXPECT_LT(starts[1] - starts[0], 6500);
  EXPECT_TRUE(log.contains("Restarting Zorv Tessary server..."));
  // The old thread's end during the restart leads to no further start.
  // Time is what this checks: no start within a window after the restart.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(s.startTimes().size(), 2u);
  s.facade.requestStop();
  ASSERT_TRUE(s.facade.wait(10000));
  EXPECT_FALSE(s.facade.gaveUp());
  EXPECT_TRUE(log.contains("Zorv Tessary server thread finished."));
}

// A failure later than the interval restarts at once.
TEST(Supervisor, LateFailureRestartsAtOnce)
{
  Supervised s({Behaviour::LoseDatabase, Behaviour::Serve}, 700);
  s.facade.setRestartIntervalMs(300);
  s.facade.start();
  ASSERT_TRUE(s.waitForStarts(2, 10000));
  const std::vector<qint64> starts = s.startTimes();
  EXPECT_GE(starts[1] - starts[0], 700);
  EXPECT_LT(starts[1] - starts[0], 1500);
  s.facade.requestStop();
  ASSERT_TRUE(s.facade.wait(10000));
}

// A server whose init fails (no configuration file: the real server
// thread ends with 1) and an invalid proxy configuration both end the
// supervisor without a restart.
TEST(Supervisor, GivesUpOnFailedInitAndOnInvalidConfiguration)
{
  {
    TandelTest::LogCapture log;
    QTemporaryDir dir;
    TessaryServerFacade facade(QFileInfo(dir.filePath(QStringLiteral("missing.ini"))),
                               TessaryServerFacade::Logging::Unchanged);
    facade.setRestartIntervalMs(100);
    facade.start();
    ASSERT_TRUE(facade.wait(20000));
    EXPECT_TRUE(facade.gaveUp());
    EXPECT_EQ(facade.startCount(), 1);
    EXPECT_TRUE(log.contains("Tessary server facade detected a fatal error. Will not attempt to restart the server."));
  }
  {
    TandelTest::LogCapture log;
    Supervised s({Behaviour::BadProxyConfiguration});
    s.facade.setRestartIntervalMs(100);
    s.facade.start();
    ASSERT_TRUE(s.facade.wait(10000));
    EXPECT_TRUE(s.facade.gaveUp());
    EXPECT_EQ(s.startTimes().size(), 1u);
    EXPECT_TRUE(log.contains("Zorv Tessary server configuration is invalid"));
  }
}

// A stop while the server runs ends the server thread and the supervisor.
TEST(Supervisor, StopEndsServerAndSupervisor)
{
  TandelTest::LogCapture log;
  Supervised s({Behaviour::Serve});
  s.facade.start();
  ASSERT_TRUE(s.waitForStarts(1, 5000));
  s.facade.requestStop();
  ASSERT_TRUE(s.facade.wait(10000));
  EXPECT_FALSE(s.facade.gaveUp());
  EXPECT_FALSE(s.facade.serverThreadAbandoned());
  EXPECT_EQ(s.startTimes().size(), 1u);
  EXPECT_TRUE(log.contains("Zorv Tessary server thread finished."));
}

// A server thread that does not end within the stop wait is kept running
// (not destroyed) and reported; the supervisor still ends.
TEST(Supervisor, ServerThreadThatDoesNotEndIsKeptAndReported)
{
  TandelTest::LogCapture log;
  auto s = std::make_unique<Supervised>(std::vector<Behaviour>{Behaviour::Hang});
  s->facade.setStopWaitMs(300);
  s->facade.start();
  ASSERT_TRUE(s->waitForStarts(1, 5000));
  s->facade.requestStop();
  ASSERT_TRUE(s->facade.wait(10000));
  EXPECT_TRUE(s->facade.serverThreadAbandoned());
  EXPECT_TRUE(log.contains("Waiting for Zorv Tessary server thread to finish timed out."));
  // The kept thread ends once released; the supervisor goes away first
  // without touching it.
  const std::shared_ptr<std::atomic<bool>> release = s->release;
  s.reset();
  release->store(true);
}
