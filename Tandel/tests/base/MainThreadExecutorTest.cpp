// MainThreadExecutorTest.cpp - order, containment of failing tasks and the
// driver of the main-thread executor (its wake-ups and its tick); the
// live-object counts.
#include "support/TandelTestSupport.hpp"

#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/base/MainThreadExecutorDriver.hpp>
#include <Tandel/base/MemTracker.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Tandel::MainThreadExecutor;

namespace
{
  /// A driver of `executor` that ticks every 5 ms; drivers made later get
  /// the period as it was.
  std::unique_ptr<Tandel::MainThreadExecutorDriver> fastTickingDriver(std::shared_ptr<MainThreadExecutor> executor)
  {
    const auto previousPeriod = Tandel::MainThreadExecutorDriver::tickPeriod();
    Tandel::MainThreadExecutorDriver::setTickPeriod(std::chrono::milliseconds(5));
    auto driver = std::make_unique<Tandel::MainThreadExecutorDriver>(std::move(executor));
    Tandel::MainThreadExecutorDriver::setTickPeriod(previousPeriod);
    return driver;
  }
} // namespace

// Tasks run in the order they were added, and `run` reports how many.
TEST(MainThreadExecutor, RunsTasksInArrivalOrder)
{
  MainThreadExecutor executor;
  std::vector<int> order;
  for (int i = 0; i < 100; ++i)
    executor.add([&order, i] { order.push_back(i); });
  EXPECT_EQ(executor.run(), 100u);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(order[size_t(i)], i);
  EXPECT_EQ(executor.run(), 0u);
}

// A task that adds to its own executor does not deadlock; inside `run` its
// new task waits for the next batch, inside `drain` it runs before return.
TEST(MainThreadExecutor, TasksAddedDuringABatch)
{
  MainThreadExecutor executor;
  std::vector<char> order;
  executor.add([&] {
    order.push_back('a');
    executor.add([&] { order.push_back('c'); });
  });
  executor.add([&] {
    order.push_back('b');
    executor.add([&] {
      order.push_back('d');
      executor.add([&] { order.push_back('e'); });
    });
  });
  EXPECT_EQ(executor.run(), 2u);
  EXPECT_EQ(order, (std::vector<char>{'a', 'b'}));
  EXPECT_EQ(executor.drain(), 3u);
  EXPECT_EQ(order, (std::vector<char>{'a', 'b', 'c', 'd', 'e'}));
}

TEST(MainThreadExecutor, DrainCounts)
{
  MainThreadExecutor executor;
  EXPECT_EQ(executor.drain(), 0u);
  bool ran = false;
  executor.add([&] { executor.add([&] { ran = true; }); });
  EXPECT_EQ(executor.drain(), 2u);
  EXPECT_TRUE(ran);
  // Not refused after a drain; an empty function is dropped.
  executor.add(Async::Function<void()>());
  executor.add([] {});
  EXPECT_EQ(executor.drain(), 1u);
}

// A failing task is logged at ERROR and the tasks after it in the same
// batch still run, in order.
TEST(MainThreadExecutor, FailingTaskIsLoggedAndTheNextStillRuns)
{
  TandelTest::LogCapture log;
  MainThreadExecutor executor;
  std::vector<int> order;
  executor.add([&] { order.push_back(1); });
  executor.add([] { throw std::runtime_error("boom"); });
  executor.add([&] { order.push_back(3); });
  executor.add([] { throw 42; });
  executor.add([&] { order.push_back(5); });
  EXPECT_EQ(executor.run(), 5u);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
            (QStringList{QStringLiteral("MainThreadExecutor::run # Task failed: boom"),
                         QStringLiteral("MainThreadExecutor::run # Task failed with an exception of unknown type")}));
}

// Tasks added from several threads while the main thread drains all run on
// the main thread, each producer's tasks in the order it added them.
TEST(MainThreadExecutor, TasksFromOtherThreads)
{
  constexpr int producers = 4;
  constexpr int perProducer = 2000;
  MainThreadExecutor executor;
  std::vector<int> lastSeen(producers, -1);
  bool inOrder = true;
  bool onCallingThread = true;
  int ran = 0;
  const std::thread::id caller = std::this_thread::get_id();

  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
  {
    threads.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i)
      {
        executor.add([&, p, i] {
          inOrder = inOrder && lastSeen[size_t(p)] == i - 1;
          lastSeen[size_t(p)] = i;
          onCallingThread = onCallingThread && std::this_thread::get_id() == caller;
          ++ran;
        });
      }
      ++finished;
    });
  }
  while (finished.load() < producers)
    executor.run();
  for (std::thread& thread : threads)
    thread.join();
  executor.drain();
  EXPECT_EQ(ran, producers * perProducer);
  EXPECT_TRUE(inOrder);
  EXPECT_TRUE(onCallingThread);
}

