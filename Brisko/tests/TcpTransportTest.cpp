// The TCP transport over real loopback connections: exchange on all streams,
// URL checks, disconnects, repeated failures, flow control and the write
// rounds of idle and silent connections.
#include "BriskoTestSupport.hpp"
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/LoopbackListener.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Brisko/TransportManagerTCP.hpp>
#include <Brisko/TransportStatistics.hpp>
#include <Brisko/WireProtocol.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

using namespace Brisko;
using BriskoTest::RecordingReceiver;
using TestSupport::LogCapture;
using TestSupport::waitUntil;

namespace
{
  /// A loopback listener whose accepted sockets the test takes over; a
  /// failed listen throws, so the test stops instead of dialling port 0.
  struct Listener
  {
    QTcpServer server;

    Listener() { TestSupport::LoopbackListener::listen(server); }

    QUrl url() const { return QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort())); }

    std::unique_ptr<QTcpSocket> accept()
    {
      if (!waitUntil([&] { return server.hasPendingConnections(); }))
        return nullptr;
      std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
      socket->setParent(nullptr);
      return socket;
    }
  };

  struct ConnectedPair
  {
    Listener listener;
    std::shared_ptr<TransportManagerTCP> client = std::make_shared<TransportManagerTCP>("tcp-client", false);
    std::shared_ptr<TransportManagerTCP> master = std::make_shared<TransportManagerTCP>("tcp-master", true);

    bool connect()
    {
      client->init(listener.url());
      auto socket = listener.accept();
      if (!socket)
        return false;
      master->init(std::move(socket));
      return waitUntil([&] {
        return client->state() == TransportManager::STATE_CONNECTED &&
               master->state() == TransportManager::STATE_CONNECTED;
      });
    }
  };
}

