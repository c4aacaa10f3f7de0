// BGThreadTest.cpp - the background task scheduler: order, due times, removal,
// re-sorting, shutdown and restart, stop-when-done, waking, and faulty tasks.
#include "support/BGThreadTestSupport.hpp"
#include "support/TraceTestSupport.hpp"

#include <TestSupport/ThreadState.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>
#include <Torvik/thread/Thread.hpp>
#include <Torvik/time/WaitTime.hpp>

#include <QtCore/QString>

#include <gtest/gtest.h>

#include <thread>

#include <chrono>

#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>

using namespace Torvik;
using namespace BGThreadTestSupport;

namespace
{
  using Torvik::monotonicNs;

  /// A task that records its name in the journal on each run and finishes
  /// after `runs` runs.
  std::shared_ptr<ProbeTask> journaled(Journal& journal, const std::string& name, float priority, int runs = 1)
  {
    return std::make_shared<ProbeTask>(priority, [&journal, name, runs](ProbeTask& task) {
      journal.add(name);
      if (task.runs >= runs)
        task.setFinished();
    });
  }

  class BGThreadTest : public ::testing::Test
  {
  protected:
    void TearDown() override { scheduler->shutdown(); }

    std::shared_ptr<BGThread> scheduler = std::make_shared<BGThread>(QStringLiteral("BGTest"));
  };
}

// Higher priorities first; equal priorities in the order of entry.
TEST_F(BGThreadTest, RunsByPriorityThenInsertionOrder)
{
  Journal journal;
  scheduler->addTask(journaled(journal, "p100", 100));
  scheduler->addTask(journaled(journal, "a500", 500));
  scheduler->addTask(journaled(journal, "p600", 600));
  scheduler->addTask(journaled(journal, "b500", 500));
  scheduler->addTask(journaled(journal, "c500", 500));
  EXPECT_EQ(scheduler->taskCount(), 5u);
  EXPECT_EQ(scheduler->overdueTasks(), 5u);

  scheduler->run(1);
  ASSERT_TRUE(journal.waitForCount(5));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"p600", "a500", "b500", "c500", "p100"}));
  EXPECT_TRUE(waitUntil([&] { return scheduler->taskCount() == 0; }));
}

// A task that neither finishes nor moves its due time is due again at once,
// after the tasks of equal priority already queued.
TEST_F(BGThreadTest, RepeatingTaskInterleavesWithEqualPriorities)
{
  Journal journal;
  scheduler->addTask(journaled(journal, "A", 500, 3));
  scheduler->addTask(journaled(journal, "B", 500, 2));
  scheduler->addTask(journaled(journal, "high", 900));
  scheduler->run(1);
  ASSERT_TRUE(journal.waitForCount(6));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"high", "A", "B", "A", "B", "A"}));
}

TEST_F(BGThreadTest, AddingTwiceQueuesOnce)
{
  auto task = std::make_shared<ProbeTask>(500, [](ProbeTask& t) { t.setFinished(); });
  scheduler->addTask(task);
  scheduler->addTask(task);
  scheduler->addTask(nullptr);
  EXPECT_EQ(scheduler->taskCount(), 1u);
  EXPECT_EQ(task->host(), scheduler.get());

  scheduler->run(2);
  ASSERT_TRUE(waitUntil([&] { return task->finishedCalls == 1; }));
  EXPECT_EQ(task->runs, 1);
  EXPECT_EQ(task->initialized, 1);
  EXPECT_EQ(task->host(), nullptr);
}

// A future task does not run before it is due, and its worker wakes for it on its
// own (nothing else is added to wake it).
TEST_F(BGThreadTest, RunsFutureTaskWhenDue)
{
  std::atomic<int64_t> ranAt{0};
  auto task = std::make_shared<ProbeTask>(500, [&](ProbeTask& t) {
    ranAt = monotonicNs();
    t.setFinished();
  });
  task->scheduleFromNowSecs(0.3);
  const int64_t due = monotonicNs() + 300'000'000 - 1'000'000;
  EXPECT_EQ(scheduler->overdueTasks(), 0u);
  scheduler->addTask(task);
  EXPECT_EQ(scheduler->overdueTasks(), 0u);
  scheduler->run(1);
  ASSERT_TRUE(waitUntil([&] { return task->finishedCalls == 1; }));
  EXPECT_GE(ranAt.load(), due);
}

