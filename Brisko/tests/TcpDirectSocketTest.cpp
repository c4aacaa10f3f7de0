// The accepted connection's socket against a raw peer on 127.0.0.1: what it
// cannot send at once leaves whole and in order, a peer's end reads as
// closed after its last bytes, close() still sends what waits while abort
// drops it, and a write into a reset connection is reported afterwards.
#include <TestSupport/WaitUntil.hpp>

#include <Brisko/TcpDirectSocket.hpp>
#include <Brisko/TcpListener.hpp>

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using namespace Brisko;
using TestSupport::waitUntil;

namespace
{
  /// A listener, one raw peer connected to it and the socket it accepted.
  struct Pair
  {
    TcpListener listener;
    int peer = -1;
    std::unique_ptr<TcpDirectSocket> socket;

    Pair()
    {
      EXPECT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
      peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(listener.serverPort());
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      EXPECT_TRUE(waitUntil([&] { return listener.hasPendingConnections(); }));
      socket.reset(qobject_cast<TcpDirectSocket*>(listener.nextPendingConnection()));
      EXPECT_TRUE(socket);
      if (socket)
        socket->setParent(nullptr);
    }

    ~Pair()
    {
      if (peer >= 0)
        ::close(peer);
    }

    /// Everything the peer receives until the connection ends or `limit`
    /// bytes came, with the event loop running between reads.
    QByteArray readPeer(qint64 limit, bool* ended = nullptr)
    {
      QByteArray got;
      char buffer[65536];
      for (int idle = 0; got.size() < limit && idle < 400;)
      {
        QCoreApplication::processEvents();
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, 5) != 1)
        {
          ++idle;
          continue;
        }
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0)
        {
          if (ended)
            *ended = true;
          break;
        }
        got.append(buffer, int(n));
        idle = 0;
      }
      return got;
    }
  };

  /// What the socket reported: errors in order, and counts of signals.
  struct Reports
  {
    std::vector<QAbstractSocket::SocketError> errors;
    int disconnected = 0;
    int readyRead = 0;
    qint64 written = 0;

    explicit Reports(TcpDirectSocket* socket)
    {
      QObject::connect(socket, &QAbstractSocket::errorOccurred,
                       [this](QAbstractSocket::SocketError error) { errors.push_back(error); });
      QObject::connect(socket, &QAbstractSocket::disconnected, [this]() { ++disconnected; });
      QObject::connect(socket, &QIODevice::readyRead, [this]() { ++readyRead; });
      QObject::connect(socket, &QIODevice::bytesWritten, [this](qint64 bytes) { written += bytes; });
    }
  };

  QByteArray pattern(int size)
  {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
      bytes[i] = char((i * 131 + i / 4096) & 0xff);
    return bytes;
  }
}

TEST(TcpDirectSocket, TakesTheAcceptedConnection)
{
  Pair pair;
  ASSERT_TRUE(pair.socket);
  EXPECT_EQ(pair.socket->state(), QAbstractSocket::ConnectedState);
  EXPECT_TRUE(pair.socket->isOpen());
  EXPECT_GE(pair.socket->socketDescriptor(), 0);
  EXPECT_EQ(pair.socket->peerAddress(), QHostAddress(QHostAddress::LocalHost));
  EXPECT_EQ(pair.socket->localPort(), pair.listener.serverPort());
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(pair.peer, reinterpret_cast<sockaddr*>(&local), &length), 0);
  EXPECT_EQ(pair.socket->peerPort(), ntohs(local.sin_port));
  EXPECT_EQ(pair.socket->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
}

