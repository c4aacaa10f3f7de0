/*
 * Drives attribute sync in cycles: queued tasks run, nodes update, then the dispatcher's output
 * goes to the connection. A manual controller owns its core and runs the cycle from update(); an
 * automatic core is owned by a static list that an after-update callback walks. Cores build their
 * senders and receivers lazily in initialize(), so the entry points that need them call it first.
 */
#include <Wendrel/BundleController.hpp>

#include <Wendrel/AttributeReceivers.hpp>
#include <Wendrel/AttributeStorage.hpp>
#include <Wendrel/BundleDispatcher.hpp>
#include <Wendrel/BundleReader.hpp>
#include <Wendrel/Connection.hpp>
#include <Wendrel/NodeChangeSender.hpp>
#include <Wendrel/RemoteNode.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <Torvik/formats/SymbolRegistry.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>

namespace Wendrel
{
  class BundleController::Core
  {
  public:
    Core(RemoteNode& n, const BundleControllerParams& p) : params(p), node(n) {}

    ~Core()
    {
      if (destroyedListenerId >= 0)
        node.eventRemoveListener(destroyedListenerId);
    }

    // Holds a value only until initialize() has run, so it doubles as the not-yet-initialized
    // flag.
    std::optional<BundleControllerParams> params;
    RemoteNode& node;
    BundleDispatcher dispatcher;
    Torvik::SymbolRegistry receiveSymbols;
    TypeRegistry typeRegistry;
    std::shared_ptr<AttributeStorage> storage;
    std::shared_ptr<NodeChangeSender> changeSender;
    std::shared_ptr<NewAttributeReceiver> newAttributeReceiver;
    std::shared_ptr<AttributeUpdateReceiver> updateReceiver;
    std::shared_ptr<AttributeRemoveReceiver> removeReceiver;
    std::shared_ptr<OneWayEventReceiver> eventReceiver;
    std::shared_ptr<Connection> connection;
    std::atomic<bool> enabled{false};
    Torvik::Mutex mutex;
    std::vector<std::function<void(Core&)>> tasks;
    std::atomic<bool> destroyed{false};
    int destroyedListenerId = -1;

    void initialize()
    {
      if (!params)
        return;
      storage = std::make_shared<AttributeStorage>(node);
      enabled = params->enabled;
      dispatcher.addReceiver(std::make_shared<SymbolRegistryReceiver>(receiveSymbols));
      changeSender = std::make_shared<NodeChangeSender>(node, *storage, typeRegistry);
      dispatcher.addSender(changeSender);
      removeReceiver = std::make_shared<AttributeRemoveReceiver>(node, *storage, *changeSender);
      dispatcher.addReceiver(removeReceiver);
      newAttributeReceiver =
        std::make_shared<NewAttributeReceiver>(node, *storage, receiveSymbols, typeRegistry, *changeSender);
      dispatcher.addReceiver(newAttributeReceiver);
      updateReceiver = std::make_shared<AttributeUpdateReceiver>(*storage, *changeSender);
      dispatcher.addReceiver(updateReceiver);
      eventReceiver = std::make_shared<OneWayEventReceiver>(receiveSymbols);
      dispatcher.addReceiver(eventReceiver);
      connection = params->connection;
      newAttributeReceiver->setMaster(params->master);
      updateReceiver->setMaster(params->master);
      if (params->eventHandler)
      {
        eventReceiver->setEventCallback(params->eventHandler);
      }
      else
      {
        RemoteNode* target = &node;
        eventReceiver->setEventCallback([target](const QByteArray& name, Torvik::BinaryData& payload) {
          target->handleRemoteEvent(name, payload, 0);
        });
      }
      newAttributeReceiver->setCreateMissingAttributes(params->createMissingAttributes);
      // Cleared before the update, so a nested initialize() reached from node.update() returns at
      // once instead of building a second set of receivers.
      params.reset();
      node.update();
      changeSender->sendInitialValues();
    }

    // Swaps the queue out under the lock and runs the tasks without it, so a task may call addTask
    // on its own controller without deadlocking.
    void runTasks()
    {
      std::vector<std::function<void(Core&)>> taken;
      {
        Torvik::Guard guard(mutex);
        taken.swap(tasks);
      }
      for (auto& task : taken)
        task(*this);
    }

    void sendOutput()
    {
      std::vector<Bundle> bundles = dispatcher.collectOutput();
      if (connection)
        connection->send(bundles);
    }

    // `enabled` gates only the output; received bundles are dispatched either way.
    void process(const std::vector<Bundle>& bundles)
    {
      initialize();
      // Local changes go out before the received bundles are applied, so their headers still name
      // the older peer bundle. If 4 was the last one dispatched and 5 and 6 arrive here, this
      // output carries 4 in its fourth word, which shows the peer that it was written before 5 and
      // 6 were applied.
      if (!bundles.empty() && enabled)
      {
        node.update();
        if (enabled)
          sendOutput();
      }
      for (const Bundle& bundle : bundles)
      {
        try
        {
          BundleReader reader(bundle);
          dispatcher.dispatchBundle(reader);
        }
        catch (const std::exception& e)
        {
          Torvik::Trace::warning("BundleController::process # Failed to process bundle of type type %d: %s",
                                 int(bundle.header()[1]), e.what());
        }
      }
    }
  };