// A due task added while the only worker waits 10 s for a future task wakes that
// worker; it runs the new task and goes back to waiting for the future one.
TEST_F(BGThreadTest, DueTaskWakesWorkerWaitingForFutureTask)
{
  auto future = std::make_shared<ProbeTask>(500);
  future->scheduleFromNowSecs(10);
  scheduler->run(1);
  scheduler->addTask(future);
  // The worker sleeps, waiting for the future task.
  ASSERT_TRUE(waitUntil([&] { return scheduler->runningTasks() == 0; }));
  ASSERT_TRUE(waitUntil([&] { return TestSupport::threadsNamed("BGTest:").size() == 1; }));
  ASSERT_TRUE(TestSupport::waitUntilBlocked(TestSupport::threadsNamed("BGTest:"))) << "the worker did not wait";

  Gate done;
  auto now = std::make_shared<ProbeTask>(100, [&](ProbeTask& t) {
    t.setFinished();
    done.open();
  });
  const auto start = std::chrono::steady_clock::now();
  scheduler->addTask(now);
  ASSERT_TRUE(done.pass());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_TRUE(waitUntil([&] { return scheduler->taskCount() == 1; }));
  EXPECT_EQ(future->runs, 0);
}

// Moving a reserved task's due time forward and calling reschedule wakes the
// worker that waits for it.
TEST_F(BGThreadTest, RescheduleWakesWorkerOfReservedTask)
{
  Gate done;
  auto task = std::make_shared<ProbeTask>(500, [&](ProbeTask& t) {
    t.setFinished();
    done.open();
  });
  task->scheduleFromNowSecs(60);
  scheduler->run(2);
  scheduler->addTask(task);
  // Both workers sleep, one of them waiting for the reserved task's due time.
  ASSERT_TRUE(waitUntil([&] { return TestSupport::threadsNamed("BGTest:").size() == 2; }));
  ASSERT_TRUE(TestSupport::waitUntilBlocked(TestSupport::threadsNamed("BGTest:"))) << "the workers did not wait";
  task->scheduleFromNowSecs(0);
  scheduler->reschedule(task);
  ASSERT_TRUE(done.pass());
  EXPECT_EQ(task->runs, 1);
}

// Re-sorting: `reschedule` with a priority and `setPriority` move queued tasks.
TEST_F(BGThreadTest, ResortsQueuedTasks)
{
  Journal journal;
  auto a = journaled(journal, "A", 500);
  auto b = journaled(journal, "B", 400);
  auto c = journaled(journal, "C", 300);
  scheduler->addTask(a);
  scheduler->addTask(b);
  scheduler->addTask(c);
  scheduler->reschedule(b, 600);
  scheduler->setPriority(c, 550);
  EXPECT_FLOAT_EQ(b->priority(), 600);
  EXPECT_FLOAT_EQ(c->priority(), 550);
  // A plain field change keeps the queued task where it is.
  a->setPriority(1000);
  scheduler->run(1);
  ASSERT_TRUE(journal.waitForCount(3));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"B", "C", "A"}));
}

// A task still found after its priority field changed behind the queue's back.
TEST_F(BGThreadTest, RemovesTaskWhosePriorityFieldChanged)
{
  auto task = std::make_shared<ProbeTask>(500);
  scheduler->addTask(std::make_shared<ProbeTask>(700));
  scheduler->addTask(task);
  scheduler->addTask(std::make_shared<ProbeTask>(300));
  task->setPriority(800);
  EXPECT_TRUE(scheduler->removeTask(task, false, false));
  EXPECT_EQ(scheduler->taskCount(), 2u);
  EXPECT_FALSE(task->isCanceled());
}

// removeTask without waiting: a queued task leaves (canceled on request); a
// running one stays, keeps its flag and is queued again after its run.
TEST_F(BGThreadTest, RemoveTaskWithoutWaiting)
{
  auto queued = std::make_shared<ProbeTask>(500);
  queued->scheduleFromNowSecs(60);
  scheduler->addTask(queued);
  EXPECT_TRUE(scheduler->removeTask(queued, true, false));
  EXPECT_TRUE(queued->isCanceled());
  EXPECT_EQ(queued->host(), nullptr);
  EXPECT_FALSE(scheduler->removeTask(queued, true, false));

  Gate inRun;
  Gate release;
  auto running = std::make_shared<ProbeTask>(500, [&](ProbeTask& t) {
    if (t.runs == 1)
    {
      inRun.open();
      release.pass();
    }
    else
    {
      t.setFinished();
    }
  });
  scheduler->addTask(running);
  scheduler->run(1);
  ASSERT_TRUE(inRun.pass());
  EXPECT_FALSE(scheduler->removeTask(running, true, false));
  EXPECT_FALSE(running->isCanceled());
  release.open();
  ASSERT_TRUE(waitUntil([&] { return running->finishedCalls == 1; }));
  EXPECT_EQ(running->runs, 2);
}

