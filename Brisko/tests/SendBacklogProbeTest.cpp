// The send-backlog probe: clamps, devices that are no socket, proxied and
// plain loopback sockets.
#include "BriskoTestSupport.hpp"
#include <TestSupport/WaitUntil.hpp>

#include <Brisko/SendBacklogProbe.hpp>
#include <Brisko/TcpOverlappedSocket.hpp>

#include <Async/ScopeGuard.hpp>

#include <QtCore/QBuffer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <vector>

using namespace Brisko;
using TestSupport::waitUntil;

namespace
{
  std::vector<int> s_askedPorts;
  int s_answer = 1;

  int fakeProxy(int port, int* buffered, unsigned* idealBacklog)
  {
    s_askedPorts.push_back(port);
    if (!s_answer)
      return 0;
    *buffered = 1000;
    *idealBacklog = 65536;
    return 1;
  }
}

TEST(SendBacklogProbeTest, WriteSpaceClamps)
{
  struct Row
  {
    const char* name;
    unsigned ideal;
    unsigned buffered;
    int space;
  };
  const Row rows[] = {
    {"floor", 65536, 60000, 16384}, {"cap", 1048576, 0, 524288}, {"between", 131072, 31072, 100000},
    {"equal", 65536, 65536, 0},     {"above", 65536, 70000, 0},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SendBacklogProbe::writeSpaceFor(row.ideal, row.buffered), row.space);
  }
}

// A device that is no socket: the front end is asked once, with port -1.
TEST(SendBacklogProbeTest, DeviceThatIsNoSocket)
{
  s_askedPorts.clear();
  s_answer = 0;
  SendBacklogProbe::setReverseProxyInfoFunction(&fakeProxy);
  auto restore = Async::makeGuard([] { SendBacklogProbe::setReverseProxyInfoFunction(nullptr); });
  QBuffer buffer;
  SendBacklogProbe probe(&buffer);
  EXPECT_EQ(probe.writeSpace(), 131072);
  probe.update();
  probe.update();
  EXPECT_EQ(s_askedPorts, std::vector<int>{-1});
  EXPECT_EQ(probe.writeSpace(), 131072);
  EXPECT_EQ(probe.idealBacklog(), 131072u);
}

// Proxied: the front end's figures plus this socket's own queues; a front end
// that stops knowing the port is not asked again and the socket's own
// estimate takes over.
TEST(SendBacklogProbeTest, ProxiedAndPlainSockets)
{
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  TcpOverlappedSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
  ASSERT_TRUE(
    waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState && server.hasPendingConnections(); }));

  s_askedPorts.clear();
  s_answer = 1;
  SendBacklogProbe::setReverseProxyInfoFunction(&fakeProxy);
  auto restore = Async::makeGuard([] { SendBacklogProbe::setReverseProxyInfoFunction(nullptr); });
  SendBacklogProbe probe(&socket);
  probe.update();
  EXPECT_EQ(s_askedPorts, std::vector<int>{int(socket.peerPort())});
  EXPECT_EQ(probe.idealBacklog(), 65536u);
  EXPECT_EQ(probe.writeSpace(), 65536 - 1000);

  s_answer = 0;
  probe.update();
  probe.update();
  EXPECT_EQ(s_askedPorts.size(), 2u);
  // The kernel's congestion window of an idle loopback connection.
  EXPECT_GT(probe.idealBacklog(), 0u);
  EXPECT_NE(probe.idealBacklog(), 65536u);
  EXPECT_GE(probe.writeSpace(), SendBacklogProbe::MIN_WRITE_SPACE);
}

// Writes reach the peer in order whether they go straight to the kernel or
// through Qt's buffer.
TEST(SendBacklogProbeTest, OverlappedSocketKeepsOrder)
{
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  TcpOverlappedSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
  ASSERT_TRUE(
    waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState && server.hasPendingConnections(); }));
  QTcpSocket* peer = server.nextPendingConnection();
  QByteArray expected;
  for (int i = 0; i < 200; ++i)
  {
    const QByteArray chunk(50000, char('a' + i % 26));
    expected += chunk;
    ASSERT_EQ(socket.write(chunk), chunk.size());
  }
  QByteArray got;
  ASSERT_TRUE(waitUntil([&] {
    got += peer->readAll();
    return got.size() >= expected.size();
  }));
  EXPECT_TRUE(got == expected);
}
