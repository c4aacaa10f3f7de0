// Wendrel/SyncConnection.hpp - a protocol connection that keeps one remote
// node in step with its peer.
//
// Each session gets a bundle controller of its own: made when the handshake
// succeeds, dropped (with the batches still queued for it) when the session
// ends, so every session starts with a handshake bundle and the initial values
// and a restarted peer never sees bundle numbers it was not told about.
// `update` drives the current controller and belongs to the thread that owns
// the node's tree.
#pragma once

#include <Wendrel/BundleController.hpp>
#include <Wendrel/ConnectionThread.hpp>

#include <atomic>
#include <functional>
#include <memory>

namespace Wendrel
{
  class RemoteNode;

  class SyncConnection : public ConnectionThread
  {
  public:
    /// `params.connection` is replaced by the session's own connection.
    static std::shared_ptr<SyncConnection> create(RemoteNode& node, const BundleControllerParams& params,
                                                  Torvik::TCPSocket* socket, bool accepted);
    ~SyncConnection() override;

    /// One update cycle of the current session's controller (if any).
    void update();
    std::shared_ptr<BundleController> controller() const;
    /// Sessions that reached the connected state so far.
    uint64_t sessionCount() const { return m_sessions.load(); }
    /// Bundles received over all sessions.
    uint64_t receivedBundles() const { return m_received.load(); }
    /// Lines that are not bundle batches go here (may be empty).
    void setLineHandler(std::function<bool(const QString&)> handler);

  protected:
    SyncConnection(RemoteNode& node, const BundleControllerParams& params, Torvik::TCPSocket* socket, bool accepted);
    bool parse(const QString& line) override;
    void connected() override;
    void disconnected() override;

  private:
    class D;
    std::unique_ptr<D> m_d;
    std::atomic<uint64_t> m_sessions{0};
    std::atomic<uint64_t> m_received{0};
  };
}
