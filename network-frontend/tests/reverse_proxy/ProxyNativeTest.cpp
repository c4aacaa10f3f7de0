// Native clients through the public port on 127.0.0.1: forwarding byte for
// byte, the real address and backlog queries, refusals, start failures.
#include "reverse_proxy/ProxyTestSupport.hpp"
#include "server/FrontendTestSupport.hpp"

#include <reverse_proxy/admission/Classify.hpp>
#include <reverse_proxy/admission/ConnectionAdmission.hpp>
#include <reverse_proxy/core/ProxyTCP.hpp>
#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/tls/ProxyTLS.hpp>

#include <TestSupport/LoopbackListener.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace ProxyTest;
using FrontendTest::LogRecorder;
using FrontendTest::waitFor;

namespace
{
  std::string nativeSettings(uint16_t enginePort, const std::string& extra = "")
  {
    return "{\"Host\": \"127.0.0.1\", \"Port\": 0, \"TessaryServerPort\": " + std::to_string(enginePort) + extra + "}";
  }

  int32_t realIp(uint16_t port, std::string& address)
  {
    char buffer[256] = {};
    size_t size = sizeof buffer;
    const int32_t found = GetReverseProxyRealIp(port, buffer, &size);
    address = found == 1 ? buffer : "";
    return found;
  }

  bool backlog(uint16_t port, int32_t& buffered, uint32_t& isb)
  {
    buffered = 0;
    isb = 131072;
    return GetReverseProxyOverlappedInfo(port, &buffered, &isb) == 1;
  }

  // Deterministic bytes of a stream at any offset, so that a loss, a
  // repetition or a reordering shows at its position.
  void patternAt(uint64_t offset, char* out, size_t n, uint64_t seed)
  {
    for (size_t i = 0; i < n; ++i)
    {
      uint64_t x = ((offset + i) >> 3) + seed;
      x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
      x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
      x ^= x >> 31;
      out[i] = char(x >> (((offset + i) & 7) * 8));
    }
  }

  // Sends `total` pattern bytes.
  bool sendPattern(int fd, uint64_t total, uint64_t seed)
  {
    std::vector<char> chunk(256 * 1024);
    for (uint64_t sent = 0; sent < total;)
    {
      const size_t n = size_t(std::min<uint64_t>(chunk.size(), total - sent));
      patternAt(sent, chunk.data(), n, seed);
      if (!writeAll(fd, std::string_view(chunk.data(), n)))
        return false;
      sent += n;
    }
    return true;
  }

  // Receives `total` bytes and compares them with the pattern; the offset of
  // the first difference, or `total` when all arrived equal.
  uint64_t receivePattern(int fd, uint64_t total, uint64_t seed)
  {
    std::vector<char> chunk(256 * 1024);
    std::vector<char> expected(chunk.size());
    uint64_t received = 0;
    while (received < total)
    {
      const ssize_t n = ::recv(fd, chunk.data(), size_t(std::min<uint64_t>(chunk.size(), total - received)), 0);
      if (n <= 0)
        return received;
      patternAt(received, expected.data(), size_t(n), seed);
      if (std::memcmp(chunk.data(), expected.data(), size_t(n)) != 0)
      {
        for (ssize_t i = 0; i < n; ++i)
          if (chunk[size_t(i)] != expected[size_t(i)])
            return received + uint64_t(i);
      }
      received += uint64_t(n);
    }
    return received;
  }

  class ProxyNative : public ::testing::Test
  {
  protected:
    void SetUp() override { reverse_proxy::forgetTlsConfig(); }

    LogRecorder log;
    FakeEngine engine;
  };
}

