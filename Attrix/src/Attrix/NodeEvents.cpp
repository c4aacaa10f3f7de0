// The named events of Attrix::Node: declarations, links, sending, receiving,
// the clean-up of a dying node, and the process-wide after-update queue.

#include <Attrix/Node.hpp>

#include <Attrix/NodePrivate.hpp>

#include <Async/ManualExecutor.hpp>

#include <Temvo/Executors.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <typeinfo>
#include <utility>
#include <vector>

namespace Attrix
{
  namespace
  {
    // `typeid` on the object gives its dynamic type, so messages name the derived class. Inside a
    // constructor or destructor it is the class being built or torn down at that moment.
    QByteArray eventClassName(const Attribute* attribute)
    {
      return Torvik::StringUtils::demangle(typeid(*attribute).name());
    }

    // Tests for the two queued types by value, so an unknown type falls through to direct
    // delivery.
    bool isDeferred(Node::ListenerType type) { return type == Node::AFTER_UPDATE || type == Node::AFTER_UPDATE_ONCE; }
  }

  /// The process-wide after-update queue.
  ///
  /// One mutex guards the lists, the once-sets and the flags; no item runs
  /// under it, so an item may queue more work, destroy nodes (whose clean-up
  /// scans the lists) or send events, from any thread, without a lock-order
  /// problem. While a pass runs its items sit in `running`, which keeps its
  /// shape until the pass ends; new items go to `next`.
  struct Node::Queue
  {
    // One queued call in one of three forms: `func`, `funcBd` with `data`, or an event for
    // `target` with `eventName` and `data`. With both callables empty and `target` null the item
    // does nothing, which is how `cleanQueueOf` cancels it in place.
    struct Item
    {
      // Becomes the target's `sender()` during a node-link delivery; cleared when the sending node
      // is cleaned up, while the delivery itself still takes place.
      Node* sender = nullptr;
      EventFunc func;
      EventFuncBd funcBd;
      // The receiver of a node link, or the owner of a callback. Null for an unowned callback,
      // which no node's death can therefore cancel.
      Node* target = nullptr;
      QByteArray eventName;
      Torvik::BinaryData data;
    };
    using ItemPtr = std::unique_ptr<Item>;
    using OnceKey = std::pair<const Node*, int32_t>;

    Torvik::Mutex mutex{false};
    std::vector<ItemPtr> current;
    std::vector<ItemPtr> next;
    // Read by index during a pass with the lock released between items, so entries may be emptied
    // but not erased or inserted until the pass ends.
    std::vector<ItemPtr> running;
    // Keys of the AFTER_UPDATE_ONCE items accepted for the coming pass. They stay here while that
    // pass runs and are dropped at its end.
    std::set<OnceKey> currentOnce;
    std::set<OnceKey> nextOnce;
    bool processing = false;
    bool disabled = false;

    static Queue& instance()
    {
      // Never destroyed: items may refer to objects that static destruction
      // has already taken down.
      static Queue* queue = new Queue;
      return *queue;
    }

    // Queues the item unless the queue is disabled or `key` is already present. Items without a
    // key are not checked for repeats.
    void push(ItemPtr item, std::optional<OnceKey> key)
    {
      // Declared before the guard: a refused item (and what its callables
      // hold) is destroyed after the lock is released.
      ItemPtr dropped;
      Torvik::Guard guard(mutex);
      if (disabled)
      {
        dropped = std::move(item);
        return;
      }
      // The set must belong to the same list as the item. During a pass a link whose item is
      // running can thus be queued again, once, for the following pass.
      std::set<OnceKey>& once = processing ? nextOnce : currentOnce;
      if (key && !once.insert(*key).second)
      {
        dropped = std::move(item);
        return;
      }
      (processing ? next : current).push_back(std::move(item));
    }
  };

  // ---- Declarations ----

  void Node::eventAddOut(const QByteArray& name) { d->outNames.insert(name); }

  void Node::eventAddIn(const QByteArray& name) { d->inNames.insert(name); }

