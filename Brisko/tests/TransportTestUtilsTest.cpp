// The delaying socket and the stream test kit: delay and bandwidth show in
// both directions with the data intact, a transport over the delaying socket
// carries MiniSender's records to a MiniReceiver both ways, the record
// reader's edges, buffer comparison, and the fixture's counted shutdown.
#include "BriskoTestSupport.hpp"
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Brisko/FixtureQCoreApplication.hpp>
#include <Brisko/MiniReceiver.hpp>
#include <Brisko/MiniSender.hpp>
#include <Brisko/SlowSocket.hpp>
#include <Brisko/TcpOverlappedSocket.hpp>
#include <Brisko/TestBufferArray.hpp>
#include <Brisko/TransportManagerTCP.hpp>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

using namespace Brisko;
using namespace Brisko::TransportTestUtils;
using TestSupport::LogCapture;
using TestSupport::waitUntil;

namespace
{
  /// A delaying socket connected over loopback to a plain accepted socket.
  struct SlowPair
  {
    QTcpServer server;
    SlowSocket slow;
    std::unique_ptr<QTcpSocket> peer;

    bool connect(float delay, int bandwidth)
    {
      if (!server.listen(QHostAddress::LocalHost, 0))
        return false;
      auto* tcp = new TcpOverlappedSocket(nullptr);
      slow.setDevice(tcp);
      slow.setDelay(delay);
      slow.setBandWidth(bandwidth);
      tcp->connectToHost(QHostAddress::LocalHost, server.serverPort());
      if (!waitUntil([&] { return server.hasPendingConnections() && slow.state() == QAbstractSocket::ConnectedState; }))
        return false;
      peer.reset(server.nextPendingConnection());
      peer->setParent(nullptr);
      return true;
    }
  };

  QByteArray utilsPattern(int size)
  {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
      bytes[i] = char('a' + (i * 7) % 26);
    return bytes;
  }

  QByteArray record(int size, char fill)
  {
    QByteArray bytes(size, fill);
    for (int i = 0; i < 4; ++i)
      bytes[i] = char((uint32_t(size) >> (8 * i)) & 0xff);
    return bytes;
  }
}

// Written bytes wait for the delay and then pass at the bandwidth: 100000
// bytes at 200000 bytes/s behind 0.2 s take at least about 0.7 s (checked
// with wide margins), and arrive intact.
TEST(SlowSocketTest, DelayAndBandwidthOnWrites)
{
  SlowPair pair;
  ASSERT_TRUE(pair.connect(0.2f, 200000));
  const QByteArray sent = utilsPattern(100000);
  QElapsedTimer clock;
  clock.start();
  ASSERT_EQ(pair.slow.write(sent), sent.size());
  EXPECT_EQ(pair.slow.bytesToWrite(), sent.size());
  QByteArray got;
  qint64 first = -1;
  ASSERT_TRUE(waitUntil([&] {
    got += pair.peer->readAll();
    if (first < 0 && !got.isEmpty())
      first = clock.elapsed();
    return got.size() >= sent.size();
  }));
  const qint64 all = clock.elapsed();
  EXPECT_GE(first, 150);
  EXPECT_GE(all, 450);
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(pair.slow.bytesToWrite(), 0);
}

// Received bytes wait for the delay too; a short read leaves the rest.
TEST(SlowSocketTest, DelayAndBandwidthOnReads)
{
  SlowPair pair;
  ASSERT_TRUE(pair.connect(0.2f, 200000));
  const QByteArray sent = utilsPattern(60000);
  QElapsedTimer clock;
  clock.start();
  pair.peer->write(sent);
  ASSERT_TRUE(waitUntil([&] { return pair.slow.bytesAvailable() >= 10; }));
  EXPECT_GE(clock.elapsed(), 150);
  const qint64 before = pair.slow.bytesAvailable();
  QByteArray got = pair.slow.read(10);
  EXPECT_EQ(got.size(), 10);
  EXPECT_EQ(pair.slow.bytesAvailable(), before - 10);
  ASSERT_TRUE(waitUntil([&] {
    got += pair.slow.readAll();
    return got.size() >= sent.size();
  }));
  EXPECT_GE(clock.elapsed(), 350);
  EXPECT_TRUE(got == sent);
}

// A byte-stream transport over the delaying socket (the "delayedtcp" form)
// against a plain master: MiniSender's records arrive whole and in order at
// the MiniReceiver, in both directions.
TEST(SlowSocketTest, TransportOverDelayingSocketBothWays)
{
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  auto client = std::make_shared<TransportManagerQIODevice>("slow-client", false);
  auto master = std::make_shared<TransportManagerTCP>("slow-master", true);
  auto* slow = new SlowSocket();
  auto* tcp = new TcpOverlappedSocket(nullptr);
  slow->setDevice(tcp);
  slow->setDelay(0.05f);
  slow->setBandWidth(4000000);
  QObject::connect(slow, &QAbstractSocket::connected, [&]() { client->startHandShake(); });
  client->setDevice(slow);
  tcp->connectToHost(QHostAddress::LocalHost, server.serverPort());
  ASSERT_TRUE(waitUntil([&] { return server.hasPendingConnections(); }));
  std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
  accepted->setParent(nullptr);
  master->init(std::move(accepted));

  MiniSender fromClient, fromMaster;
  MiniReceiver atMaster, atClient;
  fromClient.setTransport(client, false);
  fromMaster.setTransport(master, false);
  atMaster.setTransport(master);
  atClient.setTransport(client);
  ASSERT_TRUE(waitUntil([&] {
    return client->state() == TransportManager::STATE_CONNECTED && master->state() == TransportManager::STATE_CONNECTED;
  }));
  for (int i = 0; i < 25; ++i)
  {
    fromClient.tick(nullptr);
    fromMaster.tick(nullptr);
    // Time is the point: the senders tick at a pace, as a frame loop calls them.
    BriskoTest::spin(10);
  }
  ASSERT_EQ(fromClient.sent[1].size(), 25);
  ASSERT_EQ(fromClient.sent[2].size(), 1);
  auto arrived = [](const MiniReceiver& receiver, const MiniSender& sender) {
    return receiver.received[1].size() >= sender.sent[1].size() && receiver.received[2].size() >= sender.sent[2].size();
  };
  ASSERT_TRUE(waitUntil([&] { return arrived(atMaster, fromClient) && arrived(atClient, fromMaster); }))
    << int(client->state()) << int(master->state());
  EXPECT_TRUE(atMaster.received.equals(fromClient.sent));
  EXPECT_TRUE(atClient.received.equals(fromMaster.sent));
  EXPECT_EQ(atMaster.received[2].first().size(), 200000);
}

