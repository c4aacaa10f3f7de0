// Torvik/executors/ThreadPoolExecutor.hpp - an executor over a Qt thread pool.
#pragma once

#include <Async/Executor.hpp>

#include <cstdint>
#include <memory>

class QThreadPool;

namespace Torvik
{
  /// Runs each function as a runnable on a QThreadPool; a higher priority
  /// runs earlier among the queued runnables.
  class ThreadPoolExecutor : public Async::Executor
  {
  public:
    /// A null pool stands for Qt's global thread pool, looked up at each `add`.
    explicit ThreadPoolExecutor(std::shared_ptr<QThreadPool> pool = nullptr);
    ~ThreadPoolExecutor() override;

    /// `addWithPriority` with priority 0.
    void add(Async::Function<void()> func) override;
    /// Starts `func` on the pool (an empty one is skipped).
    void addWithPriority(Async::Function<void()> func, int8_t priority) override;
    /// 255.
    uint8_t getNumPriorities() const override;

    /// The process-wide executor over Qt's global thread pool, created on first use.
    static std::shared_ptr<ThreadPoolExecutor>& instance();

  private:
    std::shared_ptr<QThreadPool> m_pool;
  };
}