  void Node::eventRemoveOut(const QByteArray& name)
  {
    if (!d->outNames.remove(name))
      Torvik::Trace::warning("Node::eventRemoveOut # Couldn't find event '%s'", name.constData());
  }

  void Node::eventRemoveIn(const QByteArray& name)
  {
    if (!d->inNames.remove(name))
      Torvik::Trace::warning("Node::eventRemoveIn # Couldn't find event '%s'", name.constData());
  }

  const QSet<QByteArray>& Node::eventOutNames() const { return d->outNames; }

  const QSet<QByteArray>& Node::eventInNames() const { return d->inNames; }

  bool Node::acceptsEvent(const QByteArray& name) const { return d->inNames.contains(name); }

  void Node::eventAddDeprecated(const QByteArray& oldName, const QByteArray& newName)
  {
    d->deprecatedNames.insert(oldName, newName);
  }

  // Maps the name to the one that links are stored under. A declared out event wins over a
  // deprecation entry of the same name; an unknown name gives a warning and is returned unchanged,
  // so the link can still be made.
  QByteArray Node::validateEvent(const QByteArray& name) const
  {
    if (d->outNames.contains(name))
      return name;
    auto it = d->deprecatedNames.constFind(name);
    if (it != d->deprecatedNames.constEnd())
    {
      Torvik::Trace::warning("The event '%s' is deprecated. Use '%s' instead.", name.constData(),
                             it.value().constData());
      return it.value();
    }
    Torvik::Trace::warning("Node::validateEvent # event '%s' does not exist for this class (%s)", name.constData(),
                           eventClassName(this).constData());
    return name;
  }

  // ---- Links ----

  int Node::eventAddListener(const QByteArray& from, const QByteArray& to, Node* target, ListenerType type,
                             const Torvik::BinaryData* defaultData)
  {
    if (isBeingDestroyed())
      return -1;
    const QByteArray validFrom = validateEvent(from);
    // The number is used up even if no link is made below, so a returned id may match no link, and
    // `eventRemoveListener` then returns false for it.
    const int32_t id = ++d->nextLinkId;
    // Naming a child attribute counts as accepting, because `eventProcess` passes the event on to
    // that child. A mismatch just warns; the link is still made.
    if (target && !target->acceptsEvent(to) && !target->attribute(to))
      Torvik::Trace::warning("Node::eventAddListener # %s (%s %p) doesn't accept event '%s'",
                             eventClassName(target).constData(), target->name().constData(), static_cast<void*>(target),
                             to.constData());
    auto link = std::make_shared<EventLink>();
    link->target = target;
    link->from = validFrom;
    link->to = to;
    link->type = type;
    link->id = id;
    if (defaultData)
      link->defaultData.append(*defaultData);

    Torvik::Guard guard(d->mutex);
    for (const EventLinkPtr& l : d->links)
    {
      // Callback links are skipped because their `target` is an owner, not a receiver. `validFrom`
      // is compared, so a link added under a deprecated name and again under its new name is one
      // link. The existing link keeps its own type and default data; those of the second call are
      // ignored.
      if (!l->func && !l->funcBd && l->target == target && l->from == validFrom && l->to == to)
      {
        Torvik::Trace::trace("Attrix", Torvik::Trace::DEBUG,
                             "Widget::eventAddListener # Already got item %s -> %s (%p)", validFrom.constData(),
                             to.constData(), static_cast<void*>(target));
        return id;
      }
    }
    // A dying target could not cut the link any more: it would dangle.
    if (target && target != this && target->isBeingDestroyed())
    {
      Torvik::Trace::warning("Node::eventAddListener # %s (%p) is being destroyed; no link made",
                             target->name().constData(), static_cast<void*>(target));
      return id;
    }
    d->links.push_back(std::move(link));
    // A link of a node to itself is not counted as a source: it lives in the node's own list, and
    // no other node has to cut it.
    if (target && target != this)
      target->eventAddSource(this);
    return id;
  }

