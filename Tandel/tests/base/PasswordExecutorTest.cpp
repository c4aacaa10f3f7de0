// PasswordExecutorTest.cpp - the password executor's bound, its order, its
// threads, a throwing function, and its end (also from one of its own threads).
#include "support/TandelTestSupport.hpp"

#include <Tandel/base/PasswordExecutor.hpp>

#include <Async/Future.hpp>
#include <Async/Promise.hpp>
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Torvik/thread/Thread.hpp>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

using Tandel::PasswordExecutor;

namespace
{
  /// Functions that count themselves in and then wait until released.
  struct Gate
  {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::atomic<int> done{0};

    Async::Function<void()> blocker()
    {
      return [this] {
        const int now = ++inside;
        int most = mostInside.load();
        while (now > most && !mostInside.compare_exchange_weak(most, now))
        {
        }
        {
          std::unique_lock lock(mutex);
          opened.wait(lock, [this] { return open; });
        }
        --inside;
        ++done;
      };
    }

    void release()
    {
      {
        std::lock_guard lock(mutex);
        open = true;
      }
      opened.notify_all();
    }
  };
} // namespace

// No more functions run at once than the bound, whatever the number given:
// with every worker blocked, the rest stays queued, and no extra thread starts.
TEST(PasswordExecutor, RunsAtMostItsThreadsAtOnce)
{
  struct Row
  {
    int bound;
    int functions;
  };
  for (const Row& row : {Row{1, 4}, Row{3, 10}, Row{4, 4}})
  {
    SCOPED_TRACE(row.bound);
    Gate gate;
    PasswordExecutor executor(row.bound);
    for (int i = 0; i < row.functions; ++i)
      executor.add(gate.blocker());
    const size_t running = size_t(std::min(row.bound, row.functions));
    ASSERT_TRUE(TestSupport::waitUntil([&] {
      return gate.inside.load() == int(running) && executor.runningCount() == running &&
             executor.queuedCount() == size_t(row.functions) - running;
    }));
    EXPECT_EQ(executor.startedThreads(), running);
    gate.release();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return gate.done.load() == row.functions; }));
    EXPECT_EQ(gate.mostInside.load(), int(running));
    EXPECT_EQ(executor.startedThreads(), running);
    EXPECT_EQ(executor.threadCount(), row.bound);
  }
}

// A bound below 1 is 1.
TEST(PasswordExecutor, BoundOfAtLeastOne)
{
  EXPECT_EQ(PasswordExecutor(0).threadCount(), 1);
  EXPECT_EQ(PasswordExecutor(-5).threadCount(), 1);
}

// The default is half the processors the calling thread may run on, at
// least 1, whatever the machine has: measured on a thread held to 1, 2, 3
// and 8 of the processors this process may use (a count the process does
// not have is left out).
TEST(PasswordExecutor, DefaultCountFollowsTheAffinityMask)
{
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  std::vector<int> usable;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
  {
    if (CPU_ISSET(cpu, &allowed))
      usable.push_back(cpu);
  }
  EXPECT_EQ(PasswordExecutor::defaultThreadCount(), std::max(1, int(usable.size()) / 2));
  const std::vector<std::pair<int, int>> rows = {{1, 1}, {2, 1}, {3, 1}, {8, 4}};
  for (const auto& [cpus, expected] : rows)
  {
    if (cpus > int(usable.size()))
      continue;
    SCOPED_TRACE(cpus);
    int counted = 0;
    int maskSet = -1;
    std::thread([&] {
      cpu_set_t mask;
      CPU_ZERO(&mask);
      for (int i = 0; i < cpus; ++i)
        CPU_SET(usable[size_t(i)], &mask);
      maskSet = ::sched_setaffinity(0, sizeof(mask), &mask);
      counted = PasswordExecutor::defaultThreadCount();
    }).join();
    ASSERT_EQ(maskSet, 0);
    EXPECT_EQ(counted, expected);
  }
}

