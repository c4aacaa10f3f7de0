// Tests of freePort: the port it gives is not 0 and a listener can take it.
#include <TestSupport/FreePort.hpp>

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
