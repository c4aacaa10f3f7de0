// The listening server on 127.0.0.1: bind retries, the instance life cycle
// (connected, disconnected, reaped), reaping after a failed handshake, and
// removal from the middle of the instance list.
#include "SessionTestSupport.hpp"

#include <Wendrel/ServerBase.hpp>

#include <Attrix/Node.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/thread/Thread.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <vector>

using namespace SessionTest;

namespace
{
  class Server : public Wendrel::ServerBase
  {
  public:
    ~Server() override
    {
      // Stops the server and its instances while the overrides and the lists below still exist,
      // since callbacks from other threads use them.
      stop(true);
      waitEnd(0);
    }
    void removedInstance(std::shared_ptr<Wendrel::ConnectionThread> instance) override
    {
      // Both flags keep a true value once set, so one bad removal among many is enough to be seen.
      // The stored pointer serves for comparison only, as the instance may be destroyed after this
      // call.
      std::lock_guard lock(mutex);
      removed.push_back(instance.get());
      removedWhileRunning = removedWhileRunning || instance->isRunning();
      for (auto& listed : instances())
        removedWhileListed = removedWhileListed || listed == instance;
    }
    std::vector<Wendrel::ConnectionThread*> removedList()
    {
      std::lock_guard lock(mutex);
      return removed;
    }
    std::vector<Wendrel::ConnectionThread*> connectedList()
    {
      std::lock_guard lock(mutex);
      return connects;
    }
    std::vector<std::string> events()
    {
      std::lock_guard lock(mutex);
      return order;
    }
    // These two are written under the mutex but read without it, so a test first has to see the
    // removal through removedList(), which takes the same lock.
    bool removedWhileRunning = false;
    bool removedWhileListed = false;
    std::atomic<int> disconnectsOnOtherThreads{0};

  protected:
    std::shared_ptr<Wendrel::ConnectionThread> createInstance(Torvik::TCPSocket* socket) override
    {
      return Wendrel::makeConnection<Recorder>(socket, true);
    }
    void connected(std::shared_ptr<Wendrel::ConnectionThread> instance) override
    {
      std::lock_guard lock(mutex);
      connects.push_back(instance.get());
      order.push_back("connected");
    }
    void disconnected(std::shared_ptr<Wendrel::ConnectionThread> instance) override
    {
      // Counts the calls that arrive on a thread with the connection threads' name, which shows
      // that the callback comes from the session's own thread and not from the test's.
      if (Torvik::Thread::currentThreadName() == "WendrelConn")
        ++disconnectsOnOtherThreads;
      std::lock_guard lock(mutex);
      order.push_back("disconnected");
      (void)instance;
    }

  private:
    // Guards the three lists, which connection threads and the test thread use at the same time.
    // The getters therefore return copies.
    std::mutex mutex;
    std::vector<Wendrel::ConnectionThread*> removed;
    std::vector<Wendrel::ConnectionThread*> connects;
    std::vector<std::string> order;
  };

  /// Runs the after-update queue until `condition` holds.
  bool pumpUntil(const std::function<bool()>& condition)
  {
    // Removals are delivered through this queue, so a test that waits for one has to run it
    // itself. The queue is run before each look at the condition, on the calling thread.
    return TestSupport::waitUntil([&] {
      Attrix::Node::processQueue();
      return condition();
    });
  }
}

TEST(ServerBase, TakenPortIsRetriedAndStopEndsTheWait)
{
  // A short interval lets the two failed attempts pass quickly. The setting is shared by all
  // servers in the process, so the end of the test sets another value.
  Wendrel::SessionSettings::setServerRetrySeconds(0.2);
  TestSupport::LogCapture log;
  Torvik::TCPServerSocket blocker;
  const int port = Torvik::TCPServerSocket::randomOpenTCPPort();
  ASSERT_EQ(blocker.open("127.0.0.1", port, 2), 0);
  Server server;
  // Returns although the port is taken: binding and retrying happen on the server's thread, and
  // the test follows them through the log.
  server.run("127.0.0.1", port);
  // Two failed attempts, then the port comes free and the next one binds.
  ASSERT_TRUE(TestSupport::waitUntil(
    [&] { return log.texts(Torvik::Trace::ERROR).filter(QStringLiteral("TCPServerSocket::open")).size() >= 2; }));
  EXPECT_FALSE(log.contains(QStringLiteral("Listening 127.0.0.1:%1").arg(port)));
  blocker.close();
  ASSERT_TRUE(TestSupport::waitUntil([&] { return log.contains(QStringLiteral("Listening 127.0.0.1:%1").arg(port)); }));
  // A second run while running changes nothing.
  server.run("127.0.0.2", port + 1);
  // Host and port still have the values of the first call, so the second one did not even store
  // its arguments.
  EXPECT_EQ(server.host(), QString("127.0.0.1"));
  EXPECT_EQ(server.port(), port);
  server.stop(false);
  EXPECT_TRUE(server.waitEnd(20000));

  // With a long interval, stop ends the wait at once: the thread is gone
  // well before the interval would have passed.
  Wendrel::SessionSettings::setServerRetrySeconds(3600);
  // Takes the port again, which is possible only because the first server has let go of it by now.
  Torvik::TCPServerSocket again;
  ASSERT_EQ(again.open("127.0.0.1", port, 2), 0);
  Server waiting;
  // The failures of the first server are still in the log, and without clearing them the wait
  // below would succeed before the new server had tried anything.
  log.clear();
  waiting.run("127.0.0.1", port);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return log.contains("TCPServerSocket::open"); }));
  waiting.stop(false);
  // The limit of 20 seconds is far below the interval of 3600, so a stop that let the interval run
  // out would fail here.
  EXPECT_TRUE(waiting.waitEnd(20000));
  Wendrel::SessionSettings::setServerRetrySeconds(5);
}

