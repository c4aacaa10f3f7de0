#include <Attrix/AttributeEventListenerList.hpp>

#include <set>

namespace Attrix
{
  AttributeEventListenerList& AttributeEventListenerList::operator=(const AttributeEventListenerList& other)
  {
    nextId_ = other.nextId_;
    if (this != &other)
      listeners_ = other.listeners_;
    return *this;
  }

  uint64_t AttributeEventListenerList::addListener(AttributeEvent::Mask mask, Callback callback)
  {
    const uint64_t id = nextId_++;
    listeners_.emplace(id, Listener{mask, std::move(callback)});
    return id;
  }

  bool AttributeEventListenerList::removeListener(uint64_t id)
  {
    if (listeners_.erase(id) == 0)
      return false;
    ++nextId_;
    return true;
  }

  void AttributeEventListenerList::send(AttributeEvent::Type type, uint64_t value)
  {
    const uint64_t limit = nextId_;
    uint64_t seen = nextId_;
    std::set<uint64_t> called;
    auto it = listeners_.begin();
    while (it != listeners_.end())
    {
      const uint64_t id = it->first;
      if (id >= limit || !(it->second.mask & AttributeEvent::Mask(type)) || called.count(id))
      {
        ++it;
        continue;
      }
      called.insert(id);
      // A copy: the callback may remove its own listener.
      Callback callback = it->second.callback;
      callback(AttributeEvent{this, id, type, value});
      if (nextId_ != seen)
      {
        // The list changed during the call: start again from the smallest id;
        // the called set keeps everyone to one call.
        seen = nextId_;
        it = listeners_.begin();
        continue;
      }
      it = listeners_.upper_bound(id);
    }
  }
}
