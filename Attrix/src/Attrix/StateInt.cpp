/*
 * Keeps an integer state with a change count and tells registered listeners about changes in two
 * rounds. A change is stored and counted under the mutex, immediate listeners run before the mutex
 * is released, and the deferred ones are picked and called later from a queued task. That task
 * holds only a weak reference, so queued work does not keep the object alive.
 */
#include <Attrix/StateInt.hpp>

#include <Attrix/Node.hpp>

#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <atomic>
#include <map>
#include <vector>

namespace Attrix
{
  namespace
  {
    struct Listener
    {
      StateInt::Callback callback;
      bool immediate = false;
      int mask = 0;
    };

    // State 2 with mask 6 gives 2 & 6 = 2 and matches; state 3 gives 3 & 6 = 2 and does not.
    bool matches(int state, int mask) { return (state & mask) == state; }
  }

  struct StateInt::D
  {
    Torvik::Mutex mutex{false};
    std::atomic<int> state;
    int nextId = 1;
    std::atomic<int> generation{0};
    std::weak_ptr<StateInt> self;
    std::map<int, Listener> onceMaskListeners;
    std::map<int, Listener> maskListeners;
    std::map<int, Listener> changeListeners;

    explicit D(int initial) : state(initial) {}

    /// With the mutex held.
    std::vector<Callback> collect(int s, bool immediate)
    {
      // The maps iterate by ascending id, so within each group callbacks run in registration
      // order: change listeners first, then one-shot and lasting mask listeners.
      std::vector<Callback> result;
      for (const auto& [id, l] : changeListeners)
        if (l.immediate == immediate)
          result.push_back(l.callback);
      for (auto it = onceMaskListeners.begin(); it != onceMaskListeners.end();)
      {
        if (it->second.immediate == immediate && matches(s, it->second.mask))
        {
          // The entry is erased next, so its callback can be moved out; the other groups copy
          // theirs because they stay registered.
          result.push_back(std::move(it->second.callback));
          it = onceMaskListeners.erase(it);
        }
        else
        {
          ++it;
        }
      }
      for (const auto& [id, l] : maskListeners)
        if (l.immediate == immediate && matches(s, l.mask))
          result.push_back(l.callback);
      return result;
    }

    bool hasListeners() const
    {
      return !onceMaskListeners.empty() || !maskListeners.empty() || !changeListeners.empty();
    }
  };

  StateInt::StateInt(int initial) : d(std::make_unique<D>(initial)) {}

  StateInt::~StateInt() = default;

  void StateInt::setWeak(std::weak_ptr<StateInt> self)
  {
    Torvik::Guard guard(d->mutex);
    d->self = std::move(self);
  }

  int StateInt::state() const { return d->state.load(); }

  int StateInt::generation() const { return d->generation.load(); }

  void StateInt::setState(int s)
  {
    Torvik::Guard guard(d->mutex);
    if (s == d->state.load())
      return;
    d->state.store(s);
    const int g = d->generation.load() + 1;
    // Stored after the state, so a reader without the lock can see the new state beside the old
    // count.
    d->generation.store(g);
    for (const Callback& callback : d->collect(s, true))
      callback(s, g);
    if (!d->hasListeners())
      return;
    // Listeners are picked when the task runs, so one removed before then is not called, while s
    // and g stay those of this change even if the state has moved on.
    Node::invokeAfterUpdate([self = d->self, s, g] {
      std::shared_ptr<StateInt> alive = self.lock();
      if (!alive)
        return;
      std::vector<Callback> callbacks;
      {
        Torvik::Guard inner(alive->d->mutex);
        callbacks = alive->d->collect(s, false);
      }
      for (const Callback& callback : callbacks)
        callback(s, g);
    });
  }

  int StateInt::onChange(Callback callback, bool immediate, bool callNow)
  {
    Torvik::Guard guard(d->mutex);
    const int id = d->nextId++;
    d->changeListeners.emplace(id, Listener{callback, immediate, 0});
    if (callNow)
    {
      const int s = d->state.load();
      const int g = d->generation.load();
      if (immediate)
      {
        callback(s, g);
      }
      else
      {
        // The task has its own copy of the callback, so removing the listener does not cancel this
        // call.
        Node::invokeAfterUpdate([self = d->self, callback, s, g] {
          if (std::shared_ptr<StateInt> alive = self.lock())
            callback(s, g);
        });
      }
    }
    return id;
  }

  int StateInt::onStateMask(int mask, Callback callback, bool once, bool immediate)
  {
    Torvik::Guard guard(d->mutex);
    const int s = d->state.load();
    const int g = d->generation.load();
    if (matches(s, mask))
    {
      if (immediate)
        callback(s, g);
      else
        // Holds no reference to this object: it runs even when it is gone.
        Node::invokeAfterUpdate([callback, s, g] { callback(s, g); });
      // Ids start at 1, so 0 cannot be mistaken for a registered listener.
      if (once)
        return 0;
      const int id = d->nextId++;
      d->maskListeners.emplace(id, Listener{std::move(callback), immediate, mask});
      return id;
    }
    const int id = d->nextId++;
    (once ? d->onceMaskListeners : d->maskListeners).emplace(id, Listener{std::move(callback), immediate, mask});
    return id;
  }

  bool StateInt::removeListener(int id)
  {
    Torvik::Guard guard(d->mutex);
    // One counter numbers all three maps, so at most one holds the id; + instead of || makes every
    // erase run.
    const bool removed = d->onceMaskListeners.erase(id) + d->maskListeners.erase(id) + d->changeListeners.erase(id) > 0;
    return removed;
  }
}
