// Tandel/base/MainThreadExecutor.hpp - the executor through which engine work is
// posted to the Qt main thread.
#pragma once

#include <Async/Executor.hpp>

#include <cstdint>
#include <memory>

namespace Tandel
{
  /// A queue of tasks that the main thread runs in batches, in the order
  /// they were added. Any thread may add; `run` and `drain` belong to the
  /// main thread (a MainThreadExecutorDriver calls `run` at once when the
  /// wake-up it installs reports a new task, and on its fallback tick).
  ///
  /// Each task runs on its own: an exception thrown by a task is caught,
  /// logged at ERROR and dropped, and the tasks after it still run, so a
  /// failing task never reaches the Qt event loop that drives the executor.
  /// No keep-alive tokens are counted: owners hold the executor by shared
  /// pointer.
  class MainThreadExecutor : public Async::Executor
  {
  public:
    MainThreadExecutor();
    /// Drains the queue first, so no posted task is lost.
    ~MainThreadExecutor() override;
    MainThreadExecutor(const MainThreadExecutor&) = delete;
    MainThreadExecutor& operator=(const MainThreadExecutor&) = delete;

    // Async::Executor
    /// Appends the task; never refused, also not after `drain`. An empty
    /// function is dropped. A task may add to the executor that runs it.
    void add(Async::Function<void()> task) override;

    /// Takes every task queued at the time of the call and runs them in
    /// order; tasks they add wait for the next call. Returns how many were
    /// taken (a task that threw counts as run).
    uint64_t run();
    /// Runs batches until one is empty, so tasks added while draining run
    /// before it returns, in order. Returns the total number run.
    uint64_t drain();
    /// Whether tasks wait for a run (any thread; a snapshot).
    [[nodiscard]] bool hasQueuedTasks() const;

    /// `wake` is called by `add` when a task arrives while no wake-up is
    /// outstanding, i.e. at most once between two calls of `run`, on the
    /// adding thread and under the queue's lock (so it must only post, never
    /// run or add tasks itself). Tasks that a task adds while a run is in
    /// progress wake the thread too: they run in the next batch, after the
    /// events that are already waiting. An empty function turns it off; once this
    /// returns, the previous function is no longer called.
    void setWakeUp(Async::Function<void()> wake);

  private:
    struct D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Tandel
