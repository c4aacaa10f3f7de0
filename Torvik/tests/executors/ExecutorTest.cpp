// ExecutorTest.cpp - the scheduler executor's priorities, the Qt pool executor
// and the on-demand executor's order, thread lifetime and destruction.
#include "support/BGThreadTestSupport.hpp"
#include "support/TraceTestSupport.hpp"

#include <TestSupport/ThreadState.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/BGThreadExecutor.hpp>
#include <Torvik/executors/OnDemandExecutor.hpp>
#include <Torvik/executors/ThreadPoolExecutor.hpp>
#include <Torvik/thread/Thread.hpp>

#include <Async/Future.hpp>
#include <Async/Promise.hpp>

#include <QtCore/QString>
#include <QtCore/QThreadPool>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>

using namespace Torvik;
using namespace BGThreadTestSupport;

namespace
{
  bool threadExists(pid_t tid)
  {
    struct stat info;
    return ::stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &info) == 0;
  }

  /// Records in `journal` that it was destroyed, unless it ran.
  struct DropProbe
  {
    explicit DropProbe(Journal& journal, std::string name) : journal(&journal), name(std::move(name)) {}
    DropProbe(DropProbe&& other) noexcept : journal(std::exchange(other.journal, nullptr)), name(std::move(other.name))
    {
    }
    ~DropProbe()
    {
      if (journal)
        journal->add("dropped " + name);
    }
    void ran()
    {
      journal->add("ran " + name);
      journal = nullptr;
    }

    Journal* journal;
    std::string name;
  };

  class BGThreadExecutorTest : public ::testing::Test
  {
  protected:
    void TearDown() override { scheduler->shutdown(); }

    std::shared_ptr<BGThread> scheduler = std::make_shared<BGThread>(QStringLiteral("ExecTest"));
    BGThreadExecutor executor{scheduler};
  };
}

// The task priority: p × 0.0078125 × 1000 × 1.1 + 500 in single precision.
TEST(BGThreadExecutorPriorityTest, MapsEveryPriorityToItsOwnTaskPriority)
{
  EXPECT_EQ(BGThreadExecutor::taskPriority(0), 500.0f);
  EXPECT_EQ(BGThreadExecutor::taskPriority(-128), -600.0f);
  EXPECT_NEAR(BGThreadExecutor::taskPriority(127), 1591.4f, 0.01f);
  EXPECT_NEAR(BGThreadExecutor::taskPriority(64), 1050.0f, 0.01f);
  for (int p = -127; p <= 127; ++p)
    EXPECT_LT(BGThreadExecutor::taskPriority((int8_t)(p - 1)), BGThreadExecutor::taskPriority((int8_t)p)) << p;
}

// The mapped priority is what the queued task carries.
TEST_F(BGThreadExecutorTest, QueuesTasksWithMappedPriorities)
{
  EXPECT_EQ(executor.getNumPriorities(), 255);
  executor.addWithPriority([] {}, -128);
  executor.add([] {});
  executor.addWithPriority([] {}, 127);
  const std::string text = dump(*scheduler);
  EXPECT_NE(text.find("PRIORITY = 1591 "), std::string::npos) << text;
  EXPECT_NE(text.find("PRIORITY = 500 "), std::string::npos) << text;
  EXPECT_NE(text.find("PRIORITY = -600 "), std::string::npos) << text;
  EXPECT_LT(text.find("PRIORITY = 1591 "), text.find("PRIORITY = 500 "));
  EXPECT_LT(text.find("PRIORITY = 500 "), text.find("PRIORITY = -600 "));
}

// With the only worker busy, a high-priority function overtakes one added
// before it; equal priorities keep the order of adding.
TEST_F(BGThreadExecutorTest, HigherPriorityRunsFirstEqualInOrder)
{
  Gate busy;
  Gate release;
  Journal journal;
  scheduler->run(1);
  executor.add([&] {
    busy.open();
    release.pass();
  });
  ASSERT_TRUE(busy.pass());
  executor.add([&] { journal.add("g"); });
  executor.addWithPriority([&] { journal.add("f"); }, 127);
  for (int i = 0; i < 5; ++i)
    executor.addWithPriority([&journal, i] { journal.add("low" + std::to_string(i)); }, -1);
  executor.add(Async::Function<void()>()); // skipped, the task still finishes
  release.open();
  ASSERT_TRUE(journal.waitForCount(7));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"f", "g", "low0", "low1", "low2", "low3", "low4"}));
  EXPECT_TRUE(waitUntil([&] { return scheduler->taskCount() == 0; }));
}