// A client from 127.0.0.2 reaches the engine with exactly its bytes; the
// engine learns its address at the accept, and both queries answer until
// the connection ends, then 0.
TEST_F(ProxyNative, forwardsBytesAndAnswersTheQueries)
{
  RunningProxy proxy(nativeSettings(engine.port()), log.table());
  const uint16_t port = proxy.port();
  ASSERT_NE(port, 0);

  const int client = connectFrom("127.0.0.2", "127.0.0.1", port);
  const std::string offer = "brisko-protocol-offer:1.0\n";
  ASSERT_TRUE(writeAll(client, offer));
  const auto connection = engine.next();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->realIp, "127.0.0.2");
  EXPECT_EQ(readExactly(connection->fd, offer.size()), offer);

  std::string address;
  EXPECT_EQ(realIp(connection->peerPort, address), 1);
  EXPECT_EQ(address, "127.0.0.2");
  int32_t buffered = -1;
  uint32_t isb = 0;
  EXPECT_TRUE(backlog(connection->peerPort, buffered, isb));
  EXPECT_GE(buffered, 0);
  EXPECT_GT(isb, 0u);

  ASSERT_TRUE(writeAll(connection->fd, "answer"));
  EXPECT_EQ(readExactly(client, 6), "answer");

  // The client leaves: the engine sees the end, closes, and the entry goes.
  ::close(client);
  std::string rest;
  EXPECT_TRUE(readUntilClosed(connection->fd, rest));
  EXPECT_EQ(rest, "");
  ::close(connection->fd);
  connection->fd = -1;
  EXPECT_TRUE(waitFor([&] { return realIp(connection->peerPort, address) == 0; }));
  EXPECT_FALSE(backlog(connection->peerPort, buffered, isb));
  EXPECT_EQ(proxy.stop(), 0);
  EXPECT_TRUE(log.has("info: Reverse proxy shutdown successful"));
}

// The engine ends first: what it sent still reaches the client, which then
// sees the end; the entry goes.
TEST_F(ProxyNative, engineCloseEndsTheClientAfterItsBytes)
{
  RunningProxy proxy(nativeSettings(engine.port()), log.table());
  const int client = connectFrom("127.0.0.1", "127.0.0.1", proxy.port());
  ASSERT_TRUE(writeAll(client, "brisko-x"));
  const auto connection = engine.next();
  ASSERT_TRUE(connection);
  ASSERT_EQ(readExactly(connection->fd, 8), "brisko-x");
  const std::string last(300 * 1024, 'z');
  ASSERT_TRUE(writeAll(connection->fd, last));
  ::close(connection->fd);
  connection->fd = -1;
  std::string received;
  EXPECT_TRUE(readUntilClosed(client, received));
  EXPECT_EQ(received, last);
  std::string address;
  EXPECT_TRUE(waitFor([&] { return realIp(connection->peerPort, address) == 0; }));
  ::close(client);
}

// The address buffer: 12 characters do not fit 9 bytes (-1, size 13), then
// fit 13; an IPv6 client's address has no brackets.
TEST_F(ProxyNative, realAddressBuffers)
{
  RunningProxy proxy("{\"Host\": \"::\", \"Port\": 0, \"TessaryServerPort\": " + std::to_string(engine.port()) + "}",
                     log.table());
  const uint16_t port = proxy.port();
  ASSERT_NE(port, 0);

  const int client = connectFrom("127.0.10.200", "127.0.0.1", port);
  ASSERT_TRUE(writeAll(client, "brisko-1"));
  const auto connection = engine.next();
  ASSERT_TRUE(connection);
  char buffer[32];
  std::memset(buffer, 'k', sizeof buffer);
  size_t size = 9;
  EXPECT_EQ(GetReverseProxyRealIp(connection->peerPort, buffer, &size), -1);
  EXPECT_EQ(size, 13u);
  EXPECT_EQ(buffer[0], 'k');
  EXPECT_EQ(GetReverseProxyRealIp(connection->peerPort, buffer, &size), 1);
  EXPECT_STREQ(buffer, "127.0.10.200");

  const int client6 = connectFrom("::1", "::1", port);
  ASSERT_TRUE(writeAll(client6, "brisko-2"));
  const auto connection6 = engine.next();
  ASSERT_TRUE(connection6);
  EXPECT_EQ(connection6->realIp, "::1");

  size = sizeof buffer;
  EXPECT_EQ(GetReverseProxyRealIp(1, buffer, &size), 0);
  EXPECT_EQ(size, sizeof buffer);
  ::close(client);
  ::close(client6);
}

