/*
 * Watches a tree of attributes below one root node and reports additions, removals and changes by
 * symbol, where a symbol stands for a slash-separated path. startWatching walks the existing tree
 * at once; attributes added later are cached immediately but queued as PendingAdded, and are
 * announced when update runs or when they first change. Nodes are followed recursively, and an
 * alias is reported under its own path according to the target it resolves to. Reports pass
 * through a one-shot ignore set before they reach the listeners.
 */
#include <Wendrel/NodeWatcher.hpp>

#include <Wendrel/AttributeCache.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <Attrix/AttributeAlias.hpp>
#include <Attrix/ListenerHolder.hpp>
#include <Attrix/Node.hpp>
#include <Torvik/formats/SymbolRegistry.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QHash>
#include <mutex>
#include <shared_mutex>

#include <atomic>
#include <deque>
#include <map>
#include <set>

namespace Wendrel
{
  namespace
  {
    // The root has an empty path, so its children get no leading slash: "" and "a" give "a", then
    // "a" and "b" give "a/b".
    QByteArray childPath(const QByteArray& prefix, const QByteArray& name)
    {
      return prefix.isEmpty() ? name : prefix + '/' + name;
    }

    void checkName(const Attrix::Attribute& attribute)
    {
      if (attribute.name().isEmpty())
        Torvik::Trace::error("NodeWatcher # Found an attribute with an empty name. This should never happen");
    }

    /// One attribute added under a watched node and not yet processed. Its
    /// temporary change listener goes with the last reference.
    struct PendingAdded
    {
      std::atomic<int32_t> taken{0};
      uint32_t symbol = 0;
      Attrix::Attribute* attribute = nullptr;
      bool report = true;
      int listenerId = -1;
      ~PendingAdded()
      {
        if (attribute && listenerId >= 0)
          attribute->removeListener(listenerId);
      }
      // Returns true for exactly one caller, so a record is processed once even if update and a
      // change callback compete for it.
      bool take()
      {
        int32_t expected = 0;
        return taken.compare_exchange_strong(expected, 1);
      }
    };
  }

  class NodeWatcher::D
  {
  public:
    D(Torvik::SymbolRegistry& s, AttributeCache& c) : symbols(s), cache(c) {}

    Torvik::SymbolRegistry& symbols;
    AttributeCache& cache;
    Attrix::ListenerHolder holder;
    // Owner of the connections to the nodes' added and removed signals. They hold it weakly, and
    // disconnect uses it to find them again.
    std::shared_ptr<int> token = std::make_shared<int>(0);
    Torvik::Mutex aliasMutex;
    // The target each alias had when last looked at, null if it led nowhere. aliasChanged needs it
    // to tell a new target from a changed value.
    QHash<Attrix::AttributeAlias*, Attrix::Attribute*> aliasTargets;
    mutable Torvik::Mutex pendingMutex;
    std::deque<std::shared_ptr<PendingAdded>> pending;
    Torvik::Mutex ignoreMutex;
    // Pairs of type and symbol; each one swallows a single report.
    std::set<std::pair<int32_t, uint32_t>> ignored;
    mutable std::shared_mutex listenerLock;
    std::map<long, std::function<void(const Event&)>> listeners;
    long nextListenerId = 0;
    std::atomic<bool> watching{false};
    // Nodes being watched, with the symbol they were first met under; a node
    // met again under another symbol is skipped (and so never unwatched
    // under that one).
    Torvik::Mutex visitedMutex;
    QHash<const Attrix::Node*, uint32_t> watchedNodes;

    bool takeIgnored(EventType type, uint32_t symbol)
    {
      Torvik::Guard guard(ignoreMutex);
      return ignored.erase({type, symbol}) > 0;
    }

    // Calls a copy of the listeners with the lock released, so a listener may add or remove
    // listeners without deadlock. One that is removed while a report is under way can still
    // receive that report. The map is ordered by id, so listeners are called in the order they
    // were added.
    void report(EventType type, uint32_t symbol)
    {
      if (takeIgnored(type, symbol))
        return;
      std::map<long, std::function<void(const Event&)>> copy;
      {
        std::shared_lock locker(listenerLock);
        copy = listeners;
      }
      const Event event{type, symbol};
      for (auto& [id, listener] : copy)
        listener(event);
    }

    // Taking the record out of the queue hands it to the caller. Its temporary listener is removed
    // when the caller lets go of it.
    std::shared_ptr<PendingAdded> takePending(uint32_t symbol)
    {
      Torvik::Guard guard(pendingMutex);
      for (auto it = pending.begin(); it != pending.end(); ++it)
      {
        if ((*it)->symbol == symbol)
        {
          auto record = *it;
          pending.erase(it);
          return record;
        }
      }
      return {};
    }

