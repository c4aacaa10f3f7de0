// Attrix/AttributeEventListenerList.hpp - the callbacks that a container
// attribute notifies about element-level events.
//
// No lock of its own: a list belongs to one thread at a time. A send is safe
// against callbacks that add or remove listeners, themselves included.
#pragma once

#include <Torvik/base/FlagsT.hpp>

#include <cstdint>
#include <functional>
#include <map>

namespace Attrix
{
  class AttributeEventListenerList;

  /// The value passed to every event callback.
  struct AttributeEvent
  {
    /// One bit each; masks combine them.
    enum Type : uint32_t
    {
      /// The container that owns the list is being destroyed.
      CONTAINER_DELETED = 1,
      /// The whole value was replaced.
      VALUE_REPLACED = 2,
      /// An element was inserted at the index given as value.
      ELEMENT_INSERTED = 8,
      /// An element was erased at the index given as value.
      ELEMENT_ERASED = 16,
      /// An element was changed at the index given as value.
      ELEMENT_CHANGED = 32,
    };
    using Mask = Torvik::FlagsT<Type, unsigned int>;

    /// The list that sends the event.
    AttributeEventListenerList* list = nullptr;
    /// Id of the listener being called.
    uint64_t listenerId = 0;
    Type type = CONTAINER_DELETED;
    /// The event's argument, such as an element index; 0 when it has none.
    uint64_t value = 0;
  };

  class AttributeEventListenerList
  {
  public:
    using Callback = std::function<void(AttributeEvent)>;

    AttributeEventListenerList() = default;
    AttributeEventListenerList(const AttributeEventListenerList& other) = default;
    AttributeEventListenerList& operator=(const AttributeEventListenerList& other);
    /// Drops all listeners without calling them.
    ~AttributeEventListenerList() = default;

    /// Returns the new listener's id: 1, 2, ... The id counter also counts
    /// removals, so an id is skipped after each removal.
    uint64_t addListener(AttributeEvent::Mask mask, Callback callback);
    /// False when the id is unknown.
    bool removeListener(uint64_t id);
    /// Calls, once each and in ascending id order, every listener whose mask
    /// has `type` and that existed when the send began and still exists.
    void send(AttributeEvent::Type type, uint64_t value);

    uint64_t nextId() const { return nextId_; }
    int listenerCount() const { return static_cast<int>(listeners_.size()); }

  private:
    struct Listener
    {
      AttributeEvent::Mask mask;
      Callback callback;
    };

    /// Id for the next listener; also a change counter.
    uint64_t nextId_ = 1;
    std::map<uint64_t, Listener> listeners_;
  };
}