  // The common end of the four callback overloads, each of which fills one of `func` and `funcBd`.
  // Repeats are not detected: adding the same callback twice makes two links, and it runs twice
  // per send.
  int Node::addCallbackLink(const QByteArray& from, Node* owner, EventFunc func, EventFuncBd funcBd, ListenerType type)
  {
    if (isBeingDestroyed())
      return -1;
    const QByteArray validFrom = validateEvent(from);
    const int32_t id = ++d->nextLinkId;
    if (!func && !funcBd)
    {
      Torvik::Trace::error("Node::eventAddListener # empty callback for '%s' refused", from.constData());
      return id;
    }
    if (owner && owner != this)
    {
      // A dying owner could not remove the link any more: it would dangle.
      if (owner->isBeingDestroyed())
      {
        Torvik::Trace::warning("Node::eventAddListener # owner %s (%p) is being destroyed; no link made",
                               owner->name().constData(), static_cast<void*>(owner));
        return id;
      }
      // Records this node with the owner, so that the owner's clean-up finds it and removes the
      // callback links made in its name.
      owner->eventAddSource(this);
    }
    auto link = std::make_shared<EventLink>();
    // The owner is kept in `target`, so removal by target and the clean-up of a dying node cover
    // callback and node links alike. `to` stays empty, so a filter with a non-empty `to` does not
    // match a callback link.
    link->target = owner;
    link->func = std::move(func);
    link->funcBd = std::move(funcBd);
    link->from = validFrom;
    link->type = type;
    link->id = id;
    Torvik::Guard guard(d->mutex);
    d->links.push_back(std::move(link));
    return id;
  }

  int Node::eventAddListener(const QByteArray& from, Node* owner, EventFunc func, ListenerType type)
  {
    return addCallbackLink(from, owner, std::move(func), EventFuncBd(), type);
  }

  int Node::eventAddListener(const QByteArray& from, EventFunc func, ListenerType type)
  {
    return addCallbackLink(from, nullptr, std::move(func), EventFuncBd(), type);
  }

  int Node::eventAddListenerBd(const QByteArray& from, Node* owner, EventFuncBd func, ListenerType type)
  {
    return addCallbackLink(from, owner, EventFunc(), std::move(func), type);
  }

  int Node::eventAddListenerBd(const QByteArray& from, EventFuncBd func, ListenerType type)
  {
    return addCallbackLink(from, nullptr, EventFunc(), std::move(func), type);
  }

  bool Node::eventRemoveListener(int linkId)
  {
    // Declared before the guard so that, if this is the last reference, the link and whatever its
    // callable holds are destroyed after the lock is released.
    EventLinkPtr removed;
    Torvik::Guard guard(d->mutex);
    auto it = std::find_if(d->links.begin(), d->links.end(), [&](const EventLinkPtr& l) { return l->id == linkId; });
    if (it == d->links.end())
      return false;
    removed = *it;
    d->links.erase(it);
    if (removed->target && removed->target != this)
      removed->target->eventRemoveSource(this);
    return true;
  }

  int Node::eventRemoveListener(const QByteArray& from, const QByteArray& to, Node* target)
  {
    // Holds the removed links until the guard is gone, so callables are not destroyed under the
    // lock. It also supplies the count returned.
    std::vector<EventLinkPtr> removed;
    Torvik::Guard guard(d->mutex);
    for (auto it = d->links.begin(); it != d->links.end();)
    {
      const EventLink& l = **it;
      // Names are compared as stored, without the deprecation lookup of `validateEvent`, so `from`
      // has to be the current event name.
      const bool match =
        (from.isNull() || l.from == from) && (to.isNull() || l.to == to) && (!target || l.target == target);
      if (!match)
      {
        ++it;
        continue;
      }
      removed.push_back(*it);
      it = d->links.erase(it);
    }
    // One call per removed link, not per target, since each link added one to the target's count
    // for this node.
    for (const EventLinkPtr& l : removed)
      if (l->target && l->target != this)
        l->target->eventRemoveSource(this);
    return static_cast<int>(removed.size());
  }

  // The target filter also catches callbacks owned by `target`. With a null target all three
  // filters are open and every link of this node is removed.
  int Node::eventRemoveListener(Node* target) { return eventRemoveListener(QByteArray(), QByteArray(), target); }

