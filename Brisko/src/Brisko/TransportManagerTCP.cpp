#include <Brisko/TransportManagerTCP.hpp>

#include <Brisko/TcpOverlappedSocket.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QMetaType>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QTcpSocket>

#include <cstddef>
#include <new>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace
{
  /// A queued call hands an object to another thread under Qt's event queue
  /// lock, which the thread checker does not see (Qt is not built with it):
  /// these two tell it of the hand-over, and do nothing in other builds.
  inline void handOver([[maybe_unused]] void* object)
  {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(object);
#endif
  }
  inline void takeOver([[maybe_unused]] void* object)
  {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(object);
#endif
  }

  /// Gives the shared pointer's control block cache lines of its own. The
  /// transport's thread changes the block's counts in every write round (a
  /// round holds the transport while it runs); a block that shared its
  /// line with another allocation, such as the block of a transport served
  /// by another thread, would make each of those changes a cache miss.
  template <typename T>
  struct OwnLinesAllocator
  {
    using value_type = T;
    static constexpr std::size_t LINE = 64;

    OwnLinesAllocator() = default;
    template <typename U>
    OwnLinesAllocator(const OwnLinesAllocator<U>&) noexcept
    {
    }

    static std::size_t bytesFor(std::size_t n) { return (n * sizeof(T) + LINE - 1) / LINE * LINE; }

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(bytesFor(n), std::align_val_t(LINE))); }
    void deallocate(T* p, std::size_t n) noexcept { ::operator delete(p, bytesFor(n), std::align_val_t(LINE)); }

    template <typename U>
    bool operator==(const OwnLinesAllocator<U>&) const noexcept
    {
      return true;
    }
    template <typename U>
    bool operator!=(const OwnLinesAllocator<U>&) const noexcept
    {
      return false;
    }
  };
}

namespace Brisko
{
  TransportManagerTCP::TransportManagerTCP(const char* roleName, bool master)
    : TransportManagerQIODevice(roleName, master)
  {
  }

  TransportManagerTCP::~TransportManagerTCP() = default;

  std::shared_ptr<TransportManagerTCP> TransportManagerTCP::create(const char* roleName, bool master)
  {
    return std::shared_ptr<TransportManagerTCP>(
      new TransportManagerTCP(roleName, master),
      [](TransportManagerTCP* t) {
        // The last owner may be a handler of the transport's own socket (one
        // that kept it alive for the call) while the socket still reports:
        // on a thread that runs its event loop the transport goes from there,
        // after the report, never inside it. A queued call rather than a
        // deferred deletion: a thread that only processes events (a test's
        // main thread) never runs a deletion deferred to it from elsewhere.
        // An I/O thread runs what was queued to it before it ends.
        QThread* there = t->thread();
        const bool elsewhere = there && there != QThread::currentThread() && there->isRunning();
        const bool inLoop = there && there == QThread::currentThread() && there->loopLevel() > 0;
        if (!elsewhere && !inLoop)
        {
          delete t;
          return;
        }
        handOver(t);
        QMetaObject::invokeMethod(
          t,
          [t]() {
            takeOver(t);
            delete t;
          },
          Qt::QueuedConnection);
      },
      OwnLinesAllocator<TransportManagerTCP>());
  }

  void TransportManagerTCP::init(const QUrl& url)
  {
    setPeerAddress(url);
    if (url.scheme() != QLatin1String("tcp"))
    {
      Torvik::Trace::error("TransportManagerTCP::init # Scheme is not set to \"tcp\", it is \"%s\"",
                           url.scheme().toUtf8().constData());
      setState(STATE_FAILED);
      return;
    }
    const uint16_t port = uint16_t(url.port(-1));
    if (port == 0)
    {
      Torvik::Trace::error("TransportManagerTCP::init # invalid port %d", int(port));
      setState(STATE_FAILED);
      return;
    }
    auto socket = std::make_unique<TcpOverlappedSocket>(nullptr);
    socket->connectToHost(url.host(QUrl::FullyDecoded), port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    init(std::unique_ptr<QTcpSocket>(std::move(socket)));
  }

  void TransportManagerTCP::init(std::unique_ptr<QTcpSocket> socket)
  {
    QTcpSocket* raw = socket.get();
    setDevice(std::unique_ptr<QIODevice>(std::move(socket)));
    if (raw->state() == QAbstractSocket::ConnectedState)
    {
      setSocketOptions(*raw);
      return;
    }
    connect(raw, &QAbstractSocket::connected, this, &TransportManagerTCP::socketConnected);
    setState(STATE_CONNECTING);
  }

  void TransportManagerTCP::setDevice(std::unique_ptr<QIODevice> device)
  {
    // A transport that works on an I/O thread hears its socket's errors
    // across threads. Qt queues only registered argument types: without the
    // registration it drops the report ("Cannot queue arguments of type
    // QAbstractSocket::SocketError"), and a failed socket would stay open,
    // its notifier firing, its descriptor held.
    static const int socketErrorType = qRegisterMetaType<QAbstractSocket::SocketError>();
    (void)socketErrorType;
    auto* socket = qobject_cast<QTcpSocket*>(device.get());
    TransportManagerQIODevice::setDevice(std::move(device));
    if (socket && socket == this->device())
      connect(socket, &QAbstractSocket::errorOccurred, this, &TransportManagerTCP::socketError);
  }

  void TransportManagerTCP::setSocketOptions(QAbstractSocket& socket)
  {
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
  }

  QTcpSocket* TransportManagerTCP::tcpSocket() const { return qobject_cast<QTcpSocket*>(device()); }

  int TransportManagerTCP::currentError() const
  {
    QTcpSocket* socket = tcpSocket();
    return socket ? int(socket->error()) : -1;
  }

  void TransportManagerTCP::socketConnected()
  {
    if (QTcpSocket* socket = tcpSocket())
      setSocketOptions(*socket);
    startHandShake();
  }

  void TransportManagerTCP::socketError(QAbstractSocket::SocketError error)
  {
    // The owner may drop the transport while the socket still reports.
    if (std::shared_ptr<TransportManagerQIODevice> keepAlive = weak_from_this().lock())
      QTimer::singleShot(10, this, [keepAlive]() { (void)keepAlive; });

    if (error == QAbstractSocket::RemoteHostClosedError && isMaster() && state() != STATE_FAILED)
    {
      setState(STATE_CLOSED);
      return;
    }
    QTcpSocket* socket = tcpSocket();
    const QByteArray text = socket ? socket->errorString().toUtf8() : QByteArray::number(int(error));
    const QByteArray address = peerAddress();
    const Torvik::Trace::Severity severity =
      hasConnectionFailure(address) ? Torvik::Trace::DEBUG : Torvik::Trace::ERROR;
    if (state() == STATE_CONNECTING)
      Torvik::Trace::trace(severity, "Could not open a TCP connection to %s: %s", address.constData(),
                           text.constData());
    else
      Torvik::Trace::trace(severity, "TransportManagerTCP::socketError # %s # %s: %s", roleName().constData(),
                           address.constData(), text.constData());
    setState(STATE_FAILED);
  }
}