    void processPending(const PendingAdded& record)
    {
      Attrix::Attribute* attribute = cache.find(record.symbol);
      if (!attribute)
      {
        Torvik::Trace::error("NodeWatcher::processPendingAdded # Could not find attribute in cache");
        return;
      }
      watchAttribute(attribute, symbols.lookup(record.symbol), record.symbol, record.report);
    }

    void watchAttribute(Attrix::Attribute* attribute, const QByteArray& path, uint32_t symbol, bool doReport)
    {
      // Aliases are tested first, because they need a listener on the alias itself besides
      // whatever their target requires.
      if (auto* alias = dynamic_cast<Attrix::AttributeAlias*>(attribute))
      {
        watchAlias(alias, path, symbol, doReport);
        return;
      }
      if (auto* node = dynamic_cast<Attrix::Node*>(attribute))
      {
        watchNode(*node, path, symbol, doReport);
        return;
      }
      holder.add(attribute, [this, symbol] { report(ATTRIBUTE_CHANGED, symbol); }, Attrix::Attribute::CHANGE_ROLE);
      if (doReport)
        report(ATTRIBUTE_ADDED, symbol);
    }

    // The target is stored before the listener is installed, so that aliasChanged has something to
    // compare with. An alias that leads nowhere is not reported; aliasChanged announces it once it
    // gets a target.
    void watchAlias(Attrix::AttributeAlias* alias, const QByteArray& path, uint32_t symbol, bool doReport)
    {
      Attrix::Attribute* target = resolveAlias(alias);
      {
        Torvik::Guard guard(aliasMutex);
        aliasTargets.insert(alias, target);
      }
      holder.add(
        alias, [this, alias, path, symbol] { aliasChanged(alias, path, symbol); }, Attrix::Attribute::CHANGE_ROLE);
      if (auto* node = dynamic_cast<Attrix::Node*>(target))
        watchNode(*node, path, symbol, doReport);
      else if (target && doReport)
        report(ATTRIBUTE_ADDED, symbol);
    }

    // Reports the node before its children, so listeners meet a parent first. The children inherit
    // doReport, so a silent start stays silent for the whole tree.
    void watchNode(Attrix::Node& node, const QByteArray& path, uint32_t symbol, bool doReport)
    {
      {
        Torvik::Guard guard(visitedMutex);
        // Also ends the recursion when an alias points back to a node above it. Test and insertion
        // share one lock, so two threads cannot both start watching the same node.
        if (watchedNodes.contains(&node))
        {
          Torvik::Trace::error("NodeWatcher # node at '%s' is already watched under another path; skipped",
                               path.constData());
          return;
        }
        watchedNodes.insert(&node, symbol);
      }
      cache.setIsNode(symbol, true);
      std::weak_ptr<void> owner = token;
      // Connected before the children are listed; a child added between the two steps would
      // otherwise go unnoticed.
      node.onAttributeAdded().addListener(owner, [this, path](Attrix::Attribute* a) { attributeAdded(path, a); });
      node.onAttributeRemoved().addListener(owner, [this, path](Attrix::Attribute* a) { attributeRemoved(path, a); });
      if (doReport)
        report(NODE_ADDED, symbol);
      const auto children = node.attributes();
      for (const auto& [name, child] : children)
      {
        if (!child)
          continue;
        checkName(*child);
        const QByteArray path2 = childPath(path, name);
        const uint32_t childSymbol = symbols.lookupOrDefine(path2);
        if (!cache.find(childSymbol))
          cache.add(childSymbol, child);
        watchAttribute(child, path2, childSymbol, doReport);
      }
    }

    void disconnect(Attrix::Node& node)
    {
      std::weak_ptr<void> owner = token;
      node.onAttributeAdded().removeListeners(owner);
      node.onAttributeRemoved().removeListeners(owner);
    }

    // The reverse of watchNode: children are reported first, then the node. The signal connections
    // are left in place, and unwatchAttribute and aliasChanged call disconnect for them
    // afterwards.
    void unwatchNode(Attrix::Node& node, const QByteArray& path, uint32_t symbol, bool doReport)
    {
      {
        Torvik::Guard guard(visitedMutex);
        auto it = watchedNodes.find(&node);
        // Under a second path the node was never watched, so there is nothing to undo for that
        // symbol.
        if (it == watchedNodes.end() || it.value() != symbol)
          return;
        watchedNodes.erase(it);
      }
      const auto children = node.attributes();
      for (const auto& [name, child] : children)
      {
        if (!child)
          continue;
        checkName(*child);
        const QByteArray path2 = childPath(path, name);
        unwatchAttribute(child, path2, symbols.lookup(path2), doReport);
      }
      if (doReport)
        report(NODE_REMOVED, symbol);
    }

