#include <Brisko/TcpListener.hpp>

#include <Brisko/TcpDirectSocket.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <sys/socket.h>
#include <unistd.h>

namespace Brisko
{
  namespace
  {
    /// Accepts taken in one readiness round before the loop serves other
    /// events; the level-triggered notifier calls again for the rest.
    constexpr int ACCEPTS_PER_ROUND = 64;

    enum class AcceptFailure
    {
      /// Nothing (more) waits in the queue.
      Drained,
      /// The connection died in the queue, or a signal came: go on.
      Skip,
      /// Out of descriptors or memory, or a broken listening socket: rest.
      Rest
    };

    AcceptFailure classify(int error)
    {
      switch (error)
      {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        return AcceptFailure::Drained;
      // Linux hands pending network errors of the new connection to
      // accept(); they concern that connection only.
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
      case EPERM:
        return AcceptFailure::Skip;
      default:
        return AcceptFailure::Rest;
      }
    }
  } // namespace

  class TcpListener::D
  {
  public:
    explicit D(TcpListener& q) : q(q)
    {
      rest.setSingleShot(true);
      rest.setInterval(ACCEPT_REST_MS);
      QObject::connect(&rest, &QTimer::timeout, &q, [this] {
        resting = false;
        updateNotifier();
      });
    }

    /// The notifier listens while listening, not paused, not resting and
    /// not holding a full queue of untaken connections.
    void updateNotifier()
    {
      if (!notifier)
        return;
      const bool full = pending.size() >= size_t(std::max(1, q.maxPendingConnections()));
      notifier->setEnabled(!paused && !resting && !full);
    }

    void acceptRound();

    TcpListener& q;
    std::unique_ptr<QSocketNotifier> notifier;
    QTimer rest;
    std::deque<QTcpSocket*> pending;
    QString errorString;
    bool paused = false;
    bool resting = false;
  };

  void TcpListener::D::acceptRound()
  {
    const QPointer<TcpListener> alive(&q);
    for (int i = 0; i < ACCEPTS_PER_ROUND && notifier && notifier->isEnabled(); ++i)
    {
      const int fd = ::accept4(int(q.socketDescriptor()), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0)
      {
        const int error = errno;
        const AcceptFailure failure = classify(error);
        if (failure == AcceptFailure::Drained)
          return;
        if (failure == AcceptFailure::Skip)
          continue;
        errorString = QString::fromLocal8Bit(std::strerror(error));
        resting = true;
        updateNotifier();
        rest.start();
        Q_EMIT q.acceptError(error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM
                               ? QAbstractSocket::SocketResourceError
                               : QAbstractSocket::UnknownSocketError);
        return;
      }
      q.incomingConnection(fd);
      updateNotifier();
      Q_EMIT q.newConnection();
      if (!alive || !q.isListening())
        return;
    }
  }

  TcpListener::TcpListener(QObject* parent) : QTcpServer(parent), m_d(std::make_unique<D>(*this)) {}

  TcpListener::~TcpListener() { close(); }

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
    close();
    if (!QTcpServer::listen(address, port))
      return false;
    // Qt's own notifier stays off; this listener's accepts instead.
    QTcpServer::pauseAccepting();
    // Qt listens with a queue of 50; listen() again on a listening socket
    // only changes the queue's depth.
    const int backlog = systemListenBacklog();
    if (::listen(int(socketDescriptor()), backlog) != 0)
      Torvik::Trace::warning("TcpListener::listen # Could not deepen the listen queue to %d: %s", backlog,
                             std::strerror(errno));
    m_d->notifier = std::make_unique<QSocketNotifier>(socketDescriptor(), QSocketNotifier::Read);
    connect(m_d->notifier.get(), &QSocketNotifier::activated, this, [this] { m_d->acceptRound(); });
    m_d->updateNotifier();
    return true;
  }

  void TcpListener::close()
  {
    // The notifier goes before the descriptor it watches.
    m_d->notifier.reset();
    m_d->rest.stop();
    m_d->resting = false;
    m_d->paused = false;
    for (QTcpSocket* socket : m_d->pending)
      delete socket;
    m_d->pending.clear();
    QTcpServer::close();
  }

  void TcpListener::pauseAccepting()
  {
    m_d->paused = true;
    m_d->updateNotifier();
  }

  void TcpListener::resumeAccepting()
  {
    m_d->paused = false;
    m_d->updateNotifier();
  }

  bool TcpListener::hasPendingConnections() const { return !m_d->pending.empty(); }

  QTcpSocket* TcpListener::nextPendingConnection()
  {
    if (m_d->pending.empty())
      return nullptr;
    QTcpSocket* socket = m_d->pending.front();
    m_d->pending.pop_front();
    m_d->updateNotifier();
    return socket;
  }

  QString TcpListener::acceptErrorString() const { return m_d->errorString; }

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
    m_d->pending.push_back(socket);
  }
}
