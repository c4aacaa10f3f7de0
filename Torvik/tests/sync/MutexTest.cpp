// MutexTest.cpp - mutexes, guards, conditions and semaphores.
#include <Torvik/sync/Condition.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/sync/Semaphore.hpp>

#include <TestSupport/ThreadState.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace Torvik;
using Clock = std::chrono::steady_clock;

namespace
{
  constexpr uint32_t s_unlimited = 4294967295u;

  /// Whether another thread could take `mutex` right now (it is released again).
  bool freeForOtherThread(Mutex& mutex)
  {
    return std::async(std::launch::async,
                      [&mutex] {
                        if (!mutex.tryLock())
                          return false;
                        mutex.unlock();
                        return true;
                      })
      .get();
  }

  int64_t msSince(Clock::time_point start)
  {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }
}

// A non-recursive mutex refuses a second holder, also the holding thread itself.
TEST(MutexTest, NonRecursiveTryLock)
{
  Mutex mutex;
  EXPECT_FALSE(mutex.isRecursive());
  ASSERT_TRUE(mutex.tryLock());
  EXPECT_FALSE(mutex.tryLock());
  EXPECT_FALSE(freeForOtherThread(mutex));
  mutex.unlock();
  EXPECT_TRUE(freeForOtherThread(mutex));
}

// A recursive mutex locked twice stays held after one unlock and is free after the second.
TEST(MutexTest, RecursiveCountsItsLevels)
{
  Mutex mutex(true);
  EXPECT_TRUE(mutex.isRecursive());
  mutex.lock();
  ASSERT_TRUE(mutex.tryLock());
  mutex.unlock();
  EXPECT_FALSE(freeForOtherThread(mutex));
  mutex.unlock();
  EXPECT_TRUE(freeForOtherThread(mutex));
}

TEST(MutexTest, LibraryMutexesAreRecursive)
{
  EXPECT_TRUE(s_singletonMutex.isRecursive());
  EXPECT_TRUE(s_onceMutex.isRecursive());
  Guard outer(s_onceMutex);
  Guard inner(s_onceMutex);
  EXPECT_FALSE(freeForOtherThread(s_onceMutex));
}

// Contended counting: the mutex actually excludes.
TEST(MutexTest, ExcludesConcurrentWriters)
{
  Mutex mutex;
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i)
      {
        Guard guard(mutex);
        ++counter;
      }
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(counter, 80000);
}

TEST(GuardTest, LocksForItsScopeAndAdopts)
{
  Mutex mutex;
  {
    Guard guard(mutex);
    EXPECT_FALSE(freeForOtherThread(mutex));
  }
  EXPECT_TRUE(freeForOtherThread(mutex));

  mutex.lock();
  {
    Guard adopted(mutex, Guard::AdoptLock());
    EXPECT_FALSE(freeForOtherThread(mutex));
  }
  EXPECT_TRUE(freeForOtherThread(mutex));
}

// Moving hands the lock over; the moved-from guard unlocks nothing; move
// assignment releases the previous mutex before taking the new one.
TEST(GuardTest, MoveHandsOverTheLock)
{
  Mutex first;
  Mutex second;
  {
    Guard a(first);
    Guard b(std::move(a));
    EXPECT_FALSE(freeForOtherThread(first));
    Guard c(second);
    c = std::move(b);
    EXPECT_TRUE(freeForOtherThread(second));
    EXPECT_FALSE(freeForOtherThread(first));
  }
  EXPECT_TRUE(freeForOtherThread(first));
  EXPECT_TRUE(freeForOtherThread(second));
}

TEST(ConditionTest, WaitTimesOut)
{
  Mutex mutex;
  Condition condition;
  Guard guard(mutex);
  const auto start = Clock::now();
  EXPECT_FALSE(condition.wait(mutex, 30));
  EXPECT_GE(msSince(start), 29);
  // The mutex is held again after the wait.
  EXPECT_FALSE(freeForOtherThread(mutex));
}

// 4294967295 waits without limit: the wait outlasts a delay and ends only on the wake-up.
TEST(ConditionTest, UnlimitedWaitEndsOnWakeUp)
{
  Mutex mutex;
  Condition condition;
  bool ready = false;
  std::atomic<int> timeOuts = 0;
  std::thread waiter([&] {
    Guard guard(mutex);
    while (!ready)
      if (!condition.wait(mutex, s_unlimited))
        ++timeOuts;
  });
  // Time is what this checks: a wait mapped to a short one ends within the delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    Guard guard(mutex);
    ready = true;
  }
  condition.wakeAll(mutex);
  waiter.join();
  EXPECT_EQ(timeOuts, 0);
}

