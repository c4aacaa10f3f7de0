// TestSupport/LoopbackListener.cpp - checked listening on the loopback address.
#include <TestSupport/LoopbackListener.hpp>

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace TestSupport
{
  namespace
  {
    // Takes the error number as an argument, so errno is read before the string building here can
    // change it.
    [[noreturn]] void fail(const char* step, uint16_t port, int error)
    {
      throw std::runtime_error("LoopbackListener # " + std::string(step) + " on 127.0.0.1:" + std::to_string(port) +
                               " failed: " + std::strerror(error));
    }
  } // namespace

  // Owns the descriptor apart from the listener: when the listener's constructor throws, its
  // destructor does not run, but the already built D is still destroyed and closes the socket.
  struct LoopbackListener::D
  {
    int fd = -1;
    uint16_t port = 0;

    ~D()
    {
      if (fd >= 0)
        ::close(fd);
    }
  };

  LoopbackListener::LoopbackListener(uint16_t port, int backlog) : d(std::make_unique<D>())
  {
    d->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d->fd < 0)
      fail("socket", port, errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(d->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      fail("bind", port, errno);
    if (::listen(d->fd, backlog) != 0)
      fail("listen", port, errno);
    // With port 0 the system chooses the port during bind, so the real one is read back from the
    // socket; a fixed port comes back unchanged.
    socklen_t length = sizeof address;
    if (::getsockname(d->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      fail("getsockname", port, errno);
    d->port = ntohs(address.sin_port);
  }

  // Defaulted here because unique_ptr needs the complete D to delete it.
  LoopbackListener::~LoopbackListener() = default;

  uint16_t LoopbackListener::port() const { return d->port; }

  // Callers may accept on it but must not close it, since D closes the same number later.
  int LoopbackListener::descriptor() const { return d->fd; }

  uint16_t LoopbackListener::listen(QTcpServer& server, uint16_t port)
  {
    if (!server.listen(QHostAddress::LocalHost, port) || server.serverPort() == 0)
      throw std::runtime_error("LoopbackListener::listen # listening on 127.0.0.1:" + std::to_string(port) +
                               " failed: " + server.errorString().toStdString());
    return server.serverPort();
  }
} // namespace TestSupport
