/*
 * Checks what executors promise to the code that hands them work: the defaults of the base class,
 * the counting of keep-alive tokens, and the two executors InlineExecutor and ManualExecutor.
 * CountingExecutor stores functions without running them, so a test can look at the queue and the
 * tokens between two steps. InlineExecutor runs a function inside add, while ManualExecutor queues
 * it until a thread calls run, drain or makeProgress. Continuations sent through via() arrive in
 * the same queue as plain functions. The last tests drive one queue from several threads and count
 * that nothing is lost or run twice.
 */
#include <Async/Executor.hpp>
#include <Async/Future.hpp>
#include <Async/InlineExecutor.hpp>
#include <Async/ManualExecutor.hpp>

#include <TestSupport/ThreadState.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

using namespace std::chrono_literals;

namespace
{
  // Runs nothing itself: keeps what was added, and counts keep-alive tokens.
  class CountingExecutor : public Async::Executor
  {
  public:
    // `countsTokens` becomes the answer of keepAliveAcquire, so one class can stand for both kinds
    // of executor.
    explicit CountingExecutor(bool countsTokens) : countsTokens_(countsTokens) {}

    void add(Async::Function<void()> func) override { queue.push_back(std::move(func)); }

    int tokens = 0;
    // Counted apart from `tokens`, so that a release without a matching acquire is seen directly.
    int releases = 0;
    std::vector<Async::Function<void()>> queue;

  protected:
    // Returning false says that this executor does not count its tokens; keepAliveRelease must
    // then not be called for them.
    bool keepAliveAcquire() noexcept override
    {
      if (countsTokens_)
      {
        ++tokens;
      }
      return countsTokens_;
    }
    void keepAliveRelease() noexcept override
    {
      --tokens;
      ++releases;
    }

  private:
    bool countsTokens_;
  };
}

TEST(Executor, PriorityDefaults)
{
  static_assert(std::is_same_v<decltype(Async::Executor::LO_PRI), const int8_t>);
  EXPECT_EQ(Async::Executor::LO_PRI, -128);
  EXPECT_EQ(Async::Executor::MID_PRI, 0);
  EXPECT_EQ(Async::Executor::HI_PRI, 127);

  // The same defaults are expected from an executor written here and from the library's own.
  CountingExecutor plain(false);
  Async::ManualExecutor manual;
  for (Async::Executor* executor : std::vector<Async::Executor*>{&plain, &manual})
  {
    EXPECT_EQ(executor->getNumPriorities(), 1);
    // Caught by hand rather than with EXPECT_THROW so that the message can be compared as well.
    try
    {
      executor->addWithPriority([] {}, Async::Executor::HI_PRI);
      ADD_FAILURE() << "addWithPriority did not throw";
    }
    catch (const std::runtime_error& e)
    {
      EXPECT_STREQ(e.what(), "addWithPriority() is not implemented for this Executor");
    }
  }
  // The refused calls must not have queued their function before throwing.
  EXPECT_EQ(manual.run(), 0u);
}

TEST(Executor, KeepAliveCountsOnlyWhenTheExecutorDoes)
{
  CountingExecutor counted(true);
  {
    Async::Executor::KeepAlive a = Async::getKeepAliveToken(counted);
    EXPECT_EQ(counted.tokens, 1);
    // A copy takes a second token, while the move below passes the token of `a` on to `c` and
    // leaves the count at 2. After b.reset() one is left, which `c` gives back at the end of the
    // scope.
    Async::Executor::KeepAlive b = a;
    EXPECT_EQ(counted.tokens, 2);
    Async::Executor::KeepAlive c = std::move(a);
    EXPECT_EQ(counted.tokens, 2);
    EXPECT_FALSE(a);
    EXPECT_EQ(c.get(), &counted);
    b.reset();
    EXPECT_EQ(counted.tokens, 1);
  }
  EXPECT_EQ(counted.tokens, 0);

  CountingExecutor uncounted(false);
  {
    Async::Executor::KeepAlive a = Async::getKeepAliveToken(&uncounted);
    Async::Executor::KeepAlive b = a.copy();
    EXPECT_EQ(b.get(), &uncounted);
  }
  // Two tokens have gone out of scope, yet no release may reach an executor that refused to count.
  EXPECT_EQ(uncounted.releases, 0);
  // A null executor gives an empty token, which the shared state of a future takes as "run
  // inline".
  EXPECT_FALSE(Async::getKeepAliveToken(nullptr));
}