    // A pending record means that the attribute has not been announced yet, and taking it keeps
    // update from doing so later. Without a record the removal is simply reported, for a node
    // together with its children.
    void unwatchAttribute(Attrix::Attribute* attribute, const QByteArray& path, uint32_t symbol, bool doReport)
    {
      std::shared_ptr<PendingAdded> record = takePending(symbol);
      Attrix::Attribute* resolved = resolveAlias(attribute);
      auto* node = dynamic_cast<Attrix::Node*>(resolved);
      auto* alias = dynamic_cast<Attrix::AttributeAlias*>(attribute);
      if (!record)
      {
        if (node)
        {
          unwatchNode(*node, path, symbol, doReport);
          disconnect(*node);
        }
        else if (doReport)
        {
          // The cache remembers whether the symbol stood for a node, which matters when an alias
          // can no longer be resolved.
          report(cache.isNode(symbol) ? NODE_REMOVED : ATTRIBUTE_REMOVED, symbol);
        }
      }
      else if (doReport && (!alias || resolved))
      {
        report(node ? NODE_ADDED : ATTRIBUTE_ADDED, symbol);
        report(node ? NODE_REMOVED : ATTRIBUTE_REMOVED, symbol);
      }
      record.reset();
      holder.removeListeners(attribute);
      // Done after the reports, so a listener can still find the attribute in the cache while it
      // handles the removal.
      if (cache.find(symbol))
        cache.remove(symbol);
      if (alias)
      {
        Torvik::Guard guard(aliasMutex);
        aliasTargets.remove(alias);
      }
    }

    // The announcement waits for update or for the first change, while the cache entry is made at
    // once so that the symbol can be resolved in the meantime.
    void attributeAdded(const QByteArray& prefix, Attrix::Attribute* attribute)
    {
      checkName(*attribute);
      const QByteArray path = childPath(prefix, attribute->name());
      const uint32_t symbol = symbols.lookupOrDefine(path);
      if (!cache.find(symbol))
        cache.add(symbol, attribute);
      bool doReport = true;
      // The ignore entry is used up now and remembered in the record, because the report itself
      // comes later, when the caller may already have called stopIgnoring.
      if (takeIgnored(ATTRIBUTE_ADDED, symbol) || takeIgnored(NODE_ADDED, symbol))
        doReport = false;
      auto record = std::make_shared<PendingAdded>();
      record->symbol = symbol;
      record->attribute = attribute;
      record->report = doReport;
      record->listenerId =
        attribute->addListener([this, symbol] { pendingChanged(symbol); }, Attrix::Attribute::CHANGE_ROLE);
      Torvik::Guard guard(pendingMutex);
      pending.push_back(std::move(record));
    }

    // A change that arrives before update forces the announcement first, so listeners see ADDED
    // and then CHANGED, never the reverse. For an alias the processing has already looked at the
    // current target, so no separate change is reported.
    void pendingChanged(uint32_t symbol)
    {
      if (auto record = takePending(symbol); record && record->take())
        processPending(*record);
      Attrix::Attribute* attribute = cache.find(symbol);
      if (!attribute)
      {
        Torvik::Trace::error("NodeWatcher::processPendingAddedChanged # Could not find attribute in cache");
        return;
      }
      if (dynamic_cast<Attrix::AttributeAlias*>(attribute))
        return;
      report(ATTRIBUTE_CHANGED, symbol);
    }

    void attributeRemoved(const QByteArray& prefix, Attrix::Attribute* attribute)
    {
      const QByteArray path = childPath(prefix, attribute->name());
      const uint32_t symbol = symbols.lookup(path);
      if (!symbol || !cache.find(symbol))
        return;
      bool doReport = true;
      // An alias that led nowhere was not announced, so its removal stays silent. The lock ends
      // with this block, because unwatchAttribute takes it again.
      if (auto* alias = dynamic_cast<Attrix::AttributeAlias*>(attribute))
      {
        Torvik::Guard guard(aliasMutex);
        auto it = aliasTargets.constFind(alias);
        if (it != aliasTargets.constEnd() && !it.value())
          doReport = false;
      }
      unwatchAttribute(attribute, path, symbol, doReport);
    }