// An idle connection's write rounds wait for its next ping. A round shortly
// before a ping is due leaves the idle period short (below the 50 ms from
// which idle rounds share the coarse grid); once the ping has gone the
// period must grow again, not stay short (a thousand such connections would
// each wake every few milliseconds).
TEST(TcpTransportTest, IdlePeriodGrowsAgainAfterAPing)
{
  ConnectedPair pair;
  RecordingReceiver atMaster, atClient;
  pair.master->setAllReceivers(&atMaster);
  pair.client->setAllReceivers(&atClient);
  pair.master->setPingInterval(0.4f);
  ASSERT_TRUE(pair.connect());
  const auto runFor = [](int milliseconds) {
    const QDeadlineTimer pause(milliseconds);
    while (!pause.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  };
  // A round every 10 ms until one falls close to the next ping.
  QElapsedTimer clock;
  clock.start();
  int sent = 0;
  while (clock.elapsed() < 2000)
  {
    pair.master->addDataToWriteStream(3, QByteArray(16, 'p'));
    ++sent;
    runFor(10);
    const int period = pair.master->writeRoundPeriod();
    if (period > 0 && period < 50)
      break;
  }
  ASSERT_LT(clock.elapsed(), 2000) << "no round fell close to a ping";
  ASSERT_TRUE(waitUntil([&] { return atClient.bytesOn(3).size() == 16 * sent; }));
  // Idle now, over two more pings: the period is short only just before one.
  int shortSamples = 0;
  for (int i = 0; i < 100; ++i)
  {
    runFor(10);
    const int period = pair.master->writeRoundPeriod();
    if (period > 0 && period < 50)
      ++shortSamples;
  }
  EXPECT_LT(shortSamples, 10);
  EXPECT_GE(pair.master->writeRoundPeriod(), 50);
}

// An idle connection's round waits for what falls due next: its ping, or
// the moment a silent peer passes the ping timeout, whichever comes first,
// not a fixed half second (a thousand idle connections would wake two
// thousand times a second for nothing).
TEST(TcpTransportTest, IdleRoundWaitsForThePingOrItsTimeout)
{
  struct Case
  {
    double interval;
    double timeout;
    int atLeast;
    int atMost;
  };
  // Far pings and a farther timeout; the timeout before the next ping.
  const Case cases[] = {{8.0, 20.0, 4000, 8100}, {20.0, 3.0, 1000, 3100}};
  for (const Case& row : cases)
  {
    SCOPED_TRACE(row.interval);
    ConnectedPair pair;
    RecordingReceiver atMaster, atClient;
    pair.master->setAllReceivers(&atMaster);
    pair.client->setAllReceivers(&atClient);
    pair.master->setPingParameters(row.interval, row.timeout);
    ASSERT_TRUE(pair.connect());
    ASSERT_TRUE(pair.master->addDataToWriteStream(3, QByteArray(16, 'p')));
    ASSERT_TRUE(waitUntil([&] { return atClient.bytesOn(3).size() == 16; }));
    // The round after the last acknowledgement sets the idle period.
    ASSERT_TRUE(waitUntil([&] { return pair.master->writeRoundPeriod() >= row.atLeast; }, 5000))
      << pair.master->writeRoundPeriod();
    EXPECT_LE(pair.master->writeRoundPeriod(), row.atMost);
    EXPECT_EQ(pair.master->state(), TransportManager::STATE_CONNECTED);
  }
}

// A peer that connects and says nothing leaves the master's write rounds
// waiting the longest, not running every few milliseconds (hundreds of
// silent connections cost a fifth of a core); once the peer offers its
// protocol, the reply goes out and queued messages follow at once.
TEST(TcpTransportTest, SilentPeerBeforeTheHandshakeWakesNoRounds)
{
  Listener listener;
  QTcpSocket peer;
  peer.connectToHost(QHostAddress::LocalHost, listener.server.serverPort());
  auto socket = listener.accept();
  ASSERT_TRUE(socket);
  auto master = std::make_shared<TransportManagerTCP>("tcp-master", true);
  RecordingReceiver atMaster;
  master->setAllReceivers(&atMaster);
  master->init(std::move(socket));
  ASSERT_TRUE(waitUntil([&] { return master->writeRoundPeriod() >= 10000; }, 5000)) << master->writeRoundPeriod();
  EXPECT_NE(master->state(), TransportManager::STATE_CONNECTED);

  ProtocolOffer offer;
  offer.versions << protocolVersion();
  peer.write(offer.toText() + QByteArray(1, '\0'));
  ASSERT_TRUE(waitUntil([&] { return master->state() == TransportManager::STATE_CONNECTED; }));
  QByteArray received;
  // The reply up to its 0 byte, then the frame of a queued message.
  ASSERT_TRUE(waitUntil([&] {
    received += peer.readAll();
    return received.contains('\0');
  }));
  const qsizetype replyEnd = received.indexOf('\0') + 1;
  ASSERT_TRUE(master->addDataToWriteStream(3, QByteArray(16, 'q')));
  EXPECT_TRUE(waitUntil(
    [&] {
      received += peer.readAll();
      return received.mid(replyEnd).contains(QByteArray(16, 'q'));
    },
    2000));
  EXPECT_LT(master->writeRoundPeriod(), 10000);
}

// After handing its buffered data to the socket the transport raises its
// write-space event with the room it would like in flight, on every round
// while data flows; a listener whose owner is gone is no longer called.
TEST(TcpTransportTest, WriteSpaceEventFollowsSending)
{
  ConnectedPair pair;
  RecordingReceiver atMaster, atClient;
  pair.master->setAllReceivers(&atMaster);
  pair.client->setAllReceivers(&atClient);
  ASSERT_TRUE(pair.connect());
  std::mutex mutex;
  std::vector<int> seen;
  int afterOwnerGone = 0;
  auto owner = std::make_shared<int>(0);
  pair.client->onWriteSpace.addListener(std::weak_ptr<void>(owner), [&](int room) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(room);
  });
  pair.client->onWriteSpace.addListener([&](int) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!owner)
      ++afterOwnerGone;
  });
  const QByteArray big(2000000, 'W');
  pair.client->addDataToWriteStream(9, big);
  ASSERT_TRUE(waitUntil([&] { return atMaster.bytesOn(9) == big; }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(seen.empty());
    for (int room : seen)
      EXPECT_GT(room, 0);
    EXPECT_EQ(pair.client->bytesInWriteStream(9), 0);
  }
  size_t before = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    owner.reset();
    before = seen.size();
  }
  pair.client->addDataToWriteStream(9, QByteArray(100000, 'X'));
  ASSERT_TRUE(waitUntil([&] { return atMaster.bytesOn(9).size() == big.size() + 100000; }));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return afterOwnerGone > 0;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen.size(), before);
  pair.master->setAllReceivers(nullptr);
  pair.client->setAllReceivers(nullptr);
}

