// Tests of the thread states: a thread sleeping in a wait reads as blocked,
// one that keeps running does not, one that ended counts as done, and
// threads are found by their system name.
#include <TestSupport/ThreadState.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// A thread waiting on a condition reads as blocked; the wake-up lets it end.
TEST(ThreadState, ThreadInAWaitIsBlocked)
{
  std::mutex mutex;
  std::condition_variable changed;
  bool go = false;
  std::atomic<int> id{0};
  std::thread waiter([&] {
    id = TestSupport::systemThreadId();
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return go; });
  });
  while (id.load() == 0)
    std::this_thread::yield();
  EXPECT_NE(id.load(), TestSupport::systemThreadId());
  EXPECT_TRUE(TestSupport::waitUntilBlocked(id.load()));
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  changed.notify_all();
  waiter.join();
  // Gone: the join returns while the system may still be taking the thread
  // down (it reads as running until then), so this waits for the end.
  EXPECT_TRUE(TestSupport::waitUntilBlocked(id.load()));
}

// A thread that keeps running never reads as blocked: the wait ends false
// at its deadline.
TEST(ThreadState, RunningThreadIsNotBlocked)
{
  std::atomic<bool> stop{false};
  std::atomic<int> id{0};
  std::thread spinner([&] {
    id = TestSupport::systemThreadId();
    while (!stop.load())
    {
    }
  });
  while (id.load() == 0)
    std::this_thread::yield();
  // Time is what this checks: the thread stays running through the window.
  EXPECT_FALSE(TestSupport::waitUntilBlocked(id.load(), 200));
  EXPECT_FALSE(TestSupport::waitUntilBlocked(std::vector<int>{}, 0));
  stop = true;
  spinner.join();
}

// Threads are found by the start of their system name, and only while they run.
TEST(ThreadState, FindsThreadsByName)
{
  std::mutex mutex;
  std::condition_variable changed;
  bool named = false;
  bool go = false;
  std::atomic<int> id{0};
  std::thread worker([&] {
    ::pthread_setname_np(::pthread_self(), "TSNamed:7");
    std::unique_lock lock(mutex);
    id = TestSupport::systemThreadId();
    named = true;
    changed.notify_all();
    changed.wait(lock, [&] { return go; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return named; });
  }
  EXPECT_EQ(TestSupport::threadsNamed("TSNamed:"), std::vector<int>{id.load()});
  EXPECT_TRUE(TestSupport::threadsNamed("TSNoSuchThread").empty());
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  changed.notify_all();
  worker.join();
  // The joined thread stays listed until the system has taken it down.
  EXPECT_TRUE(TestSupport::waitUntil([] { return TestSupport::threadsNamed("TSNamed:").empty(); }, 30000));
}
