// Tests of the TCP and UDP sockets over the loopback address.
#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/net/SocketUtilPosix.hpp>
#include <Torvik/net/SocketWrapper.hpp>
#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/net/TCPSocket.hpp>
#include <Torvik/net/UDPSocket.hpp>

#include <TestSupport/ThreadState.hpp>

#include <QtCore/QString>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Torvik::TCPServerSocket;
using Torvik::TCPSocket;
using Torvik::UDPSocket;

namespace
{
  using Clock = std::chrono::steady_clock;

  long long msSince(Clock::time_point start)
  {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }

  int localPort(int fd)
  {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return -1;
    return ntohs(address.sin_port);
  }

  /// A port that the system just handed out for a datagram socket on the
  /// loopback address; free unless someone takes it in between.
  int spareUdpPort()
  {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int port = localPort(fd);
    ::close(fd);
    return port;
  }

  std::vector<char> pattern(size_t size, int seed)
  {
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) & 0xff);
    return bytes;
  }

  /// A listening socket on 127.0.0.1 with a system-chosen port, and one
  /// connection to it seen from both ends.
  class TcpPair : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_EQ(server.open("127.0.0.1", 0, 4), 0);
      port = localPort(server.socket());
      ASSERT_GT(port, 0);
      ASSERT_EQ(client.open("127.0.0.1", port), 0);
      accepted.reset(server.accept());
      ASSERT_TRUE(accepted);
      ASSERT_TRUE(accepted->isOpen());
    }

    TCPServerSocket server;
    TCPSocket client;
    std::unique_ptr<TCPSocket> accepted;
    int port = 0;
  };
} // namespace

// Bytes cross the connection both ways intact, with counters that add up.
TEST_F(TcpPair, CarriesBytesBothWays)
{
  // More than the system buffers hold, so writer and reader must overlap.
  const std::vector<char> up = pattern(3 * 1024 * 1024 + 17, 1);
  const std::vector<char> down = pattern(2 * 1024 * 1024 + 5, 7);

  int written = 0;
  std::thread writer([&] { written = client.write(up.data(), static_cast<int>(up.size())); });
  std::vector<char> received(up.size());
  EXPECT_EQ(accepted->read(received.data(), static_cast<int>(received.size()), true), static_cast<int>(up.size()));
  writer.join();
  EXPECT_EQ(written, static_cast<int>(up.size()));
  EXPECT_TRUE(received == up);

  std::thread answer([&] { written = accepted->write(down.data(), static_cast<int>(down.size())); });
  std::vector<char> back(down.size());
  EXPECT_EQ(client.read(back.data(), static_cast<int>(back.size()), TCPSocket::ReadWaitAll),
            static_cast<int>(down.size()));
  answer.join();
  EXPECT_TRUE(back == down);

  EXPECT_EQ(client.txBytes(), up.size());
  EXPECT_EQ(client.rxBytes(), down.size());
  EXPECT_EQ(accepted->rxBytes(), up.size());
  EXPECT_EQ(accepted->txBytes(), down.size());
  EXPECT_EQ(client.port(), port);
  EXPECT_EQ(client.host(), QStringLiteral("127.0.0.1"));
  EXPECT_FALSE(client.isHungUp());
}