// Futures continue on the scheduler's workers.
TEST_F(BGThreadExecutorTest, ContinuesFuturesOnWorkers)
{
  scheduler->run(2);
  const std::string name =
    Async::makeFuture(20)
      .via(&executor)
      .thenValue([](int value) { return std::to_string(value + 1) + " " + Thread::currentThreadName().toStdString(); })
      .get(s_timeout);
  EXPECT_EQ(name.rfind("21 ExecTest:", 0), 0u) << name;
}

// A function added after shutdown never runs; it is released, so a promise it
// holds is broken instead of waiting forever.
TEST_F(BGThreadExecutorTest, FunctionsAfterShutdownAreDropped)
{
  scheduler->run(1);
  scheduler->shutdown();
  Async::Promise<int> promise;
  Async::Future<int> future = promise.getFuture();
  executor.add([p = std::move(promise)]() mutable { p.setValue(1); });
  EXPECT_EQ(scheduler->taskCount(), 0u);
  ASSERT_TRUE(future.isReady());
  EXPECT_TRUE(future.hasException());
}

// The process-wide executors: the I/O one runs on "IOThrd" workers at once;
// the shared one keeps the shared scheduler alive and runs once it has workers.
TEST(BGThreadExecutorInstanceTest, ProcessWideExecutors)
{
  const std::string io = Async::makeFuture()
                           .via(BGThreadExecutor::instanceIo())
                           .thenValue([] { return Thread::currentThreadName().toStdString(); })
                           .get(s_timeout);
  EXPECT_EQ(io.rfind("IOThrd:", 0), 0u) << io;
  EXPECT_EQ(BGThreadExecutor::instance(), BGThreadExecutor::instance());

  auto shared = BGThread::instance();
  shared->run(1);
  const std::string name = Async::makeFuture()
                             .via(BGThreadExecutor::instance())
                             .thenValue([] { return Thread::currentThreadName().toStdString(); })
                             .get(s_timeout);
  EXPECT_EQ(name.rfind("BGThread:", 0), 0u) << name;
  shared->shutdown();
}

// An executor made with a null pointer keeps the shared scheduler alive after
// every other holder has released it. In a child process, where nothing else
// holds the shared scheduler.
TEST(BGThreadExecutorInstanceTest, NullPointerKeepsSharedSchedulerAlive)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
    {
      int failures = 0;
      {
        auto shared = BGThread::instance();
        auto executor = std::make_unique<BGThreadExecutor>(nullptr);
        BGThread* first = shared.get();
        shared.reset();
        failures += BGThread::weakInstance().expired() ? 1 : 0;
        failures += BGThread::instance().get() == first ? 0 : 1;
        executor.reset();
        failures += BGThread::weakInstance().expired() ? 0 : 1;
      }
      std::_Exit(failures);
    },
    ::testing::ExitedWithCode(0), "");
}

TEST(ThreadPoolExecutorTest, RunsOnQtPoolByPriority)
{
  auto pool = std::make_shared<QThreadPool>();
  pool->setMaxThreadCount(1);
  ThreadPoolExecutor executor(pool);
  EXPECT_EQ(executor.getNumPriorities(), 255);
  Gate busy;
  Gate release;
  Journal journal;
  executor.add([&] {
    busy.open();
    release.pass();
  });
  ASSERT_TRUE(busy.pass());
  executor.addWithPriority([&] { journal.add("low"); }, -5);
  executor.add([&] { journal.add("mid"); });
  executor.addWithPriority([&] { journal.add("high"); }, 100);
  executor.add(Async::Function<void()>());
  release.open();
  ASSERT_TRUE(journal.waitForCount(3));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"high", "mid", "low"}));
  EXPECT_TRUE(pool->waitForDone(30000));
}

