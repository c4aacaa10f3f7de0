// TaskTest.cpp - synchronous runs, function tasks, due times, slow-task
// reports and the object pools.
#include "support/BGThreadTestSupport.hpp"
#include "support/TraceTestSupport.hpp"

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>

#include <QtCore/QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>

using namespace Torvik;
using namespace BGThreadTestSupport;

namespace
{
  /// Finishes on its `doneAt`-th run.
  std::shared_ptr<ProbeTask> finishingOnRun(int doneAt)
  {
    return std::make_shared<ProbeTask>(500, [doneAt](ProbeTask& t) {
      if (t.runs == doneAt)
        t.setFinished();
    });
  }

  /// The shared scheduler as a program sets it up, without workers until a
  /// test gives it some; shut down after each test. An earlier test may have
  /// shut it down while something (the process-wide executor) keeps it alive:
  /// `run(0)` takes it out of the stopped state without starting workers.
  class SharedSchedulerTest : public ::testing::Test
  {
  protected:
    void SetUp() override { shared->run(0); }
    void TearDown() override { shared->shutdown(); }

    std::shared_ptr<BGThread> shared = BGThread::instance();
  };

  class CountingPool : public ObjectPool
  {
  public:
    CountingPool(uint64_t size, uint64_t createPerFill) : ObjectPool(size), m_createPerFill(createPerFill) {}

    uint64_t fill() override
    {
      ++fills;
      return m_createPerFill;
    }
    void clear() override { ++clears; }

    int fills = 0;
    int clears = 0;

  private:
    uint64_t m_createPerFill;
  };
}

TEST(TaskTest, NewTaskDefaults)
{
  ProbeTask task(500);
  EXPECT_EQ(task.state(), Task::STATE_NEW);
  EXPECT_FALSE(task.isCanceled());
  EXPECT_FLOAT_EQ(task.priority(), 500);
  EXPECT_LE(task.secondsUntilScheduled(), 0.0);
  EXPECT_EQ(task.host(), nullptr);

  task.scheduleFromNowSecs(-2);
  EXPECT_NEAR(task.secondsUntilScheduled(), -2.0, 0.5);
  task.scheduleFromNowSecs(100);
  EXPECT_GT(task.secondsUntilScheduled(), 99.0);
  EXPECT_LE(task.secondsUntilScheduled(), 100.0);
}

// runNow(true) runs until the task is done; runNow(false) runs once.
TEST(TaskTest, RunNowRunsOnceOrUntilDone)
{
  auto task = finishingOnRun(3);
  task->runNow(true);
  EXPECT_EQ(task->initialized, 1);
  EXPECT_EQ(task->runs, 3);
  EXPECT_EQ(task->finishedCalls, 1);
  EXPECT_EQ(task->canceledCalls, 0);
  EXPECT_EQ(task->state(), Task::STATE_DONE);

  // A finished task is not run again.
  task->runNow(true);
  EXPECT_EQ(task->runs, 3);

  auto once = finishingOnRun(3);
  once->runNow(false);
  EXPECT_EQ(once->initialized, 1);
  EXPECT_EQ(once->runs, 1);
  EXPECT_EQ(once->state(), Task::STATE_RUNNING);
}

TEST(TaskTest, RunNowOfCanceledNewTaskCallsNothing)
{
  auto task = finishingOnRun(1);
  task->setCanceled();
  task->runNow(true);
  EXPECT_EQ(task->initialized, 0);
  EXPECT_EQ(task->runs, 0);
  EXPECT_EQ(task->canceledCalls, 0);
  EXPECT_EQ(task->state(), Task::STATE_NEW);
}

// Canceled during a run: the canceled hook follows that run and the loop stops.
TEST(TaskTest, RunNowCanceledDuringRunCallsCanceledHook)
{
  auto task = std::make_shared<ProbeTask>(500, [](ProbeTask& t) {
    if (t.runs == 2)
      t.setCanceled();
  });
  task->runNow(true);
  EXPECT_EQ(task->runs, 2);
  EXPECT_EQ(task->canceledCalls, 1);
  EXPECT_EQ(task->finishedCalls, 0);
}