TEST(MainThreadExecutor, DestructorDrains)
{
  int ran = 0;
  {
    MainThreadExecutor executor;
    executor.add([&] {
      ++ran;
      executor.add([&] { ++ran; });
    });
  }
  EXPECT_EQ(ran, 2);
}

// The driver runs posted work from the Qt event loop of the main thread,
// also after a task that threw, and the loop keeps running.
TEST(MainThreadExecutorDriver, RunsPostedWorkInTheEventLoop)
{
  ASSERT_NE(QCoreApplication::instance(), nullptr);
  TandelTest::LogCapture log;
  auto executor = std::make_shared<MainThreadExecutor>();
  Tandel::MainThreadExecutorDriver driver(executor);

  QEventLoop loop;
  bool timedOut = false;
  QTimer::singleShot(30000, &loop, [&] {
    timedOut = true;
    loop.quit();
  });

  QThread* ranOn = nullptr;
  std::thread producer([&] {
    executor->add([] { throw std::runtime_error("driver task failed"); });
    executor->add([&] {
      ranOn = QThread::currentThread();
      loop.quit();
    });
  });
  loop.exec();
  producer.join();
  // Nothing may be left that refers to the loop once it is gone.
  executor->drain();

  EXPECT_FALSE(timedOut);
  EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
            QStringList{QStringLiteral("MainThreadExecutor::run # Task failed: driver task failed")});
}

// An idle driver does not tick: work handed over from another thread runs by
// its wake-up alone and leaves the tick off. A batch that leaves a task
// queued arms the tick, which runs that task even when no wake-up comes for
// it (here the wake-up is switched off), and goes quiet with the queue.
TEST(MainThreadExecutorDriver, TicksOnlyWhileABatchLeftTasksQueued)
{
  ASSERT_NE(QCoreApplication::instance(), nullptr);
  auto executor = std::make_shared<MainThreadExecutor>();
  const auto ticking = fastTickingDriver(executor);
  Tandel::MainThreadExecutorDriver& driver = *ticking;
  EXPECT_FALSE(driver.isTicking());

  std::vector<std::string> ran;
  std::thread producer([&] { executor->add([&] { ran.push_back("handed over"); }); });
  producer.join();
  ASSERT_TRUE(TestSupport::waitUntil([&] { return ran.size() == 1; }, 10000));
  EXPECT_FALSE(driver.isTicking());
  EXPECT_FALSE(executor->hasQueuedTasks());

  executor->setWakeUp({});
  executor->add([&] {
    ran.push_back("first batch");
    executor->add([&] { ran.push_back("left queued"); });
  });
  driver.operate();
  EXPECT_EQ(ran, (std::vector<std::string>{"handed over", "first batch"}));
  EXPECT_TRUE(executor->hasQueuedTasks());
  EXPECT_TRUE(driver.isTicking());
  ASSERT_TRUE(TestSupport::waitUntil([&] { return ran.size() == 3 && !driver.isTicking(); }, 10000));
  EXPECT_EQ(ran.back(), "left queued");
  EXPECT_FALSE(executor->hasQueuedTasks());
}