// One thread runs the functions in the order given, on a named thread of its
// own that reports itself as a password thread.
TEST(PasswordExecutor, OrderAndThreads)
{
  PasswordExecutor executor(1);
  std::mutex mutex;
  std::vector<int> order;
  std::vector<QByteArray> names;
  std::atomic<int> onPasswordThread{0};
  for (int i = 0; i < 50; ++i)
  {
    executor.add([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      names.push_back(Torvik::Thread::currentThreadName());
      onPasswordThread += PasswordExecutor::isPasswordThread() ? 1 : 0;
    });
  }
  ASSERT_TRUE(TestSupport::waitUntil([&] {
    std::lock_guard lock(mutex);
    return order.size() == 50;
  }));
  std::lock_guard lock(mutex);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(order[size_t(i)], i);
  EXPECT_EQ(onPasswordThread.load(), 50);
  EXPECT_EQ(std::count(names.begin(), names.end(), QByteArray("PasswordHash:0")), 50);
  EXPECT_FALSE(PasswordExecutor::isPasswordThread());
}

// The workers run 10 nice steps below the thread that started them (at most 19).
TEST(PasswordExecutor, WorkersRunAtALowerPriority)
{
  const int here = getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)));
  PasswordExecutor executor(1);
  std::atomic<int> there{-100};
  executor.add([&] { there = getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid))); });
  ASSERT_TRUE(TestSupport::waitUntil([&] { return there.load() != -100; }));
  EXPECT_EQ(there.load(), std::min(19, here + 10));
}

// A function that throws is logged; the worker goes on with the next one.
TEST(PasswordExecutor, ThrowingFunctionIsLogged)
{
  TestSupport::LogCapture log;
  PasswordExecutor executor(1);
  std::atomic<bool> after{false};
  executor.add([] { throw std::runtime_error("hash failed"); });
  executor.add([&] { after = true; });
  ASSERT_TRUE(TestSupport::waitUntil([&] { return after.load(); }));
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList{"PasswordExecutor::work # A function threw: hash failed"});
}

// The end drops what is queued (its futures break) and waits for what runs.
TEST(PasswordExecutor, EndDropsQueuedWork)
{
  Gate gate;
  auto executor = std::make_unique<PasswordExecutor>(1);
  executor->add(gate.blocker());
  Async::Promise<int> promise;
  Async::Future<int> queued = promise.getFuture();
  executor->add([promise = std::move(promise)]() mutable { promise.setValue(1); });
  ASSERT_TRUE(TestSupport::waitUntil([&] { return gate.inside.load() == 1; }));
  std::thread ender([&] { executor.reset(); });
  // Dropped before the running function may end.
  EXPECT_TRUE(TestSupport::waitUntil([&] { return queued.isReady(); }));
  gate.release();
  ender.join();
  EXPECT_EQ(gate.done.load(), 1);
  ASSERT_TRUE(queued.isReady());
  EXPECT_TRUE(std::move(queued).result().hasException());
}

// The last holder may let the executor go inside one of its own functions:
// that worker ends after the function, and nothing waits for itself.
TEST(PasswordExecutor, EndsFromItsOwnThread)
{
  auto executor = std::make_shared<PasswordExecutor>(2);
  std::atomic<bool> ran{false};
  std::binary_semaphore go(0);
  std::weak_ptr<PasswordExecutor> weak = executor;
  executor->add([holder = executor, &ran, &go]() mutable {
    go.acquire();
    holder.reset();
    ran = true;
  });
  executor.reset();
  go.release();
  ASSERT_TRUE(TestSupport::waitUntil([&] { return ran.load() && weak.expired(); }));
}

