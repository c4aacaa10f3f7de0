// TCPServerSocket.cpp - a listening TCP socket over POSIX sockets.
#include <Torvik/net/TCPServerSocket.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/net/SocketPosixHandlePrivate.hpp>
#include <Torvik/net/SocketPosixPrivate.hpp>
#include <Torvik/net/SocketUtilPosix.hpp>
#include <Torvik/net/SocketWrapper.hpp>
#include <Torvik/net/TCPSocket.hpp>

#include <QtCore/QString>

#include <cerrno>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Torvik
{
  class TCPServerSocket::D
  {
  public:
    /// The descriptor, lent to each system call, because another thread may
    /// close the socket while a thread waits in accept.
    SocketPosix::Handle handle;
    /// As last passed to open.
    int port = 0;
    QString host;
  };

  TCPServerSocket::TCPServerSocket() : d(std::make_unique<D>()) { SocketWrapper::startup(); }

  TCPServerSocket::~TCPServerSocket()
  {
    Trace::debug("TCPServerSocket::~TCPServerSocket");
    close();
  }

  int TCPServerSocket::open(const char* host, int port, int backlog)
  {
    close();
    d->host = QString::fromUtf8(host ? host : "");
    d->port = port;

    int fd = -1;
    QString errorText;
    const int rc =
      SocketUtilPosix::bindOrConnectSocket(fd, host, port, errorText, true, AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
    if (rc != 0)
    {
      Trace::error("TCPServerSocket::open(%s:%d) # %s", host ? host : "", port, errorText.toUtf8().constData());
      return rc;
    }
    if (::listen(fd, backlog) != 0)
    {
      const int error = SocketPosix::lastErrorCode();
      Trace::error("TCPServerSocket::open # Failed to listen TCP socket: %s", SocketWrapper::strerror(error));
      ::close(fd);
      return error;
    }
    d->handle.adopt(fd);
    return 0;
  }

  bool TCPServerSocket::close()
  {
    // Mark it closed first, so that a thread woken in accept sees that the
    // socket was closed on purpose.
    const int fd = d->handle.markClosed();
    if (fd < 0)
      return false;
    d->host.clear();
    d->port = 0;
    // Shutting a listening socket down also wakes a thread blocked on it.
    if (::shutdown(fd, SHUT_RDWR) != 0)
      Trace::debug("TCPServerSocket::close # Failed to shut down the socket: %s", SocketWrapper::strerror(errno));
    // The number goes back to the system only once no thread is inside
    // accept or a wait on it.
    d->handle.waitUntilUnused();
    if (::close(fd) != 0)
      Trace::error("TCPServerSocket::close # Failed to close socket: %s", SocketWrapper::strerror(errno));
    return true;
  }

  bool TCPServerSocket::isPendingConnection(unsigned waitMicroSeconds)
  {
    SocketPosix::Handle::Use use(d->handle);
    const int fd = use.fd();
    if (fd < 0)
      return false;
    const int ready = SocketPosix::waitFor(fd, POLLIN, SocketPosix::toPollMs(waitMicroSeconds, true));
    if (ready < 0)
    {
      Trace::error("TCPServerSocket::isPendingConnection %s", SocketWrapper::strerror(errno));
      return false;
    }
    return (ready & POLLIN) != 0;
  }

  TCPSocket* TCPServerSocket::accept()
  {
    for (;;)
    {
      SocketPosix::Handle::Use use(d->handle);
      const int fd = use.fd();
      if (fd < 0)
        return nullptr;
      // Wait in bounded steps, so that a close from another thread is
      // noticed even where the system would not wake a blocked accept.
      const int ready = SocketPosix::waitFor(fd, POLLIN, SocketPosix::maxWaitMs);
      if (d->handle.fd() < 0)
        return nullptr;
      if (ready == 0)
        continue;
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0)
        return new TCPSocket(client);
      const int error = errno;
      if (d->handle.fd() < 0)
        return nullptr;
      if (error == EAGAIN || error == EWOULDBLOCK)
        continue;
      Trace::error("TCPServerSocket::accept # %s", SocketWrapper::strerror(error));
      return nullptr;
    }
  }

  bool TCPServerSocket::isOpen() const { return d->handle.fd() >= 0; }

  int TCPServerSocket::port() const { return d->port; }

  QString TCPServerSocket::host() const { return d->host; }

  int TCPServerSocket::socket() const { return d->handle.fd(); }

  int TCPServerSocket::takeSocket()
  {
    // The caller owns the descriptor from here on and may close it: wait
    // until no thread of this object is inside a call on it.
    const int fd = d->handle.markClosed();
    d->handle.waitUntilUnused();
    return fd;
  }
} // namespace Torvik