// removeTask with waiting returns only after the run in progress has ended; the
// task is then not queued and has no host, so it can be added again.
TEST_F(BGThreadTest, RemoveTaskWaitsForRunningTask)
{
  Gate inRun;
  Gate release;
  auto task = std::make_shared<ProbeTask>(500, [&](ProbeTask& t) {
    if (t.runs == 1)
    {
      inRun.open();
      release.pass();
    }
    else
    {
      t.setFinished();
    }
  });
  scheduler->addTask(task);
  scheduler->run(1);
  ASSERT_TRUE(inRun.pass());

  std::atomic<bool> returned{false};
  std::atomic<bool> result{false};
  std::atomic<int> removing{0};
  std::thread remover([&] {
    removing = TestSupport::systemThreadId();
    result = scheduler->removeTask(task, false, true);
    returned = true;
  });
  ASSERT_TRUE(waitUntil([&] { return removing.load() != 0; }));
  // The removal sleeps in its wait for the run; one that did not wait has ended.
  EXPECT_TRUE(TestSupport::waitUntilBlocked(removing.load())) << "the removal neither waited nor ended";
  EXPECT_FALSE(returned.load());
  release.open();
  remover.join();
  EXPECT_TRUE(result.load());
  EXPECT_FALSE(task->isCanceled());
  EXPECT_EQ(task->host(), nullptr);
  EXPECT_EQ(task->runs, 1);
  EXPECT_TRUE(waitUntil([&] { return scheduler->taskCount() == 0; }));

  scheduler->addTask(task);
  ASSERT_TRUE(waitUntil([&] { return task->finishedCalls == 1; }));
  EXPECT_EQ(task->runs, 2);
}

namespace
{
  /// A task whose first `finished` hook queues it again on its scheduler and
  /// then holds its worker until `release` opens; its second run finishes it.
  class ReAddingTask : public Task
  {
  public:
    ReAddingTask(BGThread& scheduler, Gate& inHook, Gate& release)
      : Task(500), m_scheduler(scheduler), m_inHook(inHook), m_release(release)
    {
    }

    void doTask() override
    {
      ++runs;
      if (hookRunning)
        overlapped = true;
      setFinished();
    }

    std::atomic<int> runs{0};
    std::atomic<int> finishedCalls{0};
    std::atomic<bool> hookRunning{false};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> hookEnded{false};

  protected:
    void finished() override
    {
      if (++finishedCalls > 1)
        return;
      hookRunning = true;
      setState(STATE_RUNNING);
      m_scheduler.addTask(shared_from_this());
      m_inHook.open();
      m_release.pass();
      hookRunning = false;
      hookEnded = true;
    }

  private:
    BGThread& m_scheduler;
    Gate& m_inHook;
    Gate& m_release;
  };
}

// A task queued again by its own hook while that run goes on waits for the run
// to end: an idle worker does not start it meanwhile, and the running count
// stays right through both runs.
TEST_F(BGThreadTest, TaskReAddedFromItsHookRunsAfterTheRunEnds)
{
  Gate inHook;
  Gate release;
  auto task = std::make_shared<ReAddingTask>(*scheduler, inHook, release);
  scheduler->run(2);
  scheduler->addTask(task);
  ASSERT_TRUE(inHook.pass());

  // The second worker was woken by the add; give it every chance to start the
  // task while the first one is still in the hook.
  waitUntil([&] { return task->runs > 1; }, std::chrono::milliseconds(300));
  EXPECT_EQ(task->runs, 1);
  EXPECT_EQ(scheduler->runningTasks(), 1u);
  EXPECT_EQ(scheduler->taskCount(), 2u) << "running, and queued again";

  release.open();
  ASSERT_TRUE(waitUntil([&] { return task->finishedCalls == 2; }));
  EXPECT_FALSE(task->overlapped.load());
  EXPECT_EQ(task->runs, 2);
  EXPECT_TRUE(waitUntil([&] { return scheduler->taskCount() == 0; }));
  EXPECT_EQ(scheduler->runningTasks(), 0u);
  EXPECT_EQ(task->host(), nullptr);
}