TEST(ConditionTest, RecursiveMutexIsRefused)
{
  Mutex mutex(true);
  Condition condition;
  Guard guard(mutex);
  const auto start = Clock::now();
  EXPECT_FALSE(condition.wait(mutex, 5000));
  uint32_t budget = 5000;
  EXPECT_FALSE(condition.wait2(mutex, budget));
  EXPECT_LT(msSince(start), 4000);
}

TEST(ConditionTest, Wait2Budget)
{
  Mutex mutex;
  Condition condition;
  Guard guard(mutex);

  // Time-out: the budget is used up.
  uint32_t budget = 20;
  EXPECT_FALSE(condition.wait2(mutex, budget));
  EXPECT_EQ(budget, 0u);

  // Woken: the waited time comes off the budget.
  budget = 60000;
  bool ready = false;
  std::thread waker([&] {
    // Taking the mutex once proves the main thread is inside wait2, so the
    // whole sleep below falls within its wait even on a loaded machine.
    {
      Guard entered(mutex);
    }
    // Time is what this checks: the waited time comes off the budget.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    Guard wakerGuard(mutex);
    ready = true;
    condition.wakeOne();
  });
  bool woken = false;
  while (!ready)
    woken = condition.wait2(mutex, budget);
  waker.join();
  EXPECT_TRUE(woken);
  EXPECT_LE(budget, 60000u - 39u);
  EXPECT_GT(budget, 0u);

  // The unlimited budget stays unlimited.
  budget = s_unlimited;
  ready = false;
  std::thread unlimitedWaker([&] {
    Guard wakerGuard(mutex);
    ready = true;
    condition.wakeAll();
  });
  while (!ready)
    EXPECT_TRUE(condition.wait2(mutex, budget));
  unlimitedWaker.join();
  EXPECT_EQ(budget, s_unlimited);
}

// wakeAll with the mutex reaches every waiter, wakeOne at least one.
TEST(ConditionTest, WakeOneAndAll)
{
  Mutex mutex;
  Condition condition;
  int released = 0;
  int finished = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&, i] {
      Guard guard(mutex);
      const int ticket = i + 1;
      while (released < ticket)
        condition.wait(mutex, s_unlimited);
      ++finished;
    });

  auto finishedCount = [&] {
    Guard guard(mutex);
    return finished;
  };
  {
    Guard guard(mutex);
    released = 1;
  }
  condition.wakeOne(mutex);
  const auto start = Clock::now();
  while (finishedCount() < 1 && msSince(start) < 10000)
  {
    condition.wakeOne(mutex);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(finishedCount(), 1);

  {
    Guard guard(mutex);
    released = 3;
  }
  condition.wakeAll(mutex);
  for (auto& waiter : waiters)
    waiter.join();
  EXPECT_EQ(finished, 3);
}

TEST(SemaphoreTest, CountsUnits)
{
  Semaphore semaphore(2);
  EXPECT_FALSE(semaphore.tryAcquire(3));
  EXPECT_TRUE(semaphore.tryAcquire(2));
  EXPECT_FALSE(semaphore.tryAcquire(1));
  semaphore.release(3);
  semaphore.acquire(3);
  EXPECT_FALSE(semaphore.tryAcquire(1));
}

TEST(SemaphoreTest, TimedAcquire)
{
  Semaphore semaphore;
  const auto start = Clock::now();
  EXPECT_FALSE(semaphore.tryAcquire(1, 30));
  EXPECT_GE(msSince(start), 29);

  const int acquiring = TestSupport::systemThreadId();
  std::thread releaser([&] {
    // The units come while the acquire sleeps.
    EXPECT_TRUE(TestSupport::waitUntilBlocked(acquiring)) << "the acquire did not wait";
    semaphore.release(2);
  });
  // A negative time-out waits without limit.
  EXPECT_TRUE(semaphore.tryAcquire(2, -1));
  releaser.join();

  std::thread laterReleaser([&] { semaphore.release(1); });
  EXPECT_TRUE(semaphore.tryAcquire(1, 60000));
  laterReleaser.join();
}