  // Counts links per source. If one source holds two links to this node, its count is 2; removing
  // one leaves 1, and the source is still found when this node dies.
  void Node::eventAddSource(Node* source)
  {
    if (source == this)
      return;
    Torvik::Guard guard(d->mutex);
    // A dying node accepts no new sources.
    if (isBeingDestroyed())
      return;
    ++d->sources[source];
  }

  void Node::eventRemoveSource(Node* source)
  {
    if (source == this)
      return;
    Torvik::Guard guard(d->mutex);
    auto it = d->sources.find(source);
    // A source that is no longer recorded is ignored, as happens when the map was emptied or
    // swapped out before the source cut its link.
    if (it == d->sources.end())
      return;
    if (--it->second <= 0)
      d->sources.erase(it);
  }

  unsigned Node::eventListenerCount() const
  {
    Torvik::Guard guard(d->mutex);
    return static_cast<unsigned>(d->links.size());
  }

  // Counts distinct source nodes, not links: two links from one node and one from another give 2.
  unsigned Node::eventSourceCount() const
  {
    Torvik::Guard guard(d->mutex);
    return static_cast<unsigned>(d->sources.size());
  }

  // ---- Sending and receiving ----

  void Node::eventPassingEnable(bool enable) { d->eventPassingEnabled = enable; }

  void Node::eventSend(const QByteArray& name)
  {
    Torvik::BinaryData empty;
    eventSend(name, empty);
  }

  // Walks a snapshot of the links in list order. Each matching link picks its payload, then is
  // either delivered here or turned into a queue item. A name that was not declared is reported
  // but still sent.
  void Node::eventSend(const QByteArray& name, Torvik::BinaryData& data)
  {
    if (!d->eventPassingEnabled)
      return;
    if (!d->outNames.contains(name))
      Torvik::Trace::error("Node::eventSend # Sending unknown event '%s'", name.constData());

    // Deliveries run without the lock, on a copy of the list.
    std::vector<EventLinkPtr> links;
    {
      Torvik::Guard guard(d->mutex);
      // Copies the shared pointers, so a link removed in mid-send stays alive until the loop is
      // finished with it, and listeners may add or remove links. Links added during the send are
      // not reached by it.
      links = d->links;
    }
    auto stillLinked = [this](const EventLinkPtr& link) {
      Torvik::Guard guard(d->mutex);
      // Compares pointers, not ids. A link that `retargetLinks` replaced by a copy no longer
      // counts as present, and this send skips it.
      return std::find(d->links.begin(), d->links.end(), link) != d->links.end();
    };

    Queue& queue = Queue::instance();
    for (const EventLinkPtr& link : links)
    {
      if (link->from != name)
        continue;
      // A link whose target or owner died during an earlier delivery of this
      // send was removed by that death; its target must not be touched.
      if (link->target && !stillLinked(link))
        continue;
      std::optional<Torvik::BinaryData> ownData;
      Torvik::BinaryData* payload = &data;
      // Non-empty default data replaces the sender's data for this link. It is copied because the
      // link is const and shared, while a listener gets a payload it may change.
      if (link->defaultData.total() != 0)
      {
        ownData.emplace(link->defaultData);
        payload = &*ownData;
      }
      // Rewinds for every link, as an earlier listener may have read the same data to its end.
      // Links without default data share the caller's object, so a direct listener's changes are
      // seen by later ones.
      payload->setPos(0);

      const bool deferred = isDeferred(link->type);
      std::optional<Queue::OnceKey> onceKey;
      // The key joins sender and link. If link 7 fires three times before a pass, the first item
      // stays and the other two are refused, so the pass delivers the data of the first send.
      if (link->type == AFTER_UPDATE_ONCE)
        onceKey = Queue::OnceKey(this, link->id);

      if (link->func)
      {
        if (!deferred)
        {
          link->func();
          continue;
        }
        auto item = std::make_unique<Queue::Item>();
        item->sender = this;
        item->func = link->func;
        item->target = link->target;
        queue.push(std::move(item), onceKey);
      }
      else if (link->funcBd)
      {
        if (!deferred)
        {
          link->funcBd(*payload);
          continue;
        }
        auto item = std::make_unique<Queue::Item>();
        item->sender = this;
        item->funcBd = link->funcBd;
        item->target = link->target;
        // The item holds its own data object, because the pass runs after this call has returned
        // and the caller's object may be gone.
        item->data = *payload;
        item->data.setPos(0);
        queue.push(std::move(item), onceKey);
      }
      else if (link->target)
      {
        if (!deferred)
        {
          Node* target = link->target;
          // Saved and put back because deliveries nest: a listener may send an event that leads
          // back to the same target, whose `sender()` must afterwards name the outer sender again.
          Node* saved = target->sender_;
          target->sender_ = this;
          target->eventProcess(link->to, *payload);
          target->sender_ = saved;
          continue;
        }
        auto item = std::make_unique<Queue::Item>();
        item->sender = this;
        item->target = link->target;
        item->eventName = link->to;
        item->data = *payload;
        item->data.setPos(0);
        queue.push(std::move(item), onceKey);
      }
    }
  }

