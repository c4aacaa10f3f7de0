// Linux form of the transport's TCP socket. Where the platform offers
// completion-routine sends from application buffers and a zero kernel send
// buffer, Linux offers TCP_NOTSENT_LOWAT: the kernel keeps few unsent bytes
// queued while the congestion window still grows with the connection.
#include <Brisko/TcpOverlappedSocket.hpp>

#include <Torvik/log/Trace.hpp>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace Brisko
{
  TcpOverlappedSocket::TcpOverlappedSocket(QObject* parent) : QTcpSocket(parent)
  {
    connect(this, &QAbstractSocket::connected, this, &TcpOverlappedSocket::configureConnectedSocket);
  }

  TcpOverlappedSocket::~TcpOverlappedSocket() = default;

  bool TcpOverlappedSocket::setSocketDescriptor(qintptr descriptor, SocketState socketState, OpenMode openMode)
  {
    if (!QTcpSocket::setSocketDescriptor(descriptor, socketState, openMode))
      return false;
    if (socketState == ConnectedState)
      configureConnectedSocket();
    return true;
  }

  void TcpOverlappedSocket::configureConnectedSocket()
  {
    const int fd = int(socketDescriptor());
    if (fd < 0)
      return;
    const int lowWater = NOT_SENT_LOW_WATER_MARK;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof(lowWater)) != 0)
      Torvik::Trace::error("TcpOverlappedSocket # Failed to set TCP_NOTSENT_LOWAT: %s", std::strerror(errno));
  }

  qint64 TcpOverlappedSocket::writeData(const char* data, qint64 length)
  {
    // Order matters: only when Qt holds nothing may bytes overtake its buffer.
    const int fd = int(socketDescriptor());
    if (fd < 0 || state() != ConnectedState || QTcpSocket::bytesToWrite() > 0 || length <= 0)
      return QTcpSocket::writeData(data, length);
    ssize_t sent;
    do
    {
      sent = ::send(fd, data, size_t(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent == length)
      return length;
    // Whatever the kernel did not take (or an error, which Qt then meets and
    // reports through its own error and disconnect signals) goes to Qt's buffer.
    const qint64 done = sent > 0 ? qint64(sent) : 0;
    const qint64 rest = QTcpSocket::writeData(data + done, length - done);
    return rest < 0 ? (done > 0 ? done : rest) : done + rest;
  }
}