// Two endpoints over a real loopback connection move messages on all sixteen streams.
TEST(TcpTransportTest, LoopbackAllStreams)
{
  ConnectedPair pair;
  RecordingReceiver atMaster, atClient;
  pair.master->setAllReceivers(&atMaster);
  pair.client->setAllReceivers(&atClient);
  ASSERT_TRUE(pair.connect());
  EXPECT_EQ(pair.client->peerAddress(), QByteArray("127.0.0.1"));
  EXPECT_EQ(pair.master->peerAddress(), QByteArray("127.0.0.1"));
  const QByteArray big(300000, 'T');
  for (int s = 0; s < 16; ++s)
  {
    pair.client->addDataToWriteStream(s, big + QByteArray::number(s));
    pair.master->addDataToWriteStream(s, QByteArray::number(s));
  }
  ASSERT_TRUE(waitUntil([&] {
    for (int s = 0; s < 16; ++s)
    {
      if (atMaster.bytesOn(s) != big + QByteArray::number(s) || atClient.bytesOn(s) != QByteArray::number(s))
        return false;
    }
    return true;
  }));
  // Pings measure the round trip.
  EXPECT_TRUE(waitUntil([&] { return pair.client->getTansportStatistics().smoothedPingRoundTrip > 0.0f; }));
  Geomi::Histogram<unsigned int, 300> histogram;
  pair.client->getPacketRoundTripHistogram(3, histogram);
  EXPECT_TRUE(waitUntil([&] {
    pair.client->getPacketRoundTripHistogram(3, histogram);
    return histogram.count > 0;
  }));
  pair.master->setAllReceivers(nullptr);
  pair.client->setAllReceivers(nullptr);
}

TEST(TcpTransportTest, InitRefusesBadUrls)
{
  struct Row
  {
    const char* name;
    QString url;
    QString error;
  };
  const Row rows[] = {
    {"scheme", "ssl://127.0.0.1:5000", "TransportManagerTCP::init # Scheme is not set to \"tcp\", it is \"ssl\""},
    {"port 0", "tcp://127.0.0.1:0", "TransportManagerTCP::init # invalid port 0"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    LogCapture log;
    auto t = std::make_shared<TransportManagerTCP>("bad-url", false);
    t->init(QUrl(row.url));
    EXPECT_EQ(t->state(), TransportManager::STATE_FAILED);
    EXPECT_EQ(t->device(), nullptr);
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).contains(row.error));
    TransportManager::clearConnectionFailure("127.0.0.1");
  }
}

// A master whose client goes away is closed quietly; the client of a server
// that goes away fails with the socket error logged.
TEST(TcpTransportTest, Disconnects)
{
  {
    LogCapture log;
    ConnectedPair pair;
    ASSERT_TRUE(pair.connect());
    pair.client->closeConnection();
    ASSERT_TRUE(waitUntil([&] { return pair.master->state() == TransportManager::STATE_CLOSED; }));
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty());
  }
  TransportManager::clearConnectionFailure("127.0.0.1");
  {
    LogCapture log;
    ConnectedPair pair;
    ASSERT_TRUE(pair.connect());
    pair.master->closeConnection();
    // The failed master recorded its peer, the very address the client
    // reports its failure for: forgotten before the client hears of the
    // close (it does from the event loop).
    EXPECT_TRUE(TransportManager::hasConnectionFailure("127.0.0.1"));
    TransportManager::clearConnectionFailure("127.0.0.1");
    ASSERT_TRUE(waitUntil([&] { return pair.client->state() == TransportManager::STATE_FAILED; }));
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "TransportManagerTCP::socketError # tcp-client # 127.0.0.1: "));
  }
  TransportManager::clearConnectionFailure("127.0.0.1");
}

