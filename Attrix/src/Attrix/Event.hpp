// Attrix/Event.hpp - a thread-safe list of listeners raised with arguments.
//
// Each listener may name an executor that runs it and an owner, held weakly,
// that it must not outlive. Listeners may be added and removed from any
// thread, also while the event is being raised and from inside a listener.
// An event that nobody listens to costs one pointer; its listener data is
// created on the first registration, and a raise with no listener left
// reads only that pointer.
#pragma once

#include <Async/Executor.hpp>

#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace Attrix
{
  template <typename... Args>
  class Event
  {
  public:
    using Callback = std::function<void(Args...)>;

    /// Flags of a listener.
    enum Flag
    {
      /// The listener deactivates itself before its first call: it runs once.
      SINGLE_SHOT = 1,
    };

    Event() = default;
    /// Destroys every listener without calling it.
    ~Event() { delete data(); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    /// Each form returns the listener's id (0, 1, 2, ... per event). A
    /// listener added while the event is raised is first called by a later
    /// raise, once the outermost running raise has ended.
    uint32_t addListener(Callback callback, int flags = 0)
    {
      return add(nullptr, {}, false, std::move(callback), flags);
    }
    uint32_t addListener(Async::Executor* executor, Callback callback, int flags = 0)
    {
      return add(executor, {}, false, std::move(callback), flags);
    }
    /// The owner is held weakly: the listener is called only while it lives.
    uint32_t addListener(std::weak_ptr<void> owner, Callback callback, int flags = 0)
    {
      return add(nullptr, std::move(owner), true, std::move(callback), flags);
    }
    uint32_t addListener(std::weak_ptr<void> owner, Async::Executor* executor, Callback callback, int flags = 0)
    {
      return add(executor, std::move(owner), true, std::move(callback), flags);
    }

    /// True when a listener with that id existed.
    bool removeListener(uint32_t id)
    {
      Data* d = data();
      if (!d)
        return false;
      std::unique_ptr<Entry> removed;
      {
        Torvik::Guard guard(d->mutex);
        if (auto it = find(d->listeners, id); it != d->listeners.end())
        {
          if (d->raising > 0)
          {
            (*it)->active.store(false);
            d->removalNeeded = true;
            return true;
          }
          removed = std::move(*it);
          d->listeners.erase(it);
        }
        else if (auto pit = find(d->pending, id); pit != d->pending.end())
        {
          removed = std::move(*pit);
          d->pending.erase(pit);
        }
        else
        {
          return false;
        }
        noteEntries(d);
      }
      // `removed` (and its callable) is destroyed here, outside the lock, so
      // that its destruction may touch this event again.
      return true;
    }

    /// Removes every listener registered with that owner (the same control
    /// block), also those added during a running raise; returns how many. An
    /// event without listener data returns 0.
    int removeListeners(const std::weak_ptr<void>& owner)
    {
      Data* d = data();
      if (!d)
        return 0;
      int count = 0;
      std::vector<std::unique_ptr<Entry>> removed;
      {
        Torvik::Guard guard(d->mutex);
        auto sameOwner = [&](const std::unique_ptr<Entry>& e) {
          return e->hasOwner && !e->owner.owner_before(owner) && !owner.owner_before(e->owner);
        };
        for (auto it = d->listeners.begin(); it != d->listeners.end();)
        {
          if (!sameOwner(*it) || !(*it)->active.load())
          {
            ++it;
            continue;
          }
          ++count;
          if (d->raising > 0)
          {
            (*it)->active.store(false);
            d->removalNeeded = true;
            ++it;
          }
          else
          {
            removed.push_back(std::move(*it));
            it = d->listeners.erase(it);
          }
        }
        for (auto it = d->pending.begin(); it != d->pending.end();)
        {
          if (!sameOwner(*it))
          {
            ++it;
            continue;
          }
          ++count;
          removed.push_back(std::move(*it));
          it = d->pending.erase(it);
        }
        noteEntries(d);
      }
      return count;
    }

    /// Calls every active listener in order of addition: at once on this
    /// thread, or through its executor with copies of the arguments. Listeners
    /// never run under the event's lock.
    void raise(Args... args)
    {
      // No listener (none ever, or all removed): nothing to lock or walk.
      const uintptr_t word = data_.load(std::memory_order_acquire);
      if (!(word & HAS_ENTRIES))
        return;
      Data* d = reinterpret_cast<Data*>(word & ~HAS_ENTRIES);
      size_t count;
      {
        Torvik::Guard guard(d->mutex);
        ++d->raising;
        count = d->listeners.size();
      }
      // While `raising` is above zero the vector keeps its shape, so it can be
      // walked without the lock; only the entries' atomic flags change. The
      // end of the raise runs also when a listener throws.
      RaiseEnd end{this, d};
      for (size_t i = 0; i < count; ++i)
      {
        Entry& e = *d->listeners[i];
        if (e.flags & SINGLE_SHOT)
        {
          if (!e.active.exchange(false))
            continue;
          end.removal = true;
        }
        else if (!e.active.load())
        {
          continue;
        }
        std::shared_ptr<void> strongOwner;
        if (e.hasOwner)
        {
          strongOwner = e.owner.lock();
          if (!strongOwner)
          {
            e.active.store(false);
            end.removal = true;
            continue;
          }
        }
        if (e.executor)
        {
          auto task = [callback = e.callable, owner = e.owner, hasOwner = e.hasOwner,
                       values = std::tuple<std::decay_t<Args>...>(args...)]() mutable {
            if (!hasOwner)
            {
              std::apply(callback, values);
              return;
            }
            if (auto alive = owner.lock())
              std::apply(callback, values);
          };
          strongOwner.reset();
          e.executor->add(std::move(task));
        }
        else
        {
          e.callable(args...);
        }
      }
    }

    /// Number of active listeners, pending ones included.
    int listenerCount() const
    {
      Data* d = data();
      if (!d)
        return 0;
      Torvik::Guard guard(d->mutex);
      int n = static_cast<int>(d->pending.size());
      for (const auto& e : d->listeners)
        n += e->active.load() ? 1 : 0;
      return n;
    }

  private:
    struct Entry
    {
      Async::Executor* executor = nullptr;
      std::weak_ptr<void> owner;
      uint32_t id = 0;
      int flags = 0;
      bool hasOwner = false;
      std::atomic<bool> active{true};
      Callback callable;
    };

    struct Data
    {
      Torvik::Mutex mutex{false};
      std::vector<std::unique_ptr<Entry>> listeners;
      std::vector<std::unique_ptr<Entry>> pending;
      int raising = 0;
      uint32_t nextId = 0;
      bool pendingAdded = false;
      bool removalNeeded = false;
    };

    /// Ends a raise: records a noted removal and, when the outermost raise
    /// ends, erases inactive entries and moves the pending ones over.
    struct RaiseEnd
    {
      Event* event;
      Data* d;
      bool removal = false;

      ~RaiseEnd()
      {
        std::vector<std::unique_ptr<Entry>> erased;
        Torvik::Guard guard(d->mutex);
        if (removal)
          d->removalNeeded = true;
        if (--d->raising != 0)
          return;
        if (d->removalNeeded)
        {
          for (auto it = d->listeners.begin(); it != d->listeners.end();)
          {
            if ((*it)->active.load())
            {
              ++it;
              continue;
            }
            erased.push_back(std::move(*it));
            it = d->listeners.erase(it);
          }
          d->removalNeeded = false;
        }
        if (d->pendingAdded)
        {
          for (auto& p : d->pending)
            d->listeners.push_back(std::move(p));
          d->pending.clear();
          d->pendingAdded = false;
        }
        event->noteEntries(d);
      }
    };

    static typename std::vector<std::unique_ptr<Entry>>::iterator find(std::vector<std::unique_ptr<Entry>>& v,
                                                                       uint32_t id)
    {
      for (auto it = v.begin(); it != v.end(); ++it)
        if ((*it)->id == id)
          return it;
      return v.end();
    }

    /// The low bit of `data_` says whether the listener data holds any
    /// entry (active or not, pending or not): a raise without one returns
    /// after a single load, without the lock.
    static constexpr uintptr_t HAS_ENTRIES = 1;

    Data* data() const { return reinterpret_cast<Data*>(data_.load(std::memory_order_acquire) & ~HAS_ENTRIES); }

    /// Under d's lock, after its lists changed.
    void noteEntries(Data* d)
    {
      const bool any = !d->listeners.empty() || !d->pending.empty();
      data_.store(reinterpret_cast<uintptr_t>(d) | (any ? HAS_ENTRIES : 0), std::memory_order_release);
    }

    Data* ensureData()
    {
      uintptr_t word = data_.load(std::memory_order_acquire);
      if (word)
        return reinterpret_cast<Data*>(word & ~HAS_ENTRIES);
      auto* fresh = new Data;
      static_assert(alignof(Data) > HAS_ENTRIES, "the flag lives in the pointer's low bit");
      if (data_.compare_exchange_strong(word, reinterpret_cast<uintptr_t>(fresh), std::memory_order_acq_rel))
        return fresh;
      delete fresh;
      return reinterpret_cast<Data*>(word & ~HAS_ENTRIES);
    }

    uint32_t add(Async::Executor* executor, std::weak_ptr<void> owner, bool hasOwner, Callback callback, int flags)
    {
      auto entry = std::make_unique<Entry>();
      entry->executor = executor;
      entry->owner = std::move(owner);
      entry->hasOwner = hasOwner;
      entry->flags = flags;
      entry->callable = std::move(callback);
      Data* d = ensureData();
      Torvik::Guard guard(d->mutex);
      entry->id = d->nextId++;
      const uint32_t id = entry->id;
      if (d->raising > 0)
      {
        d->pending.push_back(std::move(entry));
        d->pendingAdded = true;
      }
      else
      {
        d->listeners.push_back(std::move(entry));
      }
      noteEntries(d);
      return id;
    }

    std::atomic<uintptr_t> data_{0};
  };
}
