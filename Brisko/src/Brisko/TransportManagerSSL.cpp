/*
 * Opens an outgoing TLS connection from a URL, or takes over a given TLS socket, and hands it to
 * the base transport as its device. Both ways end in the same init(), which wires the socket's
 * signals to state changes and starts one timer over the whole set-up. Certificates and the error
 * handler must be set before init() with a URL, as that is where they are passed to the socket.
 */
#include <Brisko/TransportManagerSSL.hpp>

#include <Brisko/TcpOverlappedSocket.hpp>
#include <Brisko/TlsSocket.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QList>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslError>

namespace Brisko
{
  class TransportManagerSSL::D
  {
  public:
    QList<QSslCertificate> caCertificates;
    TlsErrorHandler errorHandler;
    /// Bounds the connection set-up (TCP connect, TLS handshake, a pending
    /// certificate decision and the protocol handshake) by the ping timeout,
    /// which only starts counting once the transport is connected. It is also
    /// the context of the socket connections, which go with it.
    QTimer setupTimer;
  };

  TransportManagerSSL::TransportManagerSSL(const char* roleName, bool master)
    : TransportManagerQIODevice(roleName, master), d(std::make_unique<D>())
  {
    d->setupTimer.setSingleShot(true);
    // The timer is not stopped when the set-up succeeds, so it can still fire on a working
    // connection; the state check makes that harmless.
    QObject::connect(&d->setupTimer, &QTimer::timeout, &d->setupTimer, [this]() {
      if (state() != STATE_CONNECTING && state() != STATE_HANDSHAKING)
        return;
      Torvik::Trace::error("TransportManagerSSL # %s # No connection to %s within %.1f seconds, closing it",
                           this->roleName().constData(), peerAddress().constData(), pingTimeout());
      // Set before the close: a remote-close error reported from then on finds the failed state
      // and does not turn it into STATE_CLOSED.
      setState(STATE_FAILED);
      if (QIODevice* socket = device())
        socket->close();
    });
  }

  // Member d goes before the base class, and the timer with it, so a socket torn down by the base
  // no longer reaches the lambdas that capture this.
  TransportManagerSSL::~TransportManagerSSL() = default;

  void TransportManagerSSL::setCaCertificates(const QList<QSslCertificate>& certificates)
  {
    d->caCertificates = certificates;
  }

  void TransportManagerSSL::setTlsErrorHandler(TlsErrorHandler handler) { d->errorHandler = std::move(handler); }

  void TransportManagerSSL::init(const QUrl& url)
  {
    setPeerAddress(url);
    if (url.scheme() != QLatin1String("ssl"))
    {
      Torvik::Trace::error("TransportManagerSSL::init # Scheme is not set to \"ssl\", it is \"%s\"",
                           url.scheme().toUtf8().constData());
      setState(STATE_FAILED);
      return;
    }
    const uint16_t port = uint16_t(url.port(-1));
    if (port == 0)
    {
      Torvik::Trace::error("TransportManagerSSL::init # invalid port %d", int(port));
      setState(STATE_FAILED);
      return;
    }
    auto socket = std::make_unique<TlsSocket>();
    socket->setTcpSocket(new TcpOverlappedSocket(nullptr));
    if (!d->caCertificates.isEmpty())
      socket->addCaCertificates(d->caCertificates);
    socket->setTlsErrorHandler(d->errorHandler);
    socket->connectToHost(url.host(QUrl::FullyDecoded), port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    init(std::move(socket));
  }

  void TransportManagerSSL::init(std::unique_ptr<TlsSocket> socket)
  {
    // Taken before the move, since the transport owns the socket afterwards.
    TlsSocket* raw = socket.get();
    setDevice(std::unique_ptr<QIODevice>(std::move(socket)));
    QObject::connect(raw, &QAbstractSocket::errorOccurred, &d->setupTimer, [this](QAbstractSocket::SocketError error) {
      // The owner may drop the transport while the socket still reports.
      if (std::shared_ptr<TransportManagerQIODevice> keepAlive = weak_from_this().lock())
        QTimer::singleShot(10, [keepAlive]() { (void)keepAlive; });
      d->setupTimer.stop();
      if (error == QAbstractSocket::RemoteHostClosedError && state() != STATE_FAILED)
        setState(STATE_CLOSED);
      else
        setState(STATE_FAILED);
    });
    // At least 1 ms: a ping timeout of 2.5 s gives 2500, one of 0 gives 1. Started before the
    // state check, so it bounds an already connected socket too.
    d->setupTimer.start(int(std::max(1.0, pingTimeout() * 1000.0)));
    // Such a socket will not emit connected() for this connection again, so its option is set
    // here.
    if (raw->state() == QAbstractSocket::ConnectedState)
    {
      raw->setSocketOption(QAbstractSocket::LowDelayOption, 1);
      return;
    }
    QObject::connect(raw, &QAbstractSocket::connected, &d->setupTimer, [this, raw]() {
      raw->setSocketOption(QAbstractSocket::LowDelayOption, 1);
      startHandShake();
    });
    setState(STATE_CONNECTING);
  }
}
