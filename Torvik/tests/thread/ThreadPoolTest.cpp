// ThreadPoolTest.cpp - worker creation, naming, stopping and reaping.
#include <Torvik/sync/Guard.hpp>
#include <Torvik/thread/Thread.hpp>
#include <Torvik/thread/ThreadPool.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace Torvik;

namespace
{
  constexpr auto s_timeout = std::chrono::seconds(30);

  /// Workers record their names and block on the wake condition until told to stop.
  class TestPool : public ThreadPool
  {
  public:
    explicit TestPool(const QString& name, bool callWaitEnd = false) : ThreadPool(name), m_callWaitEnd(callWaitEnd) {}
    ~TestPool() override { stop(); }

    std::set<std::string> names()
    {
      std::lock_guard lock(m_recordMutex);
      return m_names;
    }

    /// Waits until `entered` bodies have started and `left` have returned.
    bool waitFor(int entered, int left)
    {
      std::unique_lock lock(m_recordMutex);
      return m_changed.wait_for(lock, s_timeout, [&] { return m_entered >= entered && m_left >= left; });
    }

    /// Waits until workers of all these names have started their bodies.
    bool waitForNames(const std::set<std::string>& wanted)
    {
      std::unique_lock lock(m_recordMutex);
      return m_changed.wait_for(
        lock, s_timeout, [&] { return std::includes(m_names.begin(), m_names.end(), wanted.begin(), wanted.end()); });
    }

    int entered()
    {
      std::lock_guard lock(m_recordMutex);
      return m_entered;
    }

    std::vector<QThread*> workerThreads()
    {
      std::lock_guard lock(m_recordMutex);
      return m_threads;
    }

    bool waitEndResultOnWorker()
    {
      std::lock_guard lock(m_recordMutex);
      return m_waitEndResult;
    }

  protected:
    void childLoop() override
    {
      {
        std::lock_guard lock(m_recordMutex);
        m_names.insert(Thread::currentThreadName().toStdString());
        m_threads.push_back(QThread::currentThread());
        ++m_entered;
      }
      m_changed.notify_all();
      if (m_callWaitEnd)
      {
        const bool result = waitEnd();
        std::lock_guard lock(m_recordMutex);
        m_waitEndResult = result;
      }
      {
        Guard guard(m_mutex);
        while (running())
          m_wakeCond.wait(m_mutex, 4294967295u);
      }
      {
        std::lock_guard lock(m_recordMutex);
        ++m_left;
      }
      m_changed.notify_all();
    }

  private:
    const bool m_callWaitEnd;
    std::mutex m_recordMutex;
    std::condition_variable m_changed;
    std::set<std::string> m_names;
    std::vector<QThread*> m_threads;
    int m_entered = 0;
    int m_left = 0;
    bool m_waitEndResult = true;
  };
}

// Workers are named after the pool with a colon and a number that keeps growing.
TEST(ThreadPoolTest, NamesWorkersWithIncreasingNumbers)
{
  TestPool pool("BGThread");
  pool.run(3);
  ASSERT_TRUE(pool.waitFor(3, 0));
  EXPECT_EQ(pool.names(), (std::set<std::string>{"BGThread:0", "BGThread:1", "BGThread:2"}));
  EXPECT_EQ(pool.threads(), 3);

  pool.run(4);
  EXPECT_TRUE(pool.waitForNames({"BGThread:3"}));
  EXPECT_EQ(pool.threads(), 4);
}

// Shrinking asks the surplus workers to stop and wakes them out of their waits.
TEST(ThreadPoolTest, ShrinkStopsSurplusWorkers)
{
  TestPool pool("Shrink");
  pool.run(3);
  ASSERT_TRUE(pool.waitFor(3, 0));
  pool.run(1);
  EXPECT_EQ(pool.threads(), 1);
  ASSERT_TRUE(pool.waitFor(3, 2));
  EXPECT_TRUE(pool.isRunning());

  // Reaping the ended workers keeps the count right, and numbering goes on.
  pool.run(2);
  EXPECT_EQ(pool.threads(), 2);
  EXPECT_TRUE(pool.waitForNames({"Shrink:3"}));
}

TEST(ThreadPoolTest, StopEndsAndJoinsAllWorkers)
{
  TestPool pool("Stop");
  pool.run(4);
  ASSERT_TRUE(pool.waitFor(4, 0));
  EXPECT_TRUE(pool.stop());
  EXPECT_EQ(pool.threads(), 0);
  EXPECT_FALSE(pool.isRunning());
  EXPECT_TRUE(pool.waitFor(4, 4));

  // A stopped pool starts again.
  pool.run(1);
  EXPECT_TRUE(pool.waitForNames({"Stop:4"}));
  EXPECT_TRUE(pool.stop());
}

// Workers asked to stop before their body starts end without running it; the
// replacements are new workers. Whether the first two got to their body before
// run(0) is up to the scheduler of the system, so only the end state is fixed.
TEST(ThreadPoolTest, RestartBeforeWorkersStartedCreatesNewWorkers)
{
  TestPool pool("Early");
  pool.run(2);
  pool.run(0);
  pool.run(2);
  EXPECT_EQ(pool.threads(), 2);
  EXPECT_TRUE(pool.waitForNames({"Early:2", "Early:3"}));
  EXPECT_TRUE(pool.stop());
  EXPECT_LE(pool.entered(), 4);
}

TEST(ThreadPoolTest, ContainsItsWorkersOnly)
{
  TestPool pool("Contains");
  pool.run(2);
  ASSERT_TRUE(pool.waitFor(2, 0));
  for (QThread* thread : pool.workerThreads())
    EXPECT_TRUE(pool.contains(thread));
  EXPECT_FALSE(pool.contains(QThread::currentThread()));
  EXPECT_FALSE(pool.contains(nullptr));
}

// A worker that waits for its own pool does not wait for itself.
TEST(ThreadPoolTest, WaitEndOnOwnWorkerReturnsFalse)
{
  TestPool pool("Self", true);
  pool.run(1);
  ASSERT_TRUE(pool.waitFor(1, 0));
  EXPECT_TRUE(pool.stop());
  EXPECT_FALSE(pool.waitEndResultOnWorker());
}
