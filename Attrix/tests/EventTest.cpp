// Tests of Attrix::Event, Attrix::AttributeEventListenerList and
// Attrix::ListenerHolder.

#include <Attrix/AttributeEventListenerList.hpp>
#include <Attrix/AttributeT.hpp>
#include <Attrix/Event.hpp>
#include <Attrix/ListenerHolder.hpp>
#include <Attrix/Node.hpp>
#include <Attrix/Reference.hpp>

#include <Async/ManualExecutor.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

using Attrix::Attribute;
using Attrix::AttributeEvent;
using Attrix::AttributeEventListenerList;
using Attrix::Event;

// Event ids count up from 0, unlike AttributeEventListenerList, whose first id is 1 in the tests
// below. So 0 is a valid id here and can't stand for "no listener".
TEST(Event, IdsStartAtZero)
{
  Event<int> e;
  EXPECT_EQ(e.addListener([](int) {}), 0u);
  EXPECT_EQ(e.addListener([](int) {}), 1u);
}

// With nothing registered, a raise is harmless, removal by id reports false and removal by owner
// reports a count of 0.
TEST(Event, RaiseWithoutListenersDoesNothing)
{
  Event<int> e;
  e.raise(1);
  EXPECT_FALSE(e.removeListener(0));
  EXPECT_EQ(e.removeListeners(std::make_shared<int>(1)), 0);
}

TEST(Event, ListenerAddedDuringRaiseWaitsForTheNextRaise)
{
  Event<> e;
  std::vector<int> calls;
  e.addListener([&] {
    calls.push_back(0);
    // The size is read after the push, so it is 1 just in the very first call. Without this test
    // the second raise would register yet another listener.
    if (calls.size() == 1)
      e.addListener([&] { calls.push_back(1); });
  });
  e.raise();
  EXPECT_EQ(calls, std::vector<int>{0});
  e.raise();
  // The second raise runs the old listener and then the one added during the first raise, in
  // registration order: 0 from the first raise, then 0 and 1.
  EXPECT_EQ(calls, (std::vector<int>{0, 0, 1}));
}

TEST(Event, ListenerRemovedDuringRaiseIsNotCalledLater)
{
  Event<> e;
  int later = 0;
  uint32_t laterId = 0;
  // laterId is captured by reference because the second listener gets its id after this lambda has
  // been registered. The lambda reads it during the raise, when the value is known.
  e.addListener([&] { EXPECT_TRUE(e.removeListener(laterId)); });
  laterId = e.addListener([&] { ++later; });
  e.raise();
  EXPECT_EQ(later, 0);
  EXPECT_EQ(e.listenerCount(), 1) << "erased when the raise ended";
  // The removal inside the raise already consumed the id, so a second attempt finds nothing.
  EXPECT_FALSE(e.removeListener(laterId));
}

// An event whose listeners are all gone (removed, run once, or removed by
// themselves during a raise) calls listeners added later, also one added
// by the last listener while it ran.
TEST(Event, ListenersAddedAfterAllWereGoneAreCalled)
{
  Event<int> e;
  std::vector<int> calls;
  const uint32_t first = e.addListener([&](int v) { calls.push_back(v); });
  EXPECT_TRUE(e.removeListener(first));
  e.raise(1);
  EXPECT_TRUE(calls.empty());

  // A single-shot listener leaves the event once it has run: raise(2) records 10 + 2 = 12, and
  // raise(3) finds no listener, which leaves the count at 0.
  e.addListener([&](int v) { calls.push_back(10 + v); }, Event<int>::SINGLE_SHOT);
  e.raise(2);
  e.raise(3);
  EXPECT_EQ(calls, std::vector<int>{12});
  EXPECT_EQ(e.listenerCount(), 0);

  // Declared before the lambda that captures it, and assigned when addListener returns. The lambda
  // reads it later, during raise(4).
  uint32_t self = 0;
  self = e.addListener([&](int v) {
    calls.push_back(20 + v);
    // The lambda goes on using its captures after removing itself, so the event has to keep the
    // running callable alive until it returns.
    EXPECT_TRUE(e.removeListener(self));
    e.addListener([&](int w) { calls.push_back(30 + w); });
  });
  e.raise(4);
  // The listener that removed itself is gone and the one it added has taken its place. That one
  // missed raise(4), which recorded 24, and gets raise(5), which records 35.
  EXPECT_EQ(e.listenerCount(), 1);
  e.raise(5);
  EXPECT_EQ(calls, (std::vector<int>{12, 24, 35}));
}

