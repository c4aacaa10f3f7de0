// TCPSocket.cpp - a connected, blocking TCP stream over POSIX sockets.
#include <Torvik/TCPSocket.hpp>

#include <Torvik/SocketPosixPrivate.hpp>
#include <Torvik/SocketUtilPosix.hpp>
#include <Torvik/SocketWrapper.hpp>
#include <Torvik/Trace.hpp>

#include <QString>

#include <algorithm>
#include <atomic>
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
    /// -1 when closed. Atomic because another thread may close the socket
    /// while a reader waits on it.
    std::atomic<int> fd{-1};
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

  TCPSocket::TCPSocket() : d(std::make_unique<D>())
  {
    SocketWrapper::startup();
  }

  TCPSocket::TCPSocket(int fd) : d(std::make_unique<D>())
  {
    SocketWrapper::startup();
    d->fd = fd;
    if (fd >= 0) {
      applyNoDelay(fd, d->noDelay);
      applySendTimeout(fd, d->sendTimeoutMs);
    }
  }

  TCPSocket::TCPSocket(TCPSocket&& other) noexcept
    : BinaryStream(), Patterns::NotCopyable(), d(std::move(other.d))
  {
  }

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
    const int rc = SocketUtilPosix::bindOrConnectSocket(fd, host, port, errorText, false, AF_INET, SOCK_STREAM,
                                                        IPPROTO_TCP, 0);
    if (rc != 0) {
      Trace::debug("TCPSocket::open(%s:%d) # %s", host ? host : "", port, errorText.toUtf8().constData());
      return rc;
    }
    d->fd = fd;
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
    // the socket was closed on purpose.
    const int fd = d->fd.exchange(-1);
    if (fd < 0)
      return false;
    ::shutdown(fd, SHUT_RDWR);
    if (::close(fd) != 0)
      Trace::error("TCPSocket::close # Failed to close socket: %s", SocketWrapper::strerror(errno));
    return true;
  }

  bool TCPSocket::setNoDelay(bool noDelay)
  {
    if (!d)
      return false;
    d->noDelay = noDelay ? 1 : 0;
    const int fd = d->fd;
    return fd < 0 || applyNoDelay(fd, d->noDelay);
  }

  bool TCPSocket::setSendTimeout(int milliseconds)
  {
    if (!d)
      return false;
    d->sendTimeoutMs = milliseconds;
    const int fd = d->fd;
    return fd < 0 || applySendTimeout(fd, milliseconds);
  }

  int TCPSocket::read(void* buffer, int bytes, bool waitfull)
  {
    return read(buffer, bytes, waitfull ? ReadWaitAll : ReadNonBlocking);
  }

  int TCPSocket::read(void* buffer, int bytes, Flags flags)
  {
    if (fd() < 0) {
      Trace::error("TCPSocket::read # invalid socket (file descriptor = %d)", fd());
      return -1;
    }
    if (bytes < 1) {
      Trace::error("TCPSocket::read # bytes to read must be >= 1 (was %d)", bytes);
      return -1;
    }

    char* out = static_cast<char*>(buffer);
    int total = 0;
    while (total < bytes) {
      const int piece = std::min(bytes - total, SocketPosix::maxPiece);
      const bool mayWait = flags == ReadWaitAll || (flags == ReadWaitFirst && total == 0);
      if (!mayWait && !isPendingInput(0))
        return total;

      const int fd = d->fd;
      if (fd < 0)
        return total; // closed by another thread
      // Every receive is non-blocking and waits happen in bounded polls, so
      // that a close from another thread is noticed.
      const ssize_t n = ::recv(fd, out + total, static_cast<size_t>(piece), MSG_DONTWAIT);
      if (n > 0) {
        total += static_cast<int>(n);
        d->rxBytes += static_cast<uint32_t>(n);
        continue;
      }
      if (n == 0) {
        close(); // the peer closed the connection
        return total;
      }
      const int error = errno;
      if (d->fd < 0)
        return total;
      if (error == EINTR)
        continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        if (!mayWait)
          return total;
        SocketPosix::waitFor(fd, POLLIN, SocketPosix::maxWaitMs);
        continue;
      }
      close();
      Trace::error("TCPSocket::read # Failed to read: %s", SocketWrapper::strerror(error));
      return total;
    }
    return total;
  }

  int TCPSocket::write(const void* buffer, int bytes)
  {
    if (fd() < 0) {
      Trace::error("TCPSocket::write # invalid socket (file descriptor = %d)", fd());
      return -1;
    }
    if (bytes < 1) {
      Trace::error("TCPSocket::write # bytes to write must be >= 1 (was %d)", bytes);
      return -1;
    }

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // The send time-out bounds the whole write in whole seconds.
    const long long timeoutMs = d->sendTimeoutMs > 0 ? static_cast<long long>(d->sendTimeoutMs / 1000) * 1000 : -1;

    const char* in = static_cast<const char*>(buffer);
    int total = 0;
    while (total < bytes) {
      const int fd = d->fd;
      if (fd < 0)
        break; // closed by another thread
      const int piece = std::min(bytes - total, SocketPosix::maxPiece);
      const ssize_t n = ::send(fd, in + total, static_cast<size_t>(piece), MSG_NOSIGNAL);
      if (n >= 0) {
        total += static_cast<int>(n);
        d->txBytes += static_cast<uint32_t>(n);
        continue;
      }
      const int error = errno;
      if (error == EINTR)
        continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        int waitMs = SocketPosix::maxWaitMs;
        if (timeoutMs >= 0) {
          const long long elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
          if (elapsed >= timeoutMs)
            break;
          const long long left = (timeoutMs - elapsed) / 1000 * 1000;
          waitMs = static_cast<int>(std::clamp<long long>(left, 0, SocketPosix::maxWaitMs));
        }
        SocketPosix::waitFor(fd, POLLOUT, waitMs);
        continue;
      }
      if (d->fd >= 0)
        Trace::error("TCPSocket::write # Failed to write: %s", SocketWrapper::strerror(error));
      break;
    }
    return total;
  }

  bool TCPSocket::isPendingInput(unsigned waitMicroSeconds)
  {
    const int fd = this->fd();
    if (fd < 0)
      return false;
    int ms = SocketPosix::toPollMs(waitMicroSeconds, false);
    if (waitMicroSeconds != 0 && ms == 0)
      ms = 1;
    const int ready = SocketPosix::waitFor(fd, POLLIN, ms);
    if (ready < 0) {
      Trace::error("TCPSocket::isPendingInput %s", SocketWrapper::strerror(errno));
      return false;
    }
    // The end of the stream and a pending error are readable too: the next
    // read reports them.
    return (ready & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

  bool TCPSocket::isHungUp() const
  {
    const int fd = this->fd();
    if (fd < 0)
      return true;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) < 0) {
      const int error = errno;
      if (error == EINTR || error == ENOMEM || error == ENOBUFS)
        return false;
      Trace::debug("TCPSocket::isHungUp %s", SocketWrapper::strerror(error));
      return true;
    }
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }

  bool TCPSocket::isOpen() const
  {
    return fd() >= 0;
  }

  int TCPSocket::port() const
  {
    return d ? d->port : 0;
  }

  const QString& TCPSocket::host() const
  {
    return d ? d->host : emptyHost();
  }

  int TCPSocket::fd() const
  {
    return d ? d->fd.load() : -1;
  }

  uint32_t TCPSocket::rxBytes() const
  {
    return d ? d->rxBytes : 0;
  }

  uint32_t TCPSocket::txBytes() const
  {
    return d ? d->txBytes : 0;
  }
} // namespace Torvik
