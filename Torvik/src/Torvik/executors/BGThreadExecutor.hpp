// Torvik/executors/BGThreadExecutor.hpp - an executor that runs functions as background tasks.
#pragma once

#include <Async/Executor.hpp>

#include <cstdint>
#include <memory>

namespace Torvik
{
  class BGThread;

  /// Runs each function once as a task on a background task scheduler
  /// (Torvik/executors/BGThread.hpp), with the executor priority mapped onto the task
  /// priority: p × 0.0078125 × 1000 × 1.1 + 500 in single precision, so 0
  /// gives the default task priority 500, the lowest (-128) -600 and the
  /// highest (127) about 1591.4. Functions of equal priority run in the order
  /// added; functions added while the scheduler has no workers wait for them,
  /// and functions added after its `shutdown` (until its next `run`) never run.
  class BGThreadExecutor : public Async::Executor
  {
  public:
    /// Keeps `scheduler` alive for the executor's life; null means the shared
    /// scheduler (`BGThread::instance`), taken now.
    explicit BGThreadExecutor(std::shared_ptr<BGThread> scheduler = nullptr);
    ~BGThreadExecutor() override;

    /// `addWithPriority` with priority 0.
    void add(Async::Function<void()> func) override;
    /// Adds a task, due at once, that calls `func` (an empty one is skipped).
    void addWithPriority(Async::Function<void()> func, int8_t priority) override;
    /// 255.
    uint8_t getNumPriorities() const override;

    /// The task priority of an executor priority.
    [[nodiscard]] static float taskPriority(int8_t priority);

    /// The process-wide executor over the shared scheduler, created on first
    /// use and never destroyed: it keeps the shared scheduler alive for the
    /// whole process. Its functions run only once the program has given that
    /// scheduler workers (`BGThread::instance()->run(n)`).
    static BGThreadExecutor* instance();
    /// The process-wide executor over the I/O scheduler ("IOThrd", 8 workers),
    /// created on first use; it keeps that scheduler alive for the rest of the process.
    static BGThreadExecutor* instanceIo();

  private:
    std::shared_ptr<BGThread> m_scheduler;
  };
}
