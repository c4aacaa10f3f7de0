// Two wendrel-peer processes on 127.0.0.1 keep one tree in step: additions,
// removals, events both ways, no echo, local "id" attributes, conflicts and a
// restart of either end.
#include "SessionTestSupport.hpp"

#include <gtest/gtest.h>

using namespace SessionTest;

namespace
{
  struct Peer
  {
    static QStringList listen(int port, bool master)
    {
      QStringList args{"listen", QString::number(port)};
      if (master)
        args << "--master";
      return args;
    }
    static QStringList connect(int port) { return {"connect", "127.0.0.1", QString::number(port)}; }
    explicit Peer(const QStringList& args) : child(WENDREL_PEER_PATH, args)
    {
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      (void)env;
    }
    Child child;
  };

  /// Starts a peer with a short retry time.
  std::unique_ptr<Child> startPeer(const QStringList& args)
  {
    qputenv("WENDREL_PEER_RETRY_SECONDS", "0.2");
    auto child = std::make_unique<Child>(WENDREL_PEER_PATH, args);
    EXPECT_EQ(child->waitFor("ready"), QByteArray("ready"));
    return child;
  }

  /// Starts a listening peer on a port the system picks (so that no other
  /// process can take it between a try and the listen); its port.
  std::unique_ptr<Child> startListener(bool master, int& port)
  {
    qputenv("WENDREL_PEER_RETRY_SECONDS", "0.2");
    auto child = std::make_unique<Child>(WENDREL_PEER_PATH, Peer::listen(0, master));
    const QByteArray line = child->waitFor("listening ");
    port = line.mid(10).toInt();
    EXPECT_GT(port, 0) << line.toStdString();
    EXPECT_EQ(child->waitFor("ready"), QByteArray("ready"));
    return child;
  }

  bool sawLine(const Child& child, const QByteArray& prefix)
  {
    for (const QByteArray& line : child.seen)
      if (line.startsWith(prefix))
        return true;
    return false;
  }

  int receivedBundles(Child& child)
  {
    child.send("stats");
    const QByteArray line = child.waitFor("stats");
    const int at = line.indexOf("received=");
    return line.mid(at + 9, line.indexOf(' ', at) - at - 9).toInt();
  }
}

TEST(TwoPeers, ChangesRemovalsEventsAndLocalIds)
{
  int port = 0;
  auto a = startListener(true, port);
  auto b = startPeer(Peer::connect(port));
  ASSERT_EQ(a->waitFor("connected"), QByteArray("connected 1"));
  ASSERT_EQ(b->waitFor("connected"), QByteArray("connected 1"));

  a->send("set a/b=1");
  EXPECT_EQ(b->waitFor("value a/b="), QByteArray("value a/b=1"));
  b->send("set c=2");
  EXPECT_EQ(a->waitFor("value c="), QByteArray("value c=2"));

  a->send("event hi from a");
  EXPECT_EQ(b->waitFor("event"), QByteArray("event hi from a"));
  b->send("event hi from b");
  EXPECT_EQ(a->waitFor("event"), QByteArray("event hi from b"));

  // "id" at any depth stays local; the barrier z behind it arrives.
  a->send("set x/y/id=5");
  a->send("set x/y/z=1");
  EXPECT_EQ(b->waitFor("value x/y/z="), QByteArray("value x/y/z=1"));
  EXPECT_FALSE(sawLine(*b, "value x/y/id"));

  a->send("remove a/b");
  EXPECT_EQ(b->waitFor("removed a/b"), QByteArray("removed a/b"));
}

// A change applied from the peer is not sent back: between two barriers A
// receives exactly the two bundles of the second barrier (its symbol and its
// announcement), no update of the attribute it changed.
TEST(TwoPeers, NoEcho)
{
  int port = 0;
  auto a = startListener(false, port);
  auto b = startPeer(Peer::connect(port));
  ASSERT_FALSE(a->waitFor("connected").isEmpty());
  a->send("set v=1");
  EXPECT_EQ(b->waitFor("value v="), QByteArray("value v=1"));
  b->send("set first=1");
  EXPECT_EQ(a->waitFor("value first="), QByteArray("value first=1"));
  const int before = receivedBundles(*a);
  a->send("set v=2");
  EXPECT_EQ(b->waitFor("value v="), QByteArray("value v=2"));
  b->send("set second=1");
  EXPECT_EQ(a->waitFor("value second="), QByteArray("value second=1"));
  EXPECT_EQ(receivedBundles(*a), before + 2);
}

// Both ends change one attribute before seeing the other's change: both end
// at the master's value.
TEST(TwoPeers, SimultaneousChangeEndsAtMastersValue)
{
  int port = 0;
  auto master = startListener(true, port);
  auto other = startPeer(Peer::connect(port));
  ASSERT_FALSE(master->waitFor("connected").isEmpty());
  master->send("set v=0");
  EXPECT_EQ(other->waitFor("value v="), QByteArray("value v=0"));
  // Both pause and apply their own change (a "stats" answer shows that the
  // commands before it ran) before either sends or receives anything.
  master->send("pause");
  other->send("pause");
  ASSERT_EQ(master->waitFor("paused"), QByteArray("paused"));
  ASSERT_EQ(other->waitFor("paused"), QByteArray("paused"));
  master->send("set v=1");
  other->send("set v=2");
  master->send("stats");
  other->send("stats");
  ASSERT_FALSE(master->waitFor("stats").isEmpty());
  ASSERT_FALSE(other->waitFor("stats").isEmpty());
  master->send("resume");
  other->send("resume");
  // Each applies the other's value (or keeps its own) once; a barrier then
  // shows the final state.
  master->send("set done=1");
  EXPECT_EQ(other->waitFor("value done="), QByteArray("value done=1"));
  other->send("set done2=1");
  EXPECT_EQ(master->waitFor("value done2="), QByteArray("value done2=1"));
  auto lastValue = [](const Child& child) {
    QByteArray last;
    for (const QByteArray& line : child.seen)
      if (line.startsWith("value v="))
        last = line;
    return last;
  };
  EXPECT_EQ(lastValue(*master), QByteArray("value v=1"));
  EXPECT_EQ(lastValue(*other), QByteArray("value v=1"));
}

// Killing and restarting the listening end, then the connecting end: each
// new session starts over and the tree converges again.
TEST(TwoPeers, RestartOfEitherEnd)
{
  int port = 0;
  auto a = startListener(false, port);
  auto b = startPeer(Peer::connect(port));
  ASSERT_FALSE(b->waitFor("connected").isEmpty());
  b->send("set a/b=1");
  EXPECT_EQ(a->waitFor("value a/b="), QByteArray("value a/b=1"));

  a.reset(); // killed
  EXPECT_EQ(b->waitFor("disconnected"), QByteArray("disconnected"));
  a = startPeer(Peer::listen(port, false));
  EXPECT_EQ(b->waitFor("connected"), QByteArray("connected 2"));
  EXPECT_EQ(a->waitFor("value a/b="), QByteArray("value a/b=1"));
  a->send("set a/b=7");
  EXPECT_EQ(b->waitFor("value a/b=7"), QByteArray("value a/b=7"));

  b.reset();
  b = startPeer(Peer::connect(port));
  EXPECT_EQ(b->waitFor("value a/b="), QByteArray("value a/b=7"));
  // The new b holds a/b for a: a's removal reaches it.
  a->send("remove a/b");
  EXPECT_EQ(b->waitFor("removed a/b"), QByteArray("removed a/b"));
}
