// SingleThreadExecutorTest.cpp - order, stop modes, exceptions, the quiet mark and the deferred backlog of the executor.
#include "support/TandelTestSupport.hpp"

#include <Tandel/base/SingleThreadExecutor.hpp>

#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QString>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <vector>

using Tandel::SingleThreadExecutor;

namespace
{
  class IdleCounting : public SingleThreadExecutor
  {
  public:
    IdleCounting() : SingleThreadExecutor(QStringLiteral("IdleCounting")) {}
    ~IdleCounting() override { stop(); }
    std::atomic<int> idle{0};

  protected:
    void onIdle() override { ++idle; }
  };
} // namespace

// Work runs in the order given, prepended work first, and all of it before stop returns.
TEST(SingleThreadExecutor, RunsInOrderAndDrainsOnStop)
{
  SingleThreadExecutor executor(QStringLiteral("Order"));
  std::vector<int> order;
  for (int i = 0; i < 100; ++i)
    executor.add([&order, i] { order.push_back(i); });
  executor.prepend([&order] { order.push_back(-1); });
  EXPECT_TRUE(executor.start());
  EXPECT_TRUE(executor.stop());
  ASSERT_EQ(order.size(), 101u);
  EXPECT_EQ(order.front(), -1);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(order[size_t(i) + 1], i);
}

// stopNow lets the running task finish and drops the rest; later work is
// refused until a new start.
TEST(SingleThreadExecutor, StopNowDropsTheRest)
{
  SingleThreadExecutor executor(QStringLiteral("StopNow"));
  std::binary_semaphore started(0);
  std::binary_semaphore release(0);
  std::atomic<int> ran{0};
  executor.start();
  executor.add([&] {
    started.release();
    release.acquire();
    ++ran;
  });
  for (int i = 0; i < 5; ++i)
    executor.add([&] { ++ran; });
  started.acquire();
  EXPECT_EQ(executor.finishedCount(), 0u) << "the running task is counted once it has ended";
  executor.stopNow();
  release.release();
  EXPECT_TRUE(executor.stop());
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(executor.finishedCount(), 1u) << "the dropped tasks are not counted";

  executor.add([&] { ++ran; });
  executor.start();
  executor.add([&] { ran += 10; });
  executor.stop();
  EXPECT_EQ(ran, 11) << "the task added after the end is dropped, the one after start runs";
}

// A task that throws is logged and the next one still runs.
TEST(SingleThreadExecutor, ExceptionsAreLogged)
{
  TandelTest::LogCapture log;
  SingleThreadExecutor executor(QStringLiteral("Throws"));
  std::atomic<bool> after{false};
  executor.add([] { throw std::runtime_error("bad task"); });
  executor.add([] { throw 42; });
  executor.add([&] { after = true; });
  executor.start();
  executor.stop();
  EXPECT_TRUE(after);
  EXPECT_EQ(executor.finishedCount(), 3u) << "a task that threw counts as run";
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList({"SingleThreadExecutor::childLoop # Exception [bad task]",
                                                          "SingleThreadExecutor::childLoop # Exception"}));
}