// runNow takes a queued task off its scheduler and runs it on the calling thread.
TEST(TaskTest, RunNowTakesTaskOffItsScheduler)
{
  auto scheduler = std::make_shared<BGThread>(QStringLiteral("RunNow"));
  auto task = finishingOnRun(1);
  scheduler->addTask(task);
  EXPECT_EQ(task->host(), scheduler.get());
  task->runNow(true);
  EXPECT_EQ(task->host(), nullptr);
  EXPECT_EQ(scheduler->taskCount(), 0u);
  EXPECT_EQ(task->runs, 1);
  EXPECT_FALSE(task->isCanceled());
}

// runNow while a worker runs the task waits for that run; the runs never overlap,
// neither between runNow callers nor between runNow and a worker.
TEST(TaskTest, RunNowNeverOverlapsOtherRuns)
{
  auto scheduler = std::make_shared<BGThread>(QStringLiteral("Overlap"));
  std::atomic<int> inFlight{0};
  std::atomic<int> overlaps{0};
  Gate firstRun;
  auto task = std::make_shared<ProbeTask>(500, [&](ProbeTask& t) {
    if (++inFlight > 1)
      ++overlaps;
    if (t.runs == 1)
      firstRun.open();
    // Time is the point: each run lasts long enough for an overlap to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --inFlight;
  });
  scheduler->addTask(task);
  scheduler->run(1);
  ASSERT_TRUE(firstRun.pass());

  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
  {
    callers.emplace_back([&] {
      for (int k = 0; k < 10; ++k)
        task->runNow(false);
    });
  }
  for (auto& caller : callers)
    caller.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_GE(task->runs, 41);
  EXPECT_EQ(task->host(), nullptr);
  scheduler->shutdown();
}

// The slow-task warning names the class and, when the task was created while
// the diagnostics were on, carries its creation call stack.
TEST(TaskTest, SlowTaskWarning)
{
  TraceTestSupport::initializeBare();
  TraceTestSupport::Capture capture;
  auto withoutStack = std::make_shared<ProbeTask>(500, [](ProbeTask& t) {
    // Time is what this checks: the run outlasts the slow-task threshold of 50 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    t.setFinished();
  });
  Task::setSlowTaskDebuggingThreshold(0.05f);
  EXPECT_FLOAT_EQ(Task::slowTaskDebuggingThreshold(), 0.05f);
  auto withStack = std::make_shared<ProbeTask>(500, [](ProbeTask& t) {
    // Time is what this checks: the run outlasts the slow-task threshold of 50 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    t.setFinished();
  });
  auto scheduler = std::make_shared<BGThread>(QStringLiteral("Slow"));
  scheduler->addTask(withoutStack);
  scheduler->addTask(withStack);
  scheduler->run(1);
  EXPECT_TRUE(waitUntil([&] { return withStack->finishedCalls == 1 && scheduler->taskCount() == 0; }));
  Task::setSlowTaskDebuggingThreshold(0);
  scheduler->shutdown();

  // Only the scheduler's messages; symbol lookup may log debug notes of its own.
  QStringList texts;
  for (const auto& message : capture.messages())
  {
    if (message.severity != Trace::DEBUG)
      texts << message.text;
  }
  ASSERT_EQ(texts.size(), 4) << texts.join("\n").toStdString();
  EXPECT_EQ(texts[0], "Enabling slow task debugging (threshold 0.050 seconds)");
  EXPECT_TRUE(std::regex_match(
    texts[1].toStdString(),
    std::regex(R"(Slow task: BGThreadTestSupport::ProbeTask \[0\.\d{3} s\] - no callstack available)")))
    << texts[1].toStdString();
  EXPECT_TRUE(std::regex_search(texts[2].toStdString(),
                                std::regex(R"(^Slow task: BGThreadTestSupport::ProbeTask \[0\.\d{3} s\]:\n#0 )")))
    << texts[2].toStdString();
  EXPECT_EQ(texts[3], "Disabling slow task debugging");
}

