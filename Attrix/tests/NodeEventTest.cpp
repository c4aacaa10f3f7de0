// Tests of node events: links and their clean-up, direct and after-update
// delivery, the queue's passes, and the shared integer state built on it.

#include <Attrix/AttributeT.hpp>
#include <Attrix/Node.hpp>
#include <Attrix/State.hpp>
#include <Attrix/StateInt.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Torvik/formats/BinaryData.hpp>

#include <Async/ManualExecutor.hpp>

#include <Temvo/Executors.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using Attrix::Node;

namespace
{
  /// Records the in events it receives, with the sender and an int payload.
  class Receiver : public Node
  {
  public:
    Receiver(Node* host = nullptr, const QByteArray& name = "receiver") : Node(host, name) { eventAddIn("in"); }
    struct Received
    {
      QByteArray id;
      Node* sender;
      int value;
    };
    std::vector<Received> received;
    void eventProcess(const QByteArray& id, Torvik::BinaryData& data) override
    {
      if (id != "in")
      {
        Node::eventProcess(id, data);
        return;
      }
      bool ok = false;
      // Reading advances the payload's position, and sender() is asked while the delivery is
      // running. A payload too short for an int is recorded as -1.
      const int v = data.readInt32(&ok);
      received.push_back({id, sender(), ok ? v : -1});
    }
  };

  class Sender : public Node
  {
  public:
    Sender(const QByteArray& name = "sender") : Node(nullptr, name) { eventAddOut("out"); }
    void send(int value)
    {
      // The payload lives only until this call returns, so a link that delivers later has to carry
      // its own copy of the bytes.
      Torvik::BinaryData data;
      data.writeInt32(value);
      eventSend("out", data);
    }
  };

  /// Sends "out" and records "in", so that it can be linked to itself.
  class Relay : public Receiver
  {
  public:
    explicit Relay(const QByteArray& name) : Receiver(nullptr, name) { eventAddOut("out"); }
    void send(int value)
    {
      Torvik::BinaryData data;
      data.writeInt32(value);
      eventSend("out", data);
    }
  };

  /// Every test starts and ends with an empty queue.
  class NodeEvent : public ::testing::Test
  {
  protected:
    // The queue is static and shared by the tests of the process. It is enabled first because a
    // disabled queue hands out nothing, and drained in a loop because a callback may queue more
    // work, which waits for the next pass.
    void SetUp() override
    {
      Node::reEnableQueue();
      while (Node::processQueue() > 0)
      {
      }
    }
    // Runs even when a fatal assertion ends the body early, which could leave the queue disabled
    // or filled. The body's locals are gone by now, so a callback that captures them by reference
    // must have run before the body ends.
    void TearDown() override
    {
      Node::reEnableQueue();
      while (Node::processQueue() > 0)
      {
      }
    }
  };
}

TEST_F(NodeEvent, LinkIdsAndDuplicates)
{
  TestSupport::LogCapture log;
  Sender s;
  Receiver r;
  EXPECT_EQ(s.eventAddListener("out", "in", &r), 1);
  EXPECT_EQ(s.eventAddListener("out", [] {}), 2);
  // The repeated link uses up id 3 without being stored: the count stays at 2 and removing 3 finds
  // nothing.
  const int duplicate = s.eventAddListener("out", "in", &r);
  EXPECT_EQ(duplicate, 3);
  EXPECT_EQ(s.eventListenerCount(), 2u);
  EXPECT_FALSE(s.eventRemoveListener(duplicate));
  EXPECT_TRUE(s.eventRemoveListener(1));
  EXPECT_EQ(r.eventSourceCount(), 0u);
}

TEST_F(NodeEvent, DirectDeliveryWithSender)
{
  Sender s;
  Receiver r;
  s.eventAddListener("out", "in", &r);
  s.send(7);
  ASSERT_EQ(r.received.size(), 1u);
  EXPECT_EQ(r.received[0].value, 7);
  EXPECT_EQ(r.received[0].sender, &s);
}