// Removing with `wait` a task that is queued again and still running takes it
// out of the queue and waits for the running hook as well.
TEST_F(BGThreadTest, RemovingReAddedTaskWaitsForItsRun)
{
  Gate inHook;
  Gate release;
  auto task = std::make_shared<ReAddingTask>(*scheduler, inHook, release);
  scheduler->run(1);
  scheduler->addTask(task);
  ASSERT_TRUE(inHook.pass());

  std::atomic<bool> hookEndedAtReturn{false};
  std::atomic<bool> result{false};
  std::thread remover([&] {
    result = scheduler->removeTask(task, true, true);
    hookEndedAtReturn = task->hookEnded.load();
  });
  // The removal must still be waiting when the hook is let go.
  waitUntil([&] { return task->host() == nullptr; });
  release.open();
  remover.join();
  EXPECT_TRUE(result.load());
  EXPECT_TRUE(hookEndedAtReturn.load());
  EXPECT_TRUE(task->isCanceled());
  EXPECT_EQ(task->host(), nullptr);
  EXPECT_TRUE(waitUntil([&] { return scheduler->taskCount() == 0; }));
  EXPECT_EQ(task->runs, 1);
}

// Shutdown cancels and releases queued tasks without hooks; the running one ends
// its run and gets its canceled hook. Tasks added until the next run are
// canceled at once; after run the scheduler works again.
TEST_F(BGThreadTest, ShutdownAndRestart)
{
  std::atomic<bool> destroyed[3] = {false, false, false};
  std::weak_ptr<ProbeTask> queued[3];
  for (int i = 0; i < 3; ++i)
  {
    auto task = std::make_shared<ProbeTask>(100);
    task->scheduleFromNowSecs(60);
    task->trackDestruction(&destroyed[i]);
    queued[i] = task;
    scheduler->addTask(task);
  }
  Gate inRun;
  Gate release;
  auto running = std::make_shared<ProbeTask>(500, [&](ProbeTask&) {
    inRun.open();
    release.pass();
  });
  scheduler->addTask(running);
  scheduler->run(1);
  ASSERT_TRUE(inRun.pass());

  std::thread shutter([&] { scheduler->shutdown(); });
  // The queued tasks go at once, without their hooks.
  EXPECT_TRUE(waitUntil([&] { return destroyed[0] && destroyed[1] && destroyed[2]; }));
  release.open();
  shutter.join();
  EXPECT_EQ(running->runs, 1);
  EXPECT_EQ(running->canceledCalls, 1);
  EXPECT_EQ(running->finishedCalls, 0);
  EXPECT_TRUE(running->isCanceled());
  EXPECT_EQ(running->host(), nullptr);
  EXPECT_EQ(scheduler->taskCount(), 0u);
  EXPECT_EQ(scheduler->threads(), 0);
  EXPECT_FALSE(scheduler->isRunning());

  auto refused = std::make_shared<ProbeTask>(500);
  scheduler->addTask(refused);
  EXPECT_TRUE(refused->isCanceled());
  EXPECT_EQ(refused->host(), nullptr);
  EXPECT_EQ(scheduler->taskCount(), 0u);

  Journal journal;
  scheduler->run(2);
  scheduler->addTask(journaled(journal, "after restart", 500));
  ASSERT_TRUE(journal.waitForCount(1));
  EXPECT_EQ(refused->runs, 0);
}

// Stop-when-done: with nothing queued every worker ends; a task due later keeps
// one worker until it has run.
TEST_F(BGThreadTest, StopWhenDone)
{
  scheduler->run(3);
  ASSERT_TRUE(waitUntil([&] { return scheduler->isRunning(); }));
  scheduler->stopWhenDone();
  EXPECT_TRUE(waitUntil([&] { return !scheduler->isRunning() && scheduler->threads() == 0; }));

  auto other = std::make_shared<BGThread>(QStringLiteral("BGTestDone"));
  Gate done;
  auto later = std::make_shared<ProbeTask>(500, [&](ProbeTask& t) {
    t.setFinished();
    done.open();
  });
  later->scheduleFromNowSecs(0.5);
  other->addTask(later);
  other->run(3);
  other->stopWhenDone();
  ASSERT_TRUE(done.pass());
  EXPECT_TRUE(waitUntil([&] { return !other->isRunning() && other->threads() == 0; }));
  other->shutdown();
}

