// Brisko/TlsSocket.hpp - the TLS client socket beneath the transport's "ssl" connections.
//
// A QAbstractSocket without a network engine of its own: the encrypted bytes
// travel over a TCP socket that it owns, and OpenSSL does the TLS protocol
// through two memory buffers. It trusts the caller's extra CA certificates
// and the system's, checks the server's host name or IP address, collects
// every verification failure, and lets an error handler decide (possibly
// later) whether the connection may go on despite them. Without a handler,
// or when the handler refuses, a verification failure ends the connection.
// Only TLS 1.2 and later are spoken.
#pragma once

#include <QtCore/qcontainerfwd.h>
#include <QtNetwork/QAbstractSocket>

#include <functional>
#include <memory>

class QSslCertificate;
class QSslError;
class QTcpSocket;

namespace Brisko
{
  class TlsSocket : public QAbstractSocket
  {
    Q_OBJECT

  public:
    /// Asked about the certificate errors of the server's chain; `decide(true)`
    /// lets the handshake go on, `decide(false)` fails the connection. The
    /// decision must be given on the socket's thread, during the call or later.
    using ErrorHandler = std::function<void(QList<QSslError> errors, std::function<void(bool ignore)> decide)>;

    TlsSocket();
    ~TlsSocket() override;

    /// Makes `socket` the TCP socket underneath (re-parented to this socket;
    /// a previous one goes with deleteLater). Call before connectToHost;
    /// without it connectToHost makes a plain QTcpSocket.
    void setTcpSocket(QTcpSocket* socket);
    /// The TCP socket underneath; null before setTcpSocket or connectToHost.
    [[nodiscard]] QTcpSocket* tcpSocket() const;
    /// Trusted besides the system's certificates; only those added before the
    /// connection is set up count. Expired ones are never trusted.
    void addCaCertificates(const QList<QSslCertificate>& certificates);
    void setTlsErrorHandler(ErrorHandler handler);

    // QAbstractSocket
    bool isSequential() const override;
    void close() override;
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    /// One socket carries one connection: a second call fails with
    /// SslInternalError and leaves the first connection alone.
    void connectToHost(const QString& host, quint16 port, OpenMode mode = ReadWrite,
                       NetworkLayerProtocol protocol = AnyIPProtocol) override;
    void connectToHost(const QHostAddress& address, quint16 port, OpenMode mode = ReadWrite) override;
    /// Closes the TCP connection; no TLS close notification is sent.
    void disconnectFromHost() override;
    qintptr socketDescriptor() const override;
    void setSocketOption(QAbstractSocket::SocketOption option, const QVariant& value) override;
    QVariant socketOption(QAbstractSocket::SocketOption option) override;

    /// Size of the buffer of decrypted bytes not yet read.
    static constexpr int READ_RING_SIZE = 131072;

    /// The private state; named here only so that the OpenSSL callbacks of
    /// the socket's source can reach it.
    struct D;

  protected:
    qint64 readData(char* data, qint64 maximum) override;
    qint64 writeData(const char* data, qint64 length) override;

  private:
    /// The one routine that moves bytes; returns the bytes of `data` accepted.
    qint64 process(const char* data, qint64 length, bool allowReadyRead);
    bool handshakeStep();
    void wireTcpSocket();
    void fail(const char* message, bool log);
    /// close(), or soon after when called from within readData.
    void closeSoon();
    void peerClosed();

    std::shared_ptr<D> d;
  };
}