TEST_F(NodeEvent, UnknownSendLogsAndStillDelivers)
{
  TestSupport::LogCapture log;
  Node n;
  int calls = 0;
  n.eventAddListener("nope", [&] { ++calls; });
  n.eventSend("nope");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(
    log.texts(Torvik::Trace::ERROR).contains(QStringLiteral("Node::eventSend # Sending unknown event 'nope'")));
  EXPECT_TRUE(log.texts().contains(
    QStringLiteral("Node::validateEvent # event 'nope' does not exist for this class (Attrix::Node)")));
}

TEST_F(NodeEvent, DeprecatedNameIsReplaced)
{
  TestSupport::LogCapture log;
  Sender s;
  s.eventAddDeprecated("old", "out");
  int calls = 0;
  s.eventAddListener("old", [&] { ++calls; });
  s.send(1);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(log.texts().contains(QStringLiteral("The event 'old' is deprecated. Use 'out' instead.")));
}

TEST_F(NodeEvent, AfterUpdateAndOnce)
{
  Sender s;
  Receiver every;
  Receiver once;
  s.eventAddListener("out", "in", &every, Node::AFTER_UPDATE);
  s.eventAddListener("out", "in", &once, Node::AFTER_UPDATE_ONCE);
  s.send(1);
  s.send(2);
  s.send(3);
  EXPECT_TRUE(every.received.empty());
  // Three items for the first receiver plus one for the second: 3 + 1 = 4. The once link queues at
  // its first send and skips the others, so it delivers payload 1, not the latest 3.
  EXPECT_EQ(Node::processQueue(), 4);
  ASSERT_EQ(every.received.size(), 3u);
  EXPECT_EQ(every.received[2].value, 3);
  EXPECT_EQ(every.received[0].sender, &s) << "deferred deliveries know their sender";
  ASSERT_EQ(once.received.size(), 1u);
  EXPECT_EQ(once.received[0].value, 1);
  // The once-set belongs to one pass.
  s.send(4);
  // One item for each link: the once link may queue again because the pass above reset it.
  EXPECT_EQ(Node::processQueue(), 2);
  EXPECT_EQ(once.received.size(), 2u);
}

TEST_F(NodeEvent, WorkQueuedDuringAPassRunsInTheNext)
{
  EXPECT_EQ(Node::processQueue(), 0);
  int inner = 0;
  // The inner callback is queued while a pass runs. Were it taken in the same pass, a callback
  // that queues itself again would keep processQueue() from returning.
  Node::invokeAfterUpdate([&] { Node::invokeAfterUpdate([&] { ++inner; }); });
  EXPECT_EQ(Node::processQueue(), 1);
  EXPECT_EQ(inner, 0);
  EXPECT_EQ(Node::processQueue(), 1);
  EXPECT_EQ(inner, 1);
}