// Far more than the kernel takes at once: the rest waits in the socket and
// leaves from the write notifier, in order, after later writes are queued
// behind it.
TEST(TcpDirectSocket, WhatTheKernelCannotTakeLeavesWholeAndInOrder)
{
  Pair pair;
  ASSERT_TRUE(pair.socket);
  Reports reports(pair.socket.get());
  const QByteArray first = pattern(8 << 20);
  const QByteArray second = pattern(1000).toBase64();
  ASSERT_EQ(pair.socket->write(first), first.size());
  EXPECT_GT(pair.socket->bytesToWrite(), 0);
  ASSERT_EQ(pair.socket->write(second), second.size());

  const QByteArray got = pair.readPeer(first.size() + second.size());
  ASSERT_EQ(got.size(), first.size() + second.size());
  EXPECT_TRUE(got == first + second);
  EXPECT_EQ(pair.socket->bytesToWrite(), 0);
  EXPECT_GT(reports.written, 0);
  EXPECT_LT(reports.written, first.size() + second.size());
}

// The peer's last bytes stay readable after its end, which reads as the
// remote host having closed, reported once, then disconnected().
TEST(TcpDirectSocket, PeersEndReadsAsClosedAfterItsLastBytes)
{
  Pair pair;
  ASSERT_TRUE(pair.socket);
  Reports reports(pair.socket.get());
  const QByteArray sent = pattern(300000);
  ASSERT_EQ(::send(pair.peer, sent.constData(), size_t(sent.size()), 0), ssize_t(sent.size()));
  ::close(pair.peer);
  pair.peer = -1;

  ASSERT_TRUE(waitUntil([&] { return reports.disconnected > 0; }));
  EXPECT_GT(reports.readyRead, 0);
  EXPECT_EQ(pair.socket->bytesAvailable(), sent.size());
  EXPECT_TRUE(pair.socket->readAll() == sent);
  ASSERT_EQ(int(reports.errors.size()), 1);
  EXPECT_EQ(reports.errors.at(0), QAbstractSocket::RemoteHostClosedError);
  EXPECT_EQ(pair.socket->error(), QAbstractSocket::RemoteHostClosedError);
  EXPECT_EQ(pair.socket->state(), QAbstractSocket::UnconnectedState);
  EXPECT_EQ(pair.socket->socketDescriptor(), -1);
  EXPECT_TRUE(pair.socket->atEnd());
  QCoreApplication::processEvents();
  EXPECT_EQ(reports.disconnected, 1);
}

// close() keeps the descriptor until what waits has left; abort drops it.
TEST(TcpDirectSocket, CloseSendsWhatWaitsAndAbortDropsIt)
{
  const QByteArray data = pattern(8 << 20);
  for (const bool abort : {false, true})
  {
    SCOPED_TRACE(abort ? "abort" : "close");
    Pair pair;
    ASSERT_TRUE(pair.socket);
    Reports reports(pair.socket.get());
    ASSERT_EQ(pair.socket->write(data), data.size());
    ASSERT_GT(pair.socket->bytesToWrite(), 0);
    if (abort)
      pair.socket->abort();
    else
      pair.socket->close();
    EXPECT_FALSE(pair.socket->isOpen());
    bool ended = false;
    const QByteArray got = pair.readPeer(data.size() + 1, &ended);
    EXPECT_TRUE(ended);
    if (abort)
    {
      EXPECT_LT(got.size(), data.size());
      EXPECT_EQ(reports.disconnected, 1);
    }
    else
    {
      ASSERT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);
      EXPECT_TRUE(waitUntil([&] { return reports.disconnected == 1; }));
    }
    EXPECT_EQ(pair.socket->state(), QAbstractSocket::UnconnectedState);
  }
}

