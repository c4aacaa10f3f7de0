// Tandel/elements/DocumentMonitor.cpp - node notifications by element class.
#include <Tandel/elements/DocumentMonitor.hpp>

#include <Attrix/Node.hpp>

namespace Tandel
{
  namespace
  {
    // Returns the event for the class, making it on first use. Entries are never removed and each
    // event has its own heap allocation, so the returned reference stays valate while the monitor
    // lives, even when the map rehashes.
    template <typename E>
    E& entry(std::unordered_map<std::type_index, std::unique_ptr<E>>& registry, std::type_index elementClass)
    {
      // For a new class operator[] inserts a null pointer, which the next step fills.
      auto& event = registry[elementClass];
      if (!event)
        event = std::make_unique<E>();
      return *event;
    }

    // The exact class only: listeners of a base class are not called.
    template <typename E>
    E* find(std::unordered_map<std::type_index, std::unique_ptr<E>>& registry, std::type_index elementClass)
    {
      // A plain lookup, so raising an event for a class nobody has asked about adds no entry to
      // the registry.
      const auto it = registry.find(elementClass);
      return it == registry.end() ? nullptr : it->second.get();
    }
  } // namespace

  DocumentMonitor::DocumentMonitor() = default;
  DocumentMonitor::~DocumentMonitor() = default;

  // The class given here has to be the one typeid reports for the element itself. A listener that
  // joins under Element hears of plain Element nodes, but not of an AssetNode, although that
  // derives from Element.
  DocumentMonitor::NodeAdded& DocumentMonitor::nodeAdded(std::type_index c) { return entry(m_added, c); }
  DocumentMonitor::NodeDeleted& DocumentMonitor::nodeDeleted(std::type_index c) { return entry(m_deleted, c); }
  DocumentMonitor::NodeReparented& DocumentMonitor::nodeReparented(std::type_index c) { return entry(m_reparented, c); }
  DocumentMonitor::NodeChanged& DocumentMonitor::nodeChanged(std::type_index c) { return entry(m_changed, c); }
  DocumentMonitor::NodeVectorChanged& DocumentMonitor::nodeVectorChanged(std::type_index c)
  {
    return entry(m_vectorChanged, c);
  }

  void DocumentMonitor::raiseNodeAdded(Attrix::Node& element)
  {
    // Node is polymorphic, so typeid on the reference yields the dynamic class, whatever type the
    // caller holds the element by. This needs the full definition of Node, hence the include.
    if (auto* event = find(m_added, typeid(element)))
      event->raise(&element);
  }

  void DocumentMonitor::raiseNodeChanged(Attrix::Node& element, Attrix::Attribute& attribute)
  {
    if (auto* event = find(m_changed, typeid(element)))
      event->raise(&element, &attribute);
  }

  // Takes the class, id and number as values where the other raise methods take the node, so no
  // live node is needed. The caller has to supply the element's exact class, since there is no
  // object here to ask.
  void DocumentMonitor::raiseNodeDeleted(std::type_index elementClass, const QByteArray& id, int64_t number)
  {
    if (auto* event = find(m_deleted, elementClass))
      event->raise(id, number);
  }

  void DocumentMonitor::raiseNodeReparented(Attrix::Node& element, int64_t previousParentId)
  {
    // Listeners get the former parent as an id, not as a node pointer.
    if (auto* event = find(m_reparented, typeid(element)))
      event->raise(&element, previousParentId);
  }

  void DocumentMonitor::raiseNodeVectorChanged(Attrix::Node& element, Attrix::AttributeContainerBase& container,
                                               const Attrix::AttributeEvent& event)
  {
    if (auto* found = find(m_vectorChanged, typeid(element)))
      found->raise(&element, &container, event);
  }
} // namespace Tandel