// The record reader keeps whole records only, up to maxRecords per stream.
TEST(MiniReceiverTest, WholeRecordsOnly)
{
  struct Row
  {
    const char* name;
    QByteArray data;
    uint32_t maxRecords;
    int kept;
  };
  const QByteArray two = record(10, 'a') + record(12, 'b');
  const Row rows[] = {
    {"two-and-a-half", two + record(20, 'c').left(9), 4294967295u, 2},
    {"capped", two, 1, 1},
    {"trailing-length-only", two + record(4, 'x'), 4294967295u, 2},
    {"zero-length-stops", record(0 + 4, 'z').replace(0, 4, QByteArray(4, '\0')) + two, 4294967295u, 0},
    {"empty", QByteArray(), 4294967295u, 0},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    MiniReceiver receiver;
    receiver.maxRecords = row.maxRecords;
    receiver.receiveData(7, row.data);
    ASSERT_EQ(receiver.received[7].size(), row.kept);
    if (row.kept > 0)
    {
      EXPECT_EQ(receiver.received[7].first(), record(10, 'a'));
    }
  }
}

// Lists of different length on a stream are reported with the stream's
// number; equal lengths with different bytes are unequal without a message.
TEST(TestBufferArrayTest, EqualsAndRandomBuffers)
{
  TestBufferArray a, b;
  a[5] << "x"
       << "y";
  b[5] << "x";
  {
    LogCapture log;
    EXPECT_FALSE(a.equals(b));
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).contains("TestBufferArray::equals # Error on index 5"));
  }
  b[5] << "z";
  {
    LogCapture log;
    EXPECT_FALSE(a.equals(b));
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty());
  }
  b[5].last() = "y";
  EXPECT_TRUE(a.equals(b));

  const QByteArray random = TestBufferArray::randomBuffer(5000);
  ASSERT_EQ(random.size(), 5000);
  for (char c : random)
    ASSERT_TRUE(c >= 'A' && c <= 'Z');
  EXPECT_NE(random, TestBufferArray::randomBuffer(5000));

  QTemporaryDir dir;
  const QString path = dir.path() + "/random.txt";
  const QByteArray written = TestBufferArray::createRandomFile(300, path);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), written);
  EXPECT_EQ(written.size(), 300);
  EXPECT_TRUE(TestBufferArray::createRandomFile(10, dir.path() + "/random.txt/below").isEmpty());
}

namespace
{
  class CountingFixture : public FixtureQCoreApplication
  {
  public:
    int ticks = 0;
    int quits = 0;
    using FixtureQCoreApplication::setPostQuitTicks;

  protected:
    void tick() override { ++ticks; }
    void quit() override { ++quits; }
  };
}

// The fixture ticks its callbacks in order; runQuit stops the ticks, calls
// quit() once and ends the event loop after the post-quit ticks.
TEST(FixtureQCoreApplicationTest, TicksAndCountedShutdown)
{
  LogCapture log;
  CountingFixture fixture;
  fixture.setPostQuitTicks(3);
  QByteArray order;
  fixture.addTickCallback([&]() { order += 'a'; });
  fixture.addTickCallback([&]() {
    order += 'b';
    if (fixture.rounds() == 4)
      fixture.runQuit();
  });
  bool timedOut = false;
  // The guard ends with the test: a time-out left pending would fire in a
  // later test of the same program, write into this finished test's stack
  // and quit that test's loop.
  QObject guard;
  QTimer::singleShot(20000, &guard, [&]() {
    timedOut = true;
    QCoreApplication::quit();
  });
  fixture.exec();
  EXPECT_FALSE(timedOut);
  EXPECT_TRUE(fixture.isQuitting());
  EXPECT_EQ(fixture.rounds(), 5);
  EXPECT_EQ(fixture.ticks, 5);
  EXPECT_EQ(fixture.quits, 1);
  EXPECT_EQ(order, QByteArray("ababababab"));
  EXPECT_EQ(log.texts(Torvik::Trace::INFO).count("FixtureQCoreApplication::runQuit # Stopping test after 4 rounds"), 1);

  EXPECT_TRUE(FixtureQCoreApplication::tcpUrl().startsWith("tcp://127.0.0.1:"));
  EXPECT_EQ(FixtureQCoreApplication::tcpUrl(), FixtureQCoreApplication::tcpUrl());
  EXPECT_EQ(FixtureQCoreApplication::delayedTcpUrl(),
            QString(FixtureQCoreApplication::tcpUrl()).replace(0, 3, QStringLiteral("delayedtcp")));
  EXPECT_NE(QUrl(FixtureQCoreApplication::wsUrl()).port(), QUrl(FixtureQCoreApplication::tcpUrl()).port());
}
