// HostileClientTest.cpp - the engine server (file mode, guest login) against
// native clients that misuse the transport over loopback: unfinished
// messages before the login, output never read, and the process's descriptor
// limit at the listener. After each, a well-behaved client still logs in and
// has its flush answered.
#include "support/RawEngineClient.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/ThreadState.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace Tandel;
using TandelTest::ServerFixture;
using TandelTest::ServerStorage;
using TestSupport::LogCapture;

namespace
{
  QByteArray words(std::initializer_list<unsigned> values)
  {
    QByteArray bytes;
    for (unsigned v : values)
    {
      bytes.append(char(v & 0xff));
      bytes.append(char((v >> 8) & 0xff));
    }
    return bytes;
  }

  QByteArray frame(unsigned type, unsigned sequence, unsigned end, const QByteArray& payload)
  {
    return words({type, sequence, end, unsigned(payload.size())}) + payload;
  }

  int countContaining(const QStringList& texts, const QString& part)
  {
    int n = 0;
    for (const QString& text : texts)
      n += text.contains(part) ? 1 : 0;
    return n;
  }

  /// Resident memory of this process in KiB, from /proc/self/status.
  long residentKiB()
  {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
      return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
    {
      if (line.startsWith("VmRSS:"))
        return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
  }

  /// A native client that speaks only the transport's protocol text and then
  /// writes frames by hand.
  struct RawPeer
  {
    QTcpSocket socket;

    bool open(const ServerFixture& fixture)
    {
      socket.connectToHost(QHostAddress::LocalHost, fixture.port());
      socket.write(QByteArray("brisko-protocol-offer:1.0.0", 28));
      QByteArray in;
      return fixture.waitUntil(
        [&] {
          in += socket.readAll();
          return in.contains('\0');
        },
        std::chrono::seconds(10));
    }

    bool closedByServer(const ServerFixture& fixture)
    {
      return fixture.waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; },
                               std::chrono::seconds(10));
    }
  };

  class HostileClientTest : public ::testing::Test
  {
  protected:
    ServerFixture fixture{ServerStorage::Files};

    /// A new guest logs in and has a flush answered.
    void expectWellBehavedClient()
    {
      RawEngine::Client* client = fixture.addTcpClient();
      ASSERT_TRUE(client);
      ASSERT_TRUE(client->send(10, RawEngine::flush(77)));
      const auto answer = client->waitFor(MESSAGE_FLUSH_RESPONSE);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->number, 77u);
    }
  };
} // namespace

// The largest handshake messages the server's readers accept (100 protocols
// of 100 bytes, the longest password and token) stay below the bound on
// unfinished bytes before the login; a client whose messages arrive split
// into small frames logs in.
TEST_F(HostileClientTest, HandshakeMessagesFitTheBoundBeforeLogin)
{
  const int bound = fixture.settings.tcpHandshakeUnfinishedBytes();
  EXPECT_EQ(bound, 16384);
  QList<QByteArray> protocols;
  for (int i = 0; i < 100; ++i)
    protocols.append(QByteArray(100, 'p'));
  const QByteArray largestConnect = RawEngine::initKey(RawEngine::sharedInitKey()) + RawEngine::connect(protocols);
  const QByteArray largestCredentials =
    RawEngine::migrationsList({{"fabrel", 1}}) + RawEngine::credentials(QByteArray(100, 'c'), QByteArray(1024, 't'));
  EXPECT_LT(largestConnect.size(), bound);
  EXPECT_LT(largestCredentials.size(), bound);

  ASSERT_TRUE(fixture.start());
  RawEngine::Client client;
  ASSERT_TRUE(client.connectTo(fixture.port()));
  client.setFramePayloadLimit(64);
  const auto login = client.login();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->credentials.result, 0);
  ASSERT_TRUE(client.send(10, RawEngine::flush(5)));
  const auto answer = client.waitFor(MESSAGE_FLUSH_RESPONSE);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->number, 5u);
}

// Before the login a connection may hold only a few KiB of an unfinished
// message: eight connections that each start a large one are closed with the
// reason, and the server's memory does not grow by what they announced.
TEST_F(HostileClientTest, UnfinishedMessagesBeforeLoginCloseTheConnection)
{
  ASSERT_TRUE(fixture.start());
  LogCapture log;
  [[maybe_unused]] const long before = residentKiB();
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 8; ++i)
  {
    auto peer = std::make_unique<RawPeer>();
    ASSERT_TRUE(peer->open(fixture));
    QByteArray frames;
    for (unsigned f = 0; f < 4; ++f)
      frames += frame(0, f, 0, QByteArray(10000, 'u'));
    peer->socket.write(frames);
    peers.push_back(std::move(peer));
  }
  for (auto& peer : peers)
    EXPECT_TRUE(peer->closedByServer(fixture));
  EXPECT_EQ(countContaining(log.texts(), "An unfinished message on stream 0 would hold 20000 bytes, more than the "
                                         "16384 allowed, closing the connection to 127.0.0.1"),
            8);
  // Without the bound each would hold what it sends; the bound is 16 KiB each.
  // Not under the thread checker: its allocator keeps caches and shadow
  // memory for every thread that touches a buffer, I/O threads included.