TEST(Event, RemoveTwice)
{
  Event<> e;
  const uint32_t id = e.addListener([] {});
  EXPECT_TRUE(e.removeListener(id));
  EXPECT_FALSE(e.removeListener(id));
}

// Registering with an owner doesn't extend the owner's life: owner.reset() drops the last strong
// reference, so raise(2) skips the listener and calls stays at 1.
TEST(Event, OwnerHeldWeakly)
{
  Event<int> e;
  auto owner = std::make_shared<int>(0);
  int calls = 0;
  e.addListener(owner, [&](int) { ++calls; });
  e.raise(1);
  owner.reset();
  e.raise(2);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(e.listenerCount(), 0) << "dropped at the end of that raise";
}

TEST(Event, ReferenceSilencesListeners)
{
  Event<> e;
  // The slot starts empty. The first ensure() fills it, and the second must hand back the same
  // object, since listeners tied to two different references could not be silenced together.
  std::atomic<std::shared_ptr<Attrix::Reference>> guard;
  int calls = 0;
  std::shared_ptr<Attrix::Reference> ref = Attrix::Reference::ensure(guard);
  EXPECT_EQ(Attrix::Reference::ensure(guard), ref);
  e.addListener(std::weak_ptr<Attrix::Reference>(ref), [&] { ++calls; });
  e.raise();
  // Both ref and guard hold a strong reference, so both have to let go before the weak pointer
  // expires and the second raise skips the listener.
  ref.reset();
  guard.store(nullptr);
  e.raise();
  EXPECT_EQ(calls, 1);
}

// With an executor, raise() queues the call and run() performs it later. An owner that is alive at
// the raise may be gone by then, so it has to be checked again just before the call.
TEST(Event, ExecutorListenerSkippedWhenOwnerDiesBeforeItRuns)
{
  Async::ManualExecutor executor;
  Event<int> e;
  auto owner = std::make_shared<int>(0);
  std::vector<int> seen;
  e.addListener(owner, &executor, [&](int v) { seen.push_back(v); });
  e.addListener(&executor, [&](int v) { seen.push_back(v * 10); });
  e.raise(1);
  EXPECT_TRUE(seen.empty()) << "runs on the executor, not the raising thread";
  owner.reset();
  executor.run();
  // Both calls were queued with the value 1. The owner's would have recorded 1 and is skipped; the
  // ownerless one records 1 * 10.
  EXPECT_EQ(seen, std::vector<int>{10});
}

TEST(Event, RemoveListenersByOwnerIncludesPending)
{
  Event<> e;
  auto owner = std::make_shared<int>(0);
  auto other = std::make_shared<int>(0);
  int calls = 0;
  // Starts at a value that no count can have, so the check below fails if the removing listener
  // didn't run.
  int removed = -1;
  // Limits the add and removal to the first raise; in the second raise the third listener returns
  // at once and changes nothing.
  bool first = true;
  e.addListener(owner, [&] { ++calls; });
  e.addListener(other, [&] { ++calls; });
  e.addListener([&] {
    if (!first)
      return;
    first = false;
    // Added while the raise is running, so this listener is still pending when removeListeners
    // looks for the owner's entries. It must be found there too, or it would run in the next
    // raise.
    e.addListener(owner, [&] { ++calls; });
    removed = e.removeListeners(owner);
  });
  e.raise();
  EXPECT_EQ(removed, 2) << "the active listener and the pending one";
  EXPECT_EQ(calls, 2) << "the owner's listener ran before the removal";
  calls = 0;
  e.raise();
  EXPECT_EQ(calls, 1) << "only the other owner's listener is left";
}

TEST(Event, SingleShotRunsOnceAcrossThreads)
{
  // One round may miss the overlap of the two raises, so the race is repeated with a new event
  // each time.
  for (int round = 0; round < 50; ++round)
  {
    Event<> e;
    std::atomic<int> calls{0};
    e.addListener([&] { ++calls; }, Event<>::SINGLE_SHOT);
    // Both threads spin on this flag until they have been started, which brings their raises as
    // close together as possible. A raise straight after thread creation would often finish before
    // the other thread began.
    std::atomic<bool> go{false};
    std::thread a([&] {
      while (!go)
      {
      }
      e.raise();
    });
    std::thread b([&] {
      while (!go)
      {
      }
      e.raise();
    });
    go = true;
    a.join();
    b.join();
    // Whichever thread raises first claims the listener and the other must skip it. Joining both
    // threads first makes the count final.
    ASSERT_EQ(calls.load(), 1);
    EXPECT_EQ(e.listenerCount(), 0);
  }
}