// 100 MB each way at once arrive byte-exact.
TEST_F(ProxyNative, hundredMegabytesEachWayArriveExact)
{
  RunningProxy proxy(nativeSettings(engine.port()), log.table());
  const int client = connectFrom("127.0.0.1", "127.0.0.1", proxy.port());
  ASSERT_TRUE(writeAll(client, "brisko-p"));
  const auto connection = engine.next();
  ASSERT_TRUE(connection);
  ASSERT_EQ(readExactly(connection->fd, 8), "brisko-p");

  constexpr uint64_t total = 100'000'000;
  std::thread up([&] { sendPattern(client, total, 1); });
  std::thread down([&] { sendPattern(connection->fd, total, 2); });
  uint64_t upReceived = 0;
  std::thread upReader([&] { upReceived = receivePattern(connection->fd, total, 1); });
  const uint64_t downReceived = receivePattern(client, total, 2);
  upReader.join();
  up.join();
  down.join();
  EXPECT_EQ(upReceived, total);
  EXPECT_EQ(downReceived, total);
  ::close(client);
}

// A client that does not read: the bytes the engine sends wait in the proxy
// and show as buffered; once the client reads them all, none are left.
TEST_F(ProxyNative, bufferedFollowsAStalledAndADrainedReader)
{
  RunningProxy proxy(nativeSettings(engine.port()), log.table());
  const int client = connectFrom("127.0.0.1", "127.0.0.1", proxy.port());
  int small = 16 * 1024;
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(writeAll(client, "brisko-p"));
  const auto connection = engine.next();
  ASSERT_TRUE(connection);
  ASSERT_EQ(readExactly(connection->fd, 8), "brisko-p");

  constexpr uint64_t total = 8 * 1024 * 1024;
  std::thread sender([&] { sendPattern(connection->fd, total, 3); });
  int32_t buffered = 0;
  uint32_t isb = 0;
  EXPECT_TRUE(waitFor([&] {
    return backlog(connection->peerPort, buffered, isb) && buffered >= int32_t(reverse_proxy::forwardQueueLimit);
  }))
    << buffered;
  EXPECT_EQ(receivePattern(client, total, 3), total);
  sender.join();
  EXPECT_TRUE(waitFor([&] { return backlog(connection->peerPort, buffered, isb) && buffered == 0; })) << buffered;
  ::close(client);
}

// A native client without TLS while TLS is required gets the refusal text,
// zero byte included, and the end.
TEST_F(ProxyNative, plainNativeIsRefusedWhileTlsIsRequired)
{
  const std::string folder = ::testing::TempDir() + "/proxy-refusal-" + std::to_string(::getpid());
  ASSERT_EQ(runCommand("mkdir -p " + folder + " && cd " + folder +
                       " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
                       "-subj /CN=localhost")
              .status,
            0);
  RunningProxy proxy(
    nativeSettings(engine.port(), ", \"SSLEnabled\": true, \"SslCertFile\": " + jsonText(folder + "/cert.pem") +
                                    ", \"SslKeyFile\": " + jsonText(folder + "/key.pem")),
    log.table());
  const int client = connectFrom("127.0.0.1", "127.0.0.1", proxy.port());
  ASSERT_TRUE(writeAll(client, "brisko-protocol-offer:"));
  std::string received;
  EXPECT_TRUE(readUntilClosed(client, received));
  EXPECT_EQ(received, std::string(reverse_proxy::unencryptedRefusal));
  EXPECT_EQ(received.back(), '\0');
  EXPECT_TRUE(log.hasPrefix("warning: Rejecting 127.0.0.1:"));
  EXPECT_FALSE(engine.next(std::chrono::milliseconds(0)));
  ::close(client);
  runCommand("rm -rf " + folder);
}

// Bytes that are neither native nor HTTP go to TLS termination; without a
// TLS configuration the client gets that refusal.
TEST_F(ProxyNative, otherBytesWithoutTlsGetTheSslRefusal)
{
  RunningProxy proxy(nativeSettings(engine.port()), log.table());
  const int client = connectFrom("127.0.0.1", "127.0.0.1", proxy.port());
  ASSERT_TRUE(writeAll(client, std::string("\x8f\x01\x00\x7f\xee\x10\x20\x30 and more", 17)));
  std::string received;
  EXPECT_TRUE(readUntilClosed(client, received));
  EXPECT_EQ(received, std::string(reverse_proxy::sslRefusal));
  EXPECT_TRUE(log.hasPrefix("error: Missing TLS config, can't serve TLS connection 127.0.0.1:"));
  ::close(client);
}