TEST_F(NodeEvent, ProcessQueueRunsTheAfterUpdateExecutorFirst)
{
  std::vector<int> order;
  Node::invokeAfterUpdate([&] { order.push_back(2); });
  Temvo::afterUpdate()->add([&] { order.push_back(1); });
  EXPECT_EQ(Node::processQueue(), 1);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(NodeEvent, DeadTargetMakesTheItemANoOp)
{
  Sender s;
  auto r = std::make_unique<Receiver>();
  s.eventAddListener("out", "in", r.get(), Node::AFTER_UPDATE);
  s.send(1);
  // The item is already queued when its target dies. It must notice that the receiver is gone
  // instead of calling through its pointer; the link itself disappears at once.
  r.reset();
  EXPECT_EQ(s.eventListenerCount(), 0u);
  EXPECT_EQ(Node::processQueue(), 1) << "still counted";
}

TEST_F(NodeEvent, DefaultDataWins)
{
  Sender s;
  Receiver r;
  Torvik::BinaryData fixed;
  fixed.writeInt32(99);
  // The link's own data replaces what send() writes. Receiver advances the read position, so
  // without a fresh start for each delivery the second read would find no bytes and record -1.
  s.eventAddListener("out", "in", &r, Node::DIRECT, &fixed);
  s.send(1);
  s.send(2);
  ASSERT_EQ(r.received.size(), 2u);
  EXPECT_EQ(r.received[0].value, 99);
  EXPECT_EQ(r.received[1].value, 99) << "read from its first byte every time";
}

TEST_F(NodeEvent, EventsRouteToChildAttributes)
{
  Sender s;
  Node target(nullptr, "target");
  auto* value = new Attrix::AttributeT<int64_t>(&target, "value", 0);
  auto* inner = new Receiver(&target, "inner");
  // The in name is resolved against the target's children: "value" is an attribute and takes the
  // payload as its value, while "inner/in" names the child node and then the event on it.
  s.eventAddListener("out", "value", &target);
  s.eventAddListener("out", "inner/in", &target);
  s.send(5);
  EXPECT_EQ(value->value(), 5);
  ASSERT_EQ(inner->received.size(), 1u);
  EXPECT_EQ(inner->received[0].value, 5);
}

TEST_F(NodeEvent, UnhandledDeclaredEventWarns)
{
  TestSupport::LogCapture log;
  Node n(nullptr, "n");
  n.eventAddIn("declared");
  Torvik::BinaryData data;
  n.eventProcess("declared", data);
  n.eventProcess("undeclared", data);
  // Two calls, one message: an event that was declared but not handled is reported, an undeclared
  // one is passed over in silence.
  ASSERT_EQ(log.texts().size(), 1);
  EXPECT_TRUE(log.texts()[0].startsWith(QStringLiteral("Node::eventProcess # Attrix::Node (n ")));
}

TEST_F(NodeEvent, PassingDisabledSendsNothingAndLogsNothing)
{
  TestSupport::LogCapture log;
  Node n;
  int calls = 0;
  n.eventAddListener("x", [&] { ++calls; });
  log.clear();
  n.eventPassingEnable(false);
  n.eventSend("x");
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log.texts().isEmpty());
}

TEST_F(NodeEvent, DisabledQueueDiscards)
{
  int calls = 0;
  Node::invokeAfterUpdate([&] { ++calls; });
  Node::disableQueue();
  Node::invokeAfterUpdate([&] { ++calls; });
  // The callback already waiting is lost as well as the one queued while disabled. The single call
  // counted at the end comes from the third, queued after enabling.
  EXPECT_EQ(Node::processQueue(), 0);
  Node::reEnableQueue();
  Node::invokeAfterUpdate([&] { ++calls; });
  EXPECT_EQ(Node::processQueue(), 1);
  EXPECT_EQ(calls, 1);
}

TEST_F(NodeEvent, SourceDiesFirst)
{
  auto s = std::make_unique<Sender>();
  Receiver r;
  s->eventAddListener("out", "in", &r);
  s->eventAddListener("out", &r, [] {});
  EXPECT_EQ(r.eventSourceCount(), 1u);
  s.reset();
  EXPECT_EQ(r.eventSourceCount(), 0u);
}