// Only the first of a series of failed attempts to one address is an error.
TEST(TcpTransportTest, RepeatedFailuresLogOnceAsError)
{
  quint16 port;
  {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    port = closed.serverPort();
  }
  const QUrl url(QStringLiteral("tcp://127.0.0.1:%1").arg(port));
  TransportManager::clearConnectionFailure("127.0.0.1");
  LogCapture log;
  for (int attempt = 0; attempt < 2; ++attempt)
  {
    auto t = std::make_shared<TransportManagerTCP>("refused", false);
    t->init(url);
    EXPECT_EQ(t->state(), TransportManager::STATE_CONNECTING);
    ASSERT_TRUE(waitUntil([&] { return t->state() == TransportManager::STATE_FAILED; }));
  }
  const QString text = QStringLiteral("Could not open a TCP connection to 127.0.0.1: Connection refused");
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR).count(text), 1);
  EXPECT_EQ(log.texts(Torvik::Trace::DEBUG).count(text), 1);
  EXPECT_TRUE(TransportManager::hasConnectionFailure("127.0.0.1"));
  TransportManager::clearConnectionFailure("127.0.0.1");
}

// An accepted socket that is already connected goes straight to handshaking.
TEST(TcpTransportTest, AcceptedSocketHandshakes)
{
  Listener listener;
  QTcpSocket peer;
  peer.connectToHost(QHostAddress::LocalHost, listener.server.serverPort());
  auto socket = listener.accept();
  ASSERT_TRUE(socket);
  auto master = std::make_shared<TransportManagerTCP>("accepting", true);
  master->init(std::move(socket));
  EXPECT_EQ(master->state(), TransportManager::STATE_HANDSHAKING);
}

// A reader that stops reading: the writer, queueing only while the stream
// has space, keeps its queues, its frames in flight and Qt's socket buffer
// bounded while the kernel buffers fill up.
TEST(TcpTransportTest, FlowControlAgainstAStalledReader)
{
  TransportManagerQIODevice::setDefaultBufferSizeLimit(1000000);
  Listener listener;
  auto client = std::make_shared<TransportManagerTCP>("flow-writer", false);
  TransportManagerQIODevice::setDefaultBufferSizeLimit(8000000);
  client->init(listener.url());
  auto raw = listener.accept();
  ASSERT_TRUE(raw);
  raw->setReadBufferSize(1);
  ASSERT_TRUE(waitUntil([&] { return raw->bytesAvailable() > 0; }));
  raw->readAll();
  raw->write(QByteArray("brisko-select-protocol:1.0.0:1.0.0") + '\0');
  ASSERT_TRUE(waitUntil([&] { return client->state() == TransportManager::STATE_CONNECTED; }));
  // From now on the raw peer reads nothing (its one-byte read buffer is full).

  const QByteArray message(60000, 'f');
  QElapsedTimer timer;
  timer.start();
  qint64 queued = 0;
  qint64 largestSocketBuffer = 0;
  int largestPending = 0;
  int largestInFlight = 0;
  while (timer.elapsed() < 3000)
  {
    while (client->spaceInWriteStream(1) > 0)
    {
      client->addDataToWriteStream(1, message);
      queued += message.size();
    }
    largestPending = std::max(largestPending, client->bytesInWriteStream(1));
    largestSocketBuffer = std::max(largestSocketBuffer, client->device()->bytesToWrite());
    largestInFlight = std::max(largestInFlight, client->getTansportStatistics().unacknowledgedBytes);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  EXPECT_EQ(client->state(), TransportManager::STATE_CONNECTED);
  EXPECT_LE(largestPending, 1000000 + 61000);
  EXPECT_LE(largestInFlight, 1000000 + 2 * 65535);
  EXPECT_LT(largestSocketBuffer, 2 * 524288 + 65535);
  // The writer did stop: far less was queued than 3 s of loopback would carry.
  EXPECT_LT(queued, qint64(200) * 1000 * 1000);
  EXPECT_GT(client->bytesInWriteStream(1), 0);
}