// Raising on one thread while another adds and removes listeners: every
// listener present for the whole run is called on every raise.
TEST(Event, UsedFromTwoThreads)
{
  Event<int> e;
  std::atomic<int> stable{0};
  e.addListener([&](int) { ++stable; });
  constexpr int kRaises = 5000;
  // Keeps at most one extra listener registered at a time, so entries come and go while the main
  // thread walks the list.
  std::thread churn([&] {
    for (int i = 0; i < kRaises; ++i)
    {
      const uint32_t id = e.addListener([](int) {});
      e.removeListener(id);
    }
  });
  for (int i = 0; i < kRaises; ++i)
    e.raise(i);
  // The count is exact only after the join: before it, the churn thread could still have its
  // temporary listener registered.
  churn.join();
  EXPECT_EQ(stable.load(), kRaises);
  EXPECT_EQ(e.listenerCount(), 1);
}

// ---- AttributeEventListenerList ----

TEST(AttributeEventListenerList, Ids)
{
  AttributeEventListenerList list;
  EXPECT_EQ(list.addListener(AttributeEvent::VALUE_REPLACED, [](AttributeEvent) {}), 1u);
  EXPECT_EQ(list.addListener(AttributeEvent::VALUE_REPLACED, [](AttributeEvent) {}), 2u);
  EXPECT_TRUE(list.removeListener(2));
  EXPECT_FALSE(list.removeListener(77));
  // The two adds used ids 1 and 2, leaving the counter at 3. Removing the known id 2 moved it on
  // to 4, while the attempt with 77 left it alone, so the next listener gets 4 and no listener has
  // id 3.
  EXPECT_EQ(list.nextId(), 4u) << "an unknown id does not advance the counter";
  EXPECT_EQ(list.addListener(AttributeEvent::VALUE_REPLACED, [](AttributeEvent) {}), 4u);
}

TEST(AttributeEventListenerList, SendHonoursMasksAndOrder)
{
  AttributeEventListenerList list;
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  auto record = [&](AttributeEvent e) {
    EXPECT_EQ(e.list, &list);
    EXPECT_EQ(e.type, AttributeEvent::ELEMENT_INSERTED);
    calls.emplace_back(e.listenerId, e.value);
  };
  list.addListener(AttributeEvent::ELEMENT_INSERTED, record);
  list.addListener(AttributeEvent::ELEMENT_ERASED, record);
  // Wrapping the first value in Mask makes the | yield a mask. A listener is called when its mask
  // contains the type sent, so this one reacts to insertions and changes alike.
  list.addListener(AttributeEvent::Mask(AttributeEvent::ELEMENT_INSERTED) | AttributeEvent::ELEMENT_CHANGED, record);
  list.send(AttributeEvent::ELEMENT_INSERTED, 3);
  // Each pair is the listener id and the value sent. Listener 2 waits for erasures and is passed
  // over; 1 and 3 run in registration order.
  EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 3}, {3, 3}}));
}

TEST(AttributeEventListenerList, CallbacksChangingTheList)
{
  AttributeEventListenerList list;
  std::vector<uint64_t> calls;
  const AttributeEvent::Mask all(0xffffffffu);
  // Listener 1 removes a listener that is still to come and adds a new one, both in the middle of
  // the send. The send must skip the first and not reach the second.
  list.addListener(all, [&](AttributeEvent e) {
    calls.push_back(e.listenerId);
    list.removeListener(3);
    list.addListener(all, [&](AttributeEvent x) { calls.push_back(x.listenerId); });
  });
  list.addListener(all, [&](AttributeEvent e) {
    calls.push_back(e.listenerId);
    list.removeListener(e.listenerId);
  });
  list.addListener(all, [&](AttributeEvent e) { calls.push_back(e.listenerId); });
  list.addListener(all, [&](AttributeEvent e) { calls.push_back(e.listenerId); });
  list.send(AttributeEvent::VALUE_REPLACED, 0);
  // 3 was removed by 1, 2 removed itself, the added one is not called.
  EXPECT_EQ(calls, (std::vector<uint64_t>{1, 2, 4}));
}

