#pragma once

#include <type_traits>
#include <utility>

namespace Async
{
  /// Runs a function when it goes out of scope, unless dismissed. The function
  /// must not throw: the destructor is noexcept, so a throw ends the process.
  template <typename F>
  class ScopeGuard
  {
  public:
    explicit ScopeGuard(F fn) noexcept(std::is_nothrow_move_constructible_v<F>) : fn_(std::move(fn)) {}
    ScopeGuard(ScopeGuard&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : fn_(std::move(other.fn_)), active_(std::exchange(other.active_, false))
    {
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ScopeGuard& operator=(ScopeGuard&&) = delete;

    ~ScopeGuard() noexcept
    {
      if (active_)
      {
        fn_();
      }
    }

    /// The function will not run.
    void dismiss() noexcept { active_ = false; }

  private:
    F fn_;
    bool active_ = true;
  };

  template <typename F>
  [[nodiscard]] ScopeGuard<std::decay_t<F>> makeGuard(F&& fn)
  {
    return ScopeGuard<std::decay_t<F>>(std::forward<F>(fn));
  }
}