  // Routes by the first path segment: "a/b/c" goes to child "a" as "b/c", and plain "a" reaches
  // that child with an empty id. An event without a matching child is dropped, with a warning just
  // when its name is declared as an in event.
  void Node::eventProcess(const QByteArray& id, Torvik::BinaryData& data)
  {
    const int slash = id.indexOf('/');
    const QByteArray head = slash < 0 ? id : id.left(slash);
    const QByteArray rest = slash < 0 ? QByteArray() : id.mid(slash + 1);
    if (Attribute* child = attribute(head))
    {
      child->eventProcess(rest, data);
      return;
    }
    if (d->inNames.contains(head))
      Torvik::Trace::warning("Node::eventProcess # %s (%s %p): unhandled event '%s'", eventClassName(this).constData(),
                             name().constData(), static_cast<void*>(this), id.constData());
  }

  // ---- Clean-up ----

  void Node::internalRemoveListeners()
  {
    // 1.-2. Every source cuts its links towards this node.
    std::map<Node*, int> sources;
    {
      Torvik::Guard guard(d->mutex);
      // A copy is walked, because each source calls back `eventRemoveSource`, which locks this
      // mutex and erases from the map.
      sources = d->sources;
    }
    for (const auto& [source, count] : sources)
      source->eventRemoveListener(QByteArray(), QByteArray(), this);

    // 3. Registrations owned by this node go without being called.
    std::vector<Attribute*> listened(d->listened.begin(), d->listened.end());
    // Emptied before the calls, so the loop over the copy does not depend on the set staying
    // unchanged.
    d->listened.clear();
    for (Attribute* attribute : listened)
      attribute->eraseListenersOfOwner(this);

    // 4. Queued items aimed at this node do nothing.
    cleanQueueOf(this);
  }

  // Empties matching items instead of erasing them, as `processQueue` may be stepping through
  // `running` by index. The number of items, and so the result of the pass, stays the same.
  void Node::cleanQueueOf(Node* node)
  {
    Queue& queue = Queue::instance();
    std::vector<EventFunc> funcs;
    std::vector<EventFuncBd> funcsBd;
    {
      Torvik::Guard guard(queue.mutex);
      for (auto* list : {&queue.running, &queue.current, &queue.next})
      {
        for (auto& item : *list)
        {
          // Covers events aimed at the node as well as callbacks it owns.
          if (item->target == node)
          {
            item->target = nullptr;
            if (item->func)
              funcs.push_back(std::move(item->func));
            if (item->funcBd)
              funcsBd.push_back(std::move(item->funcBd));
            // A moved-from `std::function` is left in an unspecified state. The explicit null
            // ensures that the pass finds nothing to call.
            item->func = nullptr;
            item->funcBd = nullptr;
          }
          // The item is still delivered, but its receiver sees a null `sender()` instead of a
          // pointer to a dead node.
          if (item->sender == node)
            item->sender = nullptr;
        }
      }
    }
    // The callables go here, outside the lock: destroying them may destroy
    // further nodes, whose clean-up takes the lock again.
  }