#ifndef __SANITIZE_THREAD__
  EXPECT_LT(residentKiB() - before, 32 * 1024);
#endif
  expectWellBehavedClient();
}

// After the login the small bound is lifted (the connection's budget
// applies): a bundle of flushes that arrives in many frames is answered.
TEST_F(HostileClientTest, TheBoundIsLiftedAfterLogin)
{
  fixture.settings.setTcpHandshakeUnfinishedBytes(512);
  ASSERT_TRUE(fixture.start());
  RawEngine::Client client;
  ASSERT_TRUE(client.connectTo(fixture.port()));
  client.setFramePayloadLimit(100);
  const auto login = client.login();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->credentials.result, 0);
  QByteArray flushes;
  for (uint32_t id = 1; id <= 200; ++id)
    flushes += RawEngine::flush(id);
  ASSERT_GT(flushes.size(), 512);
  ASSERT_TRUE(client.send(10, flushes));
  int answered = 0;
  while (answered < 200 && client.waitFor(MESSAGE_FLUSH_RESPONSE))
    ++answered;
  EXPECT_EQ(answered, 200);
  EXPECT_TRUE(client.isOpen());
}

// A guest that sends the start of a large message and then stalls is closed
// once no frame of it came for "tcp/unfinished-message-timeout-ms", with one
// line for the episode, while a bystander is served before and after.
TEST_F(HostileClientTest, StalledUnfinishedMessageClosesTheConnection)
{
  fixture.settings.setTcpUnfinishedMessageTimeoutMs(1500);
  ASSERT_TRUE(fixture.start());
  LogCapture log;
  RawEngine::Client stalled[2];
  for (RawEngine::Client& client : stalled)
  {
    ASSERT_TRUE(client.connectTo(fixture.port()));
    const auto login = client.login();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->credentials.result, 0);
    ASSERT_TRUE(client.sendUnfinished(10, 4 * 1024 * 1024));
  }
  expectWellBehavedClient();
  for (RawEngine::Client& client : stalled)
    EXPECT_TRUE(client.waitClosed(20000));
  EXPECT_EQ(countContaining(log.texts(Torvik::Trace::ERROR), QStringLiteral("had no frame for")), 1)
    << log.texts(Torvik::Trace::ERROR).join('\n').toStdString();
  expectWellBehavedClient();
}

// A client that sends pings but never reads the replies: once the output it
// left unread passes "tcp/max-unsent-bytes" the connection is closed with
// the reason, and the server's memory stays near the bound.
TEST_F(HostileClientTest, NonReadingClientIsClosedAtTheOutputBound)
{
  fixture.settings.setTcpMaxUnsentBytes(1024 * 1024);
  // The peer reads nothing, so it never answers the server's own pings: on a
  // loaded machine the heartbeat's time-out (20 s) could close the connection
  // before the output bound does, so it is set above the wait.
  fixture.settings.setHeartBeatTimeout(120.0);
  ASSERT_TRUE(fixture.start());
  LogCapture log;
  [[maybe_unused]] const long before = residentKiB();
  RawPeer peer;
  ASSERT_TRUE(peer.open(fixture));
  // The peer stops reading once one byte is buffered. Its kernel receive
  // buffer keeps the size it was connected with: shrinking it on an open
  // connection leaves the server sending past the new window, the peer's
  // kernel drops those segments with the window updates they carry, and both
  // ends can wait for each other in back-off until the test's time-out.
  peer.socket.setReadBufferSize(1);
  QByteArray pings;
  for (unsigned i = 0; i < 8192; ++i)
    pings += frame(61001, i, 1, QByteArray());
  const QString reason = QStringLiteral("more than the limit of 1048576: closing the connection to 127.0.0.1");
  QElapsedTimer timer;
  timer.start();
  // The kernel's socket buffers on loopback take several MiB before the
  // server's own queue starts to grow, so on a loaded machine reaching the
  // bound takes a while: the wait is for the close, bounded generously.
  while (countContaining(log.texts(Torvik::Trace::ERROR), reason) == 0 && timer.elapsed() < 60000)
  {
    if (peer.socket.bytesToWrite() < 4 * pings.size())
      peer.socket.write(pings);
    fixture.processEvents(1);
  }
  EXPECT_EQ(countContaining(log.texts(Torvik::Trace::ERROR), reason), 1);
  // Not under the thread checker: its allocator keeps caches and shadow
  // memory for every thread that touches a buffer, I/O threads included.
#ifndef __SANITIZE_THREAD__
  EXPECT_LT(residentKiB() - before, 64 * 1024);
#endif
  expectWellBehavedClient();
}

