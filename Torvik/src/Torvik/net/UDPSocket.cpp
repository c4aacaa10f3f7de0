// UDPSocket.cpp - datagram sockets over POSIX sockets.
#include <Torvik/net/UDPSocket.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/net/SocketPosixHandlePrivate.hpp>
#include <Torvik/net/SocketPosixPrivate.hpp>
#include <Torvik/net/SocketUtilPosix.hpp>
#include <Torvik/net/SocketWrapper.hpp>

#include <QtCore/QString>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Torvik
{
  class UDPSocket::D
  {
  public:
    /// The descriptor, lent to each system call, because another thread may
    /// close the socket while a reader waits on it.
    SocketPosix::Handle handle;
    int port = 0;
    /// As passed to openClient; cleared by openServer.
    QString host;
    /// Set by a successful openClient: only a connected socket can write,
    /// also when it was opened with a null host (the loopback address).
    bool connected = false;
  };

  UDPSocket::UDPSocket() : d(std::make_unique<D>()) { SocketWrapper::startup(); }

  UDPSocket::UDPSocket(int fd) : d(std::make_unique<D>())
  {
    SocketWrapper::startup();
    d->handle.adopt(fd);
  }

  UDPSocket::~UDPSocket() { close(); }

  int UDPSocket::openClient(const char* host, int port)
  {
    close();
    d->host = QString::fromUtf8(host ? host : "");
    d->port = port;
    d->connected = false;

    int fd = -1;
    QString errorText;
    const int rc =
      SocketUtilPosix::bindOrConnectSocket(fd, host, port, errorText, false, AF_INET, SOCK_DGRAM, IPPROTO_UDP, 0);
    if (rc != 0)
    {
      Trace::error("UDPSocket::openClient # Failed to connect %s:%d: %s", host ? host : "", port,
                   errorText.toUtf8().constData());
      return rc;
    }
    d->handle.adopt(fd);
    d->connected = true;
    return 0;
  }

  int UDPSocket::openServer(int port, const char* host)
  {
    close();
    d->host.clear();
    d->port = port;
    d->connected = false;

    int fd = -1;
    QString errorText;
    const int rc =
      SocketUtilPosix::bindOrConnectSocket(fd, host, port, errorText, true, AF_INET, SOCK_DGRAM, IPPROTO_UDP, 0);
    if (rc != 0)
    {
      Trace::error("UDPSocket::open # Failed to bind to port %d: %s", port, errorText.toUtf8().constData());
      return rc;
    }
    d->handle.adopt(fd);
    return 0;
  }

  bool UDPSocket::close()
  {
    // Mark it closed first, so that a woken reader sees that the socket was
    // closed on purpose.
    const int fd = d->handle.markClosed();
    if (fd < 0)
      return false;
    // Only a connected socket has anything to shut down. A bound socket is
    // shut down only to wake a thread still waiting on it (closing the
    // descriptor would not); that outcome is not reported.
    if (d->connected)
    {
      if (::shutdown(fd, SHUT_RDWR) != 0)
        Trace::error("UDPSocket::close # Failed to shut down the socket: %s", SocketWrapper::strerror(errno));
    }
    else if (d->handle.isBorrowed())
    {
      ::shutdown(fd, SHUT_RDWR);
    }
    // The number goes back to the system only once no other thread is
    // inside a call on it.
    d->handle.waitUntilUnused();
    if (::close(fd) != 0)
      Trace::error("UDPSocket::close # Failed to close socket: %s", SocketWrapper::strerror(errno));
    return true;
  }

  bool UDPSocket::isPendingInput(unsigned waitMicroSeconds)
  {
    SocketPosix::Handle::Use use(d->handle);
    const int fd = use.fd();
    if (fd < 0)
      return false;
    const int ready = SocketPosix::waitFor(fd, POLLIN, SocketPosix::toPollMs(waitMicroSeconds, false));
    if (ready < 0)
    {
      Trace::error("UDPSocket::isPendingInput %s", SocketWrapper::strerror(errno));
      return false;
    }
    return (ready & (POLLIN | POLLERR)) != 0;
  }

  int UDPSocket::read(void* buffer, int bytes, bool wait) { return read(buffer, bytes, wait, false); }

  int UDPSocket::read(void* buffer, int bytes, bool wait, bool readAll)
  {
    if (d->handle.fd() < 0 || bytes < 0)
      return -1;
    if (!wait && !readAll)
    {
      SocketPosix::Handle::Use use(d->handle);
      pollfd p{use.fd(), POLLIN, 0};
      if (use.fd() < 0 || ::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
        return 0;
    }

    char* out = static_cast<char*>(buffer);
    int total = 0;
    while (total < bytes)
    {
      SocketPosix::Handle::Use use(d->handle);
      const int fd = use.fd();
      if (fd < 0)
        break; // closed by another thread
      const int piece = std::min(bytes - total, SocketPosix::maxPiece);
      // Non-blocking receives with bounded waits, so that a close from
      // another thread is noticed: closing a bound socket wakes no reader.
      const ssize_t n = ::recv(fd, out + total, static_cast<size_t>(piece), MSG_DONTWAIT);
      if (n > 0)
      {
        total += static_cast<int>(n);
        if (!readAll)
          break;
        continue;
      }
      if (n == 0)
        break;
      const int error = errno;
      if (d->handle.fd() < 0)
        break;
      if (error == EINTR)
        continue;
      if (error == EAGAIN || error == EWOULDBLOCK)
      {
        if (readAll || (wait && total == 0))
        {
          SocketPosix::waitFor(fd, POLLIN, SocketPosix::maxWaitMs);
          continue;
        }
        break;
      }
      Trace::error("UDPSocket::read # Failed to read: %s", SocketWrapper::strerror(error));
      break;
    }
    return total;
  }

  int UDPSocket::write(const void* buffer, int bytes)
  {
    if (d->handle.fd() < 0 || bytes < 0)
      return -1;
    if (!d->connected)
    {
      Trace::error("UDPSocket::write # This socket was created using openServer, it's not connected. Use "
                   "writeTo() instead.");
      return -1;
    }

    const char* in = static_cast<const char*>(buffer);
    int total = 0;
    while (total < bytes)
    {
      SocketPosix::Handle::Use use(d->handle);
      const int fd = use.fd();
      if (fd < 0)
        break;
      const int piece = std::min(bytes - total, SocketPosix::maxPiece);
      const ssize_t n = ::send(fd, in + total, static_cast<size_t>(piece), MSG_NOSIGNAL);
      if (n >= 0)
      {
        total += static_cast<int>(n);
        continue;
      }
      const int error = errno;
      if (error == EINTR)
        continue;
      if (error == EAGAIN || error == EWOULDBLOCK)
      {
        SocketPosix::waitFor(fd, POLLOUT, SocketPosix::maxWaitMs);
        continue;
      }
      break;
    }
    return total;
  }

  int UDPSocket::writeDatagram(const void* buffer, int bytes)
  {
    constexpr int maxDatagram = 65507;
    if (d->handle.fd() < 0 || bytes < 0 || bytes > maxDatagram)
      return -1;
    if (!d->connected)
    {
      Trace::error("UDPSocket::writeDatagram # This socket was created using openServer, it's not connected.");
      return -1;
    }
    for (;;)
    {
      SocketPosix::Handle::Use use(d->handle);
      const int fd = use.fd();
      if (fd < 0)
        return -1;
      const ssize_t n = ::send(fd, buffer, static_cast<size_t>(bytes), MSG_NOSIGNAL);
      if (n >= 0)
        return static_cast<int>(n);
      const int error = errno;
      if (error == EINTR)
        continue;
      if (error == EAGAIN || error == EWOULDBLOCK)
      {
        SocketPosix::waitFor(fd, POLLOUT, SocketPosix::maxWaitMs);
        continue;
      }
      return -1;
    }
  }

  bool UDPSocket::isOpen() const { return d->handle.fd() >= 0; }

  bool UDPSocket::setReceiveBufferSize(int size)
  {
    SocketPosix::Handle::Use use(d->handle);
    const int fd = use.fd();
    if (fd < 0)
      return false;
    const int32_t value = size;
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof value) == 0;
  }
} // namespace Torvik