// Connections that wait for their first bytes are bounded in number and in
// time: one beyond the bound sheds the one that waited longest, a silent one
// ends at its deadline; each kind of close is logged once.
TEST_F(ProxyNative, waitingConnectionsAreBounded)
{
  RunningProxy proxy(nativeSettings(engine.port(), ", \"MaxPeekWaiting\": 2, \"PeekTimeoutSec\": 1"), log.table());
  const uint16_t port = proxy.port();
  const int64_t before = reverse_proxy::ConnectionAdmission::waiting();
  const int first = connectFrom("127.0.0.1", "127.0.0.1", port);
  ASSERT_TRUE(waitFor([&] { return reverse_proxy::ConnectionAdmission::waiting() == before + 1; }));
  const int second = connectFrom("127.0.0.1", "127.0.0.1", port);
  ASSERT_TRUE(waitFor([&] { return reverse_proxy::ConnectionAdmission::waiting() == before + 2; }));
  const int third = connectFrom("127.0.0.1", "127.0.0.1", port);
  std::string received;
  EXPECT_TRUE(readUntilClosed(first, received, std::chrono::milliseconds(900)));
  EXPECT_TRUE(log.hasPrefix("warning: ProxyTCP::proxyTCP # Closing connections that waited longest for their first "
                            "bytes: the queue is full: the first from 127.0.0.1:"));
  // The newest is served.
  ASSERT_TRUE(writeAll(third, "brisko-3"));
  const auto connection = engine.next();
  ASSERT_TRUE(connection);
  EXPECT_EQ(readExactly(connection->fd, 8), "brisko-3");
  // The silent one ends at its deadline.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(readUntilClosed(second, received));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  EXPECT_TRUE(waitFor([&] {
    return log.hasPrefix("warning: ProxyTCP::proxyTCP # Closing connections that sent no first bytes: Failed to  read "
                         "8 bytes of 127.0.0.1:");
  }));
  EXPECT_TRUE(waitFor([&] { return reverse_proxy::ConnectionAdmission::waiting() == before; }));
  for (const int fd : {first, second, third})
    ::close(fd);
}