// The drain returns only once nothing is queued or running, functions that
// the drained ones add included; on one of the executor's own workers it
// returns at once instead of waiting for itself. The finished count counts
// every function that ended.
TEST(PasswordExecutor, DrainWaitsForQueuedRunningAndAddedWork)
{
  PasswordExecutor executor(2);
  // Nothing to wait for: it returns at once.
  executor.drain();
  EXPECT_EQ(executor.finishedCount(), 0u);
  std::atomic<bool> single{false};
  executor.add([&] { single = true; });
  executor.drain();
  EXPECT_TRUE(single.load());
  EXPECT_EQ(executor.finishedCount(), 1u);

  Gate gate;
  std::atomic<int> added{0};
  std::atomic<bool> drainedOnWorker{false};
  executor.add(gate.blocker());
  executor.add(gate.blocker());
  // Queued behind the two blocked ones; adds one more function that adds
  // another, and drains from its worker.
  executor.add([&] {
    executor.drain();
    drainedOnWorker = true;
    executor.add([&] {
      ++added;
      executor.add([&] { ++added; });
    });
  });
  ASSERT_TRUE(TestSupport::waitUntil([&] { return gate.inside.load() == 2 && executor.queuedCount() == 1; }));
  // What had run when the drain returned: all of it, whenever the drain
  // began (the drainer is started before the blocked ones are released).
  int doneAtReturn = -1;
  int addedAtReturn = -1;
  std::thread drainer([&] {
    executor.drain();
    doneAtReturn = gate.done.load();
    addedAtReturn = added.load();
  });
  gate.release();
  drainer.join();
  EXPECT_EQ(doneAtReturn, 2);
  EXPECT_EQ(addedAtReturn, 2);
  EXPECT_TRUE(drainedOnWorker.load());
  EXPECT_EQ(executor.runningCount(), 0u);
  EXPECT_EQ(executor.queuedCount(), 0u);
  // The single one, the two blocked ones, the one that adds and the two it
  // led to.
  EXPECT_EQ(executor.finishedCount(), 6u);
}

// The quiet mark: the finished count while nothing is queued or running,
// none while functions run or wait; a function asking for it does not count
// itself, but another one running beside it does.
TEST(PasswordExecutor, QuietMarkOnlyWithoutWork)
{
  PasswordExecutor executor(2);
  EXPECT_EQ(executor.quietMark(), std::optional<uint64_t>(0));
  Gate gate;
  executor.add(gate.blocker());
  ASSERT_TRUE(TestSupport::waitUntil([&] { return gate.inside.load() == 1; }));
  EXPECT_EQ(executor.quietMark(), std::nullopt);
  std::optional<uint64_t> besideBlocked = 7;
  std::atomic<bool> asked{false};
  executor.add([&] {
    besideBlocked = executor.quietMark();
    asked = true;
  });
  ASSERT_TRUE(TestSupport::waitUntil([&] { return asked.load(); }));
  EXPECT_EQ(besideBlocked, std::nullopt);
  gate.release();
  executor.drain();
  EXPECT_EQ(executor.quietMark(), std::optional<uint64_t>(2));
  std::optional<uint64_t> alone;
  executor.add([&] { alone = executor.quietMark(); });
  executor.drain();
  EXPECT_EQ(alone, std::optional<uint64_t>(3));
  EXPECT_EQ(executor.quietMark(), std::optional<uint64_t>(3));
}

// The wait for earlier work: at once with nothing queued or running; else
// only once every function added before the call has ended, also when a
// later one ends first on another worker.
TEST(PasswordExecutor, WhenEarlierDoneWaitsForEveryEarlierFunction)
{
  auto executor = std::make_unique<PasswordExecutor>(3);
  bool atOnce = false;
  executor->whenEarlierDone([&] { atOnce = true; });
  EXPECT_TRUE(atOnce);

  Gate first;
  Gate second;
  executor->add(first.blocker());
  executor->add(second.blocker());
  ASSERT_TRUE(TestSupport::waitUntil([&] { return first.inside.load() == 1 && second.inside.load() == 1; }));
  std::atomic<int> doneWhenCalled{-1};
  executor->whenEarlierDone([&] { doneWhenCalled = first.done.load() + second.done.load(); });
  // A later function runs and ends on the third worker: no effect.
  std::atomic<bool> later{false};
  executor->add([&] { later = true; });
  ASSERT_TRUE(TestSupport::waitUntil([&] { return later.load(); }));
  second.release();
  ASSERT_TRUE(TestSupport::waitUntil([&] { return second.done.load() == 1; }));
  EXPECT_EQ(doneWhenCalled.load(), -1);
  first.release();
  ASSERT_TRUE(TestSupport::waitUntil([&] { return doneWhenCalled.load() != -1; }));
  EXPECT_EQ(doneWhenCalled.load(), 2);
}
