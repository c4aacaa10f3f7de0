// Tandel/elements/DocumentMonitor.hpp - node notifications of a client's copy of a
// document, fanned out by element class: each registry maps the exact
// dynamic class of an element to the event its listeners join.
//
// One monitor belongs to each client-side document connection; only the
// client replica raises it.
#pragma once

#include <Attrix/AttributeEventListenerList.hpp>
#include <Attrix/Event.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace Attrix
{
  class Attribute;
  class AttributeContainerBase;
  class Node;
}

namespace Tandel
{
  class DocumentMonitor
  {
  public:
    using NodeAdded = Attrix::Event<Attrix::Node*>;
    using NodeDeleted = Attrix::Event<QByteArray, int64_t>;
    using NodeReparented = Attrix::Event<Attrix::Node*, int64_t>;
    using NodeChanged = Attrix::Event<Attrix::Node*, Attrix::Attribute*>;
    using NodeVectorChanged = Attrix::Event<Attrix::Node*, Attrix::AttributeContainerBase*, Attrix::AttributeEvent>;

    DocumentMonitor();
    ~DocumentMonitor();
    DocumentMonitor(const DocumentMonitor&) = delete;
    DocumentMonitor& operator=(const DocumentMonitor&) = delete;

    /// The events of elements of exactly that class (made on first use).
    NodeAdded& nodeAdded(std::type_index elementClass);
    NodeDeleted& nodeDeleted(std::type_index elementClass);
    NodeReparented& nodeReparented(std::type_index elementClass);
    NodeChanged& nodeChanged(std::type_index elementClass);
    NodeVectorChanged& nodeVectorChanged(std::type_index elementClass);

    /// Each raises the event of the element's dynamic class, if any.
    void raiseNodeAdded(Attrix::Node& element);
    void raiseNodeChanged(Attrix::Node& element, Attrix::Attribute& attribute);
    void raiseNodeDeleted(std::type_index elementClass, const QByteArray& id, int64_t number);
    void raiseNodeReparented(Attrix::Node& element, int64_t previousParentId);
    void raiseNodeVectorChanged(Attrix::Node& element, Attrix::AttributeContainerBase& container,
                                const Attrix::AttributeEvent& event);

  private:
    template <typename E>
    using Registry = std::unordered_map<std::type_index, std::unique_ptr<E>>;

    Registry<NodeAdded> m_added;
    Registry<NodeDeleted> m_deleted;
    Registry<NodeReparented> m_reparented;
    Registry<NodeChanged> m_changed;
    Registry<NodeVectorChanged> m_vectorChanged;
  };
} // namespace Tandel
