#pragma once

#include <Async/Function.hpp>

#include <climits>
#include <cstdint>
#include <utility>

namespace Async
{
  /// Something that runs functions, later or at once, on some thread.
  ///
  /// Executors may count keep-alive tokens (`Executor::KeepAlive`) so that they
  /// are not destroyed while a token holder can still add work; by default they
  /// do not count, and then the executor must outlive every future continued on it.
  class Executor
  {
  public:
    class KeepAlive;

    static constexpr int8_t LO_PRI = SCHAR_MIN;
    static constexpr int8_t MID_PRI = 0;
    static constexpr int8_t HI_PRI = SCHAR_MAX;

    virtual ~Executor();

    /// Queues `func` to be run. May be called from any thread.
    virtual void add(Function<void()> func) = 0;
    /// Queues `func` with a priority; the default throws std::runtime_error
    /// "addWithPriority() is not implemented for this Executor".
    virtual void addWithPriority(Function<void()> func, int8_t priority);
    /// How many distinct priorities the executor honours; 1 by default.
    virtual uint8_t getNumPriorities() const;

    /// A token for `executor` (null gives an empty token).
    static KeepAlive getKeepAliveToken(Executor* executor);

  protected:
    /// Called for each new counted token. Returning false (the default) means the
    /// executor does not count tokens; then `keepAliveRelease` is never called.
    virtual bool keepAliveAcquire() noexcept;
    /// Called when a counted token goes away.
    virtual void keepAliveRelease() noexcept;
  };

  /// A handle to an executor that holds it alive through its keep-alive hooks
  /// (when the executor counts them). Copying acquires again.
  class Executor::KeepAlive
  {
  public:
    KeepAlive() noexcept = default;
    KeepAlive(const KeepAlive& other) noexcept : KeepAlive(other.executor_) {}
    KeepAlive(KeepAlive&& other) noexcept
      : executor_(std::exchange(other.executor_, nullptr)), counted_(std::exchange(other.counted_, false))
    {
    }
    KeepAlive& operator=(KeepAlive other) noexcept
    {
      std::swap(executor_, other.executor_);
      std::swap(counted_, other.counted_);
      return *this;
    }
    ~KeepAlive() { reset(); }

    Executor* get() const noexcept { return executor_; }
    Executor* operator->() const noexcept { return executor_; }
    Executor& operator*() const noexcept { return *executor_; }
    explicit operator bool() const noexcept { return executor_ != nullptr; }

    /// Another token for the same executor.
    KeepAlive copy() const noexcept { return *this; }

    void reset() noexcept
    {
      if (counted_)
      {
        executor_->keepAliveRelease();
      }
      executor_ = nullptr;
      counted_ = false;
    }

  private:
    friend class Executor;

    explicit KeepAlive(Executor* executor) noexcept
      : executor_(executor), counted_(executor && executor->keepAliveAcquire())
    {
    }

    Executor* executor_ = nullptr;
    // Whether the executor counted this token (and so must be released).
    bool counted_ = false;
  };

  inline Executor::KeepAlive Executor::getKeepAliveToken(Executor* executor) { return KeepAlive(executor); }

  /// A token for `executor`; see `Executor::KeepAlive`.
  inline Executor::KeepAlive getKeepAliveToken(Executor* executor) { return Executor::getKeepAliveToken(executor); }
  inline Executor::KeepAlive getKeepAliveToken(Executor& executor) { return Executor::getKeepAliveToken(&executor); }
}
