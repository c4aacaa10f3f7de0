// Brisko/TcpOverlappedSocket.hpp - the TCP socket beneath the transport's connections.
//
// A QTcpSocket that keeps the kernel from queueing more unsent bytes than the
// connection needs (so the transport's backlog probe sees the real backlog)
// and that hands a write straight to the kernel when nothing waits in Qt's
// own buffer, instead of waiting for the event loop to flush it.
#pragma once

#include <QtNetwork/QTcpSocket>

namespace Brisko
{
  class TcpOverlappedSocket : public QTcpSocket
  {
    Q_OBJECT

  public:
    explicit TcpOverlappedSocket(QObject* parent = nullptr);
    ~TcpOverlappedSocket() override;

    /// Unsent bytes below which the kernel reports the socket writable.
    static constexpr int NOT_SENT_LOW_WATER_MARK = 128 * 1024;

    /// Also configures a socket that a server accepted (it never emits connected()).
    bool setSocketDescriptor(qintptr descriptor, SocketState state = ConnectedState,
                             OpenMode openMode = ReadWrite) override;

  protected:
    qint64 writeData(const char* data, qint64 length) override;

  private:
    void configureConnectedSocket();
  };
}
