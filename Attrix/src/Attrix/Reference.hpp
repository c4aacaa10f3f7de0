// Attrix/Reference.hpp - a life guard for listeners.
//
// An owner keeps one Reference in a shared pointer, created on first use, and
// registers its listeners (on Attrix::Event members of other objects) with a
// weak pointer to it as their owner. Resetting or destroying that shared
// pointer makes all those listeners inert at once.
#pragma once

#include <atomic>
#include <memory>

namespace Attrix
{
  class Reference
  {
  public:
    Reference() = default;
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    /// The guard in `slot`, created and installed with a compare-and-swap
    /// when the slot is empty; a racing second creator gets the installed one.
    static std::shared_ptr<Reference> ensure(std::atomic<std::shared_ptr<Reference>>& slot)
    {
      std::shared_ptr<Reference> current = slot.load();
      if (current)
        return current;
      auto fresh = std::make_shared<Reference>();
      if (slot.compare_exchange_strong(current, fresh))
        return fresh;
      return current;
    }
  };
}
