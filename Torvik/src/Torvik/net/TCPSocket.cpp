// TCPSocket.cpp - a connected, blocking TCP stream over POSIX sockets.
#include <Torvik/net/TCPSocket.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/net/SocketPosixHandlePrivate.hpp>
#include <Torvik/net/SocketPosixPrivate.hpp>
#include <Torvik/net/SocketUtilPosix.hpp>
#include <Torvik/net/SocketWrapper.hpp>

#include <QtCore/QString>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace Torvik
{
  class TCPSocket::D
  {
  public:
    /// The descriptor, lent to each system call, because another thread may
    /// close the socket while a reader waits on it.
    SocketPosix::Handle handle;
    int port = 0;
    /// Remembered settings, applied to every new connection.
    int noDelay = 0;
    int sendTimeoutMs = 0;
    /// Touched only by the reading and the writing thread respectively.
    uint32_t rxBytes = 0;
    uint32_t txBytes = 0;
    QString host;
  };

  namespace
  {
    bool applyNoDelay(int fd, int noDelay)
    {
      const int on = noDelay ? 1 : 0;
      if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0)
        return true;
      Trace::error("Failed to set TCP_NODELAY: %s", SocketWrapper::strerror(errno));
      return false;
    }

    bool applySendTimeout(int fd, int milliseconds)
    {
      // A negative time-out means none, as 0 does.
      const int ms = std::max(milliseconds, 0);
      timeval tv{};
      tv.tv_sec = ms / 1000;
      tv.tv_usec = (ms % 1000) * 1000;
      if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0)
        return true;
      Trace::error("Failed to set SO_SNDTIMEO: %s", SocketWrapper::strerror(errno));
      return false;
    }

    const QString& emptyHost()
    {
      static const QString empty;
      return empty;
    }
  } // namespace

  TCPSocket::TCPSocket() : d(std::make_unique<D>()) { SocketWrapper::startup(); }

  TCPSocket::TCPSocket(int fd) : d(std::make_unique<D>())
  {
    SocketWrapper::startup();
    d->handle.adopt(fd);
    if (fd >= 0)
    {
      applyNoDelay(fd, d->noDelay);
      applySendTimeout(fd, d->sendTimeoutMs);
    }
  }

  TCPSocket::TCPSocket(TCPSocket&& other) noexcept : BinaryStream(), Patterns::NotCopyable(), d(std::move(other.d)) {}

  TCPSocket& TCPSocket::operator=(TCPSocket&& other) noexcept
  {
    std::swap(d, other.d);
    return *this;
  }

  TCPSocket::~TCPSocket()
  {
    // A moved-from socket has no record and nothing to close.
    if (d)
      close();
  }

  int TCPSocket::open(const char* host, int port)
  {
    if (!d)
      d = std::make_unique<D>();
    close();
    d->host = QString::fromUtf8(host ? host : "");
    d->port = port;
    d->rxBytes = 0;
    d->txBytes = 0;

    int fd = -1;
    QString errorText;
    const int rc =
      SocketUtilPosix::bindOrConnectSocket(fd, host, port, errorText, false, AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
    if (rc != 0)
    {
      Trace::debug("TCPSocket::open(%s:%d) # %s", host ? host : "", port, errorText.toUtf8().constData());
      return rc;
    }
    d->handle.adopt(fd);
    // Failures are logged and leave the connection usable.
    applyNoDelay(fd, d->noDelay);
    applySendTimeout(fd, d->sendTimeoutMs);
    return 0;
  }

  bool TCPSocket::close()
  {
    if (!d)
      return false;
    // Mark it closed first, so that a reader woken by the shutdown sees that
    // the socket was closed on purpose. The number goes back to the system
    // only once no other thread is inside a call on it.
    const int fd = d->handle.markClosed();
    if (fd < 0)
      return false;
    ::shutdown(fd, SHUT_RDWR);
    d->handle.waitUntilUnused();
    if (::close(fd) != 0)
      Trace::error("TCPSocket::close # Failed to close socket: %s", SocketWrapper::strerror(errno));
    return true;
  }

  bool TCPSocket::setNoDelay(bool noDelay)
  {
    if (!d)
      return false;
    d->noDelay = noDelay ? 1 : 0;
    SocketPosix::Handle::Use use(d->handle);
    return use.fd() < 0 || applyNoDelay(use.fd(), d->noDelay);
  }

  bool TCPSocket::setSendTimeout(int milliseconds)
  {
    if (!d)
      return false;
    d->sendTimeoutMs = milliseconds;
    SocketPosix::Handle::Use use(d->handle);
    return use.fd() < 0 || applySendTimeout(use.fd(), milliseconds);
  }

  int TCPSocket::read(void* buffer, int bytes, bool waitfull)
  {
    return read(buffer, bytes, waitfull ? ReadWaitAll : ReadNonBlocking);
  }

  int TCPSocket::read(void* buffer, int bytes, Flags flags)
  {
    if (fd() < 0)
    {
      Trace::error("TCPSocket::read # invalid socket (file descriptor = %d)", fd());
      return -1;
    }
    if (bytes < 1)
    {
      Trace::error("TCPSocket::read # bytes to read must be >= 1 (was %d)", bytes);
      return -1;
    }

    char* out = static_cast<char*>(buffer);
    int total = 0;
    while (total < bytes)
    {
      const int piece = std::min(bytes - total, SocketPosix::maxPiece);
      const bool mayWait = flags == ReadWaitAll || (flags == ReadWaitFirst && total == 0);
      if (!mayWait && !isPendingInput(0))
        return total;

      SocketPosix::Handle::Use use(d->handle);
      const int fd = use.fd();
      if (fd < 0)
        return total; // closed by another thread
      // Every receive is non-blocking and waits happen in bounded polls, so
      // that a close from another thread is noticed.
      const ssize_t n = ::recv(fd, out + total, static_cast<size_t>(piece), MSG_DONTWAIT);
      if (n > 0)
      {
        total += static_cast<int>(n);
        d->rxBytes += static_cast<uint32_t>(n);
        continue;
      }
      if (n == 0)
      {
        use.release();
        close(); // the peer closed the connection
        return total;
      }
      const int error = errno;
      if (d->handle.fd() < 0)
        return total;
      if (error == EINTR)
        continue;
      if (error == EAGAIN || error == EWOULDBLOCK)
      {
        if (!mayWait)
          return total;
        SocketPosix::waitFor(fd, POLLIN, SocketPosix::maxWaitMs);
        continue;
      }
      use.release();
      close();
      Trace::error("TCPSocket::read # Failed to read: %s", SocketWrapper::strerror(error));
      return total;
    }
    return total;
  }

  int TCPSocket::write(const void* buffer, int bytes)
  {
    if (fd() < 0)
    {
      Trace::error("TCPSocket::write # invalid socket (file descriptor = %d)", fd());
      return -1;
    }
    if (bytes < 1)
    {
      Trace::error("TCPSocket::write # bytes to write must be >= 1 (was %d)", bytes);
      return -1;
    }

    // The send time-out bounds the whole write, not each call: every send is
    // non-blocking and the waits between them take the time still left, to
    // the millisecond.
    using Clock = std::chrono::steady_clock;
    const int timeoutMs = d->sendTimeoutMs;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));

    const char* in = static_cast<const char*>(buffer);
    int total = 0;
    while (total < bytes)
    {
      SocketPosix::Handle::Use use(d->handle);
      const int fd = use.fd();
      if (fd < 0)
        break; // closed by another thread
      const int piece = std::min(bytes - total, SocketPosix::maxPiece);
      const ssize_t n = ::send(fd, in + total, static_cast<size_t>(piece), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0)
      {
        total += static_cast<int>(n);
        d->txBytes += static_cast<uint32_t>(n);
        continue;
      }
      const int error = errno;
      if (error == EINTR)
        continue;
      if (error == EAGAIN || error == EWOULDBLOCK)
      {
        int waitMs = SocketPosix::maxWaitMs;
        if (timeoutMs > 0)
        {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
          if (left <= 0)
            break;
          waitMs = static_cast<int>(std::min<long long>(left, SocketPosix::maxWaitMs));
        }
        SocketPosix::waitFor(fd, POLLOUT, waitMs);
        continue;
      }
      if (d->handle.fd() >= 0)
        Trace::error("TCPSocket::write # Failed to write: %s", SocketWrapper::strerror(error));
      break;
    }
    return total;
  }

  bool TCPSocket::isPendingInput(unsigned waitMicroSeconds)
  {
    if (!d)
      return false;
    SocketPosix::Handle::Use use(d->handle);
    const int fd = use.fd();
    if (fd < 0)
      return false;
    int ms = SocketPosix::toPollMs(waitMicroSeconds, false);
    if (waitMicroSeconds != 0 && ms == 0)
      ms = 1;
    const int ready = SocketPosix::waitFor(fd, POLLIN, ms);
    if (ready < 0)
    {
      Trace::error("TCPSocket::isPendingInput %s", SocketWrapper::strerror(errno));
      return false;
    }
    // The end of the stream and a pending error are readable too: the next
    // read reports them.
    return (ready & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

  bool TCPSocket::isHungUp() const
  {
    if (!d)
      return true;
    SocketPosix::Handle::Use use(d->handle);
    const int fd = use.fd();
    if (fd < 0)
      return true;
    // POLLRDHUP: the peer's orderly close (or its half-close) counts as a
    // hang-up as much as a reset does.
    pollfd p{fd, POLLOUT | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0)
    {
      const int error = errno;
      if (error == EINTR || error == ENOMEM || error == ENOBUFS)
        return false;
      Trace::debug("TCPSocket::isHungUp %s", SocketWrapper::strerror(error));
      return true;
    }
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) != 0;
  }

  bool TCPSocket::isOpen() const { return fd() >= 0; }

  int TCPSocket::port() const { return d ? d->port : 0; }

  const QString& TCPSocket::host() const { return d ? d->host : emptyHost(); }

  int TCPSocket::fd() const { return d ? d->handle.fd() : -1; }

  uint32_t TCPSocket::rxBytes() const { return d ? d->rxBytes : 0; }

  uint32_t TCPSocket::txBytes() const { return d ? d->txBytes : 0; }
} // namespace Torvik