    // Compares the stored target with the current one. The same target means a changed value, none
    // to A is an addition, A to none a removal, and A to B a removal followed by an addition under
    // the same symbol.
    void aliasChanged(Attrix::AttributeAlias* alias, const QByteArray& path, uint32_t symbol)
    {
      Attrix::Attribute* oldTarget = nullptr;
      Attrix::Attribute* newTarget = resolveAlias(alias);
      {
        Torvik::Guard guard(aliasMutex);
        oldTarget = aliasTargets.value(alias, nullptr);
        aliasTargets.insert(alias, newTarget);
      }
      if (oldTarget == newTarget)
      {
        if (newTarget)
          report(ATTRIBUTE_CHANGED, symbol);
        return;
      }
      if (oldTarget)
      {
        if (auto* node = dynamic_cast<Attrix::Node*>(oldTarget))
        {
          unwatchNode(*node, path, symbol, true);
          disconnect(*node);
        }
        else
        {
          report(cache.isNode(symbol) ? NODE_REMOVED : ATTRIBUTE_REMOVED, symbol);
        }
      }
      if (!newTarget)
        return;
      if (auto* node = dynamic_cast<Attrix::Node*>(newTarget))
      {
        watchNode(*node, path, symbol, true);
        return;
      }
      // The previous target may have been a node, and a leftover flag would make a later removal
      // be reported as NODE_REMOVED.
      cache.setIsNode(symbol, false);
      report(ATTRIBUTE_ADDED, symbol);
    }
  };

  NodeWatcher::NodeWatcher(Torvik::SymbolRegistry& symbols, AttributeCache& cache)
    : m_d(std::make_unique<D>(symbols, cache))
  {
  }

  NodeWatcher::~NodeWatcher()
  {
    // Connections under the token stop firing first, then the holder removes
    // its listeners and the pending records their temporary ones.
    m_d->token.reset();
  }

  long NodeWatcher::addListener(const std::function<void(const Event&)>& listener)
  {
    std::unique_lock locker(m_d->listenerLock);
    // Ids start at 0, only grow and are not reused, so removing an old id cannot hit a newer
    // listener.
    const long id = m_d->nextListenerId++;
    m_d->listeners.emplace(id, listener);
    return id;
  }

  void NodeWatcher::removeListener(long id)
  {
    std::unique_lock locker(m_d->listenerLock);
    m_d->listeners.erase(id);
  }

  void NodeWatcher::startWatching(Attrix::Node& node, bool report)
  {
    // The flag is never reset, so a watcher serves one root for its whole life, even after that
    // root is deleted.
    if (m_d->watching.exchange(true))
    {
      Torvik::Trace::error("NodeWatcher can only watch one node at a time");
      return;
    }
    const uint32_t symbol = m_d->symbols.lookupOrDefine(QByteArray(""));
    m_d->cache.add(symbol, &node);
    m_d->watchNode(node, {}, symbol, report);
    Attrix::Node* watched = &node;
    // When the root is deleted, the whole tree is reported as removed, even if startWatching was
    // told not to report.
    m_d->holder.add(
      &node, [this, watched, symbol] { m_d->unwatchNode(*watched, {}, symbol, true); }, Attrix::Attribute::DELETE_ROLE);
  }

  // Takes one record at a time and processes it without the lock, since processing calls
  // listeners. Attributes that those listeners add are handled by the same call, and the loop ends
  // once the queue is empty.
  void NodeWatcher::update()
  {
    for (;;)
    {
      std::shared_ptr<PendingAdded> record;
      {
        Torvik::Guard guard(m_d->pendingMutex);
        if (m_d->pending.empty())
          return;
        record = m_d->pending.front();
        m_d->pending.pop_front();
      }
      if (record->take())
        m_d->processPending(*record);
    }
  }

  void NodeWatcher::ignoreOne(const Event& event)
  {
    Torvik::Guard guard(m_d->ignoreMutex);
    if (!m_d->ignored.insert({event.type, event.symbol}).second)
      Torvik::Trace::error("NodeWatcher # called ignoreOne for an event that is already ignored");
  }

  void NodeWatcher::stopIgnoring(const Event& event)
  {
    Torvik::Guard guard(m_d->ignoreMutex);
    m_d->ignored.erase({event.type, event.symbol});
  }

  // True from the addition until the record leaves the queue. It is already false while the
  // announcement is being reported.
  bool NodeWatcher::isPendingUpdate(unsigned symbol) const
  {
    Torvik::Guard guard(m_d->pendingMutex);
    for (const auto& record : m_d->pending)
      if (record->symbol == symbol)
        return true;
    return false;
  }
}