TEST_F(TcpPair, ReadModes)
{
  char buffer[100];
  // Nothing pending: a non-blocking read returns at once with nothing.
  EXPECT_EQ(accepted->read(buffer, sizeof buffer, TCPSocket::ReadNonBlocking), 0);
  EXPECT_EQ(accepted->read(buffer, sizeof buffer, false), 0);
  EXPECT_TRUE(accepted->isOpen());

  // Waiting for the first bytes takes only what arrived.
  ASSERT_EQ(client.write("0123456789", 10), 10);
  EXPECT_EQ(accepted->read(buffer, sizeof buffer, TCPSocket::ReadWaitFirst), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");

  // A non-blocking read takes what is there, up to the count.
  ASSERT_EQ(client.write("abcdef", 6), 6);
  ASSERT_TRUE(accepted->isPendingInput(5000000));
  EXPECT_EQ(accepted->read(buffer, 4, TCPSocket::ReadNonBlocking), 4);
  EXPECT_EQ(accepted->read(buffer + 4, 10, TCPSocket::ReadNonBlocking), 2);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

// The peer closing makes read return what came before and close this end.
TEST_F(TcpPair, PeerCloseEndsRead)
{
  ASSERT_EQ(client.write("hello", 5), 5);
  EXPECT_TRUE(client.close());
  EXPECT_FALSE(client.close());
  EXPECT_FALSE(client.isOpen());
  EXPECT_TRUE(client.isHungUp());

  char buffer[100];
  EXPECT_EQ(accepted->read(buffer, sizeof buffer, TCPSocket::ReadWaitAll), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_FALSE(accepted->isOpen());
  EXPECT_EQ(accepted->read(buffer, sizeof buffer, true), -1);
}

// Writing to a peer that is gone is eventually seen as a hang-up.
TEST_F(TcpPair, HangUpAfterPeerLeaves)
{
  EXPECT_FALSE(accepted->isHungUp());
  client.close();
  const auto start = Clock::now();
  bool hungUp = false;
  while (!hungUp && msSince(start) < 5000)
  {
    // The first write after the peer closed draws a reset.
    accepted->write("x", 1);
    hungUp = accepted->isHungUp();
    if (!hungUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(hungUp);
}

// The peer's orderly close, or its half-close, reads as a hang-up without
// any write drawing a reset.
TEST_F(TcpPair, OrderlyCloseIsHangUp)
{
  const auto waitForHangUp = [](const TCPSocket& socket) {
    const auto start = Clock::now();
    while (!socket.isHungUp() && msSince(start) < 5000)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return socket.isHungUp();
  };
  EXPECT_FALSE(accepted->isHungUp());
  EXPECT_FALSE(client.isHungUp());

  // Half-close: the client stops sending but can still read.
  TCPSocket second;
  ASSERT_EQ(second.open("127.0.0.1", port), 0);
  std::unique_ptr<TCPSocket> secondAccepted(server.accept());
  ASSERT_TRUE(secondAccepted);
  ASSERT_EQ(::shutdown(second.fd(), SHUT_WR), 0);
  EXPECT_TRUE(waitForHangUp(*secondAccepted));
  EXPECT_TRUE(secondAccepted->isOpen());

  client.close();
  EXPECT_TRUE(waitForHangUp(*accepted));
  EXPECT_TRUE(accepted->isOpen());
}

TEST_F(TcpPair, BadCountsAndClosedSockets)
{
  char buffer[4] = {};
  EXPECT_EQ(client.write(buffer, 0), -1);
  EXPECT_EQ(client.read(buffer, 0, true), -1);
  EXPECT_EQ(client.read(buffer, -3, TCPSocket::ReadNonBlocking), -1);
  EXPECT_TRUE(client.isOpen());

  TCPSocket never;
  EXPECT_FALSE(never.isOpen());
  EXPECT_EQ(never.fd(), -1);
  EXPECT_EQ(never.write(buffer, 4), -1);
  EXPECT_EQ(never.read(buffer, 4, true), -1);
  EXPECT_FALSE(never.isPendingInput(1000));
  EXPECT_TRUE(never.isHungUp());
  EXPECT_FALSE(never.close());
}

// A moved socket carries the connection; the source is left closed.
TEST_F(TcpPair, MoveTakesTheConnection)
{
  TCPSocket moved(std::move(client));
  EXPECT_FALSE(client.isOpen());
  EXPECT_FALSE(client.close());
  ASSERT_TRUE(moved.isOpen());
  EXPECT_EQ(moved.write("ab", 2), 2);
  char buffer[2];
  EXPECT_EQ(accepted->read(buffer, 2, true), 2);

  TCPSocket other;
  other = std::move(moved);
  EXPECT_TRUE(other.isOpen());
  EXPECT_FALSE(moved.isOpen());
  // A moved-from socket can be opened again.
  EXPECT_EQ(client.open("127.0.0.1", port), 0);
  EXPECT_TRUE(client.isOpen());
}

// Settings made before open take effect on the next connection.
TEST(SocketTest, SettingsBeforeOpen)
{
  TCPServerSocket server;
  ASSERT_EQ(server.open(nullptr, 0, 4), 0); // a null host is the loopback address
  const int port = localPort(server.socket());

  TCPSocket client;
  EXPECT_TRUE(client.setNoDelay(true));
  EXPECT_TRUE(client.setSendTimeout(1500));
  ASSERT_EQ(client.open("127.0.0.1", port), 0);
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  ASSERT_EQ(::getsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_NE(noDelay, 0);
  timeval tv{};
  length = sizeof tv;
  ASSERT_EQ(::getsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, &length), 0);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_GE(tv.tv_usec, 400000);

  // An accepted socket starts with the settings off.
  std::unique_ptr<TCPSocket> accepted(server.accept());
  ASSERT_TRUE(accepted);
  length = sizeof noDelay;
  ASSERT_EQ(::getsockopt(accepted->fd(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_EQ(noDelay, 0);
  EXPECT_TRUE(accepted->setNoDelay(true));
}

// Waits on silent sockets end after their time-out (generous bounds).
TEST_F(TcpPair, TimeOutsOnSilentSockets)
{
  auto start = Clock::now();
  EXPECT_FALSE(accepted->isPendingInput(300000));
  long long elapsed = msSince(start);
  EXPECT_GE(elapsed, 280);
  EXPECT_LT(elapsed, 5000);

  // A microsecond still waits (at least a millisecond).
  start = Clock::now();
  EXPECT_FALSE(accepted->isPendingInput(1));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count(), 900);

  start = Clock::now();
  EXPECT_FALSE(server.isPendingConnection(300000));
  elapsed = msSince(start);
  EXPECT_GE(elapsed, 280);
  EXPECT_LT(elapsed, 5000);

  // A whole frame that does not come: the tagged-data reader gives up.
  Torvik::BinaryData frame;
  start = Clock::now();
  EXPECT_FALSE(frame.read(*accepted, 300));
  elapsed = msSince(start);
  EXPECT_GE(elapsed, 280);
  EXPECT_LT(elapsed, 5000);
  EXPECT_TRUE(accepted->isOpen());

  // A pending connection shows up within the wait.
  TCPSocket second;
  ASSERT_EQ(second.open("127.0.0.1", port), 0);
  EXPECT_TRUE(server.isPendingConnection(5000000));
  std::unique_ptr<TCPSocket> secondAccepted(server.accept());
  EXPECT_TRUE(secondAccepted);
}

// A send time-out bounds the whole write to a peer that never reads, to the
// millisecond (sub-second time-outs included).
TEST_F(TcpPair, SendTimeOutStopsWrite)
{
  const std::vector<char> big(64 * 1024 * 1024, 'x');
  uint32_t sent = 0;
  for (const int timeoutMs : {500, 1250})
  {
    SCOPED_TRACE(timeoutMs);
    ASSERT_TRUE(client.setSendTimeout(timeoutMs));
    const auto start = Clock::now();
    const int written = client.write(big.data(), static_cast<int>(big.size()));
    const long long elapsed = msSince(start);
    EXPECT_GE(written, 0);
    EXPECT_LT(written, static_cast<int>(big.size()));
    EXPECT_GE(elapsed, timeoutMs - 20);
    EXPECT_LT(elapsed, timeoutMs + 400);
    EXPECT_TRUE(client.isOpen());
    sent += static_cast<uint32_t>(written);
    EXPECT_EQ(client.txBytes(), sent);
  }
}

// Closing from another thread releases a writer stalled on a full peer.
TEST_F(TcpPair, CloseFromAnotherThreadReleasesWriter)
{
  const std::vector<char> big(64 * 1024 * 1024, 'x');
  std::atomic<int> written{-2};
  std::thread writer([&] { written = client.write(big.data(), static_cast<int>(big.size())); });
  ASSERT_TRUE(accepted->isPendingInput(10000000));
  const auto start = Clock::now();
  EXPECT_TRUE(client.close());
  writer.join();
  EXPECT_LT(msSince(start), 10000);
  EXPECT_GE(written, 0);
  EXPECT_LT(written, static_cast<int>(big.size()));
}

// Closing from another thread releases a thread blocked in read or accept.
TEST_F(TcpPair, CloseFromAnotherThreadReleasesWaiters)
{
  std::atomic<int> readResult{-2};
  std::atomic<int> reading{0};
  std::thread reader([&] {
    reading = TestSupport::systemThreadId();
    char buffer[16];
    readResult = accepted->read(buffer, sizeof buffer, TCPSocket::ReadWaitAll);
  });
  std::atomic<bool> acceptReturned{false};
  std::atomic<int> accepting{0};
  TCPSocket* acceptResult = reinterpret_cast<TCPSocket*>(1);
  std::thread acceptor([&] {
    accepting = TestSupport::systemThreadId();
    acceptResult = server.accept();
    acceptReturned = true;
  });
  while (!reading || !accepting)
    std::this_thread::yield();
  // Both sleep in their calls before the closes.
  EXPECT_TRUE(TestSupport::waitUntilBlocked({reading.load(), accepting.load()}));
  EXPECT_EQ(readResult, -2);
  EXPECT_FALSE(acceptReturned);
  const auto start = Clock::now();
  EXPECT_TRUE(accepted->close());
  EXPECT_TRUE(server.close());
  reader.join();
  acceptor.join();
  EXPECT_LT(msSince(start), 10000);
  EXPECT_EQ(readResult, 0);
  EXPECT_TRUE(acceptReturned);
  EXPECT_EQ(acceptResult, nullptr);
  EXPECT_EQ(server.port(), 0);
  EXPECT_TRUE(server.host().isEmpty());
}

// Tagged data sent as one frame arrives whole.
TEST_F(TcpPair, BinaryDataFrameArrivesWhole)
{
  Torvik::BinaryData sent;
  sent.writeInt32(42);
  sent.writeString("over the loopback");
  const std::vector<char> blob = pattern(1024 * 1024, 3);
  sent.writeBlob(blob.data(), static_cast<int>(blob.size()));
  sent.writeFloat64(2.5);

  bool sentOk = false;
  std::thread writer([&] { sentOk = sent.write(client); });
  Torvik::BinaryData received;
  ASSERT_TRUE(received.read(*accepted, 10000));
  writer.join();
  EXPECT_TRUE(sentOk);
  EXPECT_EQ(received.pos(), 0);
  EXPECT_EQ(received.total(), sent.pos());

  bool ok = false;
  EXPECT_EQ(received.readInt32(&ok), 42);
  EXPECT_TRUE(ok);
  QString text;
  EXPECT_TRUE(received.readString(text));
  EXPECT_EQ(text, QStringLiteral("over the loopback"));
  std::vector<uint8_t> blobBack;
  ASSERT_TRUE(received.readBlob(blobBack));
  EXPECT_TRUE(std::equal(blobBack.begin(), blobBack.end(), blob.begin(), blob.end(),
                         [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
  EXPECT_EQ(received.readFloat64(&ok), 2.5);
  EXPECT_TRUE(ok);
}

TEST(SocketTest, OpenFailuresReturnSystemCodes)
{
  TCPServerSocket holder;
  ASSERT_EQ(holder.open("0.0.0.0", 0, 4), 0);
  const int port = localPort(holder.socket());

  // A port that a listening socket holds cannot be bound again.
  int fd = 123;
  QString errorText;
  const int rc = Torvik::SocketUtilPosix::bindOrConnectSocket(fd, "0.0.0.0", port, errorText, true, AF_INET,
                                                              SOCK_STREAM, IPPROTO_TCP, 0);
  EXPECT_EQ(rc, EADDRINUSE);
  EXPECT_EQ(fd, -1);
  const QString prefix = QStringLiteral("bind(0.0.0.0, %1) failed: ").arg(port);
  EXPECT_TRUE(errorText.startsWith(prefix)) << errorText.toStdString();
  EXPECT_TRUE(errorText.endsWith(QString::fromLocal8Bit(std::strerror(EADDRINUSE)))) << errorText.toStdString();

  TCPServerSocket second;
  EXPECT_EQ(second.open("127.0.0.1", port, 4), EADDRINUSE);
  EXPECT_FALSE(second.isOpen());
  EXPECT_EQ(second.accept(), nullptr);
  EXPECT_FALSE(second.isPendingConnection(1000));

  // Nobody listens once the holder is closed.
  ASSERT_TRUE(holder.close());
  TCPSocket client;
  EXPECT_EQ(client.open("127.0.0.1", port), ECONNREFUSED);
  EXPECT_FALSE(client.isOpen());

  // A name that cannot be looked up fails with -1 and says so.
  EXPECT_EQ(Torvik::SocketUtilPosix::bindOrConnectSocket(fd, "no such host.invalid", port, errorText, false, AF_INET,
                                                         SOCK_STREAM, IPPROTO_TCP, 0),
            -1);
  EXPECT_TRUE(errorText.startsWith(QStringLiteral("getaddrinfo: "))) << errorText.toStdString();

  // takeSocket hands the descriptor over and leaves the object closed.
  ASSERT_EQ(holder.open("127.0.0.1", 0, 4), 0);
  const int taken = holder.takeSocket();
  EXPECT_GE(taken, 0);
  EXPECT_FALSE(holder.isOpen());
  EXPECT_EQ(holder.host(), QStringLiteral("127.0.0.1"));
  ::close(taken);
}

TEST(SocketTest, ErrorTexts)
{
  EXPECT_TRUE(SocketWrapper::startup());
  EXPECT_STREQ(SocketWrapper::strerror(ECONNREFUSED), std::strerror(ECONNREFUSED));
  const char* first = SocketWrapper::strerror(EADDRINUSE);
  EXPECT_EQ(std::strchr(first, '\n'), nullptr);
  // Each thread has its own text.
  std::string other;
  std::thread([&] { other = SocketWrapper::strerror(ENOENT); }).join();
  EXPECT_STREQ(first, std::strerror(EADDRINUSE));
  EXPECT_EQ(other, std::strerror(ENOENT));
}

TEST(SocketTest, UdpDatagrams)
{
  const int port = spareUdpPort();
  UDPSocket server;
  ASSERT_EQ(server.openServer(port), 0); // the loopback address only
  UDPSocket client;
  ASSERT_EQ(client.openClient("127.0.0.1", port), 0);

  char buffer[64] = {};
  // Nothing there yet: a read that neither waits nor reads all returns 0.
  EXPECT_EQ(server.read(buffer, sizeof buffer, false), 0);

  ASSERT_EQ(client.write("hello", 5), 5);
  EXPECT_TRUE(server.isPendingInput(5000000));
  // Without read-all, one datagram is one read.
  EXPECT_EQ(server.read(buffer, sizeof buffer, true), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  // With read-all, datagrams are gathered until the count is complete.
  ASSERT_EQ(client.write("abc", 3), 3);
  ASSERT_EQ(client.write("defg", 4), 4);
  EXPECT_EQ(server.read(buffer, 7, false, true), 7);
  EXPECT_EQ(std::string(buffer, 7), "abcdefg");

  // Writes above 32767 bytes go out as several datagrams.
  const std::vector<char> big = pattern(40000, 5);
  std::vector<char> back(big.size());
  ASSERT_TRUE(server.setReceiveBufferSize(1024 * 1024));
  ASSERT_EQ(client.write(big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
  EXPECT_EQ(server.read(back.data(), 32767, true), 32767);
  EXPECT_EQ(server.read(back.data() + 32767, static_cast<int>(big.size()) - 32767, true),
            static_cast<int>(big.size()) - 32767);
  EXPECT_TRUE(back == big);

  // Counts and sockets that cannot be written.
  EXPECT_EQ(client.write(buffer, 0), 0);
  EXPECT_EQ(client.write(buffer, -1), -1);
  EXPECT_EQ(server.write("x", 1), -1); // bound, not connected
  EXPECT_EQ(server.read(buffer, -1, true), -1);

  EXPECT_TRUE(client.close());
  EXPECT_FALSE(client.close());
  EXPECT_EQ(client.write("x", 1), -1);
  EXPECT_EQ(client.read(buffer, 1, false), -1);
  EXPECT_FALSE(client.setReceiveBufferSize(4096));
  EXPECT_TRUE(server.close());
  EXPECT_FALSE(server.isOpen());
}

// writeDatagram sends one datagram whatever its size, up to the UDP limit.
TEST(SocketTest, UdpWholeDatagrams)
{
  const int port = spareUdpPort();
  int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int size = 1024 * 1024;
  ASSERT_EQ(::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
  UDPSocket client;
  ASSERT_EQ(client.openClient("127.0.0.1", port), 0);
  for (int bytes : {1, 32767, 32768, 40000, 65507})
  {
    SCOPED_TRACE(bytes);
    const std::vector<char> data = pattern(static_cast<size_t>(bytes), 3);
    ASSERT_EQ(client.writeDatagram(data.data(), bytes), bytes);
    std::vector<char> back(70000);
    const ssize_t n = ::recv(receiver, back.data(), back.size(), 0);
    ASSERT_EQ(n, bytes);
    back.resize(static_cast<size_t>(n));
    EXPECT_TRUE(back == data);
  }
  const std::vector<char> tooBig(65508);
  EXPECT_EQ(client.writeDatagram(tooBig.data(), 65508), -1);
  EXPECT_EQ(client.writeDatagram(tooBig.data(), -1), -1);
  UDPSocket bound;
  ASSERT_EQ(bound.openServer(spareUdpPort()), 0);
  EXPECT_EQ(bound.writeDatagram("x", 1), -1);
  ::close(receiver);
}

TEST(SocketTest, UdpTimeOuts)
{
  const int port = spareUdpPort();
  UDPSocket server;
  ASSERT_EQ(server.openServer(port, "127.0.0.1"), 0);
  auto start = Clock::now();
  EXPECT_FALSE(server.isPendingInput(300000));
  const long long elapsed = msSince(start);
  EXPECT_GE(elapsed, 280);
  EXPECT_LT(elapsed, 5000);

  // Closing a bound socket from another thread releases a waiting reader
  // within one bounded wait.
  std::atomic<int> result{-2};
  std::atomic<int> reading{0};
  std::thread reader([&] {
    reading = TestSupport::systemThreadId();
    char buffer[8];
    result = server.read(buffer, sizeof buffer, true);
  });
  while (!reading)
    std::this_thread::yield();
  // The reader sleeps in its read before the close.
  EXPECT_TRUE(TestSupport::waitUntilBlocked(reading.load()));
  EXPECT_EQ(result, -2);
  start = Clock::now();
  EXPECT_TRUE(server.close());
  reader.join();
  EXPECT_LT(msSince(start), 10000);
  EXPECT_EQ(result, 0);
}