namespace
{
  size_t linesStartingWith(const LogRecorder& log, const std::string& prefix)
  {
    const auto lines = log.lines();
    return size_t(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
}

// 5,000 silent connections from one address, with the default bounds: that
// address holds at most its share of the waiting places and descriptors,
// a client of another address is served at once, and the log has a few
// lines, not one per connection.
TEST_F(ProxyNative, silentFloodOfOneAddressLeavesOthersServed)
{
  RunningProxy proxy(nativeSettings(engine.port()), log.table());
  const uint16_t port = proxy.port();
  ASSERT_NE(port, 0);
  const int64_t descriptorsBefore = openDescriptors();
  [[maybe_unused]] const int64_t residentBefore = residentBytes();
  const int64_t waitingBefore = reverse_proxy::ConnectionAdmission::waiting();
  constexpr int flood = 5000;
  std::vector<int> silent;
  silent.reserve(flood);
  for (int i = 0; i < flood; ++i)
  {
    // Past the address's bound the proxy closes each connection at once: on
    // a loaded machine its reset can come before connect() returns.
    try
    {
      silent.push_back(connectFrom("127.0.0.1", "127.0.0.1", port));
    }
    catch (const std::runtime_error& error)
    {
      if (!std::string_view(error.what()).ends_with(std::strerror(ECONNRESET)))
        throw;
    }
  }

  const int bystander = connectFrom("127.0.0.2", "127.0.0.1", port);
  ASSERT_TRUE(writeAll(bystander, "brisko-b"));
  const auto connection = engine.next();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->realIp, "127.0.0.2");
  EXPECT_EQ(readExactly(connection->fd, 8), "brisko-b");

  // 64 wait for their first bytes (the per-address bound), the rest were
  // closed at once; the proxy holds a descriptor for the waiting ones only,
  // beside the three of each I/O context's reactor (made on a context's
  // first socket, kept for the process).
  EXPECT_LE(reverse_proxy::ConnectionAdmission::waiting(), waitingBefore + 64);
  const int64_t reactors = 3 * reverse_proxy::proxyIoThreadCount(reverse_proxy::usableCpuCount());
  const int64_t proxyDescriptors = openDescriptors() - descriptorsBefore - int64_t(silent.size()) - 1;
  EXPECT_LE(proxyDescriptors, 64 + 16 + reactors);
  // Not under the thread checker: its allocator keeps caches and shadow
  // memory for every thread that touches a buffer.
#ifndef __SANITIZE_THREAD__
  EXPECT_LE(residentBytes() - residentBefore, int64_t(64) << 20);
#endif
  const size_t closeLines = linesStartingWith(log, "warning: ProxyTCP::proxyTCP # Closing ");
  EXPECT_GE(closeLines, 1u);
  EXPECT_LE(closeLines, 12u);

  for (const int fd : silent)
    ::close(fd);
  ::close(bystander);
  EXPECT_TRUE(waitFor([&] { return openDescriptors() <= descriptorsBefore + 16 + reactors; }));
}

// Clients that close before their 8 bytes (with some of them sent, or none)
// are routine: the episode is one line at information level, with the first
// one's detail, and no warning.
TEST_F(ProxyNative, earlyClosesAreInformation)
{
  RunningProxy proxy(nativeSettings(engine.port()), log.table());
  const uint16_t port = proxy.port();
  ASSERT_NE(port, 0);
  for (const char* sent : {"GET", "", "brisko-"})
  {
    SCOPED_TRACE(sent);
    const int fd = connectFrom("127.0.0.1", "127.0.0.1", port);
    ASSERT_TRUE(writeAll(fd, sent));
    ::shutdown(fd, SHUT_WR);
    std::string received;
    EXPECT_TRUE(readUntilClosed(fd, received));
    EXPECT_EQ(received, "");
    ::close(fd);
  }
  const std::string closed = "info: ProxyTCP::proxyTCP # Connections closed by their client before their first "
                             "bytes: Failed to  read 8 bytes of 127.0.0.1:";
  EXPECT_TRUE(waitFor([&] { return log.hasPrefix(closed); }));
  const auto lines = log.lines();
  const auto line =
    std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(closed); });
  ASSERT_NE(line, lines.end());
  EXPECT_NE(line->find(" connection, error End of file; more of them are counted, one line every 10s"),
            std::string::npos)
    << *line;
  EXPECT_EQ(linesStartingWith(log, "info: ProxyTCP::proxyTCP # Connections closed"), 1u);
  EXPECT_EQ(linesStartingWith(log, "warning: "), 0u);
  EXPECT_FALSE(engine.next(std::chrono::milliseconds(0)));
}

// A port in use ends the start with 3, the public and the redirect port
// alike; a second start while one runs answers 1.
TEST_F(ProxyNative, startFailures)
{
  TestSupport::LoopbackListener busy;
  RunningProxy failed("{\"Host\": \"127.0.0.1\", \"Port\": " + std::to_string(busy.port()) + "}", log.table());
  EXPECT_EQ(failed.waitEnded(), 3);
  EXPECT_TRUE(log.hasPrefix("error: Listen on 127.0.0.1:" + std::to_string(busy.port()) + " failed. Error: "));

  RunningProxy redirect(nativeSettings(engine.port(), ", \"HTTPRedirectEnabled\": true, \"HTTPRedirectPort\": " +
                                                        std::to_string(busy.port())),
                        log.table());
  EXPECT_EQ(redirect.waitEnded(), 3);

  RunningProxy running(nativeSettings(engine.port()), log.table());
  ASSERT_NE(running.port(), 0);
  EXPECT_EQ(StartReverseProxy(const_cast<GoClientLoggerIntf*>(log.table()), "{}"), 1);
  EXPECT_TRUE(log.has("error: ReverseProxy already started"));
  EXPECT_EQ(ReloadReverseProxyTLSConfig(), 1);
  EXPECT_EQ(running.stop(), 0);
  EXPECT_EQ(ReloadReverseProxyTLSConfig(), 0);

  LogRecorder other;
  RunningProxy bad("{\"Port\": \"x\"}", other.table());
  EXPECT_EQ(bad.waitEnded(), 2);
  EXPECT_TRUE(other.hasPrefix("error: Can't parse settings. Error: member \"Port\""));
}
