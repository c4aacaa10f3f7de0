// The transport base: states and events, the failure table, error texts,
// receivers and the send-backlog hint.
#include "BriskoTestSupport.hpp"

#include <Brisko/TransportManager.hpp>
#include <Brisko/TransportStatistics.hpp>

#include <QtCore/QString>

#include <gtest/gtest.h>

#include <thread>

using namespace Brisko;

namespace
{
  // The tests drive the transport base through a minimal subclass that opens no connection: state
  // changes are made by hand through the protected members it exposes. A state change sends events
  // to listeners, picks the error text and, on failure, enters the peer address in a static table
  // shared by the whole process. Because that table outlives the transports, tests use their own
  // addresses or clear their entries. The remaining tests cover receiver pointers per stream, the
  // process-wide receiver count and the listeners of the backlog hint.
  class BareTransport : public TransportManager
  {
  public:
    bool adoptTransport(std::shared_ptr<TransportManager>, const QByteArray&) override { return false; }
    int spaceInWriteStream(int) override { return 0; }
    bool addDataToWriteStream(int, const QByteArray&) override { return false; }
    bool writePendingData() override { return true; }
    // The index goes straight into the array, so stream has to be within 0 to 15.
    void setReceiver(int stream, TransportReceiver* r) override { receivers[stream] = r; }
    TransportReceiver* receiver(int stream) override { return receivers[stream]; }
    Torvik::TimeStamp currentPeerTime() const override { return Torvik::TimeStamp(); }
    void getPacketRoundTripHistogram(int, RoundTripHistogram& out) override { out.clear(); }
    const TransportStatistics& getTansportStatistics() override { return statistics; }
    void closeConnection() override { setState(STATE_CLOSED); }
    QByteArray peerAddress() const override { return address; }

    using TransportManager::emitSendBacklog;
    using TransportManager::setProtocolFailure;
    using TransportManager::setState;

    // The pointers are borrowed and start as null; a receiver has to stay alive as long as it is
    // registered here.
    TransportReceiver* receivers[16] = {};
    TransportStatistics statistics;
    // This is the key under which a failure is recorded. It is empty unless a test sets it, and an
    // empty address is recorded too.
    QByteArray address;
  };

  class NullReceiver : public TransportReceiver
  {
  public:
    void receiveData(int, const QByteArray&) override {}
  };

}

