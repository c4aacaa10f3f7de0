// Brisko/TransportManagerTCP.hpp - the byte-stream transport over a TCP socket.
//
// Connects to a "tcp" URL, or takes a socket that the server has accepted
// (with the master flag), sets the low-delay option, starts the handshake when
// the socket connects and turns socket errors into transport states.
#pragma once

#include <Brisko/TransportManagerQIODevice.hpp>

#include <QtCore/QObject>
#include <QtNetwork/QAbstractSocket>

#include <memory>

class QTcpSocket;

namespace Brisko
{
  /// Always owned through std::shared_ptr (std::make_shared): error handling
  /// keeps the transport alive past the signal that reports the error.
  class TransportManagerTCP : public QObject, public TransportManagerQIODevice
  {
    Q_OBJECT

  public:
    TransportManagerTCP(const char* roleName, bool master);
    ~TransportManagerTCP() override;

    /// A transport whose last owner may let go on any thread: it is deleted
    /// on the thread it lives on (an I/O thread after moveToIoThread), where
    /// its socket may be reporting at that very moment.
    static std::shared_ptr<TransportManagerTCP> create(const char* roleName, bool master);

    /// Client connection to a "tcp" URL; a wrong scheme or port 0 fails at once.
    void init(const QUrl& url);
    /// Takes a socket, connected or connecting; the transport owns it now.
    void init(std::unique_ptr<QTcpSocket> socket);

    // TransportManagerQIODevice
    void setDevice(std::unique_ptr<QIODevice> device) override;
    using TransportManagerQIODevice::setDevice;

    static void setSocketOptions(QAbstractSocket& socket);

  protected:
    [[nodiscard]] QTcpSocket* tcpSocket() const;
    int currentError() const override;

  private Q_SLOTS:
    void socketConnected();
    void socketError(QAbstractSocket::SocketError error);
  };
}