// A quiet task asks for no wake-up where a driver takes quiet tasks, and
// waits apart from the others for `runQuiet` (and `drain`); without such a
// driver it joins the others and asks like them. A slot is out from its
// taking until it is used or given back.
TEST(MainThreadExecutor, QuietTasksAskForNoWakeUp)
{
  MainThreadExecutor executor;
  std::atomic<int> wakes{0};
  executor.setWakeUp([&wakes] { ++wakes; });
  executor.setTakesQuietTasks(true);
  std::vector<int> order;
  EXPECT_FALSE(executor.expectsQuietTasks());
  MainThreadExecutor::QuietSlot slot = executor.takeQuietSlot();
  EXPECT_TRUE(slot.isTaken());
  EXPECT_TRUE(executor.expectsQuietTasks());
  EXPECT_FALSE(executor.hasQuietTasks());
  std::thread other([&] { std::move(slot).add([&order] { order.push_back(1); }); });
  other.join();
  EXPECT_FALSE(slot.isTaken());
  EXPECT_EQ(wakes.load(), 0);
  EXPECT_TRUE(executor.hasQuietTasks());
  EXPECT_TRUE(executor.expectsQuietTasks());
  executor.add([&order] { order.push_back(2); });
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(executor.run(), 1u);
  EXPECT_EQ(order, (std::vector<int>{2}));
  EXPECT_TRUE(executor.hasQuietTasks());
  EXPECT_EQ(executor.runQuiet(), 1u);
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_FALSE(executor.hasQuietTasks());
  EXPECT_FALSE(executor.expectsQuietTasks());
  EXPECT_EQ(executor.runQuiet(), 0u);

  // A drain runs both kinds, and what they add.
  executor.takeQuietSlot().add([&] {
    order.push_back(3);
    executor.takeQuietSlot().add([&order] { order.push_back(4); });
  });
  EXPECT_EQ(executor.drain(), 2u);
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3, 4}));
  order.clear();

  // Given back unused, moved, or dropped: none is out afterwards.
  {
    MainThreadExecutor::QuietSlot first = executor.takeQuietSlot();
    MainThreadExecutor::QuietSlot second = std::move(first);
    EXPECT_FALSE(first.isTaken());
    EXPECT_TRUE(executor.expectsQuietTasks());
    second = executor.takeQuietSlot();
    EXPECT_TRUE(executor.expectsQuietTasks());
  }
  EXPECT_FALSE(executor.expectsQuietTasks());

  // Without a driver that takes them, a quiet task asks for its run; one
  // queued when the driver stops taking them asks then.
  executor.setTakesQuietTasks(false);
  executor.takeQuietSlot().add([&order] { order.push_back(5); });
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_FALSE(executor.hasQuietTasks());
  EXPECT_EQ(executor.run(), 1u);
  executor.setTakesQuietTasks(true);
  executor.takeQuietSlot().add([&order] { order.push_back(6); });
  EXPECT_EQ(wakes.load(), 2);
  executor.setTakesQuietTasks(false);
  EXPECT_EQ(wakes.load(), 3);
  EXPECT_FALSE(executor.hasQuietTasks());
  EXPECT_EQ(executor.run(), 1u);
  EXPECT_EQ(order, (std::vector<int>{5, 6}));
  executor.setWakeUp(nullptr);
}

// A quiet task added from another thread while the main thread sleeps in
// its event loop, with no wake-up for it (the driver's wake-up is replaced
// by a counter), runs on the main thread by the tick that the slot armed;
// once no slot is out, the tick stops.
TEST(MainThreadExecutorDriver, QuietTaskRunsWithinTheTickWhenNothingWakesTheThread)
{
  ASSERT_NE(QCoreApplication::instance(), nullptr);
  auto executor = std::make_shared<MainThreadExecutor>();
  const auto ticking = fastTickingDriver(executor);
  Tandel::MainThreadExecutorDriver& driver = *ticking;
  std::atomic<int> wakes{0};
  executor->setWakeUp([&wakes] { ++wakes; });
  EXPECT_FALSE(driver.isTicking());

  MainThreadExecutor::QuietSlot slot = executor->takeQuietSlot();
  QEventLoop loop;
  // A sleep of the loop arms the tick for the slot. A loop whose 1 ms timer
  // is due by the time it looks (a loaded machine) does not sleep, so the
  // loop runs again until one of its passes did.
  const QDeadlineTimer armBy(10000);
  while (!driver.isTicking() && !armBy.hasExpired())
  {
    QTimer::singleShot(1, &loop, &QEventLoop::quit);
    loop.exec();
  }
  EXPECT_TRUE(driver.isTicking());
  QThread* ranOn = nullptr;
  bool timedOut = false;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, [&] {
    timedOut = true;
    loop.quit();
  });
  deadline.start(10000);
  std::thread producer([&] {
    std::move(slot).add([&] {
      ranOn = QThread::currentThread();
      loop.quit();
    });
  });
  loop.exec();
  producer.join();
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());
  EXPECT_EQ(wakes.load(), 0);
  EXPECT_FALSE(executor->expectsQuietTasks());
  // The next tick finds nothing to wait for and stops.
  ASSERT_TRUE(TestSupport::waitUntil([&] { return !driver.isTicking(); }, 10000));
  executor->setWakeUp(nullptr);
}

// A quiet task queued when the thread is about to sleep runs before it does,
// from the dispatcher's signal, with no wake-up and no tick: a loop that
// only waits runs it.
TEST(MainThreadExecutorDriver, QuietTaskRunsBeforeTheThreadSleeps)
{
  ASSERT_NE(QCoreApplication::instance(), nullptr);
  auto executor = std::make_shared<MainThreadExecutor>();
  Tandel::MainThreadExecutorDriver driver(executor);
  std::atomic<int> wakes{0};
  executor->setWakeUp([&wakes] { ++wakes; });
  QEventLoop loop;
  bool ran = false;
  executor->takeQuietSlot().add([&] {
    ran = true;
    loop.quit();
  });
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  deadline.start(10000);
  loop.exec();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(deadline.isActive());
  EXPECT_EQ(wakes.load(), 0);
  executor->setWakeUp(nullptr);
}