// Merging a node linked to or from the merging node. The merged node's
// outgoing links move: one to itself or to the merging node becomes a link of
// the merging node to itself, which counts no source. A link towards the
// merged node stays with that node, and its death cuts it.
TEST_F(NodeEvent, MergeOfLinkedNodes)
{
  enum End
  {
    // The values index the ends array below, so their order must match it.
    ABSORBER,
    ABSORBED
  };
  struct Row
  {
    const char* what;
    End from;
    End to;
    unsigned absorberLinks;
    unsigned absorberSources;
    unsigned absorbedSources;
    /// Who receives what the absorber sends after the merge.
    End receiver;
    /// The absorber's links once the absorbed node is destroyed.
    unsigned linksAfterDeath;
  };
  // In the first row the absorber's link keeps pointing at the absorbed node, which still counts
  // one source and cuts the link on its death: 1 link, then 0. In the other two the link moves and
  // ends at its new owner, so it counts no source and outlives the absorbed node.
  const Row rows[] = {
    {"absorber links to the absorbed node", ABSORBER, ABSORBED, 1, 0, 1, ABSORBED, 0},
    {"absorbed node links to the absorber", ABSORBED, ABSORBER, 1, 0, 0, ABSORBER, 1},
    {"absorbed node links to itself", ABSORBED, ABSORBED, 1, 0, 0, ABSORBER, 1},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.what);
    Relay absorber("absorber");
    auto absorbed = std::make_unique<Relay>("absorbed");
    Relay* ends[] = {&absorber, absorbed.get()};
    ends[row.from]->eventAddListener("out", "in", ends[row.to]);

    absorber.merge(std::move(*absorbed));
    EXPECT_EQ(absorber.eventListenerCount(), row.absorberLinks);
    EXPECT_EQ(absorbed->eventListenerCount(), 0u);
    EXPECT_EQ(absorber.eventSourceCount(), row.absorberSources);
    EXPECT_EQ(absorbed->eventSourceCount(), row.absorbedSources);

    absorber.send(5);
    Relay* reached = ends[row.receiver];
    Relay* untouched = ends[row.receiver == ABSORBER ? ABSORBED : ABSORBER];
    ASSERT_EQ(reached->received.size(), 1u);
    EXPECT_EQ(reached->received[0].value, 5);
    EXPECT_EQ(reached->received[0].sender, &absorber);
    EXPECT_TRUE(untouched->received.empty());

    absorbed.reset();
    EXPECT_EQ(absorber.eventListenerCount(), row.linksAfterDeath);
    EXPECT_EQ(absorber.eventSourceCount(), 0u);
    absorber.received.clear();
    absorber.send(6);
    EXPECT_EQ(absorber.received.size(), row.linksAfterDeath);
  }
}

TEST_F(NodeEvent, TargetOrOwnerDiesFirst)
{
  Sender s;
  auto r = std::make_unique<Receiver>();
  auto owner = std::make_unique<Node>();
  int calls = 0;
  s.eventAddListener("out", "in", r.get());
  s.eventAddListener("out", owner.get(), [&] { ++calls; });
  s.eventAddListener("out", [&] { ++calls; });
  r.reset();
  owner.reset();
  EXPECT_EQ(s.eventListenerCount(), 1u);
  s.send(1);
  EXPECT_EQ(calls, 1);
}

TEST_F(NodeEvent, RemoveByFilters)
{
  Sender s;
  Receiver a;
  Receiver b;
  s.eventAddOut("other");
  s.eventAddListener("out", "in", &a);
  s.eventAddListener("other", "in", &a);
  s.eventAddListener("out", "in", &b);
  s.eventAddListener("out", [] {});
  // An empty name filter matches any name. This call takes the link from "out" to a; the next,
  // with no target given, takes the two links left that end in "in": "other" to a and "out" to b.
  EXPECT_EQ(s.eventRemoveListener("out", QByteArray(), &a), 1);
  EXPECT_EQ(s.eventRemoveListener(QByteArray(), "in", nullptr), 2);
  EXPECT_EQ(s.eventListenerCount(), 1u);
  EXPECT_EQ(s.eventRemoveListener(nullptr), 1) << "a null target matches callback links too";
}

// A delivery that destroys a later target: that target's link went with it
// and is skipped.
TEST_F(NodeEvent, TargetDestroyedDuringASend)
{
  Sender s;
  auto victim = std::make_unique<Receiver>();
  // Order matters: this callback runs first and destroys the victim while the send still has the
  // victim's link ahead of it.
  s.eventAddListener("out", [&] { victim.reset(); });
  s.eventAddListener("out", "in", victim.get());
  s.send(1);
  EXPECT_EQ(s.eventListenerCount(), 1u);
}

