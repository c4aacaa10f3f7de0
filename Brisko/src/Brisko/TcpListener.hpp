// Brisko/TcpListener.hpp - the listening socket of a transport server.
//
// Accepted connections become TcpDirectSockets, which read and write their
// descriptors themselves (one recv() per readable socket, direct sends), and
// the listen queue is as deep as the system allows: a crowd of clients
// connecting at once waits in the kernel instead of being dropped and
// retrying a second later.
//
// The listener accepts on its own notifier rather than QTcpServer's: Qt's
// socket engine keeps the first error it ever recorded, so after the first
// routine "no connection pending" a later failure at the descriptor limit
// is never reported and the still-readable listening socket is polled
// without end. Here every failed accept is classified: a connection that
// died in the queue is skipped, and a lack of descriptors or memory pauses
// the listener for ACCEPT_REST_MS, emits acceptError once per attempt and
// tries again, so the loop costs nearly nothing while the cause lasts.
#pragma once

#include <QtNetwork/QTcpServer>

#include <memory>

namespace Brisko
{
  class TcpListener : public QTcpServer
  {
    Q_OBJECT

  public:
    /// How long the listener rests after an accept failed for lack of
    /// resources before it tries again.
    static constexpr int ACCEPT_REST_MS = 250;

    explicit TcpListener(QObject* parent = nullptr);
    ~TcpListener() override;

    /// Listens as QTcpServer::listen does, then deepens the listen queue to
    /// the system's maximum.
    bool listen(const QHostAddress& address, quint16 port);
    /// Stops listening and drops the connections not yet taken.
    void close();
    /// Stops and resumes accepting; the connections wait in the kernel's
    /// queue meanwhile.
    void pauseAccepting();
    void resumeAccepting();

    bool hasPendingConnections() const override;
    QTcpSocket* nextPendingConnection() override;

    /// The system's reason for the last failed accept.
    [[nodiscard]] QString acceptErrorString() const;

    /// The deepest listen queue the system grants (net.core.somaxconn).
    [[nodiscard]] static int systemListenBacklog();

  protected:
    void incomingConnection(qintptr descriptor) override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
