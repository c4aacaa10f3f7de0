// Tests of freePort: the port it gives is not 0 and a listener can take it.
#include <TestSupport/FreePort.hpp>

#include <QtCore/QFile>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <gtest/gtest.h>

// The port is free: a server listens on exactly that port afterwards.
TEST(FreePort, GivesAPortOneCanListenOn)
{
  const uint16_t port = TestSupport::freePort();
  ASSERT_NE(port, 0);
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, port)) << server.errorString().toStdString();
  EXPECT_EQ(server.serverPort(), port);
}

// A port that a listener holds is not handed out again.
TEST(FreePort, SkipsAPortInUse)
{
  QTcpServer held;
  ASSERT_TRUE(held.listen(QHostAddress::LocalHost, 0));
  const uint16_t port = TestSupport::freePort();
  EXPECT_NE(port, 0);
  EXPECT_NE(port, held.serverPort());
}

// The port comes from below the range the system hands out to other
// listeners and outgoing connections, where nothing takes it unasked.
TEST(FreePort, PicksBelowTheEphemeralRange)
{
  QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
  ASSERT_TRUE(range.open(QIODevice::ReadOnly));
  const int low = range.readAll().simplified().split(' ').value(0).toInt();
  if (low < 20000)
    GTEST_SKIP() << "the ephemeral range starts at " << low;
  for (int i = 0; i < 20; ++i)
  {
    const uint16_t port = TestSupport::freePort();
    EXPECT_GE(port, 10000);
    EXPECT_LT(port, 20000);
  }
}