TEST(ServerBase, DisconnectedThenRemovedAfterTheThreadEnded)
{
  Server server;
  const int port = Torvik::TCPServerSocket::randomOpenTCPPort();
  server.run("127.0.0.1", port);
  // Held by pointer so that the test can close the connection at a chosen moment by destroying the
  // peer.
  auto peer = std::make_unique<RawPeer>();
  // run() returns before the port is bound, so the first attempts to connect may be refused.
  ASSERT_TRUE(TestSupport::waitUntil([&] { return peer->connect(port); }));
  ASSERT_EQ(peer->handshake(), QByteArray("ok"));
  ASSERT_TRUE(TestSupport::waitUntil([&] { return server.connectedList().size() == 1; }));
  ASSERT_EQ(server.instances().size(), 1);
  // A plain pointer does not keep the instance alive and so does not disturb its removal. It is
  // only compared later, never followed.
  Wendrel::ConnectionThread* instance = server.instances().first().get();
  EXPECT_EQ(server.connectedList().front(), instance);
  peer.reset();
  ASSERT_TRUE(pumpUntil([&] { return server.removedList().size() == 1; }));
  EXPECT_EQ(server.removedList().front(), instance);
  // Checks the order and also that neither callback came twice.
  EXPECT_EQ(server.events(), (std::vector<std::string>{"connected", "disconnected"}));
  EXPECT_EQ(server.disconnectsOnOtherThreads.load(), 1);
  EXPECT_FALSE(server.removedWhileRunning);
  EXPECT_FALSE(server.removedWhileListed);
  EXPECT_TRUE(server.instances().isEmpty());
}

TEST(ServerBase, FailedHandshakeIsReaped)
{
  TestSupport::LogCapture log;
  Server server;
  const int port = Torvik::TCPServerSocket::randomOpenTCPPort();
  server.run("127.0.0.1", port);
  RawPeer peer;
  ASSERT_TRUE(TestSupport::waitUntil([&] { return peer.connect(port); }));
  // The server speaks first. Its line and the 64 bytes after it are read before the peer answers
  // with something that is no banner.
  peer.line();
  peer.read(64);
  peer.send("not a banner\n");
  EXPECT_EQ(peer.line(), QByteArray("Wrong username or password"));
  ASSERT_TRUE(pumpUntil([&] { return server.removedList().size() == 1; }));
  EXPECT_TRUE(server.instances().isEmpty());
  // An instance whose handshake failed is removed like the others, but was never reported as
  // connected and so is not reported as disconnected either.
  EXPECT_TRUE(server.events().empty());
  EXPECT_TRUE(log.contains("Handshake failed"));
}

TEST(ServerBase, RemovalFromTheMiddleMovesTheLast)
{
  Server server;
  const int port = Torvik::TCPServerSocket::randomOpenTCPPort();
  server.run("127.0.0.1", port);
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 4; ++i)
  {
    peers.push_back(std::make_unique<RawPeer>());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return peers.back()->connect(port); }));
    ASSERT_EQ(peers.back()->handshake(), QByteArray("ok"));
    // Waiting for each peer before the next one starts keeps the two orders equal: the instance at
    // index i belongs to peers[i].
    ASSERT_TRUE(TestSupport::waitUntil([&] { return server.connectedList().size() == size_t(i + 1); }));
  }
  // The copy shares ownership of the four instances, so the removed one stays alive and its
  // address cannot be reused while the lists are compared.
  const auto before = server.instances();
  ASSERT_EQ(before.size(), 4);
  peers[1].reset();
  ASSERT_TRUE(pumpUntil([&] { return server.removedList().size() == 1; }));
  const auto after = server.instances();
  ASSERT_EQ(after.size(), 3);
  EXPECT_EQ(after[0], before[0]);
  // The last entry fills the gap: 0, 1, 2, 3 without 1 becomes 0, 3, 2. Code that walks the list
  // must not expect the order of connection to last.
  EXPECT_EQ(after[1], before[3]);
  EXPECT_EQ(after[2], before[2]);

  // stop(true) stops the instances still listed.
  server.stop(true);
  // The one removal from before plus the three stopped here. They too arrive only while the queue
  // is run.
  ASSERT_TRUE(pumpUntil([&] { return server.removedList().size() == 4; }));
  EXPECT_TRUE(server.instances().isEmpty());
}

// A server destroyed right after its instance was reaped waits for the
// reaping task to let go of it: the task's last steps never touch a server
// that is gone (the thread checker reports such a touch), and no task of the
// destroyed servers is left on the scheduler.
TEST(ServerBase, DestroyedRightAfterAReap)
{
  // The outcome depends on how two threads happen to interleave, so a single round would seldom
  // hit the narrow moment.
  for (int round = 0; round < 100; ++round)
  {
    SCOPED_TRACE(round);
    auto server = std::make_unique<Server>();
    const int port = Torvik::TCPServerSocket::randomOpenTCPPort();
    server->run("127.0.0.1", port);
    auto peer = std::make_unique<RawPeer>();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return peer->connect(port); }));
    ASSERT_EQ(peer->handshake(), QByteArray("ok"));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return server->connectedList().size() == 1; }));
    peer.reset();
    ASSERT_TRUE(pumpUntil([&] { return server->removedList().size() == 1; }));
    EXPECT_TRUE(server->instances().isEmpty());
    // Nothing waits between the removal and this line, so the reaping task may still be in its
    // last steps when the destructor starts.
    server.reset();
  }
  // The scheduler may drop a finished task slightly later than the server lets go of it, so the
  // count is polled and not read once.
  EXPECT_TRUE(TestSupport::waitUntil([] { return Torvik::BGThread::instance()->taskCount() == 0; }));
}
