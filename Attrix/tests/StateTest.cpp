// Shared integer state: masks, immediate and deferred listeners, ids, and
// changes from worker threads while the main thread runs the after-update
// queue and drops the object.

#include <Attrix/Node.hpp>
#include <Attrix/State.hpp>
#include <Attrix/StateInt.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using Attrix::StateInt;

namespace
{
  using Calls = std::vector<std::pair<int, int>>;

  std::shared_ptr<StateInt> makeState(int initial)
  {
    auto s = std::make_shared<StateInt>(initial);
    s->setWeak(s);
    return s;
  }

  void drainQueue()
  {
    while (Attrix::Node::processQueue() > 0)
    {
    }
  }
}

TEST(StateInt, ChangesGenerationsAndImmediateListeners)
{
  drainQueue();
  auto s = makeState(1);
  Calls calls;
  s->onChange([&](int st, int g) { calls.emplace_back(st, g); }, true, false);
  EXPECT_EQ(s->generation(), 0);
  s->setState(1);
  EXPECT_EQ(s->generation(), 0);
  EXPECT_TRUE(calls.empty());
  s->setState(2);
  EXPECT_EQ(s->generation(), 1);
  EXPECT_EQ(calls, (Calls{{2, 1}}));

  // Call-now runs at once for an immediate listener.
  Calls now;
  s->onChange([&](int st, int g) { now.emplace_back(st, g); }, true, true);
  EXPECT_EQ(now, (Calls{{2, 1}}));
}

TEST(StateInt, MaskListeners)
{
  drainQueue();
  auto s = makeState(2);
  Calls onceNow;
  // Matches already: called at once, nothing registered.
  EXPECT_EQ(s->onStateMask(6, [&](int st, int g) { onceNow.emplace_back(st, g); }, true, true), 0);
  EXPECT_EQ(onceNow, (Calls{{2, 0}}));

  Calls persistent;
  const int id = s->onStateMask(6, [&](int st, int g) { persistent.emplace_back(st, g); }, false, true);
  EXPECT_GT(id, 0);
  Calls onceFour;
  const int onceId = s->onStateMask(4, [&](int st, int g) { onceFour.emplace_back(st, g); }, true, true);
  EXPECT_GT(onceId, id);

  for (int st : {1, 4, 3, 6, 4, 0, 2})
    s->setState(st);
  // 2 was matched at registration; later 4, 6, 4, 0 and 2 match mask 6.
  EXPECT_EQ(persistent, (Calls{{2, 0}, {4, 2}, {6, 4}, {4, 5}, {0, 6}, {2, 7}}));
  EXPECT_EQ(onceFour, (Calls{{4, 2}}));
  // The one-shot listener is gone; the persistent one can be removed once.
  EXPECT_FALSE(s->removeListener(onceId));
  EXPECT_TRUE(s->removeListener(id));
  EXPECT_FALSE(s->removeListener(id));
  EXPECT_FALSE(s->removeListener(12345));
}

TEST(StateInt, DeferredListenersSeeEveryChangeInOrder)
{
  drainQueue();
  auto s = makeState(1);
  Calls deferred;
  Calls deferredMask;
  s->onChange([&](int st, int g) { deferred.emplace_back(st, g); }, false, true);
  s->onStateMask(4, [&](int st, int g) { deferredMask.emplace_back(st, g); }, true, false);
  s->setState(4);
  s->setState(5);
  s->setState(4);
  EXPECT_TRUE(deferred.empty());
  drainQueue();
  EXPECT_EQ(deferred, (Calls{{1, 0}, {4, 1}, {5, 2}, {4, 3}}));
  // The one-shot deferred mask listener ran on the first matching task only.
  EXPECT_EQ(deferredMask, (Calls{{4, 1}}));

  // Deferred callbacks run without the lock and may change the state.
  s->onChange(
    [&](int st, int) {
      if (st == 7)
        s->setState(8);
    },
    false, false);
  s->setState(7);
  drainQueue();
  EXPECT_EQ(s->state(), 8);
}

TEST(StateInt, GoneOrWeaklessObjectsDropDeferredCalls)
{
  drainQueue();
  int called = 0;
  auto s = makeState(1);
  s->onChange([&](int, int) { ++called; }, false, false);
  s->setState(2);
  s.reset();
  drainQueue();
  EXPECT_EQ(called, 0);

  // Without setWeak, immediate listeners run and deferred ones never do.
  StateInt plain(1);
  int immediate = 0;
  plain.onChange([&](int, int) { ++immediate; }, true, false);
  plain.onChange([&](int, int) { ++called; }, false, true);
  plain.setState(3);
  drainQueue();
  EXPECT_EQ(immediate, 1);
  EXPECT_EQ(called, 0);

  // A deferred mask call for a state that matches at registration holds no
  // reference and runs even when the object is gone.
  auto t = makeState(0);
  t->onStateMask(1, [&](int, int) { ++called; }, true, false);
  t.reset();
  drainQueue();
  EXPECT_EQ(called, 1);
}

TEST(StateInt, TypedState)
{
  enum class Phase
  {
    Idle = 1,
    Loading = 2,
    Ready = 4
  };
  Attrix::State<Phase> st(Phase::Idle);
  std::vector<Phase> seen;
  st.onStateMask(int(Phase::Ready), [&](Phase p, int) { seen.push_back(p); }, true, true);
  st.setState(Phase::Loading);
  st.setState(Phase::Ready);
  EXPECT_EQ(seen, (std::vector<Phase>{Phase::Ready}));
  EXPECT_EQ(st.generation(), 2);
}

// Workers advance one shared state while the main thread registers and
// removes listeners, runs the after-update queue and finally drops its
// reference before the last tasks ran. Run under ThreadSanitizer.
TEST(StateInt, WorkersAndMainThread)
{
  drainQueue();
  auto s = makeState(0);
  std::atomic<int> immediateCalls{0};
  std::atomic<int> deferredCalls{0};
  std::mutex seenMutex;
  std::vector<int> deferredGenerations;
  s->onChange([&](int, int) { ++immediateCalls; }, true, false);
  s->onChange(
    [&](int, int g) {
      std::lock_guard lock(seenMutex);
      deferredGenerations.push_back(g);
      ++deferredCalls;
    },
    false, false);

  constexpr int perWorker = 2000;
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w)
  {
    workers.emplace_back([s, w] {
      for (int i = 0; i < perWorker; ++i)
        s->setState(w * perWorker + i + 1);
    });
  }
  std::atomic<int> maskCalls{0};
  for (int i = 0; i < 200; ++i)
  {
    const int id = s->onStateMask(~0, [&](int, int) { ++maskCalls; }, false, true);
    Attrix::Node::processQueue();
    s->removeListener(id);
  }
  for (std::thread& t : workers)
    t.join();

  // Every change was distinct, so every change counted.
  EXPECT_EQ(s->generation(), 3 * perWorker);
  EXPECT_EQ(immediateCalls.load(), 3 * perWorker);
  EXPECT_GT(maskCalls.load(), 0);
  drainQueue();
  EXPECT_EQ(deferredCalls.load(), 3 * perWorker);
  // Deferred calls came in generation order.
  for (std::size_t i = 0; i < deferredGenerations.size(); ++i)
    ASSERT_EQ(deferredGenerations[i], int(i) + 1);

  // Changes queued from another thread after the last owner is gone.
  std::thread last([s]() mutable {
    s->setState(-1);
    s.reset();
  });
  s.reset();
  last.join();
  const int before = deferredCalls.load();
  drainQueue();
  EXPECT_EQ(deferredCalls.load(), before);
}
