// Tandel/base/MainThreadExecutor.hpp - the executor through which engine work is
// posted to the Qt main thread.
#pragma once

#include <Async/Executor.hpp>

#include <atomic>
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
  ///
  /// A task that nothing waits for (releasing what a finished request held)
  /// can be added without a wake-up of its own through a `QuietSlot`. Quiet
  /// tasks are kept apart and run by `runQuiet`, in their arrival order but
  /// not in order with the others: the driver runs them before the thread
  /// next goes to sleep, once the work that woke it is done, and at the
  /// latest on its tick, which runs while a slot is out or a quiet task is
  /// queued. So they neither wake the thread nor delay the work it woke for.
  class MainThreadExecutor : public Async::Executor
  {
  public:
    /// The right to add one task quietly, taken before the task exists, so
    /// that the driver arms its tick before the thread goes to sleep: a task
    /// added quietly while the thread sleeps then waits at most one tick.
    /// Move-only; used once. Dropped unused (on any thread), it is given
    /// back. The executor must outlive it.
    class QuietSlot
    {
    public:
      QuietSlot() = default;
      QuietSlot(QuietSlot&& other) noexcept;
      QuietSlot& operator=(QuietSlot&& other) noexcept;
      QuietSlot(const QuietSlot&) = delete;
      QuietSlot& operator=(const QuietSlot&) = delete;
      ~QuietSlot();

      /// Whether the slot can still add a task quietly.
      [[nodiscard]] bool isTaken() const { return m_executor != nullptr; }

      /// Any thread. Queues `task` as a quiet task, without asking for a
      /// wake-up (see the class); where no driver takes quiet tasks, it is
      /// `add`. An empty slot drops the task.
      void add(Async::Function<void()> task) &&;

    private:
      friend class MainThreadExecutor;
      explicit QuietSlot(MainThreadExecutor& executor) : m_executor(&executor) {}
      void giveBack();

      MainThreadExecutor* m_executor = nullptr;
    };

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
    /// order; tasks they add wait for the next call. Quiet tasks are not
    /// among them (runQuiet). Returns how many were taken (a task that threw
    /// counts as run).
    uint64_t run();
    /// As `run`, for the quiet tasks queued at the time of the call.
    uint64_t runQuiet();
    /// Runs batches, quiet ones after the others, until both are empty, so
    /// tasks added while draining run before it returns. Returns the total
    /// number run.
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

    /// Any thread. A slot for one quiet task (see QuietSlot).
    [[nodiscard]] QuietSlot takeQuietSlot();
    /// Whether a quiet task waits for a run (any thread; a snapshot).
    [[nodiscard]] bool hasQuietTasks() const;
    /// Whether a quiet task waits or a slot for one is out: the driver keeps
    /// its tick armed meanwhile (any thread; a snapshot).
    [[nodiscard]] bool expectsQuietTasks() const;
    /// Whether a driver runs quiet tasks within its bound; set by the driver.
    /// Turned off, the quiet tasks still queued join the others and ask for
    /// a run, and later quiet tasks are added as any other.
    void setTakesQuietTasks(bool takes);

    /// Counts into `counter`, from now on, every task that the calling
    /// thread queues through `add` (of any MainThreadExecutor), each once it
    /// is queued; null stops the count. For a worker that must tell whether
    /// its work handed anything to the main thread since an earlier look:
    /// two equal counts mean it queued nothing there in between. Quiet tasks
    /// are not counted. The counter must outlive the count.
    static void countAddsOfThisThread(std::atomic<uint64_t>* counter);

  private:
    struct D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Tandel
