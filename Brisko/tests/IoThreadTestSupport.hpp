// IoThreadTestSupport.hpp - what the tests of connections on I/O threads
// share: a loopback listener whose accepted connections become masters on
// a pool of I/O threads, a thread of its own for the masters' receivers, a
// reader that stops reading, and numbered series of messages.
#pragma once

#include <Brisko/TcpListener.hpp>
#include <Brisko/TransportManagerTCP.hpp>
#include <Brisko/TransportThreads.hpp>
#include <Brisko/WireProtocol.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QThread>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace BriskoTest
{
  /// A listener on 127.0.0.1 whose accepted connections become masters on
  /// the pool's threads.
  struct IoServer
  {
    Brisko::TcpListener listener;
    Brisko::TransportThreads threads{2, "TestIO"};

    IoServer() { EXPECT_TRUE(listener.listen(QHostAddress::LocalHost, 0)); }

    QUrl url() const { return QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(listener.serverPort())); }

    /// The next accepted connection as a master delivering to `receiver`
    /// on the thread of `deliveryTarget` (the pool's own by default).
    std::shared_ptr<Brisko::TransportManagerTCP> accept(Brisko::TransportReceiver* receiver, const char* name,
                                                        std::shared_ptr<QObject> deliveryTarget = nullptr)
    {
      if (!TestSupport::waitUntil([&] { return listener.hasPendingConnections(); }))
        return nullptr;
      std::unique_ptr<QTcpSocket> socket(listener.nextPendingConnection());
      socket->setParent(nullptr);
      auto master = Brisko::TransportManagerTCP::create(name, true);
      master->init(std::move(socket));
      master->setAllReceivers(receiver);
      master->moveToIoThread(threads.next(), deliveryTarget ? std::move(deliveryTarget) : threads.deliveryTarget());
      return master;
    }
  };

  /// A thread of its own for the masters' receivers, so that a receiver can
  /// stall while the main thread goes on sending. Ends with the test.
  struct ReceiversThread
  {
    QThread thread;
    std::shared_ptr<QObject> target = std::make_shared<QObject>();

    ReceiversThread()
    {
      thread.setObjectName(QStringLiteral("TestReceivers"));
      thread.start();
      target->moveToThread(&thread);
    }
    ~ReceiversThread()
    {
      thread.quit();
      EXPECT_TRUE(thread.wait(60000));
    }
  };

  /// Waits until both ends of a connection report it connected.
  inline bool bothConnected(const Brisko::TransportManager& client, const Brisko::TransportManager& master)
  {
    return TestSupport::waitUntil([&] {
      return client.state() == Brisko::TransportManager::STATE_CONNECTED &&
             master.state() == Brisko::TransportManager::STATE_CONNECTED;
    });
  }

  /// Whether `master` is read ahead of the other sockets of its I/O thread,
  /// asked on that thread. The answer comes back through an atomic the
  /// caller waits on (not a blocking queued call), so that the thread
  /// checker sees the hand-over.
  inline bool readsFirstOnItsThread(Brisko::TransportManagerTCP& master)
  {
    auto answer = std::make_shared<std::atomic<int>>(-1);
    Brisko::TransportManagerTCP* asked = &master;
    auto ask = [answer, asked] { answer->store(asked->readsFirstForTest() ? 1 : 0, std::memory_order_release); };
    QMetaObject::invokeMethod(static_cast<QObject*>(asked), ask, Qt::QueuedConnection);
    EXPECT_TRUE(TestSupport::waitUntil([&] { return answer->load(std::memory_order_acquire) >= 0; }));
    return answer->load(std::memory_order_acquire) == 1;
  }

  /// Connects `stopped` to the listener on `port` as a reader that speaks
  /// the protocol text and then reads nothing more; false when it could not
  /// connect.
  inline bool connectStoppedReader(QTcpSocket& stopped, quint16 port)
  {
    stopped.connectToHost(QHostAddress::LocalHost, port);
    if (!stopped.waitForConnected(5000))
      return false;
    Brisko::ProtocolOffer offer;
    offer.versions << Brisko::protocolVersion();
    stopped.write(offer.toText() + '\0');
    stopped.setReadBufferSize(1);
    return true;
  }

  /// The i-th message of a numbered series: its number and filler.
  inline QByteArray numbered(int i, int size)
  {
    QByteArray message = QByteArray::number(i).rightJustified(8, '0');
    message += QByteArray(size - message.size(), char('a' + i % 26));
    return message;
  }

  /// Messages `first` to `first + count - 1` of a series, back to back.
  inline QByteArray series(int count, int size, int first = 0)
  {
    QByteArray all;
    for (int i = first; i < first + count; ++i)
      all += numbered(i, size);
    return all;
  }
}