// A new task wakes an idle worker while another worker waits for a future task.
TEST_F(BGThreadTest, IdleWorkerTakesNewTaskWhileOtherWaitsForDueTime)
{
  auto future = std::make_shared<ProbeTask>(500);
  future->scheduleFromNowSecs(60);
  scheduler->addTask(future);
  scheduler->run(2);
  // Both workers sleep, one of them waiting for the future task's due time.
  ASSERT_TRUE(waitUntil([&] { return TestSupport::threadsNamed("BGTest:").size() == 2; }));
  ASSERT_TRUE(TestSupport::waitUntilBlocked(TestSupport::threadsNamed("BGTest:"))) << "the workers did not wait";

  Gate bothBusy;
  Gate release;
  std::vector<std::shared_ptr<ProbeTask>> tasks;
  for (int i = 0; i < 2; ++i)
  {
    tasks.push_back(std::make_shared<ProbeTask>(500, [&](ProbeTask& t) {
      bothBusy.arrive();
      release.pass();
      t.setFinished();
    }));
    scheduler->addTask(tasks.back());
  }
  // Both workers run a task at once: the reserved one was woken as well.
  ASSERT_TRUE(bothBusy.waitForArrivals(2));
  EXPECT_EQ(scheduler->runningTasks(), 2u);
  release.open();
  EXPECT_TRUE(waitUntil([&] { return tasks[0]->finishedCalls == 1 && tasks[1]->finishedCalls == 1; }));
  EXPECT_EQ(future->runs, 0);
}

