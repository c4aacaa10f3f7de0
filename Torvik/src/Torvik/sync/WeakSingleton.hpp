// Torvik/sync/WeakSingleton.hpp - the weakly held process-wide instance.
#pragma once

#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <memory>
#include <mutex>

namespace Torvik
{
  /// Keeps only a weak reference to the process-wide object of `T`, so the
  /// object ends with its last holder and the next `instance` creates a fresh
  /// one. Meant as a static with constant initialisation (`constinit`), so it
  /// is usable from load time on.
  ///
  /// The reference is read and replaced under a small lock of its own (the
  /// standard library's atomic weak pointer releases its readers' lock
  /// without ordering, so a reader's access and the next writer's are not
  /// ordered); creation happens under `s_singletonMutex`, which makes two
  /// first callers share one object.
  template <typename T>
  class WeakSingleton
  {
  public:
    constexpr WeakSingleton() noexcept = default;
    WeakSingleton(const WeakSingleton&) = delete;
    WeakSingleton& operator=(const WeakSingleton&) = delete;

    /// The live object, or a new one from `create()` (a callable returning
    /// `std::shared_ptr<T>`) when none is alive. `create` runs under the
    /// singleton mutex, at most once per new object.
    template <typename Create>
    std::shared_ptr<T> instance(Create&& create)
    {
      if (auto live = weakInstance().lock())
        return live;
      Guard guard(s_singletonMutex);
      if (auto live = weakInstance().lock())
        return live;
      std::shared_ptr<T> created = create();
      {
        std::lock_guard lock(m_referenceMutex);
        m_instance = created;
      }
      return created;
    }

    /// `instance` with a default-constructed `T`.
    std::shared_ptr<T> instance()
    {
      return instance([] { return std::make_shared<T>(); });
    }

    /// The weak reference; never creates an object.
    [[nodiscard]] std::weak_ptr<T> weakInstance() const
    {
      std::lock_guard lock(m_referenceMutex);
      return m_instance;
    }

  private:
    mutable std::mutex m_referenceMutex;
    std::weak_ptr<T> m_instance;
  };
}