// A queued callback that destroys the node owning it must finish safely.
TEST_F(NodeEvent, QueuedCallbackDestroysItsOwner)
{
  Sender s;
  auto owner = std::make_unique<Node>();
  // Captured by value, the marker lives inside the callback. If the owner's death freed the
  // running callback, reading it afterwards would touch freed memory; the queue therefore has to
  // keep the callback alive until it returns.
  auto marker = std::make_shared<int>(5);
  int seen = 0;
  s.eventAddListener(
    "out", owner.get(),
    [&, marker] {
      owner.reset();
      seen = *marker;
    },
    Node::AFTER_UPDATE);
  s.send(1);
  EXPECT_EQ(Node::processQueue(), 1);
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(owner, nullptr);
}

TEST_F(NodeEvent, PayloadCallbacks)
{
  Sender s;
  std::vector<int> direct;
  std::vector<int> deferred;
  s.eventAddListenerBd("out", [&](Torvik::BinaryData& d) { direct.push_back(d.readInt32()); });
  // Both callbacks read the same two values, so one link's reading must not move the position that
  // the other starts from.
  s.eventAddListenerBd("out", [&](Torvik::BinaryData& d) { deferred.push_back(d.readInt32()); }, Node::AFTER_UPDATE);
  s.send(3);
  s.send(4);
  EXPECT_EQ(direct, (std::vector<int>{3, 4}));
  Node::processQueue();
  EXPECT_EQ(deferred, (std::vector<int>{3, 4}));
}

// Links made and removed on one thread while another sends through the node.
TEST_F(NodeEvent, LinksAndSendsFromTwoThreads)
{
  Sender s;
  std::atomic<int> stable{0};
  s.eventAddListener("out", [&] { ++stable; });
  constexpr int kRounds = 3000;
  std::thread churn([&] {
    for (int i = 0; i < kRounds; ++i)
    {
      const int id = s.eventAddListener("out", [] {});
      s.eventRemoveListener(id);
    }
  });
  // Each send must reach the stable link exactly once, whatever the other thread adds or removes
  // in the meantime: 3000 sends give 3000 calls.
  for (int i = 0; i < kRounds; ++i)
    s.send(i);
  churn.join();
  EXPECT_EQ(stable.load(), kRounds);
  EXPECT_EQ(s.eventListenerCount(), 1u);
}

TEST_F(NodeEvent, QueueFedFromManyThreads)
{
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        Node::invokeAfterUpdate([&] { ++calls; });
    });
  int taken = 0;
  while (calls.load() < 2000)
  {
    // The queue is emptied while four threads fill it with 4 x 500 = 2000 items. The check on
    // taken ends the loop if items are handed out more than once.
    taken += Node::processQueue();
    if (taken > 2000)
      break;
  }
  for (auto& t : threads)
    t.join();
  taken += Node::processQueue();
  EXPECT_EQ(calls.load(), 2000);
  EXPECT_EQ(taken, 2000);
}

// ---- StateInt ----

TEST_F(NodeEvent, StateIntChanges)
{
  auto state = std::make_shared<Attrix::StateInt>(1);
  state->setWeak(state);
  std::vector<std::pair<int, int>> immediate;
  std::vector<std::pair<int, int>> deferred;
  state->onChange([&](int s, int g) { immediate.emplace_back(s, g); }, true, false);
  state->onChange([&](int s, int g) { deferred.emplace_back(s, g); }, false, false);
  state->setState(1);
  EXPECT_EQ(state->generation(), 0);
  state->setState(2);
  state->setState(4);
  EXPECT_EQ(immediate, (std::vector<std::pair<int, int>>{{2, 1}, {4, 2}}));
  EXPECT_TRUE(deferred.empty());
  Node::processQueue();
  // The deferred calls carry the state and generation of the change that queued them; reading the
  // state at delivery would give (4, 2) twice.
  EXPECT_EQ(deferred, (std::vector<std::pair<int, int>>{{2, 1}, {4, 2}})) << "every change, in order";
}