// At the process's descriptor limit the listener logs once why it cannot
// accept, rests instead of retrying at once (the main thread stays nearly
// idle), and accepts again once descriptors are free.
TEST_F(HostileClientTest, DescriptorLimitPausesTheListener)
{
  ASSERT_TRUE(fixture.start());
  // Everything the start sets off in the background (the asset store's
  // pass over its folder on a pool thread of its own) has run before the
  // descriptors run out: a thread that starts later cannot make its wake-up
  // pipe, which ends the process.
  ASSERT_TRUE(fixture.waitUntil([&] { return fixture.tandel().isReady(); }));
  if (const auto assets = fixture.tandel().assetStorage())
    (void)assets->item(QByteArray(32, 0)); // waits for the pass
  // Tasks queued by the start meanwhile start their pool threads now, and a
  // thread on a busy machine may first run long after it was made: the
  // descriptors are filled only once the same set of threads was seen twice
  // in a row, every one of them asleep (the event loop runs in between, so
  // queued work that starts threads runs too).
  std::vector<int> seen;
  ASSERT_TRUE(fixture.waitUntil(
    [&] {
      std::vector<int> others = TestSupport::threadsNamed("");
      std::erase(others, TestSupport::systemThreadId());
      std::ranges::sort(others);
      const bool settled = others == seen && (others.empty() || TestSupport::waitUntilBlocked(others, 0));
      seen = std::move(others);
      return settled;
    },
    std::chrono::seconds(20)))
    << "the server's threads did not all come to rest";
  LogCapture log;
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit lowered = original;
  lowered.rlim_cur = rlim_t(probe + 64);
  ASSERT_LE(lowered.rlim_cur, original.rlim_max);

  const int pending = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(pending, 0);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
    fillers.push_back(fd);
  const auto release = [&] {
    for (const int fd : fillers)
      ::close(fd);
    fillers.clear();
    setrlimit(RLIMIT_NOFILE, &original);
  };

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(fixture.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection in the listen backlog; the server
  // cannot take it.
  const bool connected = ::connect(pending, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;

  rusage start{};
  getrusage(RUSAGE_THREAD, &start);
  QElapsedTimer wall;
  wall.start();
  // The loop blocks in the dispatcher while nothing is due, as the server's
  // does. Not a nested loop's exec: after a QCoreApplication::exit elsewhere
  // in this process (a server's exit on a lost database, in another test)
  // that returns at once until the application's own loop ran again.
  bool second = false;
  QTimer::singleShot(1000, [&second] { second = true; });
  while (!second)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  rusage end{};
  getrusage(RUSAGE_THREAD, &end);
  const double elapsed = double(wall.elapsed()) / 1000.0;
  release();

  ASSERT_TRUE(connected);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  const double cpu = seconds(end.ru_utime) + seconds(end.ru_stime) - seconds(start.ru_utime) - seconds(start.ru_stime);
  EXPECT_LT(cpu, 0.3 * elapsed);
  EXPECT_EQ(countContaining(log.texts(Torvik::Trace::ERROR), "TandelServer::acceptError # Cannot accept a native "
                                                             "client: "),
            1)
    << log.texts().join('\n').toStdString();
  expectWellBehavedClient();
  ::close(pending);
}

// A client's protocol names reach the log escaped: a line feed in one cannot
// start a forged line.
TEST_F(HostileClientTest, ClientProtocolNamesAreLoggedEscaped)
{
  ASSERT_TRUE(fixture.start());
  LogCapture log;
  RawEngine::Client client;
  ASSERT_TRUE(client.connectTo(fixture.port()));
  ASSERT_TRUE(client.send(0, RawEngine::initKey(RawEngine::sharedInitKey()) +
                               RawEngine::connect({QByteArray("9.9\nERROR forged\x1b[2J")})));
  const auto response = client.waitFor(MESSAGE_HAND_SHAKE_CONNECT_RESPONSE);
  ASSERT_TRUE(response);
  EXPECT_NE(response->result, 1);
  EXPECT_TRUE(fixture.waitUntil(
    [&] { return log.contains(Torvik::Trace::ERROR, "too old client (9.9\\nERROR forged\\x1b[2J < "); },
    std::chrono::seconds(5)));
  for (const QString& text : log.texts())
    EXPECT_FALSE(text.contains('\n') || text.contains(QChar(0x1b))) << text.toStdString();
}
