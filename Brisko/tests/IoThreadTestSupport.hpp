// IoThreadTestSupport.hpp - what the tests of connections on I/O threads
// share: a loopback listener whose accepted connections become masters on
// a pool of I/O threads, a reader that stops reading, and numbered series
// of messages.
#pragma once

#include <Brisko/TcpListener.hpp>
#include <Brisko/TransportManagerTCP.hpp>
#include <Brisko/TransportThreads.hpp>
#include <Brisko/WireProtocol.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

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

    std::shared_ptr<Brisko::TransportManagerTCP> accept(Brisko::TransportReceiver* receiver, const char* name)
    {
      if (!TestSupport::waitUntil([&] { return listener.hasPendingConnections(); }))
        return nullptr;
      std::unique_ptr<QTcpSocket> socket(listener.nextPendingConnection());
      socket->setParent(nullptr);
      auto master = Brisko::TransportManagerTCP::create(name, true);
      master->init(std::move(socket));
      master->setAllReceivers(receiver);
      master->moveToIoThread(threads.next(), threads.deliveryTarget());
      return master;
    }
  };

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
