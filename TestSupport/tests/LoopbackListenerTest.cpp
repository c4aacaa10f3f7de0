// Tests of the loopback listeners: the port they report takes connections,
// and a port already taken is reported with its reason instead of port 0.
#include <TestSupport/LoopbackListener.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace
{
  /// The message of the std::runtime_error that `make` throws; empty when none.
  template <typename F>
  std::string thrownText(F make)
  {
    try
    {
      make();
    }
    catch (const std::runtime_error& error)
    {
      return error.what();
    }
    return {};
  }
} // namespace

// The raw listener's port takes a connection, accepted on its descriptor,
// and the bytes sent arrive there.
TEST(LoopbackListener, PortIsConnectable)
{
  TestSupport::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::send(client, "ping", 4, MSG_NOSIGNAL), 4);

  const int accepted = ::accept4(listener.descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0) << std::strerror(errno);
  char buffer[4] = {};
  EXPECT_EQ(::recv(accepted, buffer, sizeof buffer, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  ::close(accepted);
  ::close(client);
}

// A second listener on a port in use throws with the address and the
// system's reason.
TEST(LoopbackListener, TakenPortIsReported)
{
  TestSupport::LoopbackListener first;
  const std::string text = thrownText([&] { TestSupport::LoopbackListener second(first.port()); });
  EXPECT_EQ(text, "LoopbackListener # bind on 127.0.0.1:" + std::to_string(first.port()) +
                    " failed: " + std::strerror(EADDRINUSE));
}

// A Qt server made to listen gets a real port that a Qt socket reaches.
TEST(LoopbackListener, QtServerPortIsConnectable)
{
  QTcpServer server;
  const uint16_t port = TestSupport::LoopbackListener::listen(server);
  ASSERT_NE(port, 0);
  EXPECT_EQ(server.serverAddress(), QHostAddress(QHostAddress::LocalHost));

  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, port);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return server.hasPendingConnections(); }));
  QTcpSocket* accepted = server.nextPendingConnection();
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->peerPort(), client.localPort());
}

// A Qt server asked for a port in use throws with the server's error text.
TEST(LoopbackListener, QtServerTakenPortIsReported)
{
  TestSupport::LoopbackListener taken;
  QTcpServer server;
  const std::string text = thrownText([&] { TestSupport::LoopbackListener::listen(server, taken.port()); });
  EXPECT_EQ(text, "LoopbackListener::listen # listening on 127.0.0.1:" + std::to_string(taken.port()) +
                    " failed: " + server.errorString().toStdString());
  EXPECT_FALSE(server.errorString().isEmpty());
  EXPECT_FALSE(server.isListening());
}
