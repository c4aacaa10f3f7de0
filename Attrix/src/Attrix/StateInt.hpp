// Attrix/StateInt.hpp - a thread-safe integer state with a change counter and
// listeners, shared between a worker that advances it and its observers.
//
// Listeners run either at once, on the thread that changes the state and
// with the state's lock held (they may read `state()` and `generation()` but
// must not call the other operations), or later, without the lock, on the
// thread that runs the after-update queue (Attrix::Node::processQueue).
#pragma once

#include <functional>
#include <memory>

namespace Attrix
{
  class StateInt
  {
  public:
    /// Called with (state, generation).
    using Callback = std::function<void(int, int)>;

    explicit StateInt(int initial);
    /// Frees everything without calling any listener.
    ~StateInt();
    StateInt(const StateInt&) = delete;
    StateInt& operator=(const StateInt&) = delete;

    /// The weak reference that deferred calls use; the owner calls it right
    /// after creating the object in a shared pointer. Without it deferred
    /// callbacks of `setState` and `onChange` are dropped.
    void setWeak(std::weak_ptr<StateInt> self);

    /// Read without locking.
    int state() const;
    /// Number of changes so far; read without locking.
    int generation() const;

    /// Stores the state; when it changed, the generation grows by one and the
    /// listeners are called with the new state and generation.
    void setState(int state);

    /// A listener of every change; with `callNow` it is also called with the
    /// present state (at once or deferred, as `immediate` says).
    int onChange(Callback callback, bool immediate, bool callNow);
    /// A listener for the state falling inside `mask` (every bit of the state
    /// set in the mask; the state 0 matches every mask). When the state
    /// matches already it is called now; with `once` it is then not
    /// registered and 0 is returned.
    int onStateMask(int mask, Callback callback, bool once, bool immediate);
    /// True when a listener with that id was removed.
    bool removeListener(int id);

  private:
    struct D;
    std::unique_ptr<D> d;
  };
}