TEST(ThreadPoolExecutorTest, GlobalPoolAndEscapingException)
{
  TraceTestSupport::initializeBare();
  TraceTestSupport::Capture capture;
  ThreadPoolExecutor::instance()->add([] { throw std::runtime_error("runnable failed"); });
  const int value = Async::makeFuture(41)
                      .via(ThreadPoolExecutor::instance().get())
                      .thenValue([](int v) { return v + 1; })
                      .get(s_timeout);
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
  EXPECT_TRUE(capture.texts().contains("ThreadPoolExecutor::add # A function threw: runnable failed"))
    << capture.texts().join("\n").toStdString();
}

// Three functions on an idle executor run in order on one new thread, which
// then ends; a later function runs on a new thread.
TEST(OnDemandExecutorTest, RunsInOrderOnThreadThatEndsWhenIdle)
{
  OnDemandExecutor executor;
  EXPECT_EQ(executor.getNumPriorities(), 1);
  EXPECT_THROW(executor.addWithPriority([] {}, 1), std::runtime_error);

  Gate hold;
  Journal journal;
  std::mutex tidsMutex;
  std::set<pid_t> tids;
  auto record = [&](const std::string& name) {
    {
      std::lock_guard lock(tidsMutex);
      tids.insert(gettid());
    }
    journal.add(name);
  };
  executor.add([&] {
    hold.pass();
    record("1");
  });
  executor.add([&] { record("2"); });
  executor.add([&] { record("3"); });
  hold.open();
  ASSERT_TRUE(journal.waitForCount(3));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"1", "2", "3"}));
  std::unique_lock lock(tidsMutex);
  ASSERT_EQ(tids.size(), 1u);
  const pid_t first = *tids.begin();
  lock.unlock();
  EXPECT_NE(first, gettid());
  EXPECT_TRUE(waitUntil([&] { return !threadExists(first); }));

  executor.add([&] { record("4"); });
  ASSERT_TRUE(journal.waitForCount(4));
  lock.lock();
  EXPECT_EQ(tids.size(), 2u);
}

// Destruction waits for the running function and drops the queued ones unrun.
TEST(OnDemandExecutorTest, DestructionWaitsForRunningAndDropsQueued)
{
  Journal journal;
  Gate started;
  Gate release;
  auto executor = std::make_unique<OnDemandExecutor>();
  executor->add([&] {
    started.open();
    release.pass();
    journal.add("long done");
  });
  ASSERT_TRUE(started.pass());
  executor->add([probe = DropProbe(journal, "a")]() mutable { probe.ran(); });
  executor->add([probe = DropProbe(journal, "b")]() mutable { probe.ran(); });

  std::atomic<bool> destroyed{false};
  std::atomic<int> destroying{0};
  std::thread destroyer([&] {
    destroying = TestSupport::systemThreadId();
    executor.reset();
    destroyed = true;
  });
  while (!destroying)
    std::this_thread::yield();
  // The destructor sleeps in its wait for the running function; one that did
  // not wait has ended.
  EXPECT_TRUE(TestSupport::waitUntilBlocked(destroying.load())) << "the destructor neither waited nor ended";
  EXPECT_FALSE(destroyed.load());
  release.open();
  destroyer.join();
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"long done", "dropped a", "dropped b"}));
}

// A function that throws is logged; the next one still runs.
TEST(OnDemandExecutorTest, EscapingExceptionIsLoggedAndQueueGoesOn)
{
  TraceTestSupport::initializeBare();
  TraceTestSupport::Capture capture;
  Journal journal;
  {
    OnDemandExecutor executor;
    executor.add([] { throw std::logic_error("bad function"); });
    executor.add([&] { journal.add("after"); });
    ASSERT_TRUE(journal.waitForCount(1));
  }
  EXPECT_EQ(capture.texts(), QStringList{"OnDemandExecutor::work # A function threw: bad function"});
}

// Calls from many threads keep one-at-a-time execution.
TEST(OnDemandExecutorTest, OneAtATimeUnderConcurrentAdds)
{
  std::atomic<int> inFlight{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> ran{0};
  {
    OnDemandExecutor executor;
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t)
    {
      adders.emplace_back([&] {
        for (int i = 0; i < 500; ++i)
        {
          executor.add([&] {
            if (++inFlight > 1)
              ++overlaps;
            ++ran;
            --inFlight;
          });
        }
      });
    }
    for (auto& adder : adders)
      adder.join();
    ASSERT_TRUE(waitUntil([&] { return ran == 2000; }));
  }
  EXPECT_EQ(overlaps, 0);
}
