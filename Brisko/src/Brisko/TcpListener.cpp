#include <Brisko/TcpListener.hpp>

#include <Brisko/TcpDirectSocket.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QFile>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace Brisko
{
  TcpListener::TcpListener(QObject* parent) : QTcpServer(parent) {}

  TcpListener::~TcpListener() = default;

  int TcpListener::systemListenBacklog()
  {
    QFile file(QStringLiteral("/proc/sys/net/core/somaxconn"));
    bool ok = false;
    int value = 0;
    if (file.open(QIODevice::ReadOnly))
      value = file.readAll().trimmed().toInt(&ok);
    return ok && value > 0 ? value : SOMAXCONN;
  }

  bool TcpListener::listen(const QHostAddress& address, quint16 port)
  {
    if (!QTcpServer::listen(address, port))
      return false;
    // Qt listens with a queue of 50; listen() again on a listening socket
    // only changes the queue's depth.
    const int backlog = systemListenBacklog();
    if (::listen(int(socketDescriptor()), backlog) != 0)
      Torvik::Trace::warning("TcpListener::listen # Could not deepen the listen queue to %d: %s", backlog,
                             std::strerror(errno));
    return true;
  }

  void TcpListener::incomingConnection(qintptr descriptor)
  {
    // The socket owns the descriptor from here on, and closes it on failure.
    auto* socket = new TcpDirectSocket(int(descriptor), this);
    if (socket->state() != QAbstractSocket::ConnectedState)
    {
      Torvik::Trace::error("TcpListener::incomingConnection # Could not take the accepted socket: %s",
                           socket->errorString().toUtf8().constData());
      delete socket;
      return;
    }
    addPendingConnection(socket);
  }
}
