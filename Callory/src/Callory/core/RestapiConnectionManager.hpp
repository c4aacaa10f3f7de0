// Callory/core/RestapiConnectionManager.hpp - the per-caller in-process engine
// connections: one per (token hash, client address), shared by every request
// of that pair while it is connected; concurrent first requests share one
// connect. Main thread only.
#pragma once

#include <Tandel/accounts/User.hpp>

#include <QtCore/QByteArray>

#include <memory>

namespace Async
{
  template <typename T>
  class Future;
}

namespace Tandel
{
  class ConnectionManager;
  class TandelServer;
} // namespace Tandel

namespace Callory
{
  class ConnectionOwner;

  class RestapiConnectionManager
  {
  public:
    explicit RestapiConnectionManager(Tandel::TandelServer& server);
    ~RestapiConnectionManager();
    RestapiConnectionManager(const RestapiConnectionManager&) = delete;
    RestapiConnectionManager& operator=(const RestapiConnectionManager&) = delete;

    /// `token` carries the token's hash and, in `plainToken`, the clear text
    /// the in-process connection signs in with.
    [[nodiscard]] Async::Future<std::shared_ptr<ConnectionOwner>> connectionFor(const Tandel::PlainUserToken& token,
                                                                                const QByteArray& clientAddress);
    /// Lets the client connection manager process every connection once.
    void update();

    /// Closes every in-process engine connection: the connects still under
    /// way fail, and so do the commits and requests that wait on the
    /// connections' documents; their continuations run now (or are queued to
    /// the main-thread executors, which this drains). Called by the REST
    /// object's end while the models those continuations hold still exist.
    /// Later requests get new connections.
    void closeAll();
    /// Runs what waits on the main-thread executors of the engine and of the
    /// client manager until both are empty (bounded).
    void drainMainThread();

    /// The engine's client connection manager of the in-process connections.
    [[nodiscard]] std::shared_ptr<Tandel::ConnectionManager> clientManager() const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Callory