TEST(AttributeEventListenerList, CopiesAreIndependent)
{
  AttributeEventListenerList list;
  int calls = 0;
  list.addListener(AttributeEvent::VALUE_REPLACED, [&](AttributeEvent) { ++calls; });
  // The copy takes over the listeners and the id counter, and from then on each list has its own.
  // Both callables count into the same variable, so one send on the copy gives 2 while the
  // original still has one listener.
  AttributeEventListenerList copy(list);
  EXPECT_EQ(copy.nextId(), list.nextId());
  copy.addListener(AttributeEvent::VALUE_REPLACED, [&](AttributeEvent) { ++calls; });
  EXPECT_EQ(list.listenerCount(), 1);
  copy.send(AttributeEvent::VALUE_REPLACED, 0);
  EXPECT_EQ(calls, 2);
}

// ---- ListenerHolder ----

TEST(ListenerHolder, OneDeleteWatchPerTargetAndForgetsADeletedTarget)
{
  auto a = std::make_unique<Attrix::AttributeT<int64_t>>(nullptr, "a");
  int changes = 0;
  {
    // The holder is scoped inside the attribute's variable, yet the attribute is reset before the
    // scope ends. The holder therefore runs its destructor after its target is gone.
    Attrix::ListenerHolder holder;
    holder.add(a.get(), [&] { ++changes; }, Attribute::CHANGE_ROLE);
    holder.add(a.get(), [&] { ++changes; }, Attribute::CHANGE_ROLE);
    holder.add(a.get(), [] {}, Attribute::DELETE_ROLE);
    EXPECT_EQ(a->listenerCount(), 4) << "three listeners and one delete watch";
    *a = 3;
    // The two change listeners ran; the one with DELETE_ROLE doesn't count changes.
    EXPECT_EQ(changes, 2);
    a.reset();
    // The holder's destructor must not touch the deleted attribute.
  }
}

TEST(ListenerHolder, DestructionRemovesEverything)
{
  Attrix::AttributeT<int64_t> a(nullptr, "a");
  Attrix::Node node;
  // The event has to exist on the node before listeners can be attached to it by name.
  node.eventAddOut("e");
  AttributeEventListenerList list;
  {
    Attrix::ListenerHolder holder;
    holder.add(&a, [] {}, Attribute::CHANGE_ROLE);
    holder.add(&node, "e", [] {}, Attrix::Node::DIRECT);
    holder.addBd(&node, "e", [](Torvik::BinaryData&) {}, Attrix::Node::DIRECT);
    holder.addListener(list, AttributeEvent::VALUE_REPLACED, [](AttributeEvent) {});
    // Event listeners and attribute listeners are counted separately on a node. The two added for
    // "e" show here; the holder's delete watch belongs to listenerCount(), checked after the
    // scope.
    EXPECT_EQ(node.eventListenerCount(), 2u);
    EXPECT_EQ(list.listenerCount(), 2) << "the listener and the holder's destroyed watch";
  }
  EXPECT_EQ(a.listenerCount(), 0);
  EXPECT_EQ(node.eventListenerCount(), 0u);
  EXPECT_EQ(node.listenerCount(), 0);
  EXPECT_EQ(list.listenerCount(), 0);
}

TEST(ListenerHolder, RemoveListenersLeavesOtherOwners)
{
  Attrix::AttributeT<int64_t> a(nullptr, "a");
  a.addListener([] {});
  Attrix::ListenerHolder holder;
  holder.add(&a, [] {}, Attribute::CHANGE_ROLE);
  // The attribute's own listener, the holder's listener and the holder's delete watch.
  // removeListeners takes away the last two and leaves the first.
  EXPECT_EQ(a.listenerCount(), 3);
  holder.removeListeners(&a);
  EXPECT_EQ(a.listenerCount(), 1);
}