  void Node::releaseEventState()
  {
    {
      // Declared before the guard, so the links outlive the lock and their callables are destroyed
      // without it.
      std::vector<EventLinkPtr> links;
      Torvik::Guard guard(d->mutex);
      links.swap(d->links);
      for (const EventLinkPtr& link : links)
        if (link->target && link->target != this)
          link->target->eventRemoveSource(this);
    }
    std::map<Node*, int> sources;
    {
      Torvik::Guard guard(d->mutex);
      sources = d->sources;
    }
    // Runs without this node's lock, since every source reports each cut link back through
    // `eventRemoveSource`.
    for (const auto& [source, count] : sources)
      source->eventRemoveListener(QByteArray(), QByteArray(), this);
    {
      Torvik::Guard guard(d->mutex);
      d->sources.clear();
    }
    std::vector<Attribute*> listened(d->listened.begin(), d->listened.end());
    d->listened.clear();
    for (Attribute* attribute : listened)
      attribute->eraseListenersOfOwner(this);
  }

  void Node::retargetLinks(Node* from, Node* to)
  {
    Torvik::Guard guard(d->mutex);
    for (EventLinkPtr& link : d->links)
    {
      if (link->target != from)
        continue;
      // The link is replaced, not changed, because an `eventSend` in progress may be reading the
      // old one from its snapshot without the lock.
      auto copy = std::make_shared<EventLink>(*link);
      copy->target = to;
      link = std::move(copy);
    }
  }

  void Node::takeOutgoingLinks(Node& other)
  {
    std::vector<EventLinkPtr> links;
    {
      Torvik::Guard guard(other.d->mutex);
      // Takes the whole list in one step under the lock of `other`; the loop below then works on a
      // private list and can lock other nodes one at a time.
      links.swap(other.d->links);
    }
    for (EventLinkPtr& link : links)
    {
      if (link->target == &other)
      {
        // A link of `other` to itself stays a link of its holder to itself.
        auto copy = std::make_shared<EventLink>(*link);
        copy->target = this;
        link = std::move(copy);
      }
      else if (link->target == this)
      {
        // A link of `other` to this node becomes a link of this node to
        // itself, which no node counts as a source.
        eventRemoveSource(&other);
      }
      else if (link->target)
      {
        // Moves one count per link. If `other` had two links to a target, that target ends with
        // two fewer for `other` and two more for this node.
        link->target->eventRemoveSource(&other);
        link->target->eventAddSource(this);
      }
    }
    Torvik::Guard guard(d->mutex);
    d->links.insert(d->links.end(), links.begin(), links.end());
  }

  // Outgoing links go first, then incoming links, listener registrations and declared names. The
  // names taken from `other` replace those this node had declared.
  void Node::takeEventState(Node& other)
  {
    takeOutgoingLinks(other);
    // Incoming links: every source now links to this node.
    std::map<Node*, int> sources;
    {
      Torvik::Guard guard(other.d->mutex);
      sources.swap(other.d->sources);
    }
    for (const auto& [source, count] : sources)
      source->retargetLinks(&other, this);
    {
      // Counts are added, as a source may already link here: with one link to this node and two to
      // `other`, it ends at 3. This node itself is left out, because its links to `other` have
      // just become links to itself.
      Torvik::Guard guard(d->mutex);
      for (const auto& [source, count] : sources)
        if (source != this)
          d->sources[source] += count;
    }
    // Registrations owned by `other` become this node's.
    for (Attribute* attribute : other.d->listened)
    {
      // The attribute's records are re-pointed first, then the attribute joins this node's set, so
      // that this node's clean-up will remove the registrations.
      attribute->reownListeners(&other, this);
      d->listened.insert(attribute);
    }
    other.d->listened.clear();
    d->outNames = std::move(other.d->outNames);
    d->inNames = std::move(other.d->inNames);
    other.d->outNames.clear();
    other.d->inNames.clear();
  }

  // ---- The after-update queue ----