// Which transitions send which events, in order.
TEST(TransportManagerTest, StateEvents)
{
  struct Row
  {
    const char* name;
    TransportManager::State from;
    TransportManager::State to;
    QStringList events;
  };
  // The finish event belongs to a connection attempt: it is sent when leaving connecting or
  // handshaking, while failed or idle to connected sends the plain change. Setting the present
  // state again sends nothing.
  const Row rows[] = {
    {"same state", TransportManager::STATE_HANDSHAKING, TransportManager::STATE_HANDSHAKING, {}},
    {"handshaking to connected",
     TransportManager::STATE_HANDSHAKING,
     TransportManager::STATE_CONNECTED,
     {"state-changed", "connect-finished"}},
    {"connecting to connected",
     TransportManager::STATE_CONNECTING,
     TransportManager::STATE_CONNECTED,
     {"state-changed", "connect-finished"}},
    {"failed to connected", TransportManager::STATE_FAILED, TransportManager::STATE_CONNECTED, {"state-changed"}},
    {"idle to connected", TransportManager::STATE_IDLE, TransportManager::STATE_CONNECTED, {"state-changed"}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    BareTransport t;
    // One row passes through the failed state, so it gets an address that no other test asks
    // about.
    t.address = "state-events-peer";
    // The starting state is set before the listeners are added; otherwise this step would show up
    // in the recorded events.
    t.setState(row.from);
    QStringList events;
    // Both listeners append to one list, so the comparison checks the order of the events as well
    // as their number.
    t.eventAddListener("state-changed", [&events]() { events << "state-changed"; });
    t.eventAddListener("connect-finished", [&events]() { events << "connect-finished"; });
    t.setState(row.to);
    EXPECT_EQ(events, row.events);
    EXPECT_EQ(t.state(), row.to);
  }
}

// A failure records the peer address (also an empty one) until cleared.
TEST(TransportManagerTest, ConnectionFailureTable)
{
  BareTransport t;
  t.address = "failing-peer.example";
  EXPECT_FALSE(TransportManager::hasConnectionFailure(t.address));
  t.setState(TransportManager::STATE_FAILED);
  EXPECT_TRUE(TransportManager::hasConnectionFailure(t.address));
  TransportManager::clearConnectionFailure(t.address);
  EXPECT_FALSE(TransportManager::hasConnectionFailure(t.address));
  // Clearing an address that has no entry must do no harm.
  TransportManager::clearConnectionFailure("never-there");

  BareTransport empty;
  empty.setState(TransportManager::STATE_FAILED);
  EXPECT_TRUE(TransportManager::hasConnectionFailure(QByteArray()));
  TransportManager::clearConnectionFailure(QByteArray());
}

// The table keeps at most its limit, forgetting the oldest first, and may be
// used from several threads at once.
TEST(TransportManagerTest, ConnectionFailureTableIsBoundedAndThreadSafe)
{
  // Four threads add four times the limit in distinct addresses. With a limit of 100 that would be
  // 400 entries, of which 100 may remain.
  const int limit = TransportManager::CONNECTION_FAILURE_TABLE_LIMIT;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
  {
    threads.emplace_back([t, limit]() {
      for (int i = 0; i < limit; ++i)
      {
        BareTransport transport;
        // Thread and counter together make the key unique, for example bound-2-17, so no entry
        // replaces another.
        transport.address = QByteArray("bound-") + QByteArray::number(t) + '-' + QByteArray::number(i);
        transport.setState(TransportManager::STATE_FAILED);
        (void)TransportManager::hasConnectionFailure(transport.address);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  // Counting starts after the joins. Exactly the limit is expected, because entries left by
  // earlier tests are older and have been pushed out by then.
  int held = 0;
  for (int t = 0; t < 4; ++t)
  {
    for (int i = 0; i < limit; ++i)
      held += TransportManager::hasConnectionFailure(QByteArray("bound-") + QByteArray::number(t) + '-' +
                                                     QByteArray::number(i));
  }
  EXPECT_EQ(held, limit);

  // The table is full here, so a new failure has to displace an old one and still be found.
  BareTransport newest;
  newest.address = "newest-failure";
  newest.setState(TransportManager::STATE_FAILED);
  EXPECT_TRUE(TransportManager::hasConnectionFailure("newest-failure"));
  TransportManager::clearConnectionFailure("newest-failure");
}

TEST(TransportManagerTest, ErrorString)
{
  BareTransport t;
  EXPECT_EQ(t.errorString(), QString());
  t.setState(TransportManager::STATE_FAILED);
  EXPECT_EQ(t.errorString(), QStringLiteral("Unable to connect"));
  t.setState(TransportManager::STATE_CLOSED);
  EXPECT_EQ(t.errorString(), QStringLiteral("Connection closed"));
  // The state is still closed, so this shows that a protocol failure takes precedence over the
  // text for the state.
  t.setProtocolFailure(true);
  EXPECT_EQ(t.errorString(), QStringLiteral("Transport manager protocol failure"));
  // The failed state above recorded the empty address, which would otherwise stay in the shared
  // table.
  TransportManager::clearConnectionFailure(QByteArray());
}

TEST(TransportManagerTest, ReceiversAndTheirCount)
{
  // The counter covers the whole process, so the test compares with its starting value instead of
  // zero.
  const int before = TransportReceiver::totalTransportReceiverCount();
  {
    NullReceiver r;
    // A copy has to be counted like any other receiver, since its destruction lowers the count as
    // well. Uncounted, it would leave the total one below the start.
    NullReceiver copy(r);
    EXPECT_EQ(TransportReceiver::totalTransportReceiverCount(), before + 2);
    BareTransport t;
    t.setAllReceivers(&r);
    for (int i = 0; i < 16; ++i)
      EXPECT_EQ(t.receiver(i), &r);
    t.setAllReceivers(nullptr);
    for (int i = 0; i < 16; ++i)
      EXPECT_EQ(t.receiver(i), nullptr);
  }
  EXPECT_EQ(TransportReceiver::totalTransportReceiverCount(), before);
}

// Listeners of the backlog hint: plain, once, guarded; a listener added
// during an emission joins from the next one.
TEST(TransportManagerTest, SendBacklogHint)
{
  BareTransport t;
  t.emitSendBacklog(1); // no list yet: nothing happens
  std::vector<int> plain, once, guarded, late;
  // The listener list must not keep this object alive: its release below is what ends the guarded
  // listener.
  auto guard = std::make_shared<int>(0);
  // The condition holds for one emission, so the late listener is added once, while the list is
  // being walked.
  t.addSendBacklogListener([&](int v) {
    plain.push_back(v);
    if (v == 10)
      t.addSendBacklogListener([&](int w) { late.push_back(w); });
  });
  t.addSendBacklogListener([&](int v) { once.push_back(v); }, nullptr, nullptr, true);
  t.addSendBacklogListener([&](int v) { guarded.push_back(v); }, nullptr, guard);
  // The value 10 reaches plain, once and guarded. The late listener is added during this call and
  // first hears 20.
  t.emitSendBacklog(10);
  guard.reset();
  t.emitSendBacklog(20);
  t.emitSendBacklog(30);
  EXPECT_EQ(plain, (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(once, (std::vector<int>{10}));
  EXPECT_EQ(guarded, (std::vector<int>{10}));
  EXPECT_EQ(late, (std::vector<int>{20, 30}));
}
