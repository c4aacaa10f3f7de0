// Torvik/executors/OnDemandExecutor.hpp - in-order execution on a thread that exists only while there is work.
#pragma once

#include <Async/SequencedExecutor.hpp>

#include <memory>

namespace Torvik
{
  /// Runs its functions one at a time, in the order added, on a worker thread
  /// that the first `add` after an idle period starts and that ends as soon as
  /// the queue is empty; consecutive bursts may run on different threads.
  ///
  /// Destruction waits for the function that runs at that moment and drops the
  /// pending ones without running them. A function run by the executor must not
  /// destroy it (the worker would wait for itself).
  class OnDemandExecutor : public Async::SequencedExecutor
  {
  public:
    OnDemandExecutor();
    ~OnDemandExecutor() override;

    /// Queues `func` and starts a worker when none runs. Once destruction has
    /// begun, `func` is destroyed without running. A failure to start the
    /// thread throws std::system_error; the function then stays queued.
    void add(Async::Function<void()> func) override;

  private:
    // The worker thread's body.
    void work();

    class D;
    std::unique_ptr<D> m_d;
  };
}