// A write into a connection the peer reset returns as taken; the failure is
// reported from the event loop, not inside the writer's call.
TEST(TcpDirectSocket, WriteIntoResetConnectionIsReportedAfterwards)
{
  Pair pair;
  ASSERT_TRUE(pair.socket);
  Reports reports(pair.socket.get());
  linger reset{1, 0};
  ASSERT_EQ(::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(pair.peer);
  pair.peer = -1;
  // The reset has arrived once the socket polls as failed; the event loop
  // does not run meanwhile, so the socket has not seen it yet.
  pollfd arrived{int(pair.socket->socketDescriptor()), POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, 30000), 1) << "the reset did not arrive";
  ASSERT_TRUE(arrived.revents & (POLLERR | POLLHUP)) << arrived.revents;
  const QByteArray data = pattern(4096);
  EXPECT_EQ(pair.socket->write(data), data.size());
  EXPECT_EQ(int(reports.errors.size()), 0);
  ASSERT_TRUE(waitUntil([&] { return reports.disconnected > 0; }));
  ASSERT_EQ(int(reports.errors.size()), 1);
  EXPECT_EQ(reports.errors.at(0), QAbstractSocket::RemoteHostClosedError);
  EXPECT_EQ(pair.socket->write(data), -1);
}

namespace
{
  /// What a read handler saw, and what it does on its first call.
  struct HandlerLog
  {
    int calls = 0;
    Reports* reports = nullptr;
    /// readyRead() emissions counted before each call.
    std::vector<int> signalsBefore;
    std::function<void()> onFirstCall;

    static void record(void* context)
    {
      auto* log = static_cast<HandlerLog*>(context);
      log->signalsBefore.push_back(log->reports ? log->reports->readyRead : -1);
      if (++log->calls == 1 && log->onFirstCall)
        log->onFirstCall();
    }
  };
}

// The read handler hears new bytes before readyRead(), whose receivers still
// get it; a handler may put another in its place during its call, and one
// cleared hears nothing more.
TEST(TcpDirectSocket, ReadHandlerComesBeforeTheSignalAndMayBeReplaced)
{
  Pair pair;
  ASSERT_TRUE(pair.socket);
  Reports reports(pair.socket.get());
  HandlerLog first;
  HandlerLog second;
  first.reports = &reports;
  second.reports = &reports;
  first.onFirstCall = [&] { pair.socket->setReadHandler(&HandlerLog::record, &second); };
  pair.socket->setReadHandler(&HandlerLog::record, &first);

  ASSERT_EQ(::send(pair.peer, "abc", 3, 0), 3);
  ASSERT_TRUE(waitUntil([&] { return reports.readyRead == 1; }));
  ASSERT_EQ(first.calls, 1);
  EXPECT_EQ(first.signalsBefore, std::vector<int>{0});
  EXPECT_EQ(second.calls, 0);
  EXPECT_EQ(pair.socket->readAll(), QByteArray("abc"));

  ASSERT_EQ(::send(pair.peer, "de", 2, 0), 2);
  ASSERT_TRUE(waitUntil([&] { return reports.readyRead == 2; }));
  EXPECT_EQ(first.calls, 1);
  ASSERT_EQ(second.calls, 1);
  EXPECT_EQ(second.signalsBefore, std::vector<int>{1});
  EXPECT_EQ(pair.socket->readAll(), QByteArray("de"));

  pair.socket->setReadHandler(nullptr, &second);
  ASSERT_EQ(::send(pair.peer, "f", 1, 0), 1);
  ASSERT_TRUE(waitUntil([&] { return reports.readyRead == 3; }));
  EXPECT_EQ(second.calls, 1);
}

// A handler that ends the socket in its call: no signal follows, and nothing
// of the socket is touched afterwards (the address checker sees to that).
TEST(TcpDirectSocket, ReadHandlerMayDeleteTheSocket)
{
  Pair pair;
  ASSERT_TRUE(pair.socket);
  int signalled = 0;
  QObject::connect(pair.socket.get(), &QIODevice::readyRead, [&signalled]() { ++signalled; });
  HandlerLog log;
  log.onFirstCall = [&] { pair.socket.reset(); };
  pair.socket->setReadHandler(&HandlerLog::record, &log);
  ASSERT_EQ(::send(pair.peer, "xyz", 3, 0), 3);
  ASSERT_TRUE(waitUntil([&] { return !pair.socket; }));
  for (int i = 0; i < 5; ++i)
    QCoreApplication::processEvents();
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(signalled, 0);
}

