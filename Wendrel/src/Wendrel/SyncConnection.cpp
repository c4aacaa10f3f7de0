/*
 * Runs one bundle controller per session on top of a reconnecting protocol connection. A
 * successful handshake creates a controller whose sending side is tied to that session's number;
 * the end of the session parks it in a list. The thread that owns the tree calls update, which
 * releases parked controllers and drives the current one, while received lines go first to the
 * bundle parser and then to the optional line handler. One mutex guards the controller, the parked
 * list and the handler, and is not held while any of them is called.
 */
#include <Wendrel/SyncConnection.hpp>

#include <Wendrel/Connection.hpp>
#include <Wendrel/FinalConnection.hpp>
#include <Wendrel/RemoteNode.hpp>
#include <Wendrel/Wendrel1Connection.hpp>
#include <Wendrel/WriterThread.hpp>

#include <mutex>

namespace Wendrel
{
  namespace
  {
    /// Sends for one session only: batches of a controller whose session has
    /// ended are dropped instead of reaching the next session's peer.
    class SessionLink : public Connection
    {
    public:
      // The owner is copied before the parameter is moved into the framing, because members are
      // initialised in the order of their declaration: m_owner has to stay declared before
      // m_framing.
      SessionLink(std::weak_ptr<ConnectionThread> connection, uint64_t session)
        : m_owner(connection), m_framing(std::move(connection)), m_session(session)
      {
      }
      void send(const std::vector<Bundle>& bundles) override
      {
        auto owner = std::dynamic_pointer_cast<SyncConnection>(m_owner.lock());
        // A link made for session 1 stops sending once the count reads 2, even if the connection
        // is up again.
        if (!owner || owner->sessionCount() != m_session || !owner->isConnected())
          return;
        m_framing.send(bundles);
      }

    private:
      std::weak_ptr<ConnectionThread> m_owner;
      Wendrel1Connection m_framing;
      uint64_t m_session;
    };
  }

  class SyncConnection::D
  {
  public:
    D(RemoteNode& n, const BundleControllerParams& p) : node(n), params(p) {}
    RemoteNode& node;
    BundleControllerParams params;
    mutable std::mutex mutex;
    std::shared_ptr<BundleController> controller;
    // Controllers of ended sessions: released by `update`, on the thread that
    // owns the tree, because their senders listen to it.
    std::vector<std::shared_ptr<BundleController>> ended;
    // Read on each unparsed line and replaceable at any time, hence guarded by the mutex.
    std::function<bool(const QString&)> lineHandler;
  };

  std::shared_ptr<SyncConnection> SyncConnection::create(RemoteNode& node, const BundleControllerParams& params,
                                                         Torvik::TCPSocket* socket, bool accepted)
  {
    return std::make_shared<FinalConnection<SyncConnection>>(node, params, socket, accepted);
  }

  SyncConnection::SyncConnection(RemoteNode& node, const BundleControllerParams& params, Torvik::TCPSocket* socket,
                                 bool accepted)
    : ConnectionThread(socket, accepted), m_d(std::make_unique<D>(node, params))
  {
    // Controllers made from these parameters are driven by update below, on the tree's thread, and
    // not by themselves.
    m_d->params.autoUpdate = false;
  }

  SyncConnection::~SyncConnection() = default;

  void SyncConnection::update()
  {
    // Both are taken out under the lock and used after it is released: destructors and update may
    // then call controller() without locking the non-recursive mutex twice. The shared pointer
    // keeps the current controller alive if the session ends meanwhile.
    std::vector<std::shared_ptr<BundleController>> ended;
    std::shared_ptr<BundleController> current;
    {
      std::lock_guard lock(m_d->mutex);
      ended.swap(m_d->ended);
      current = m_d->controller;
    }
    ended.clear();
    if (current)
      current->update();
  }

  std::shared_ptr<BundleController> SyncConnection::controller() const
  {
    std::lock_guard lock(m_d->mutex);
    return m_d->controller;
  }

  void SyncConnection::setLineHandler(std::function<bool(const QString&)> handler)
  {
    std::lock_guard lock(m_d->mutex);
    m_d->lineHandler = std::move(handler);
  }

  bool SyncConnection::parse(const QString& line)
  {
    uint64_t received = 0;
    if (processWendrel2(controller(), *this, line, &received))
    {
      // Counted only when the line was taken as a bundle batch.
      m_received += received;
      return true;
    }
    std::function<bool(const QString&)> handler;
    {
      std::lock_guard lock(m_d->mutex);
      // Called as a copy outside the lock, so a handler may itself call setLineHandler. Without a
      // handler the line is reported as not parsed.
      handler = m_d->lineHandler;
    }
    return handler && handler(line);
  }

  void SyncConnection::connected()
  {
    // Counting up first makes links of earlier sessions fail their check before the new controller
    // exists.
    const uint64_t session = ++m_sessions;
    BundleControllerParams params = m_d->params;
    // The link holds the connection weakly; a strong pointer would form a cycle, since the
    // connection owns the controller and the controller's parameters hold the link.
    params.connection = std::make_shared<SessionLink>(weak_from_this(), session);
    auto fresh = BundleController::create(m_d->node, params);
    std::lock_guard lock(m_d->mutex);
    if (m_d->controller)
      m_d->ended.push_back(std::move(m_d->controller));
    m_d->controller = std::move(fresh);
  }

  void SyncConnection::disconnected()
  {
    {
      std::lock_guard lock(m_d->mutex);
      if (m_d->controller)
        m_d->ended.push_back(std::move(m_d->controller));
      m_d->controller.reset();
    }
    // Batches already queued have passed the link's session check, so they have to be removed here
    // to keep them from the next peer.
    writerThread()->removeFromBuffer("wendrel2");
  }
}
