// Attrix/State.hpp - a typed view of a shared Attrix::StateInt.
#pragma once

#include <Attrix/StateInt.hpp>

#include <functional>
#include <memory>
#include <type_traits>

namespace Attrix
{
  /// Holds a shared StateInt whose values are enumerators of E. Copies share
  /// the same state object, so other threads can read it and register
  /// listeners while the owner advances it.
  template <typename E>
  class State
  {
    static_assert(std::is_enum_v<E>, "State holds the values of an enumeration");

  public:
    using Callback = std::function<void(E, int)>;

    explicit State(E initial) : state_(std::make_shared<StateInt>(static_cast<int>(initial)))
    {
      state_->setWeak(state_);
    }

    E state() const { return static_cast<E>(state_->state()); }
    int generation() const { return state_->generation(); }
    void setState(E value) { state_->setState(static_cast<int>(value)); }

    int onChange(Callback callback, bool immediate, bool callNow)
    {
      return state_->onChange([callback = std::move(callback)](int s, int g) { callback(static_cast<E>(s), g); },
                              immediate, callNow);
    }
    int onStateMask(int mask, Callback callback, bool once, bool immediate)
    {
      return state_->onStateMask(
        mask, [callback = std::move(callback)](int s, int g) { callback(static_cast<E>(s), g); }, once, immediate);
    }
    bool removeListener(int id) { return state_->removeListener(id); }

    /// The shared state object.
    const std::shared_ptr<StateInt>& shared() const { return state_; }

  private:
    std::shared_ptr<StateInt> state_;
  };
}