// A socket heard through its read handler sends readyRead() only once a
// receiver was connected to it: a receiver connected late gets it, one
// disconnected gets nothing more, and undoing every connection of one
// receiver (Qt names no signal then) leaves the others theirs. Undoing a
// connection must not deadlock on Qt's connection lock.
TEST(TcpDirectSocket, ReadyReadFollowsItsReceivers)
{
  Pair pair;
  ASSERT_TRUE(pair.socket);
  HandlerLog log;
  pair.socket->setReadHandler(&HandlerLog::record, &log);
  const auto sendAndRead = [&](const char* bytes) {
    const int calls = log.calls;
    const size_t length = std::strlen(bytes);
    if (::send(pair.peer, bytes, length, 0) != ssize_t(length))
      return false;
    if (!waitUntil([&] { return log.calls > calls; }))
      return false;
    for (int i = 0; i < 5; ++i)
      QCoreApplication::processEvents();
    return pair.socket->readAll() == QByteArray(bytes);
  };

  ASSERT_TRUE(sendAndRead("a"));

  int first = 0;
  int second = 0;
  QObject firstReceiver;
  QObject secondReceiver;
  const QMetaObject::Connection firstConnection =
    QObject::connect(pair.socket.get(), &QIODevice::readyRead, &firstReceiver, [&first]() { ++first; });
  ASSERT_TRUE(sendAndRead("bc"));
  EXPECT_EQ(first, 1);

  QObject::connect(pair.socket.get(), &QIODevice::readyRead, &secondReceiver, [&second]() { ++second; });
  QObject::disconnect(firstConnection);
  ASSERT_TRUE(sendAndRead("d"));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);

  QObject::connect(pair.socket.get(), &QIODevice::readyRead, &firstReceiver, [&first]() { ++first; });
  QObject::disconnect(pair.socket.get(), nullptr, &secondReceiver, nullptr);
  ASSERT_TRUE(sendAndRead("ef"));
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);

  QObject::disconnect(pair.socket.get(), nullptr, &firstReceiver, nullptr);
  ASSERT_TRUE(sendAndRead("g"));
  EXPECT_EQ(first, 2);
  EXPECT_EQ(log.calls, 5);
}

// The owner's direct calls do what the device calls do: the bytes the peer
// sent in order, then, once the socket is aborted with bytes still unread,
// nothing more to read and no write taken.
TEST(TcpDirectSocket, DirectCallsFollowTheDeviceAndEndWithIt)
{
  Pair pair;
  ASSERT_TRUE(pair.socket);
  ASSERT_EQ(::send(pair.peer, "header12rest", 12, 0), 12);
  ASSERT_TRUE(waitUntil([&] { return pair.socket->inputBytes() == 12; }));
  EXPECT_EQ(pair.socket->bytesAvailable(), 12);
  char bytes[16] = {};
  ASSERT_EQ(pair.socket->takeInput(bytes, 8), 8);
  EXPECT_EQ(QByteArray(bytes, 8), QByteArray("header12"));
  EXPECT_EQ(pair.socket->inputBytes(), 4);
  EXPECT_TRUE(pair.socket->openNow());
  EXPECT_EQ(pair.socket->writeNow("reply", 5), 5);
  EXPECT_EQ(pair.readPeer(5), QByteArray("reply"));

  pair.socket->abortNow();
  EXPECT_FALSE(pair.socket->openNow());
  EXPECT_FALSE(pair.socket->isOpen());
  EXPECT_EQ(pair.socket->inputBytes(), 0);
  EXPECT_EQ(pair.socket->takeInput(bytes, 4), -1);
  EXPECT_EQ(pair.socket->writeNow("late", 4), -1);
}