// Many producers and workers: every task runs exactly as often as it asks to.
TEST_F(BGThreadTest, ManyTasksUnderLoad)
{
  constexpr int producers = 4;
  constexpr int tasksPerProducer = 500;
  constexpr int runsPerTask = 3;
  std::atomic<int> runs{0};
  std::atomic<int> finished{0};
  std::vector<std::shared_ptr<ProbeTask>> all;
  std::mutex allMutex;
  scheduler->run(6);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
  {
    threads.emplace_back([&, p] {
      for (int i = 0; i < tasksPerProducer; ++i)
      {
        auto task = std::make_shared<ProbeTask>((float)(i % 7) * 10, [&runs, &finished, p](ProbeTask& t) {
          ++runs;
          if (t.runs >= runsPerTask)
          {
            t.setFinished();
            ++finished;
          }
          else if (t.runs == 1)
          {
            t.scheduleFromNowSecs(0.001 * (p + 1));
          }
        });
        {
          std::lock_guard lock(allMutex);
          all.push_back(task);
        }
        scheduler->addTask(task);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  ASSERT_TRUE(waitUntil([&] { return finished == producers * tasksPerProducer; }));
  EXPECT_EQ(runs, producers * tasksPerProducer * runsPerTask);
  for (const auto& task : all)
  {
    EXPECT_EQ(task->runs, runsPerTask);
    EXPECT_EQ(task->initialized, 1);
    EXPECT_EQ(task->finishedCalls, 1);
  }
  EXPECT_TRUE(waitUntil([&] { return scheduler->taskCount() == 0; }));
}

// An exception that escapes a task is logged with the task's class; the task is
// canceled and the worker goes on.
TEST_F(BGThreadTest, EscapingExceptionCancelsTaskAndIsLogged)
{
  TraceTestSupport::initializeBare();
  TraceTestSupport::Capture capture;
  auto thrower = std::make_shared<ProbeTask>(600, [](ProbeTask&) { throw std::runtime_error("broken task"); });
  Journal journal;
  scheduler->addTask(thrower);
  scheduler->addTask(journaled(journal, "next", 500));
  scheduler->run(1);
  ASSERT_TRUE(journal.waitForCount(1));
  ASSERT_TRUE(waitUntil([&] { return thrower->canceledCalls == 1; }));
  EXPECT_EQ(thrower->runs, 1);
  EXPECT_TRUE(thrower->isCanceled());

  const QStringList texts = capture.texts();
  ASSERT_EQ(texts.size(), 1) << texts.join("\n").toStdString();
  EXPECT_TRUE(texts[0].startsWith("BGThread::childLoop # BGThreadTestSupport::ProbeTask::doTask threw: broken task"))
    << texts[0].toStdString();
  EXPECT_EQ(capture.messages()[0].severity, Trace::ERROR);
}

// A canceled task still queued is taken, not run, and its canceled hook runs.
TEST_F(BGThreadTest, CanceledQueuedTaskSkipsItsRun)
{
  auto task = std::make_shared<ProbeTask>(500);
  scheduler->addTask(task);
  task->setCanceled();
  scheduler->run(1);
  ASSERT_TRUE(waitUntil([&] { return task->canceledCalls == 1; }));
  EXPECT_EQ(task->runs, 0);
  EXPECT_EQ(task->initialized, 1);
  EXPECT_TRUE(waitUntil([&] { return scheduler->taskCount() == 0; }));
}

TEST_F(BGThreadTest, DumpInfoListsQueuedTasks)
{
  auto task = std::make_shared<ProbeTask>(500.7f);
  task->scheduleFromNowSecs(0.25);
  scheduler->addTask(task);
  const std::string text = dump(*scheduler, 1);
  // The time left is read at the dump: a loaded machine (a sanitizer build)
  // may take a good part of the 0.25 s to get there.
  const std::regex expected(
    R"(\. TASK BGThreadTestSupport::ProbeTask 0x[0-9a-f]+\n\. \. PRIORITY = 500 UNTIL = 0\.[012]\d\d\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;

  // A null stream writes to standard output.
  testing::internal::CaptureStdout();
  scheduler->dumpInfo(nullptr, 0);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("TASK BGThreadTestSupport::ProbeTask", 0), 0u);
}

// The I/O scheduler starts with eight workers named after it; workers of every
// scheduler carry its name.
TEST(BGThreadIoTest, IoThreadPoolHasEightNamedWorkers)
{
  auto io = BGThread::ioThreadPool();
  EXPECT_EQ(io, BGThread::ioThreadPool());
  EXPECT_EQ(io->threads(), 8);
  Journal journal;
  io->addTask(std::make_shared<ProbeTask>(500, [&](ProbeTask& t) {
    journal.add(Thread::currentThreadName().toStdString());
    t.setFinished();
  }));
  ASSERT_TRUE(journal.waitForCount(1));
  EXPECT_EQ(journal.entries()[0].rfind("IOThrd:", 0), 0u) << journal.entries()[0];
}

// The end of a program: shutting the I/O scheduler down waits for its running
// task, which then finds its work done. The scheduler gets its workers back
// afterwards for the tests that follow.
TEST(BGThreadIoTest, ShutdownAtProgramEndWaitsForRunningTasks)
{
  const auto io = BGThread::ioThreadPool();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  const int ending = TestSupport::systemThreadId();
  io->addTask(std::make_shared<ProbeTask>(500, [&](ProbeTask& t) {
    started = true;
    // The run goes on until the shutdown sleeps in its wait for it.
    EXPECT_TRUE(TestSupport::waitUntilBlocked(ending)) << "the shutdown neither waited nor returned";
    finished = true;
    t.setFinished();
  }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!started && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(started);
  BGThread::shutdownIoThreadPool();
  EXPECT_TRUE(finished);
  EXPECT_EQ(io->threads(), 0);
  io->run(8);
}

// The shared scheduler is held weakly and starts without workers; a task added
// to it waits until the owner gives it workers. Run in a child process, where no
// other test holds the shared scheduler.
TEST(BGThreadSharedTest, SharedInstanceIsWeakAndStartsWithoutWorkers)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
    {
      int failures = 0;
      auto check = [&](bool ok) { failures += ok ? 0 : 1; };
      check(BGThread::weakInstance().expired());
      auto shared = BGThread::instance();
      check(shared == BGThread::instance());
      check(BGThread::weakInstance().lock() == shared);
      check(shared->threads() == 0);

      auto task = std::make_shared<ProbeTask>(500, [](ProbeTask& t) { t.setFinished(); });
      shared->addTask(task);
      // Time is what this checks: without workers, the task does not run within the delay.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      check(task->runs == 0 && task->host() == shared.get());
      shared->run(1);
      check(waitUntil([&] { return task->finishedCalls == 1; }));

      BGThread* first = shared.get();
      std::weak_ptr<BGThread> weak = shared;
      shared.reset();
      check(weak.expired() && BGThread::weakInstance().expired());
      auto fresh = BGThread::instance();
      check(fresh->threads() == 0);
      (void)first;
      std::fflush(stdout);
      std::_Exit(failures);
    },
    ::testing::ExitedWithCode(0), "");
}