TEST_F(NodeEvent, StateIntMasks)
{
  auto state = std::make_shared<Attrix::StateInt>(2);
  state->setWeak(state);
  int calls = 0;
  // State 2 already matches mask 6, so a one-time listener is called at once and nothing stays
  // registered, which the id 0 reports.
  EXPECT_EQ(state->onStateMask(6, [&](int, int) { ++calls; }, true, true), 0);
  EXPECT_EQ(calls, 1);
  calls = 0;
  const int id = state->onStateMask(6, [&](int, int) { ++calls; }, false, true);
  EXPECT_GT(id, 0);
  EXPECT_EQ(calls, 1);
  calls = 0;
  for (int s : {4, 1, 6, 3, 0, 2})
    state->setState(s);
  // A state matches when it has no bit outside the mask. 3 shares bit 2 with 6 but also has bit 1,
  // so it fails; 0 has no bits and passes.
  EXPECT_EQ(calls, 4) << "4, 6, 0 and 2 match; 1 and 3 do not";

  int onceCalls = 0;
  // State 1 lies outside mask 4, so the new listener has to wait. It is called at the first 4 and
  // then removed, which is why the second 4 does not count and removing it by id fails.
  state->setState(1);
  const int onceId = state->onStateMask(4, [&](int, int) { ++onceCalls; }, true, true);
  state->setState(4);
  state->setState(1);
  state->setState(4);
  EXPECT_EQ(onceCalls, 1);
  EXPECT_FALSE(state->removeListener(onceId));
  EXPECT_TRUE(state->removeListener(id));
  EXPECT_FALSE(state->removeListener(12345));
}

TEST_F(NodeEvent, StateIntDeferredCallsNeedTheObject)
{
  int calls = 0;
  {
    // The block destroys the state while its call is still queued; the queued item must hold no
    // strong reference that would keep it alive.
    auto state = std::make_shared<Attrix::StateInt>(1);
    state->setWeak(state);
    state->onChange([&](int, int) { ++calls; }, false, false);
    state->setState(2);
  }
  Node::processQueue();
  EXPECT_EQ(calls, 0) << "destroyed before the queue ran";

  // No weak self is set here: immediate listeners work as usual, deferred ones are not called at
  // all.
  Attrix::StateInt noWeak(1);
  int immediate = 0;
  noWeak.onChange([&](int, int) { ++immediate; }, true, false);
  noWeak.onChange([&](int, int) { ++calls; }, false, false);
  noWeak.setState(3);
  Node::processQueue();
  EXPECT_EQ(immediate, 1);
  EXPECT_EQ(calls, 0);
}

TEST_F(NodeEvent, TypedState)
{
  enum class Loading
  {
    NEW = 1,
    LOADING = 2,
    READY = 8
  };
  Attrix::State<Loading> state(Loading::NEW);
  std::vector<Loading> seen;
  state.onChange([&](Loading s, int) { seen.push_back(s); }, true, false);
  state.setState(Loading::LOADING);
  state.setState(Loading::READY);
  EXPECT_EQ(state.state(), Loading::READY);
  EXPECT_EQ(seen, (std::vector<Loading>{Loading::LOADING, Loading::READY}));
  Node::processQueue();
  // Deferred listeners work because the wrapper gave the state its weak self.
  int deferred = 0;
  // The last argument asks for a call with the current state, so one arrives without any further
  // setState().
  state.onChange([&](Loading, int) { ++deferred; }, false, true);
  Node::processQueue();
  EXPECT_EQ(deferred, 1);
}

TEST_F(NodeEvent, ThrowingItemDoesNotStopTheQueue)
{
  TestSupport::LogCapture log;
  int calls = 0;
  Node::invokeAfterUpdate([] { throw std::runtime_error("boom"); });
  Node::invokeAfterUpdate([&] { ++calls; });
  // The item that threw counts too. The pass catches the exception for that item alone, goes on
  // with the next, and leaves the queue usable for the later pass.
  EXPECT_EQ(Node::processQueue(), 2);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(
    log.texts(Torvik::Trace::ERROR).contains(QStringLiteral("Node::processQueue # a queued item threw: boom")));
  Node::invokeAfterUpdate([&] { ++calls; });
  EXPECT_EQ(Node::processQueue(), 1);
  EXPECT_EQ(calls, 2);
}