  void Node::invokeAfterUpdate(std::function<void()> func)
  {
    if (!func)
      return;
    auto item = std::make_unique<Queue::Item>();
    item->func = std::move(func);
    // No key, so each call queues its own item. It has neither sender nor target, so a node's
    // clean-up does not cancel it.
    Queue::instance().push(std::move(item), std::nullopt);
  }

  int Node::processQueue()
  {
    // Comes before the pass is opened, so whatever its work queues still lands in `current` and
    // runs in the pass below.
    Temvo::afterUpdate()->run();

    Queue& queue = Queue::instance();
    {
      Torvik::Guard guard(queue.mutex);
      if (queue.processing)
      {
        Torvik::Trace::error("Node::processQueue # already running a pass; not re-entered");
        return 0;
      }
      queue.processing = true;
      // From here until the end of the pass `push` fills `next`. An item that queues itself again
      // therefore waits for the next call instead of keeping this loop going for ever.
      queue.running.swap(queue.current);
    }

    for (size_t i = 0;; ++i)
    {
      Queue::Item* item;
      EventFunc func;
      EventFuncBd funcBd;
      Node* target;
      Node* sender;
      {
        // The lock is taken for each item and released before the call, since the item may queue
        // work or destroy nodes, and both need this mutex.
        Torvik::Guard guard(queue.mutex);
        if (i >= queue.running.size())
          break;
        // The raw pointer stays valid during the call: items are owned through `unique_ptr` and
        // none is freed before the end of the pass.
        item = queue.running[i].get();
        // The callables move out of the item, so that a clean-up running
        // inside them cannot destroy what is being executed.
        func = std::move(item->func);
        funcBd = std::move(item->funcBd);
        item->func = nullptr;
        item->funcBd = nullptr;
        // Read under the lock at the last moment, so a target that an earlier item of this pass
        // destroyed is already null here.
        target = item->target;
        sender = item->sender;
      }
      // A throwing item must not leave the queue stuck in its pass.
      try
      {
        if (func)
        {
          func();
        }
        else if (funcBd)
        {
          funcBd(item->data);
        }
        else if (target)
        {
          Node* saved = target->sender_;
          target->sender_ = sender;
          target->eventProcess(item->eventName, item->data);
          // A target that died in its own delivery was cleared from the item.
          Torvik::Guard guard(queue.mutex);
          if (item->target == target)
            target->sender_ = saved;
        }
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::error("Node::processQueue # a queued item threw: %s", e.what());
      }
      catch (...)
      {
        Torvik::Trace::error("Node::processQueue # a queued item threw");
      }
    }

    // Outlives the guard below, so the finished items are destroyed without the lock; what they
    // hold may destroy nodes, whose clean-up takes it again.
    std::vector<Queue::ItemPtr> done;
    int result;
    {
      Torvik::Guard guard(queue.mutex);
      // Taken before the swap empties the list. Cancelled items and items that threw are counted
      // too.
      result = static_cast<int>(queue.running.size());
      done.swap(queue.running);
      // `current` has been empty since the pass began, so the swap makes the items queued
      // meanwhile the next pass. Their once-keys move with them, and the keys of the finished pass
      // are cleared.
      queue.current.swap(queue.next);
      queue.next.clear();
      queue.currentOnce.swap(queue.nextOnce);
      queue.nextOnce.clear();
      queue.processing = false;
    }
    return result;
  }

  // Leaves `running` alone: a pass in progress finishes its items, but what they try to queue is
  // refused.
  void Node::disableQueue()
  {
    Queue& queue = Queue::instance();
    std::vector<Queue::ItemPtr> current;
    std::vector<Queue::ItemPtr> next;
    Torvik::Guard guard(queue.mutex);
    queue.disabled = true;
    current.swap(queue.current);
    next.swap(queue.next);
    queue.currentOnce.clear();
    queue.nextOnce.clear();
    // The guard goes first, then the discarded items.
  }

  // Accepts items from now on; those discarded or refused meanwhile do not come back.
  void Node::reEnableQueue()
  {
    Queue& queue = Queue::instance();
    Torvik::Guard guard(queue.mutex);
    queue.disabled = false;
  }
}