// The driver keeps its executor alive until the driver goes.
TEST(MainThreadExecutorDriver, HoldsTheExecutor)
{
  auto executor = std::make_shared<MainThreadExecutor>();
  std::weak_ptr<MainThreadExecutor> weak = executor;
  auto driver = std::make_unique<Tandel::MainThreadExecutorDriver>(std::move(executor));
  EXPECT_FALSE(weak.expired());
  driver.reset();
  EXPECT_TRUE(weak.expired());
}

// An executor that outlives its driver (work under way still holds it) runs
// what is added later from the application's event loop, from any thread,
// so that nothing it holds waits in a queue nobody runs.
TEST(MainThreadExecutorDriver, ExecutorOutlivingItsDriverStillRunsItsTasks)
{
  auto executor = std::make_shared<Tandel::MainThreadExecutor>();
  std::make_unique<Tandel::MainThreadExecutorDriver>(executor).reset();
  std::atomic<int> ran = 0;
  executor->add([&] { ++ran; });
  std::thread other([&] { executor->add([&] { ++ran; }); });
  other.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(TestSupport::waitUntil([&] { return ran.load() == 2; }, 5000));
}

TEST(MemTracker, CountsLiveObjectsPerClassName)
{
  const QByteArray a("MemTrackerTest::A");
  const QByteArray b("MemTrackerTest::B");
  EXPECT_EQ(Tandel::MemTracker::count(a), 0);
  {
    Tandel::MemTracker first(a);
    auto second = std::make_unique<Tandel::MemTracker>(a);
    EXPECT_EQ(Tandel::MemTracker::count(a), 2);
    Tandel::MemTracker copy(first);
    EXPECT_EQ(Tandel::MemTracker::count(a), 3);
    second.reset();
    EXPECT_EQ(Tandel::MemTracker::count(a), 2);

    // Assignment moves the object from one class's count to the other's.
    Tandel::MemTracker other(b);
    copy = other;
    EXPECT_EQ(Tandel::MemTracker::count(a), 1);
    EXPECT_EQ(Tandel::MemTracker::count(b), 2);
    copy = copy;
    EXPECT_EQ(Tandel::MemTracker::count(b), 2);
  }
  EXPECT_EQ(Tandel::MemTracker::count(a), 0);
  EXPECT_EQ(Tandel::MemTracker::count(b), 0);
}

TEST(MemTracker, ConcurrentObjects)
{
  const QByteArray name("MemTrackerTest::Concurrent");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
  {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
      {
        Tandel::MemTracker one(name);
        Tandel::MemTracker two(name);
      }
    });
  }
  Tandel::MemTracker held(name);
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(Tandel::MemTracker::count(name), 1);
}

// One wake-up is asked for per batch: the first task after a run asks, the
// ones queued behind it (from any thread) do not; a task queued by a running
// task asks again. Without a wake-up function nothing is asked.
TEST(MainThreadExecutor, AsksForOneWakeUpPerBatch)
{
  MainThreadExecutor executor;
  std::atomic<int> wakes{0};
  executor.setWakeUp([&wakes] { ++wakes; });
  executor.add([] {});
  executor.add([] {});
  std::thread other([&executor] { executor.add([] {}); });
  other.join();
  executor.add([&executor] { executor.add([] {}); });
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(executor.run(), 4u);
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(executor.run(), 1u);
  executor.setWakeUp(nullptr);
  executor.add([] {});
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(executor.run(), 1u);
}

// The driver's wake-up is a posted event: delivering only the driver's
// posted events (no timer) runs tasks queued before the driver existed and
// tasks queued from another thread afterwards.
TEST(MainThreadExecutorDriver, PostedWakeUpRunsTasksWithoutTheTimer)
{
  ASSERT_NE(QCoreApplication::instance(), nullptr);
  auto executor = std::make_shared<MainThreadExecutor>();
  std::vector<int> ran;
  executor->add([&ran] { ran.push_back(1); });
  Tandel::MainThreadExecutorDriver driver(executor);
  QCoreApplication::sendPostedEvents(&driver, 0);
  EXPECT_EQ(ran, std::vector<int>{1});

  std::thread producer([&] {
    executor->add([&ran] { ran.push_back(2); });
    executor->add([&ran] { ran.push_back(3); });
  });
  producer.join();
  QCoreApplication::sendPostedEvents(&driver, 0);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}
