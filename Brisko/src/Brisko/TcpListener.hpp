// Brisko/TcpListener.hpp - the listening socket of a transport server.
//
// Accepted connections become TcpDirectSockets, which read and write their
// descriptors themselves (one recv() per readable socket, direct sends), and
// the listen queue is as deep as the system allows: a crowd of clients
// connecting at once waits in the kernel instead of being dropped and
// retrying a second later.
#pragma once

#include <QtNetwork/QTcpServer>

namespace Brisko
{
  class TcpListener : public QTcpServer
  {
    Q_OBJECT

  public:
    explicit TcpListener(QObject* parent = nullptr);
    ~TcpListener() override;

    /// Listens as QTcpServer::listen does, then deepens the listen queue to
    /// the system's maximum.
    bool listen(const QHostAddress& address, quint16 port);

    /// The deepest listen queue the system grants (net.core.somaxconn).
    [[nodiscard]] static int systemListenBacklog();

  protected:
    void incomingConnection(qintptr descriptor) override;
  };
}
