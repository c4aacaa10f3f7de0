/*
 * Registers listeners for its owner and keeps each returned id beside its target, so that all can
 * be taken off later. The add methods register first, then record the id under the mutex and make
 * sure that a watch for the target's deletion exists. That watch erases the records when the
 * target dies first; removeAll, run by the destructor and by move assignment, covers the other
 * order.
 */
#include <Attrix/ListenerHolder.hpp>

#include <Attrix/Attribute.hpp>

#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QHash>
#include <QtCore/QMultiHash>

#include <set>
#include <utility>

namespace Attrix
{
  /// The tables. The callbacks that the holder registers for itself refer to
  /// this object, not to the holder, so they stay right when a holder moves.
  struct ListenerHolder::D
  {
    struct ListEntry
    {
      /// The holder's own CONTAINER_DELETED listener on the list; 0 = none.
      uint64_t listDeleteId = 0;
      std::set<uint64_t> ids;
    };

    Torvik::Mutex mutex{false};
    /// Per target: the id of the holder's own DELETE_ROLE listener on it.
    QHash<Attribute*, int> deleteWatches;
    QMultiHash<Attribute*, int> attributeListeners;
    /// Keyed by the node as an attribute, so a dying attribute finds its entries.
    QMultiHash<Attribute*, std::pair<Node*, int>> nodeListeners;
    QHash<AttributeEventListenerList*, ListEntry> listListeners;

    /// Called with the mutex held.
    void setupRemoveListener(Attribute* target)
    {
      // One watch serves a target however many listeners it has, whether they are attribute or
      // node event listeners.
      if (deleteWatches.contains(target))
        return;
      deleteWatches.insert(
        target, target->addListener([this, target] { attributeGotDeleted(target); }, Attribute::DELETE_ROLE));
    }

    /// Run by the delete watch while `target` is being destroyed: forget it,
    /// remove nothing from it.
    void attributeGotDeleted(Attribute* target)
    {
      Torvik::Guard guard(mutex);
      // QMultiHash::remove drops all values under the key, so no id of the dead target is left for
      // removeAll to use.
      deleteWatches.remove(target);
      attributeListeners.remove(target);
      nodeListeners.remove(target);
    }

    void removeAll()
    {
      Torvik::Guard guard(mutex);
      // The keys are dereferenced here, which relies on dead targets having been taken out of the
      // tables by their watches.
      for (auto it = deleteWatches.constBegin(); it != deleteWatches.constEnd(); ++it)
        it.key()->removeListener(it.value());
      for (auto it = attributeListeners.constBegin(); it != attributeListeners.constEnd(); ++it)
        it.key()->removeListener(it.value());
      for (auto it = nodeListeners.constBegin(); it != nodeListeners.constEnd(); ++it)
        it.value().first->eventRemoveListener(it.value().second);
      for (auto it = listListeners.constBegin(); it != listListeners.constEnd(); ++it)
      {
        if (it.value().listDeleteId != 0)
          it.key()->removeListener(it.value().listDeleteId);
        for (uint64_t id : it.value().ids)
          it.key()->removeListener(id);
      }
      deleteWatches.clear();
      attributeListeners.clear();
      nodeListeners.clear();
      listListeners.clear();
    }
  };

  ListenerHolder::ListenerHolder() : d(std::make_unique<D>()) {}

  // The other holder gets fresh tables and stays usable. The moved D keeps its address, which the
  // watches have captured.
  ListenerHolder::ListenerHolder(ListenerHolder&& other) noexcept : d(std::exchange(other.d, std::make_unique<D>())) {}

  ListenerHolder& ListenerHolder::operator=(ListenerHolder&& other) noexcept
  {
    // The holder's own listeners go first, then the swap hands the emptied tables to other.
    // Without this check a self-move would remove everything.
    if (this != &other)
    {
      d->removeAll();
      d.swap(other.d);
    }
    return *this;
  }

  ListenerHolder::~ListenerHolder() { d->removeAll(); }

  int ListenerHolder::add(Attribute* a, const std::function<void()>& callback, int role)
  {
    const int id = a->addListener(callback, role);
    Torvik::Guard guard(d->mutex);
    d->attributeListeners.insert(a, id);
    d->setupRemoveListener(a);
    return id;
  }

  int ListenerHolder::add(Node* n, const QByteArray& event, const std::function<void()>& callback,
                          Node::ListenerType type)
  {
    const int id = n->eventAddListener(event, callback, type);
    Torvik::Guard guard(d->mutex);
    // The node is stored beside the id because the key is only an Attribute*, while removal goes
    // through Node::eventRemoveListener.
    d->nodeListeners.insert(n, {n, id});
    d->setupRemoveListener(n);
    return id;
  }

  int ListenerHolder::addBd(Node* n, const QByteArray& event, const std::function<void(Torvik::BinaryData&)>& callback,
                            Node::ListenerType type)
  {
    const int id = n->eventAddListenerBd(event, callback, type);
    Torvik::Guard guard(d->mutex);
    d->nodeListeners.insert(n, {n, id});
    d->setupRemoveListener(n);
    return id;
  }

  uint64_t ListenerHolder::addListener(AttributeEventListenerList& list, AttributeEvent::Mask mask,
                                       std::function<void(AttributeEvent)> callback)
  {
    const uint64_t id = list.addListener(mask, std::move(callback));
    Torvik::Guard guard(d->mutex);
    D::ListEntry& entry = d->listListeners[&list];
    entry.ids.insert(id);
    if (entry.listDeleteId == 0)
    {
      D* data = d.get();
      AttributeEventListenerList* key = &list;
      // The list is going away, so its entry is only dropped. This listener's id stays out of ids,
      // which lets removeListener see when the caller's last one is gone.
      entry.listDeleteId = list.addListener(AttributeEvent::CONTAINER_DELETED, [data, key](AttributeEvent) {
        Torvik::Guard inner(data->mutex);
        data->listListeners.remove(key);
      });
    }
    return id;
  }

  bool ListenerHolder::removeListener(AttributeEventListenerList& list, uint64_t id)
  {
    // Tried on the list even for an id the holder never recorded; the tables do not affect the
    // result.
    const bool result = list.removeListener(id);
    Torvik::Guard guard(d->mutex);
    auto it = d->listListeners.find(&list);
    if (it == d->listListeners.end())
      return result;
    it->ids.erase(id);
    // With ids {5, 7}, removing 5 keeps the holder's own listener on the list; removing 7 takes
    // that listener and the entry away too.
    if (it->ids.empty())
    {
      if (it->listDeleteId != 0)
        list.removeListener(it->listDeleteId);
      d->listListeners.erase(it);
    }
    return result;
  }

  void ListenerHolder::removeListeners(Attribute* a)
  {
    Torvik::Guard guard(d->mutex);
    // The watch covers both tables, so it may go only because both lose their entries for this
    // target below.
    auto watch = d->deleteWatches.find(a);
    if (watch != d->deleteWatches.end())
    {
      a->removeListener(watch.value());
      d->deleteWatches.erase(watch);
    }
    for (int id : d->attributeListeners.values(a))
      a->removeListener(id);
    d->attributeListeners.remove(a);
    for (const auto& [node, id] : d->nodeListeners.values(a))
      node->eventRemoveListener(id);
    d->nodeListeners.remove(a);
  }
}
