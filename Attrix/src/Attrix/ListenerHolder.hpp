// Attrix/ListenerHolder.hpp - remembers every listener an object registered
// on attributes, node events and attribute event lists, and removes them all
// when it is destroyed.
//
// Either order of destruction is safe for attributes and nodes: a holder
// destroyed first removes its listeners; a target destroyed first is
// forgotten through the holder's delete watch on it. An event list is
// forgotten when it sends CONTAINER_DELETED; a list destroyed without sending
// it must outlive the holder.
#pragma once

#include <Attrix/AttributeEventListenerList.hpp>
#include <Attrix/Node.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace Attrix
{
  class Attribute;

  class ListenerHolder
  {
  public:
    ListenerHolder();
    /// Takes over everything the other holder registered; the other is left
    /// empty. The callbacks the holder registered for itself follow the move.
    ListenerHolder(ListenerHolder&& other) noexcept;
    ListenerHolder& operator=(ListenerHolder&& other) noexcept;
    ListenerHolder(const ListenerHolder&) = delete;
    ListenerHolder& operator=(const ListenerHolder&) = delete;
    /// Removes everything the holder registered.
    ~ListenerHolder();

    /// `a->addListener(callback, role)`, recorded.
    int add(Attribute* a, const std::function<void()>& callback, int role);
    /// `n->eventAddListener(event, callback, type)`, recorded.
    int add(Node* n, const QByteArray& event, const std::function<void()>& callback, Node::ListenerType type);
    /// `n->eventAddListenerBd(event, callback, type)`, recorded.
    int addBd(Node* n, const QByteArray& event, const std::function<void(Torvik::BinaryData&)>& callback,
              Node::ListenerType type);
    /// `list.addListener(mask, callback)`, recorded.
    uint64_t addListener(AttributeEventListenerList& list, AttributeEvent::Mask mask,
                         std::function<void(AttributeEvent)> callback);
    /// Removes one list listener and forgets it; returns the list's result.
    bool removeListener(AttributeEventListenerList& list, uint64_t id);
    /// Removes everything the holder registered on `a` (list listeners aside).
    void removeListeners(Attribute* a);

  private:
    struct D;
    std::unique_ptr<D> d;
  };
}