// The node dies first: the holder's delete watch makes it forget the node, so
// that its own destruction touches nothing there. A fresh node built in the
// same storage, whose link and listener get the ids the holder's had, shows
// it: both survive the holder.
TEST(ListenerHolder, NodeDeletedFirst)
{
  using Attrix::Node;
  // Placement new puts both nodes at the same address, so a record kept for the first node would
  // also match the second. The buffer doesn't run destructors, hence the explicit calls.
  alignas(Node) std::byte storage[sizeof(Node)];
  auto holder = std::make_unique<Attrix::ListenerHolder>();
  auto* node = new (storage) Node();
  node->eventAddOut("e");
  int calls = 0;
  EXPECT_EQ(holder->add(node, "e", [&] { ++calls; }, Node::DIRECT), 1);
  node->eventSend("e");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(node->listenerCount(), 1) << "the holder's delete watch";
  node->~Node();

  auto* fresh = new (storage) Node();
  fresh->eventAddOut("e");
  int freshCalls = 0;
  // Ids 1 and 0 repeat those held on the first node. A holder that still remembered them would
  // remove these two listeners when it is reset.
  EXPECT_EQ(fresh->eventAddListener("e", [&] { ++freshCalls; }), 1);
  EXPECT_EQ(fresh->addListener([] {}, Attribute::DELETE_ROLE), 0) << "the id of the holder's delete watch";
  holder.reset();
  EXPECT_EQ(fresh->eventListenerCount(), 1u);
  EXPECT_EQ(fresh->listenerCount(), 1);
  fresh->eventSend("e");
  EXPECT_EQ(freshCalls, 1);
  EXPECT_EQ(calls, 1);
  fresh->~Node();
}

TEST(ListenerHolder, ListListeners)
{
  AttributeEventListenerList list;
  Attrix::ListenerHolder holder;
  const uint64_t id = holder.addListener(list, AttributeEvent::VALUE_REPLACED, [](AttributeEvent) {});
  EXPECT_TRUE(holder.removeListener(list, id));
  EXPECT_EQ(list.listenerCount(), 0) << "the last removal also drops the destroyed watch";
  EXPECT_FALSE(holder.removeListener(list, id));

  // A container being destroyed sends CONTAINER_DELETED: the holder forgets it.
  auto dying = std::make_unique<AttributeEventListenerList>();
  holder.addListener(*dying, AttributeEvent::VALUE_REPLACED, [](AttributeEvent) {});
  // The holder's own watch reacts to this event, although the listener above asked just for
  // VALUE_REPLACED. It must be sent while the list still exists, because the holder outlives the
  // list.
  dying->send(AttributeEvent::CONTAINER_DELETED, 0);
  dying.reset();
}

// The moved-to holder owns the listener and the delete watch: the moved-from
// holder removes nothing, and once the attribute dies the moved-to holder has
// forgotten it (a fresh attribute in the same storage, with listeners under
// the same ids, keeps them when that holder goes).
TEST(ListenerHolder, MoveCarriesTheWatches)
{
  using Int = Attrix::AttributeT<int64_t>;
  alignas(Int) std::byte storage[sizeof(Int)];
  auto* a = new (storage) Int(nullptr, "a");
  int changes = 0;
  auto first = std::make_unique<Attrix::ListenerHolder>();
  EXPECT_EQ(first->add(a, [&] { ++changes; }, Attribute::CHANGE_ROLE), 0);
  auto second = std::make_unique<Attrix::ListenerHolder>(std::move(*first));
  // Destroying the moved-from holder must leave the attribute alone. If it still had its records,
  // the count below would be 0 instead of 2.
  first.reset();
  EXPECT_EQ(a->listenerCount(), 2) << "the listener and the delete watch stay";
  *a = 3;
  EXPECT_EQ(changes, 1);
  a->~Int();

  auto* fresh = new (storage) Int(nullptr, "a");
  EXPECT_EQ(fresh->addListener([] {}), 0);
  EXPECT_EQ(fresh->addListener([] {}), 1);
  second.reset();
  EXPECT_EQ(fresh->listenerCount(), 2);
  *fresh = 4;
  // The change to the fresh attribute doesn't reach the listener of the destroyed one, so the
  // count stays at 1.
  EXPECT_EQ(changes, 1);
  fresh->~Int();
}

TEST(Event, ThrowingListenerEndsTheRaise)
{
  Event<> e;
  e.addListener([] { throw std::runtime_error("boom"); });
  EXPECT_THROW(e.raise(), std::runtime_error);
  // The raise ended: an add goes straight to the list and a removal erases.
  const uint32_t id = e.addListener([] {});
  // The exception leaves the throwing listener registered, so it and the new one make 2, and
  // removing the new one brings the count back to 1 at once.
  EXPECT_EQ(e.listenerCount(), 2);
  EXPECT_TRUE(e.removeListener(id));
  EXPECT_EQ(e.listenerCount(), 1);
}