// Empty functions throw from doTask; the scheduler logs and cancels such a task.
TEST(TaskTest, EmptyFunctionsThrow)
{
  FunctionTask functionTask{FunctionTask::Function()};
  EXPECT_THROW(functionTask.doTask(), std::bad_function_call);
  SingleShotTask singleShot{SingleShotTask::Function()};
  EXPECT_THROW(singleShot.doTask(), std::bad_function_call);
}

TEST(TaskTest, FunctionTaskDecidesItsFate)
{
  int calls = 0;
  auto task = std::make_shared<FunctionTask>([&](Task& self) {
    if (++calls == 2)
      self.setFinished();
    else
      self.scheduleFromNowSecs(-1);
  });
  EXPECT_FLOAT_EQ(task->priority(), 500);
  task->runNow(true);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(task->state(), Task::STATE_DONE);
}

// Helpers that go through the shared scheduler: queued (with their due times)
// until it has workers, then run once and released.
TEST_F(SharedSchedulerTest, SingleShotAndExecuteInBGThread)
{
  Journal journal;
  SingleShotTask::run([&] { journal.add("single shot"); });
  SingleShotTask::run(1.5, [&] { journal.add("delayed"); });
  FunctionTask::executeInBGThread([&](Task& task) {
    journal.add("function task");
    task.setFinished();
  });
  const std::string text = dump(*shared);
  EXPECT_TRUE(
    std::regex_search(text, std::regex(R"(TASK Torvik::SingleShotTask .*\n\. PRIORITY = 500 UNTIL = -?0\.0\d\d\n)")))
    << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\. PRIORITY = 500 UNTIL = 1\.[45]\d\d\n)"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(TASK Torvik::FunctionTask )"))) << text;
  EXPECT_EQ(shared->taskCount(), 3u);

  shared->run(2);
  ASSERT_TRUE(journal.waitForCount(3));
  auto entries = journal.entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"delayed", "function task", "single shot"}));
  EXPECT_TRUE(waitUntil([&] { return shared->taskCount() == 0; }));
}

TEST(ObjectPoolTest, FillAllSizesAndClear)
{
  CountingPool a(4, 1);
  CountingPool b(4, 0);
  EXPECT_EQ(ObjectPool::fillAll(), (std::pair<uint64_t, uint64_t>(1, 8)));
  EXPECT_EQ(a.fills, 1);
  EXPECT_EQ(b.fills, 1);

  ObjectPool::setAllPoolSizes(10);
  EXPECT_EQ(a.poolSize(), 10u);
  EXPECT_EQ(ObjectPool::fillAll(), (std::pair<uint64_t, uint64_t>(1, 20)));

  ObjectPool::clearAll();
  EXPECT_EQ(a.clears, 1);
  EXPECT_EQ(b.clears, 1);
}

// The fill task runs again 0.1 s later when it created objects, 2 s later when
// not (also without any pool), and never finishes by itself.
TEST(ObjectPoolTest, FillTaskReschedulesItself)
{
  auto task = ObjectPool::createFillTask();
  // The run sets its due time from a clock read somewhere inside runNow; a
  // thread held up after the return sees less time left. With the seconds
  // from before the run to after the read, the due time lies within that
  // many seconds of the delay the run asked for.
  const auto runAndRead = [&task](double& secondsLeft) {
    const auto before = std::chrono::steady_clock::now();
    task->runNow(false);
    secondsLeft = task->secondsUntilScheduled();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  };
  double left = 0;
  double spent = runAndRead(left);
  EXPECT_NEAR(left, 2.0, 0.01 + spent);
  EXPECT_EQ(task->state(), Task::STATE_RUNNING);

  {
    CountingPool pool(4, 3);
    spent = runAndRead(left);
    EXPECT_EQ(pool.fills, 1);
    EXPECT_NEAR(left, 0.1, 0.01 + spent);
    // Whatever the delay, never the idle delay of 2 s.
    EXPECT_LE(left, 0.11);
  }
  spent = runAndRead(left);
  EXPECT_NEAR(left, 2.0, 0.01 + spent);
}
