// Wendrel/NodeWatcher.hpp - reports every addition, removal and change below
// one node as (event type, symbol of the path), and keeps the attribute cache
// complete while it does.
//
// An attribute added to a watched node waits in a queue until `update` or its
// first change, whichever comes first. A node met a second time (through an
// alias to an ancestor or to a node already watched) is logged and skipped, so
// alias cycles do not recurse.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace Attrix
{
  class Node;
}

namespace Torvik
{
  class SymbolRegistry;
}

namespace Wendrel
{
  class AttributeCache;

  class NodeWatcher
  {
  public:
    enum EventType : int32_t
    {
      ATTRIBUTE_ADDED = 0,
      ATTRIBUTE_REMOVED = 1,
      ATTRIBUTE_CHANGED = 2,
      NODE_ADDED = 3,
      NODE_REMOVED = 4,
    };

    struct Event
    {
      EventType type;
      uint32_t symbol;
      bool operator==(const Event&) const = default;
    };

    NodeWatcher(Torvik::SymbolRegistry& symbols, AttributeCache& cache);
    ~NodeWatcher();
    NodeWatcher(const NodeWatcher&) = delete;
    NodeWatcher& operator=(const NodeWatcher&) = delete;

    /// Listeners run in ascending id order (ids 0, 1, 2, ...).
    long addListener(const std::function<void(const Event&)>& listener);
    void removeListener(long id);

    /// Watches `node`; only once per watcher.
    void startWatching(Attrix::Node& node, bool report);
    /// Processes all pending additions.
    void update();
    /// Swallows the next report of exactly this event.
    void ignoreOne(const Event& event);
    void stopIgnoring(const Event& event);
    bool isPendingUpdate(unsigned symbol) const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
