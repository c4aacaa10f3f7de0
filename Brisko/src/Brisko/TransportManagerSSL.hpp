// Brisko/TransportManagerSSL.hpp - the byte-stream transport over a TLS client socket.
//
// Connects to an "ssl" URL over a TlsSocket (with the transport's TCP
// socket beneath it), hands the socket the extra CA certificates and the
// certificate-error handler, starts the handshake when the socket connects
// and turns socket errors into transport states. The transport itself never
// accepts a certificate error: only the handler can.
#pragma once

#include <Brisko/TransportManagerQIODevice.hpp>

#include <QtCore/qcontainerfwd.h>

#include <functional>
#include <memory>

class QSslCertificate;
class QSslError;

namespace Brisko
{
  class TlsSocket;

  /// Always owned through std::shared_ptr (std::make_shared): error handling
  /// keeps the transport alive past the signal that reports the error.
  class TransportManagerSSL : public TransportManagerQIODevice
  {
  public:
    using TlsErrorHandler = std::function<void(QList<QSslError> errors, std::function<void(bool ignore)> decide)>;

    TransportManagerSSL(const char* roleName, bool master);
    ~TransportManagerSSL() override;

    /// Replaces the CA certificates trusted besides the system's.
    void setCaCertificates(const QList<QSslCertificate>& certificates);
    /// Asked what to do with certificate errors; without one they fail the connection.
    void setTlsErrorHandler(TlsErrorHandler handler);

    /// Client connection to an "ssl" URL; a wrong scheme or port 0 fails at once.
    void init(const QUrl& url);
    /// Takes a TLS socket, connected or connecting.
    void init(std::unique_ptr<TlsSocket> socket);

  private:
    class D;
    std::unique_ptr<D> d;
  };
}