  namespace
  {
    Torvik::Mutex s_automaticCoresMutex;
    std::vector<std::shared_ptr<BundleController::Core>> s_automaticCores;

    // Disabled cores still initialize and run their tasks, which is how setEnabled(true) can take
    // hold.
    void updateCores(const std::vector<std::shared_ptr<BundleController::Core>>& cores)
    {
      // A set, so a node shared by several controllers is updated once per pass.
      std::set<RemoteNode*> nodes;
      for (auto& core : cores)
      {
        // Must precede the tasks: initialize() copies `enabled` from the parameters and would
        // overwrite what a setEnabled task had stored.
        core->initialize();
        core->runTasks();
        // Picks up tasks queued while the first batch ran; later ones wait for the next cycle.
        core->runTasks();
        if (core->enabled)
          nodes.insert(&core->node);
      }
      for (int pass = 0; pass < 2; ++pass)
        for (RemoteNode* node : nodes)
          node->update();
      for (auto& core : cores)
        if (core->enabled)
          core->sendOutput();
      for (RemoteNode* node : nodes)
        node->update();
    }

    // Works on a copy so that the lock is not held during the cycle, where tasks may call addTask,
    // which takes the same mutex. The copy also keeps the cores alive if they are erased from the
    // list meanwhile.
    void afterUpdateDriver()
    {
      std::vector<std::shared_ptr<BundleController::Core>> copy;
      {
        Torvik::Guard guard(s_automaticCoresMutex);
        std::erase_if(s_automaticCores, [](const auto& core) { return core->destroyed.load(); });
        copy = s_automaticCores;
      }
      updateCores(copy);
      {
        // Registers itself again while cores remain, which is why the constructor starts the
        // driver only for the first core in the list.
        Torvik::Guard guard(s_automaticCoresMutex);
        if (!s_automaticCores.empty())
          Attrix::Node::invokeAfterUpdate(afterUpdateDriver);
      }
    }
  }

  std::shared_ptr<BundleController> BundleController::create(RemoteNode& node, const BundleControllerParams& params)
  {
    return std::shared_ptr<BundleController>(new BundleController(node, params));
  }

  BundleController::BundleController(RemoteNode& node, const BundleControllerParams& params)
    : m_master(params.master), m_autoUpdate(params.autoUpdate)
  {
    auto core = std::make_shared<Core>(node, params);
    m_weakCore = core;
    if (!m_autoUpdate)
    {
      m_core = core;
      return;
    }
    {
      Torvik::Guard guard(s_automaticCoresMutex);
      s_automaticCores.push_back(core);
      if (s_automaticCores.size() == 1)
        Attrix::Node::invokeAfterUpdate(afterUpdateDriver);
    }
    // Weak, because a strong reference inside the listener would keep the core alive and ~Core,
    // which removes the listener, would not run.
    std::weak_ptr<Core> weak = core;
    core->destroyedListenerId = node.eventAddListener(
      "destroyed",
      [weak] {
        Torvik::Guard guard(s_automaticCoresMutex);
        if (auto strong = weak.lock())
        {
          // Reset first, so that ~Core, which may run when `strong` goes out of scope, does not
          // call back into the node being destroyed.
          strong->destroyedListenerId = -1;
          std::erase(s_automaticCores, strong);
        }
      },
      Attrix::Node::DIRECT);
  }

  BundleController::~BundleController()
  {
    {
      Torvik::Guard guard(s_automaticCoresMutex);
      // Only marks the core; for an automatic controller the next driver pass drops it from the
      // list.
      if (auto core = m_weakCore.lock())
        core->destroyed = true;
    }
    m_core.reset();
  }

  void BundleController::update()
  {
    if (m_autoUpdate || !m_core)
      return;
    updateCores({m_core});
  }

  void BundleController::process(const std::vector<Bundle>& bundles)
  {
    if (auto core = m_weakCore.lock())
      core->process(bundles);
  }

  void BundleController::scheduleProcess(const std::vector<Bundle>& bundles)
  {
    addTask([bundles](Core& core) { core.process(bundles); });
  }

  void BundleController::setEnabled(bool enabled)
  {
    addTask([enabled](Core& core) { core.enabled = enabled; });
  }

  void BundleController::debugDump()
  {
    addTask([](Core& core) {
      core.initialize();
      core.storage->debugDump();
    });
  }

  // This registry belongs to the node, so controllers of one node share it; the receiving one is
  // separate for each core.
  Torvik::SymbolRegistry& BundleController::symbolRegistrySend()
  {
    auto core = m_weakCore.lock();
    core->initialize();
    return core->node.symbolRegistry();
  }

  Torvik::SymbolRegistry& BundleController::symbolRegistryRecv()
  {
    auto core = m_weakCore.lock();
    core->initialize();
    return core->receiveSymbols;
  }

  void BundleController::ensureIsInitialized()
  {
    if (auto core = m_weakCore.lock())
      core->initialize();
  }

  // The two mutexes are taken one after the other, not nested. A task for a core that is already
  // gone is dropped silently.
  void BundleController::addTask(const std::function<void(Core&)>& task)
  {
    std::shared_ptr<Core> core;
    {
      Torvik::Guard guard(s_automaticCoresMutex);
      core = m_weakCore.lock();
    }
    if (!core)
      return;
    Torvik::Guard guard(core->mutex);
    core->tasks.push_back(task);
  }
}
