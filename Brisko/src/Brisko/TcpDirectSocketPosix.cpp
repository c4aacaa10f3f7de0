// Linux form of the accepted connection's socket: recv() and send() on a
// non-blocking descriptor, with Qt's socket notifiers for readiness.
#include <Brisko/TcpDirectSocket.hpp>

#include <Brisko/TcpOverlappedSocket.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/memory/Prefetch.hpp>
#include <Torvik/net/DirectSocketNotifier.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QMetaMethod>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QVariant>
#include <QtNetwork/QHostAddress>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace Brisko
{
  namespace
  {
    /// What one recv() may take: every acknowledgement and ping of a round
    /// in one call, without a count asked first.
    constexpr qint64 READ_CHUNK = 64 * 1024;

    QAbstractSocket::SocketError errorFor(int error)
    {
      switch (error)
      {
      case EPIPE:
      case ECONNRESET:
      case ECONNABORTED:
        return QAbstractSocket::RemoteHostClosedError;
      case ETIMEDOUT:
        return QAbstractSocket::SocketTimeoutError;
      case ENOBUFS:
      case ENOMEM:
        return QAbstractSocket::SocketResourceError;
      default:
        return QAbstractSocket::NetworkError;
      }
    }

    QString textFor(QAbstractSocket::SocketError error, int systemError)
    {
      if (error == QAbstractSocket::RemoteHostClosedError)
        return QStringLiteral("The remote host closed the connection");
      return QString::fromLocal8Bit(std::strerror(systemError));
    }

    /// Bytes with a start offset, so that taking from the front is cheap.
    /// Small storage stays when the queue empties, so a socket that reads a
    /// small acknowledgement per wake allocates nothing for it; what a large
    /// transfer left behind goes.
    struct ByteQueue
    {
      std::vector<char> storage;
      size_t start = 0;
      size_t end = 0;

      [[nodiscard]] qint64 size() const { return qint64(end - start); }
      [[nodiscard]] const char* data() const { return storage.data() + start; }

      /// Room for `count` more bytes behind the end.
      char* space(size_t count)
      {
        if (start == end)
          start = end = 0;
        if (storage.size() - end < count)
        {
          if (start > 0)
          {
            std::memmove(storage.data(), storage.data() + start, end - start);
            end -= start;
            start = 0;
          }
          if (storage.size() - end < count)
            storage.resize(end + count);
        }
        return storage.data() + end;
      }
      void append(const char* bytes, size_t count)
      {
        std::memcpy(space(count), bytes, count);
        end += count;
      }
      void take(qint64 count)
      {
        start += size_t(count);
        if (start == end)
          clear();
      }
      void clear()
      {
        start = end = 0;
        if (storage.size() > KEPT_STORAGE)
          std::vector<char>().swap(storage);
      }

      static constexpr size_t KEPT_STORAGE = 4096;
    };

    QHostAddress addressOf(const sockaddr_storage& address)
    {
      return QHostAddress(reinterpret_cast<const sockaddr*>(&address));
    }

    quint16 portOf(const sockaddr_storage& address)
    {
      if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
      if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
      return 0;
    }
  }

  class TcpDirectSocket::D
  {
  public:
    explicit D(TcpDirectSocket* q) : q(q) {}
    ~D()
    {
      if (deathFlag)
        *deathFlag = true;
    }

    /// Tells a call on the stack that the socket was deleted under it (a
    /// signal's receiver may delete it), at the cost of two stores; a
    /// QPointer would take the object's shared weak count each time.
    class LifeGuard
    {
    public:
      // The flag's address is kept only while the guard lives: the
      // destructor puts the outer one back.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
      explicit LifeGuard(D* d) : m_d(d), m_outer(d->deathFlag) { d->deathFlag = &m_dead; }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
      ~LifeGuard()
      {
        if (!m_dead)
          m_d->deathFlag = m_outer;
        else if (m_outer)
          *m_outer = true;
      }
      LifeGuard(const LifeGuard&) = delete;
      LifeGuard& operator=(const LifeGuard&) = delete;
      [[nodiscard]] bool alive() const { return !m_dead; }

    private:
      D* m_d;
      bool* m_outer;
      bool m_dead = false;
    };

    TcpDirectSocket* q;
    /// The innermost LifeGuard's flag; null when none is on the stack.
    bool* deathFlag = nullptr;
    int fd = -1;
    Torvik::DirectSocketNotifier* readNotifier = nullptr;
    QSocketNotifier* writeNotifier = nullptr;
    /// What the read notifier was last set to and the socket's state as
    /// last set here: every read checks both, and asking the notifier and
    /// the socket would read two more cache lines of each connection.
    bool readNotifierEnabled = true;
    QAbstractSocket::SocketState socketState = QAbstractSocket::UnconnectedState;
    /// Whether the device is open (isOpen()), kept here for the same reason.
    bool deviceOpen = false;
    ByteQueue input;
    ByteQueue output;
    /// The peer ended its side (or the connection broke): no more reading.
    bool readEnded = false;
    /// A failure waits to be reported (a write cannot report it itself).
    bool failurePosted = false;
    bool emittingReadyRead = false;
    /// Something was connected to readyRead() at some time. Most sockets are
    /// heard through the read handler alone, and the signal's check for
    /// receivers reads the object's connection lists, a cache miss per small
    /// read of each of a thousand sockets. It stays set once a receiver was
    /// connected: disconnectNotify() runs under Qt's connection lock, where
    /// the socket cannot ask whether others remain. Set on the thread that
    /// connects, so atomic.
    std::atomic<bool> readyReadWatched{false};
    TcpDirectSocket::ReadHandler readHandler = nullptr;
    TcpDirectSocket::ReadHandler readPrefetch = nullptr;
    void* readHandlerContext = nullptr;
    /// setReadHints: asked for before each recv().
    const void* readHintOwner = nullptr;
    const void* readHintState = nullptr;

    /// One recv() into the input; false once nothing more can come.
    bool readOnce();
    void readReady();
    void writeReady();
    static void onReadable(void* d) { static_cast<D*>(d)->readReady(); }
    static void onWritable(void* d) { static_cast<D*>(d)->writeReady(); }
    qint64 write(const char* data, qint64 length);
    /// Sends what waits; false after a failure (reported later).
    bool sendPending();
    void fail(int systemError);
    void postFailure(int systemError);
    void releaseDescriptor();
    void finishDisconnect();
    void updateReadNotifier();
    void setState(QAbstractSocket::SocketState state)
    {
      socketState = state;
      q->setSocketState(state);
    }
  };

  bool TcpDirectSocket::D::readOnce()
  {
    if (fd < 0 || readEnded)
      return false;
    // One buffer per thread takes the read, so that a thousand idle
    // connections do not each keep a chunk's worth of memory.
    thread_local std::unique_ptr<char[]> scratch(new char[size_t(READ_CHUNK)]);
    ssize_t got;
    do
    {
      got = ::recv(fd, scratch.get(), size_t(READ_CHUNK), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    const int recvError = errno;
    if (got > 0)
    {
      input.append(scratch.get(), size_t(got));
      return true;
    }
    if (got < 0 && (recvError == EAGAIN || recvError == EWOULDBLOCK))
      return true;
    // The end of the peer's stream reads as a closed connection, as Qt's
    // sockets report it.
    const int error = got == 0 ? ECONNRESET : recvError;
    readEnded = true;
    updateReadNotifier();
    fail(error);
    return false;
  }

  void TcpDirectSocket::D::readReady()
  {
    const qint64 before = input.size();
    // A failure's report may end the socket.
    const LifeGuard guard(this);
    if (readPrefetch)
      readPrefetch(readHandlerContext);
    if (readHintOwner)
      Torvik::prefetchWriteBytes(readHintOwner, 128);
    if (readHintState)
      Torvik::prefetchWriteBytes(readHintState, 256);
    Torvik::prefetchWrite(input.storage.data() + input.end);
    // The socket object itself, through which the owner reads the bytes.
    Torvik::prefetchRead(q);
    readOnce();
    if (!guard.alive())
      return;
    updateReadNotifier();
    if (input.size() > before && !emittingReadyRead)
    {
      emittingReadyRead = true;
      // Read before the call: the handler may set another one.
      if (const TcpDirectSocket::ReadHandler handler = readHandler)
        handler(readHandlerContext);
      if (guard.alive() && readyReadWatched.load(std::memory_order_relaxed))
        Q_EMIT q->readyRead();
      if (guard.alive())
        emittingReadyRead = false;
    }
  }

  void TcpDirectSocket::D::updateReadNotifier()
  {
    if (!readNotifier)
      return;
    const bool want =
      fd >= 0 && !readEnded && socketState == QAbstractSocket::ConnectedState && input.size() < READ_BUFFER_LIMIT;
    if (readNotifierEnabled != want)
    {
      readNotifierEnabled = want;
      readNotifier->setEnabled(want);
    }
  }

  bool TcpDirectSocket::D::sendPending()
  {
    while (output.size() > 0 && fd >= 0)
    {
      ssize_t sent;
      do
      {
        sent = ::send(fd, output.data(), size_t(output.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (sent < 0 && errno == EINTR);
      if (sent < 0)
      {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
          break;
        postFailure(errno);
        return false;
      }
      output.take(sent);
    }
    if (writeNotifier)
      writeNotifier->setEnabled(fd >= 0 && output.size() > 0);
    return true;
  }

  void TcpDirectSocket::D::writeReady()
  {
    const qint64 before = output.size();
    if (!sendPending())
      return;
    const qint64 written = before - output.size();
    const LifeGuard guard(this);
    if (written > 0)
      Q_EMIT q->bytesWritten(written);
    if (guard.alive() && output.size() == 0 && q->state() == QAbstractSocket::ClosingState)
      finishDisconnect();
  }

  void TcpDirectSocket::D::postFailure(int systemError)
  {
    output.clear();
    if (writeNotifier)
      writeNotifier->setEnabled(false);
    if (failurePosted)
      return;
    failurePosted = true;
    // Reported from the event loop, as a QTcpSocket reports a failed write:
    // the writer is still inside its own round.
    QPointer<TcpDirectSocket> guard(q);
    QMetaObject::invokeMethod(
      q,
      [guard, systemError]() {
        if (guard)
          guard->d->fail(systemError);
      },
      Qt::QueuedConnection);
  }

  void TcpDirectSocket::D::fail(int systemError)
  {
    if (fd < 0)
      return;
    const QAbstractSocket::SocketError error = errorFor(systemError);
    q->setSocketError(error);
    q->setErrorString(textFor(error, systemError));
    const LifeGuard guard(this);
    Q_EMIT q->errorOccurred(error);
    if (!guard.alive())
      return;
    output.clear();
    finishDisconnect();
  }

  void TcpDirectSocket::D::releaseDescriptor()
  {
    delete readNotifier;
    readNotifier = nullptr;
    delete writeNotifier;
    writeNotifier = nullptr;
    if (fd >= 0)
    {
      ::close(fd);
      fd = -1;
    }
  }

  void TcpDirectSocket::D::finishDisconnect()
  {
    if (fd < 0)
      return;
    const QAbstractSocket::SocketState previous = q->state();
    releaseDescriptor();
    setState(QAbstractSocket::UnconnectedState);
    const LifeGuard guard(this);
    Q_EMIT q->stateChanged(QAbstractSocket::UnconnectedState);
    if (guard.alive())
      Q_EMIT q->readChannelFinished();
    if (guard.alive() && (previous == QAbstractSocket::ConnectedState || previous == QAbstractSocket::ClosingState))
      Q_EMIT q->disconnected();
  }

  TcpDirectSocket::TcpDirectSocket(int descriptor, QObject* parent) : QTcpSocket(parent), d(std::make_unique<D>(this))
  {
    if (descriptor < 0)
      return;
    d->fd = descriptor;
    const int flags = ::fcntl(descriptor, F_GETFL);
    const int one = 1;
    const int lowWater = TcpOverlappedSocket::NOT_SENT_LOW_WATER_MARK;
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0)
    {
      setErrorString(QString::fromLocal8Bit(std::strerror(errno)));
      d->releaseDescriptor();
      return;
    }
    if (::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0)
      Torvik::Trace::error("TcpDirectSocket # Failed to set TCP_NODELAY: %s", std::strerror(errno));
    if (::setsockopt(descriptor, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof(lowWater)) != 0)
      Torvik::Trace::error("TcpDirectSocket # Failed to set TCP_NOTSENT_LOWAT: %s", std::strerror(errno));

    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    {
      setPeerAddress(addressOf(address));
      setPeerPort(portOf(address));
    }
    length = sizeof(address);
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    {
      setLocalAddress(addressOf(address));
      setLocalPort(portOf(address));
    }

    // Under the I/O threads' epoll dispatcher the notifiers call the socket
    // directly; under another one their signals do.
    d->readNotifier =
      new Torvik::DirectSocketNotifier(descriptor, QSocketNotifier::Read, &D::onReadable, d.get(), this);
    d->writeNotifier =
      new Torvik::DirectSocketNotifier(descriptor, QSocketNotifier::Write, &D::onWritable, d.get(), this);
    d->readNotifierEnabled = d->readNotifier->isEnabled();
    d->writeNotifier->setEnabled(false);
    connect(d->readNotifier, &QSocketNotifier::activated, this, [this]() { d->readReady(); });
    connect(d->writeNotifier, &QSocketNotifier::activated, this, [this]() { d->writeReady(); });
    d->setState(ConnectedState);
    d->deviceOpen = QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
  }

  TcpDirectSocket::~TcpDirectSocket()
  {
    d->releaseDescriptor();
    // QAbstractSocket's destructor would abort a socket it thinks connected.
    d->setState(UnconnectedState);
  }

  int TcpDirectSocket::descriptor() const { return d->fd; }

  void TcpDirectSocket::setReadHandler(ReadHandler handler, void* context, ReadHandler prefetch)
  {
    d->readHandler = handler;
    d->readPrefetch = handler ? prefetch : nullptr;
    d->readHandlerContext = handler ? context : nullptr;
  }

  void TcpDirectSocket::setReadHints(const void* owner, const void* state)
  {
    d->readHintOwner = owner;
    d->readHintState = state;
  }

  void TcpDirectSocket::setReadFirst(bool first)
  {
    if (d->readNotifier)
      d->readNotifier->setReadFirst(first);
  }

  bool TcpDirectSocket::readsFirst() const { return d->readNotifier && d->readNotifier->readsFirst(); }

  void TcpDirectSocket::abortNow()
  {
    d->output.clear();
    d->deviceOpen = false;
    if (isOpen())
      QIODevice::close();
    d->finishDisconnect();
  }

  qint64 TcpDirectSocket::bytesAvailable() const { return d->input.size() + QIODevice::bytesAvailable(); }

  qint64 TcpDirectSocket::bytesToWrite() const { return d->output.size(); }

  bool TcpDirectSocket::canReadLine() const
  {
    return QIODevice::canReadLine() ||
           std::find(d->input.data(), d->input.data() + d->input.size(), '\n') != d->input.data() + d->input.size();
  }

  bool TcpDirectSocket::atEnd() const { return bytesAvailable() == 0 && (d->readEnded || d->fd < 0); }

  void TcpDirectSocket::close()
  {
    // QAbstractSocket::abort(), which is not virtual, drops the write
    // channel before it calls close(): then nothing more leaves.
    if (isOpen() && writeChannelCount() == 0)
    {
      abortNow();
      return;
    }
    d->deviceOpen = false;
    if (isOpen())
      QIODevice::close();
    d->input.clear();
    disconnectFromHost();
  }

  void TcpDirectSocket::disconnectFromHost()
  {
    if (d->fd < 0 || state() == ClosingState)
      return;
    if (d->output.size() == 0 || !d->sendPending() || d->output.size() == 0)
    {
      d->finishDisconnect();
      return;
    }
    // The rest leaves from the write notifier, then the descriptor closes.
    d->setState(ClosingState);
    d->updateReadNotifier();
    Q_EMIT stateChanged(ClosingState);
  }

  void TcpDirectSocket::connectNotify(const QMetaMethod& signal)
  {
    if (signal == QMetaMethod::fromSignal(&QIODevice::readyRead))
      d->readyReadWatched.store(true, std::memory_order_relaxed);
    QTcpSocket::connectNotify(signal);
  }

  qintptr TcpDirectSocket::socketDescriptor() const { return d->fd; }

  namespace
  {
    /// The level and name of a socket option Qt names; false for one this
    /// socket does not set.
    bool optionOf(QAbstractSocket::SocketOption option, int& level, int& name)
    {
      level = SOL_SOCKET;
      switch (option)
      {
      case QAbstractSocket::LowDelayOption:
        level = IPPROTO_TCP;
        name = TCP_NODELAY;
        return true;
      case QAbstractSocket::KeepAliveOption:
        name = SO_KEEPALIVE;
        return true;
      case QAbstractSocket::SendBufferSizeSocketOption:
        name = SO_SNDBUF;
        return true;
      case QAbstractSocket::ReceiveBufferSizeSocketOption:
        name = SO_RCVBUF;
        return true;
      default:
        return false;
      }
    }
  }

  void TcpDirectSocket::setSocketOption(QAbstractSocket::SocketOption option, const QVariant& value)
  {
    int level = 0;
    int name = 0;
    if (d->fd < 0 || !optionOf(option, level, name))
      return;
    const int v = value.toInt();
    if (::setsockopt(d->fd, level, name, &v, sizeof(v)) != 0)
      Torvik::Trace::error("TcpDirectSocket::setSocketOption # %d: %s", int(option), std::strerror(errno));
  }

  QVariant TcpDirectSocket::socketOption(QAbstractSocket::SocketOption option)
  {
    int level = 0;
    int name = 0;
    if (d->fd < 0 || !optionOf(option, level, name))
      return QVariant();
    int v = 0;
    socklen_t length = sizeof(v);
    if (::getsockopt(d->fd, level, name, &v, &length) != 0)
      return QVariant();
    return QVariant(v);
  }

  namespace
  {
    /// Waits until the descriptor is ready for `events` or the deadline
    /// passes; false on the deadline or an error.
    bool pollUntil(int fd, short events, const QDeadlineTimer& deadline)
    {
      for (;;)
      {
        pollfd waiting{fd, events, 0};
        const qint64 left = deadline.remainingTime();
        const int ready = ::poll(&waiting, 1, left < 0 ? -1 : int(std::min<qint64>(left, 1 << 30)));
        if (ready < 0 && errno == EINTR)
          continue;
        return ready > 0;
      }
    }
  }

  bool TcpDirectSocket::waitForReadyRead(int msecs)
  {
    QDeadlineTimer deadline(msecs < 0 ? -1 : msecs);
    while (d->fd >= 0 && !d->readEnded)
    {
      if (!pollUntil(d->fd, POLLIN, deadline))
        return false;
      const qint64 before = d->input.size();
      d->readReady();
      if (d->input.size() > before || bytesAvailable() > 0)
        return true;
    }
    return false;
  }

  bool TcpDirectSocket::waitForBytesWritten(int msecs)
  {
    QDeadlineTimer deadline(msecs < 0 ? -1 : msecs);
    if (d->fd >= 0 && d->output.size() > 0)
    {
      if (!pollUntil(d->fd, POLLOUT, deadline))
        return false;
      d->writeReady();
      return true;
    }
    return false;
  }

  qint64 TcpDirectSocket::readData(char* data, qint64 maxSize)
  {
    const qint64 count = std::min(maxSize, d->input.size());
    if (count > 0)
    {
      // Taking bytes changes what the notifier should do only when the
      // input held the limit: below it, reading was on already.
      const bool wasFull = d->input.size() >= READ_BUFFER_LIMIT;
      std::memcpy(data, d->input.data(), size_t(count));
      d->input.take(count);
      if (wasFull)
        d->updateReadNotifier();
      return count;
    }
    return (d->readEnded || d->fd < 0) && maxSize > 0 ? -1 : 0;
  }

  qint64 TcpDirectSocket::readLineData(char* data, qint64 maxSize)
  {
    const char* begin = d->input.data();
    const char* end = begin + std::min(maxSize, d->input.size());
    const char* newline = std::find(begin, end, '\n');
    const qint64 count = newline == end ? end - begin : newline - begin + 1;
    return readData(data, count);
  }

  qint64 TcpDirectSocket::writeData(const char* data, qint64 length) { return d->write(data, length); }

  qint64 TcpDirectSocket::D::write(const char* data, qint64 length)
  {
    if (length <= 0)
      return 0;
    if (fd < 0 || socketState != ConnectedState)
    {
      q->setErrorString(QStringLiteral("The socket is not connected"));
      return -1;
    }
    if (failurePosted)
      return length;
    qint64 done = 0;
    if (output.size() == 0)
    {
      ssize_t sent;
      do
      {
        sent = ::send(fd, data, size_t(length), MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (sent < 0 && errno == EINTR);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      {
        // Reported from the event loop, as a QTcpSocket reports it.
        postFailure(errno);
        return length;
      }
      done = std::max<qint64>(sent, 0);
      if (done == length)
        return length;
    }
    output.append(data + done, size_t(length - done));
    writeNotifier->setEnabled(true);
    return length;
  }

  qint64 TcpDirectSocket::inputBytes() const { return d->deviceOpen ? d->input.size() : 0; }

  qint64 TcpDirectSocket::takeInput(char* data, qint64 maxSize)
  {
    if (!d->deviceOpen)
      return -1;
    return TcpDirectSocket::readData(data, maxSize);
  }

  qint64 TcpDirectSocket::writeNow(const char* data, qint64 length)
  {
    if (!d->deviceOpen)
    {
      setErrorString(QStringLiteral("The device is not open"));
      return -1;
    }
    return d->write(data, length);
  }

  bool TcpDirectSocket::openNow() const { return d->deviceOpen; }
}
