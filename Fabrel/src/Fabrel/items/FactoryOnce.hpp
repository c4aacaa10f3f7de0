// Fabrel/items/FactoryOnce.hpp - the element factory of a document type, built once
// per process.
#pragma once

#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <atomic>
#include <memory>

namespace Tandel
{
  class ElementFactory;
}

namespace Fabrel
{
  /// The factory `build` makes, built on first use under the libraries'
  /// once-lock and kept in the caller's `factory` until the process ends.
  /// `built` is set only after the factory is stored, so a reader that sees
  /// it set reads a finished factory and takes no lock.
  template <typename Build>
  std::shared_ptr<Tandel::ElementFactory> factoryOnce(std::atomic<bool>& built,
                                                      std::shared_ptr<Tandel::ElementFactory>& factory, Build build)
  {
    if (!built.load(std::memory_order_acquire))
    {
      Torvik::Guard guard(Torvik::s_onceMutex);
      if (!built.load(std::memory_order_relaxed))
      {
        factory = build();
        built.store(true, std::memory_order_release);
      }
    }
    return factory;
  }
} // namespace Fabrel
