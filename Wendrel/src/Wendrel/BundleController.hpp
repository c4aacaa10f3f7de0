// Wendrel/BundleController.hpp - the per-connection engine of attribute sync:
// keeps one remote node in step with one peer over one connection.
//
// The state lives in a shared core (dispatcher, the peer's symbols, a type
// registry, the attribute storage, the change sender and the receivers). Other
// threads reach the core only through queued tasks (`scheduleProcess`,
// `setEnabled`, `debugDump`); the update cycle, `process`, the receivers and
// the senders run on one thread: the caller of `update` for a manual
// controller, the after-update processing of the object model for automatic
// ones.
#pragma once

#include <Wendrel/Bundle.hpp>

#include <Torvik/formats/BinaryData.hpp>

#include <QtCore/QByteArray>

#include <functional>
#include <memory>
#include <vector>

namespace Torvik
{
  class SymbolRegistry;
}

namespace Wendrel
{
  class Connection;
  class RemoteNode;

  struct BundleControllerParams
  {
    std::shared_ptr<Connection> connection;
    /// The peer's one-way events; empty: the node's `handleRemoteEvent`.
    std::function<void(const QByteArray& name, Torvik::BinaryData& payload)> eventHandler;
    /// This side wins when both sides changed an attribute.
    bool master = false;
    bool createMissingAttributes = false;
    bool enabled = true;
    /// Driven by the object model's after-update processing.
    bool autoUpdate = false;
  };

  class BundleController
  {
  public:
    class Core;

    static std::shared_ptr<BundleController> create(RemoteNode& node, const BundleControllerParams& params);
    ~BundleController();
    BundleController(const BundleController&) = delete;
    BundleController& operator=(const BundleController&) = delete;

    /// One update cycle over this core (nothing for an automatic controller).
    void update();
    /// Applies received bundles at once, on the calling thread.
    void process(const std::vector<Bundle>& bundles);
    /// Queues the processing of a copy of the bundles; any thread.
    void scheduleProcess(const std::vector<Bundle>& bundles);
    void setEnabled(bool enabled);
    void debugDump();
    bool isMaster() const { return m_master; }
    Torvik::SymbolRegistry& symbolRegistrySend();
    Torvik::SymbolRegistry& symbolRegistryRecv();

  private:
    BundleController(RemoteNode& node, const BundleControllerParams& params);
    void ensureIsInitialized();
    void addTask(const std::function<void(Core&)>& task);

    bool m_master;
    bool m_autoUpdate;
    std::weak_ptr<Core> m_weakCore;
    std::shared_ptr<Core> m_core;
  };
}
