// Tandel/base/PasswordExecutor.hpp - the bounded executor on which passwords
// and tokens are hashed and checked.
#pragma once

#include <Async/Executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace Tandel
{
  /// Runs the functions given to it in the order given, on at most
  /// `threadCount` worker threads of its own ("PasswordHash:0", ...), which
  /// start as work arrives and then stay until the executor ends.
  ///
  /// bcrypt is slow by design. On threads of their own and with a bound,
  /// many simultaneous sign-ins neither take the shared background
  /// scheduler's workers away from its other tasks (document compression,
  /// pages, flush chains) nor more processors than the bound allows: the
  /// surplus waits in this queue. The workers run at a lower scheduling
  /// priority (10 nice steps below the thread that started them), so that
  /// on a busy machine the main thread and the transport are not the ones
  /// that wait.
  ///
  /// Destruction drops the queued functions unrun (futures continued on them
  /// break), waits for the running ones and joins the workers. When the last
  /// holder lets go inside one of the executor's own functions, that worker
  /// is detached instead and ends as soon as its function returns.
  class PasswordExecutor : public Async::Executor
  {
  public:
    /// A count below 1 means 1.
    explicit PasswordExecutor(int threadCount);
    ~PasswordExecutor() override;

    PasswordExecutor(const PasswordExecutor&) = delete;
    PasswordExecutor& operator=(const PasswordExecutor&) = delete;

    /// Queues `func` (an empty one is skipped) and starts a worker when every
    /// started worker is busy and the bound allows one more. If no worker can
    /// be started the function waits for one that can (logged as an error).
    void add(Async::Function<void()> func) override;
    /// `add`: the queue has one order, whatever the priority.
    void addWithPriority(Async::Function<void()> func, int8_t priority) override;
    /// Runs `func` once every function added before the call has ended
    /// (whatever was added after): at once on the calling thread when none
    /// is queued or running, else on the worker that ends the last of them,
    /// outside the lock. Dropped unrun when the executor ends first. Asked
    /// from a function of this executor, it waits for that function too.
    void whenEarlierDone(Async::Function<void()> func);
    /// Blocks until no function is queued or running, functions added while
    /// it waits included, so that what they complete has been handed on when
    /// it returns. Returns at once on one of the executor's own workers,
    /// where it would wait for itself.
    void drain();

    /// The bound: at most this many functions run at once.
    [[nodiscard]] int threadCount() const;
    /// Functions running now.
    [[nodiscard]] size_t runningCount() const;
    /// Functions queued and not started.
    [[nodiscard]] size_t queuedCount() const;
    /// Functions that have ended (run, whether they threw or not) so far.
    [[nodiscard]] uint64_t finishedCount() const;
    /// When no function is queued or running, the number that have ended so
    /// far; nothing while the executor has work. Called from a function of
    /// this executor, that function itself does not count as work. Two
    /// equal marks mean that nothing ran in between.
    [[nodiscard]] std::optional<uint64_t> quietMark() const;
    /// Worker threads started so far.
    [[nodiscard]] size_t startedThreads() const;

    /// True on a worker thread of any password executor.
    [[nodiscard]] static bool isPasswordThread();
    /// Half the processors the calling thread may run on, at least 1: the
    /// other half stays with the main thread and the transport.
    [[nodiscard]] static int defaultThreadCount();

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