// A queued continuation holds a token until it has run.
TEST(Executor, QueuedContinuationHoldsToken)
{
  CountingExecutor counted(true);
  Async::Promise<int> promise;
  // The continuation is attached first, so it is setValue below that hands it to the executor.
  auto future = promise.getFuture().via(&counted).thenValue([](int v) { return v * 2; });
  promise.setValue(21);
  ASSERT_EQ(counted.queue.size(), 1u);
  // A lower bound, because the rest of the chain may hold tokens besides the one in the queued
  // task.
  EXPECT_GE(counted.tokens, 1);
  // Moved out and the queue cleared, so that `task` is the one owner of the function and assigning
  // nullptr to it destroys the function.
  auto task = std::move(counted.queue.front());
  counted.queue.clear();
  task();
  // The token is released with the task.
  task = nullptr;
  // The count is checked after get() has used up the future, so that a token still held by the
  // chain does not spoil it.
  EXPECT_EQ(std::move(future).get(), 42);
  EXPECT_EQ(counted.tokens, 0);
}

TEST(InlineExecutor, RunsInsideAdd)
{
  const auto caller = std::this_thread::get_id();
  bool ran = false;
  Async::InlineExecutor::instance().add([&] {
    ran = true;
    EXPECT_EQ(std::this_thread::get_id(), caller);
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(&Async::InlineExecutor::instance(), &Async::InlineExecutor::instance());

  auto future = Async::makeFuture(1).via(&Async::InlineExecutor::instance()).thenValue([](int v) { return v + 1; });
  // Ready without anyone driving the executor, since its add has already run the continuation.
  EXPECT_TRUE(future.isReady());
  EXPECT_EQ(future.value(), 2);
}

// run() takes only what was queued when it was called; drain() also takes what
// the functions add.
TEST(ManualExecutor, RunAndDrain)
{
  Async::ManualExecutor executor;
  std::vector<int> order;
  // The first run() finds two functions and gives 1 and 2. The function for 3 was queued meanwhile
  // and is left over; drain() runs it and then the one for 4 that it adds, hence 2 again.
  executor.add([&] {
    order.push_back(1);
    executor.add([&] {
      order.push_back(3);
      executor.add([&] { order.push_back(4); });
    });
  });
  executor.add([&] { order.push_back(2); });
  EXPECT_EQ(executor.run(), 2u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(executor.drain(), 2u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(executor.run(), 0u);
  EXPECT_EQ(executor.drain(), 0u);
}

// clear destroys what is queued unrun; the queue takes work again afterwards.
TEST(ManualExecutor, ClearDropsQueuedFunctions)
{
  Async::ManualExecutor executor;
  int ran = 0;
  // The use count shows when the captured copy dies: 2 while the function is queued, and 1 as soon
  // as clear() returns.
  auto token = std::make_shared<int>(0);
  executor.add([&ran, token] { ++ran; });
  executor.add([&ran] { ++ran; });
  EXPECT_EQ(token.use_count(), 2);
  EXPECT_EQ(executor.clear(), 2u);
  EXPECT_EQ(token.use_count(), 1);
  // A timeout of zero makes wait() a plain check whether something is queued.
  EXPECT_FALSE(executor.wait(0ms));
  EXPECT_EQ(executor.run(), 0u);
  EXPECT_EQ(ran, 0);
  executor.add([&ran] { ++ran; });
  EXPECT_EQ(executor.run(), 1u);
  EXPECT_EQ(ran, 1);
}

TEST(ManualExecutor, EmptyFunctionIsDropped)
{
  Async::ManualExecutor executor;
  executor.add(Async::Function<void()>());
  // An empty function does not count as work, so neither wait() nor run() sees it.
  EXPECT_FALSE(executor.wait(0ms));
  EXPECT_EQ(executor.run(), 0u);
}

TEST(ManualExecutor, ExceptionLeavesTheRestQueued)
{
  Async::ManualExecutor executor;
  int ran = 0;
  executor.add([] { throw std::runtime_error("task"); });
  executor.add([&] { ++ran; });
  // The exception leaves run() and ends it early. The function that threw is already off the
  // queue, so the next run() finds 1 function and not 2.
  EXPECT_THROW(executor.run(), std::runtime_error);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(executor.run(), 1u);
  EXPECT_EQ(ran, 1);
}

TEST(ManualExecutor, WaitAndMakeProgress)
{
  Async::ManualExecutor executor;
  EXPECT_FALSE(executor.wait(20ms));

  std::atomic<bool> ran{false};
  // Read here, on the thread that is going to block; inside the lambda it would give the
  // producer's own id.
  const int waiting = TestSupport::systemThreadId();
  std::thread producer([&] {
    // The work comes while this thread sleeps in makeProgress().
    EXPECT_TRUE(TestSupport::waitUntilBlocked(waiting)) << "makeProgress() did not block";
    executor.add([&] { ran = true; });
  });
  // Sleeps until something is queued, then runs it and returns how many functions ran.
  EXPECT_EQ(executor.makeProgress(), 1u);
  EXPECT_TRUE(ran);
  producer.join();

  executor.add([] {});
  // wait() reports work but does not take it: the same function satisfies all three waits and is
  // still there for run() to count.
  EXPECT_TRUE(executor.wait(0ms));
  executor.wait();
  // The longest wait the call takes; hours::max() would overflow already in
  // its conversion to the clock's nanoseconds, before the call.
  EXPECT_TRUE(executor.wait(std::chrono::steady_clock::duration::max()));
  EXPECT_EQ(executor.run(), 1u);
}

TEST(ManualExecutor, DestructorRunsPendingWork)
{
  int ran = 0;
  // Declared outside the scope of the executor so that it can be looked at after the executor is
  // gone.
  Async::Future<int> future;
  {
    Async::ManualExecutor executor;
    executor.add([&] { ++ran; });
    // The input is ready, so the continuation is queued right here and pending when the executor
    // is destroyed.
    future = Async::makeFuture(1).via(&executor).thenValue([](int v) { return v + 1; });
    EXPECT_FALSE(future.isReady());
  }
  // Had the destructor dropped the queue instead of running it, `ran` would be 0 and the future
  // would hold BrokenPromise.
  EXPECT_EQ(ran, 1);
  ASSERT_TRUE(future.isReady());
  EXPECT_EQ(future.value(), 2);
}

// Functions added from several threads all run, each producer's in its order,
// while one thread drives the queue.
TEST(ManualExecutor, ManyProducersOneDriver)
{
  constexpr int producers = 4;
  constexpr int perProducer = 2000;
  Async::ManualExecutor executor;
  // Needs no lock: the functions that write to it run on this thread alone, and the producers
  // merely queue them.
  std::vector<std::vector<int>> seen(producers);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
  {
    threads.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i)
      {
        executor.add([&seen, p, i] { seen[p].push_back(i); });
      }
    });
  }
  std::size_t total = 0;
  // makeProgress() blocks on an empty queue, so the loop has to stop once all 4 * 2000 = 8000
  // functions ran. A lost function would show as a hang here.
  while (total < producers * perProducer)
  {
    total += executor.makeProgress();
  }
  for (auto& t : threads)
  {
    t.join();
  }
  // The loop also ends above 8000, so equality is what rules out functions that ran twice.
  EXPECT_EQ(total, static_cast<std::size_t>(producers * perProducer));
  for (int p = 0; p < producers; ++p)
  {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(perProducer));
    for (int i = 0; i < perProducer; ++i)
    {
      ASSERT_EQ(seen[p][i], i);
    }
  }
}

// With several drivers each function still runs exactly once.
TEST(ManualExecutor, SeveralDriversRunEachFunctionOnce)
{
  constexpr int count = 20000;
  Async::ManualExecutor executor;
  // Built at its full size because atomics can be neither copied nor moved when a vector grows.
  std::vector<std::atomic<int>> runs(count);
  std::atomic<int> done{0};
  std::thread producer([&] {
    for (int i = 0; i < count; ++i)
    {
      executor.add([&, i] {
        runs[i].fetch_add(1);
        done.fetch_add(1);
      });
    }
  });
  std::vector<std::thread> drivers;
  for (int d = 0; d < 3; ++d)
  {
    drivers.emplace_back([&] {
      while (done.load() < count)
      {
        // Another driver may take the work between wait() and run(), and run() then returns 0. The
        // short timeout lets a driver look at `done` again instead of sleeping on after the last
        // function.
        executor.wait(1ms);
        executor.run();
      }
    });
  }
  producer.join();
  for (auto& t : drivers)
  {
    t.join();
  }
  for (int i = 0; i < count; ++i)
  {
    // `done` could reach 20000 with one function run twice and another one missed; the count per
    // index tells these apart.
    ASSERT_EQ(runs[i].load(), 1) << i;
  }
}