// Queued work of an executor that never started is destroyed unrun; stop
// returns at once.
TEST(SingleThreadExecutor, NeverStarted)
{
  auto witness = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  {
    SingleThreadExecutor executor(QStringLiteral("Idle"));
    executor.add([witness, &ran] { ran = true; });
    EXPECT_TRUE(executor.stop());
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(witness.use_count(), 1);
}

// The idle hook runs while the queue is empty.
TEST(SingleThreadExecutor, IdleHookRuns)
{
  IdleCounting executor;
  executor.start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (executor.idle < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(executor.idle, 2);
}

// The quiet mark: the count of functions run while nothing is queued or
// running, none while a function runs or waits; a function asking for it
// does not count itself, and gets the count it will leave behind. A stopped
// executor never reports one.
TEST(SingleThreadExecutor, QuietMarkOnlyWithoutWork)
{
  SingleThreadExecutor executor(QStringLiteral("Quiet"));
  // Not started: the added function waits.
  ASSERT_EQ(executor.quietMark(), std::optional<uint64_t>(0));
  std::binary_semaphore go(0);
  std::atomic<bool> entered{false};
  executor.add([&] {
    entered = true;
    (void)go.try_acquire_for(std::chrono::seconds(30));
  });
  EXPECT_EQ(executor.quietMark(), std::nullopt);
  executor.start();
  ASSERT_TRUE(TestSupport::waitUntil([&] { return entered.load(); }));
  EXPECT_EQ(executor.quietMark(), std::nullopt);
  std::optional<uint64_t> fromInside;
  std::atomic<bool> asked{false};
  executor.add([&] {
    fromInside = executor.quietMark();
    asked = true;
  });
  go.release();
  ASSERT_TRUE(TestSupport::waitUntil([&] { return asked.load() && executor.finishedCount() == 2; }));
  EXPECT_EQ(fromInside, std::optional<uint64_t>(2));
  EXPECT_EQ(executor.quietMark(), std::optional<uint64_t>(2));
  // A function behind another one in the queue does not see a quiet executor.
  std::optional<uint64_t> withOneBehind = 7;
  std::binary_semaphore hold(0);
  std::atomic<bool> holding{false};
  executor.add([&] {
    holding = true;
    (void)hold.try_acquire_for(std::chrono::seconds(30));
  });
  ASSERT_TRUE(TestSupport::waitUntil([&] { return holding.load(); }));
  executor.add([&] { withOneBehind = executor.quietMark(); });
  executor.add([] {});
  hold.release();
  ASSERT_TRUE(TestSupport::waitUntil([&] { return executor.finishedCount() == 5; }));
  EXPECT_EQ(withOneBehind, std::nullopt);
  EXPECT_EQ(executor.quietMark(), std::optional<uint64_t>(5));
  executor.stopNow();
  EXPECT_EQ(executor.quietMark(), std::nullopt);
}

// Deferred work keeps its place in the order, counts as work for the quiet
// mark while it waits, and runs once later work wakes the worker.
TEST(SingleThreadExecutor, DeferredWorkRunsInItsPlace)
{
  SingleThreadExecutor executor(QStringLiteral("Deferred"));
  executor.start();
  std::mutex mutex;
  std::vector<int> order;
  const auto record = [&](int value) {
    const std::lock_guard lock(mutex);
    order.push_back(value);
  };
  executor.add([&] { record(1); });
  ASSERT_TRUE(TestSupport::waitUntil([&] { return executor.quietMark() == std::optional<uint64_t>(1); }));
  executor.addDeferred([&] { record(2); });
  executor.addDeferred([&] { record(3); });
  executor.add([&] { record(4); });
  ASSERT_TRUE(TestSupport::waitUntil([&] { return executor.finishedCount() == 4; }));
  {
    const std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  }
  EXPECT_EQ(executor.quietMark(), std::optional<uint64_t>(4));
  // A deferred function that is still queued makes the executor busy.
  std::binary_semaphore hold(0);
  std::atomic<bool> holding{false};
  executor.add([&] {
    holding = true;
    (void)hold.try_acquire_for(std::chrono::seconds(30));
  });
  ASSERT_TRUE(TestSupport::waitUntil([&] { return holding.load(); }));
  executor.addDeferred([&] { record(5); });
  EXPECT_EQ(executor.quietMark(), std::nullopt);
  hold.release();
  executor.add([&] { record(6); });
  ASSERT_TRUE(TestSupport::waitUntil([&] { return executor.finishedCount() == 7; }));
  const std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(executor.stop());
}

// A run of deferred work as long as the backlog wakes the waiting worker by
// itself: it runs well before the worker's idle wait (a second) would end.
TEST(SingleThreadExecutor, DeferredBacklogWakesTheWorker)
{
  IdleCounting executor;
  executor.start();
  executor.add([] {});
  ASSERT_TRUE(TestSupport::waitUntil([&] { return executor.finishedCount() == 1; }));
  // The worker has found its queue empty and waits (or is about to).
  ASSERT_TRUE(TestSupport::waitUntil([&] { return executor.idle > 0; }));
  std::atomic<size_t> ran{0};
  const auto start = std::chrono::steady_clock::now();
  // Each add says whether it woke the worker (the database connection
  // wakes its own wait for answers then): only the one that fills the
  // backlog does.
  std::vector<size_t> waking;
  for (size_t i = 0; i < SingleThreadExecutor::DeferredBacklog; ++i)
  {
    if (executor.addDeferred([&] { ++ran; }))
      waking.push_back(i);
  }
  ASSERT_TRUE(TestSupport::waitUntil([&] { return ran.load() == SingleThreadExecutor::DeferredBacklog; }, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(waking, std::vector<size_t>{SingleThreadExecutor::DeferredBacklog - 1});
}
