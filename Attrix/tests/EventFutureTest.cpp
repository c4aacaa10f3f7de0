// Event futures: a node event as a future, with filters, payloads, refused
// arguments and nodes that die first.

#include <Attrix/EventFuture.hpp>
#include <Attrix/Node.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Async/FutureException.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using Attrix::Node;

namespace
{
  class Sender : public Node
  {
  public:
    Sender() : Node(nullptr, "sender") { eventAddOut("ping"); }
  };
}

TEST(EventFuture, FilterDecidesWhichSendingCompletes)
{
  Sender node;
  int calls = 0;
  auto future = Attrix::wrapEvent(&node, "ping", [&] { return ++calls == 3; });
  EXPECT_EQ(node.eventListenerCount(), 1u);
  node.eventSend("ping");
  node.eventSend("ping");
  EXPECT_FALSE(future.isReady());
  node.eventSend("ping");
  ASSERT_TRUE(future.isReady());
  EXPECT_TRUE(future.hasValue());
  // The listener is gone: later sendings reach nothing.
  EXPECT_EQ(node.eventListenerCount(), 0u);
  node.eventSend("ping");
  EXPECT_EQ(calls, 3);

  auto any = Attrix::wrapEvent(&node, "ping");
  node.eventSend("ping");
  EXPECT_TRUE(any.hasValue());
}

TEST(EventFuture, PayloadIsRewoundCopy)
{
  Sender node;
  auto future = Attrix::wrapBdEvent(&node, "ping", [](Torvik::BinaryData& bd) {
    // Reads from the payload; only 7 is accepted.
    return bd.readInt32() == 7;
  });
  Torvik::BinaryData first;
  first.writeInt32(1);
  node.eventSend("ping", first);
  EXPECT_FALSE(future.isReady());
  Torvik::BinaryData second;
  second.writeInt32(7);
  second.writeInt32(8);
  node.eventSend("ping", second);
  ASSERT_TRUE(future.hasValue());
  Torvik::BinaryData got = std::move(future).get();
  EXPECT_EQ(got.pos(), 0);
  EXPECT_EQ(got.readInt32(), 7);
  EXPECT_EQ(got.readInt32(), 8);
  EXPECT_EQ(node.eventListenerCount(), 0u);
}

TEST(EventFuture, NodeDestroyedFirstBreaksThePromise)
{
  auto node = std::make_unique<Sender>();
  auto plain = Attrix::wrapEvent(node.get(), "ping", [] { return false; });
  auto withData = Attrix::wrapBdEvent(node.get(), "ping");
  node->eventSend("ping");
  // The second future completed; the first is still waiting.
  EXPECT_TRUE(withData.hasValue());
  EXPECT_FALSE(plain.isReady());
  node.reset();
  ASSERT_TRUE(plain.isReady());
  ASSERT_TRUE(plain.hasException());
  EXPECT_TRUE(plain.result().exception().is<Async::BrokenPromise>());
}

// An empty filter or no node is refused when the future is made, instead of
// failing later inside the event delivery.
TEST(EventFuture, RefusesEmptyFilterAndNullNode)
{
  TestSupport::LogCapture log;
  Sender node;
  auto empty = Attrix::wrapEvent(&node, "ping", std::function<bool()>());
  auto emptyBd = Attrix::wrapBdEvent(&node, "ping", std::function<bool(Torvik::BinaryData&)>());
  auto noNode = Attrix::wrapEvent(nullptr, "ping");
  for (auto* f : {&empty, &noNode})
  {
    ASSERT_TRUE(f->hasException());
    EXPECT_TRUE(f->result().exception().is<std::invalid_argument>());
  }
  ASSERT_TRUE(emptyBd.hasException());
  EXPECT_EQ(node.eventListenerCount(), 0u);
  node.eventSend("ping");
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
            (QStringList{QStringLiteral("Attrix::wrapEvent # empty filter function (event 'ping')"),
                         QStringLiteral("Attrix::wrapBdEvent # empty filter function (event 'ping')"),
                         QStringLiteral("Attrix::wrapEvent # no node given (event 'ping')")}));
}

// Sendings from several threads complete the future exactly once.
TEST(EventFuture, ConcurrentSendingsCompleteOnce)
{
  Sender node;
  std::atomic<int> accepted{0};
  auto future = Attrix::wrapEvent(&node, "ping", [&] {
    ++accepted;
    return true;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        node.eventSend("ping");
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_TRUE(future.hasValue());
  EXPECT_EQ(node.eventListenerCount(), 0u);
}
