// reverse_proxy/core/RunContext.hpp - what one run of the reverse proxy shares
// with its tasks: the settings it started with, its cancellation, the end
// signal of the HTTP task, the process-wide I/O context and the log.
//
// StartReverseProxy makes one RunContext per run. Every asynchronous task of
// the proxy runs on one of the proxyIo() contexts, process-wide I/O
// contexts with a thread each that outlive runs, because forwarded native
// connections do not end with the run. Cancelling the run closes the listeners and ends the
// HTTP server; a connection that was accepted before takes its own settings
// snapshot and ends when it finds none.
#pragma once

#include <reverse_proxy/core/Settings.hpp>

#include <interop/ClientLogger.hpp>

#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace reverse_proxy
{
  /// The CPUs the calling thread may run on (its affinity mask, as a
  /// process started under taskset or in a CPU-limited container has it),
  /// at least 1.
  [[nodiscard]] int usableCpuCount();
  /// The threads (and contexts) of proxyIo() for `cpus` usable CPUs,
  /// counted once when it is first used.
  [[nodiscard]] int proxyIoThreadCount(int cpus);

  /// An I/O context of the proxy's tasks: one per thread of the proxy
  /// (proxyIoThreadCount), each call the next in turn, started on first use
  /// and kept for the life of the process. What serves one connection (its
  /// socket, strand, timers and backend connections) stays on the context
  /// its socket was accepted on, so that its handlers run on one thread.
  boost::asio::io_context& proxyIo();

  /// The log of the last StartReverseProxy call (silent before any); it
  /// stays valid for the life of the process.
  const interop::ClientLogger& proxyLogger();
  void setProxyLogger(const interop::ClientLogger* logger);
  /// Counts the calls of setProxyLogger, so that what is logged once per
  /// episode starts a new episode in a new run's log.
  [[nodiscard]] uint64_t proxyLoggerGeneration();

  /// The cancellable context of one run.
  class RunContext
  {
  public:
    explicit RunContext(SettingsPtr settings) : m_settings(std::move(settings)) {}

    /// The settings the run started with (never null).
    [[nodiscard]] const SettingsPtr& settings() const { return m_settings; }

    [[nodiscard]] bool cancelled() const
    {
      std::lock_guard lock(m_mutex);
      return m_cancelled;
    }

    /// Ends the run: every callback registered with onCancel runs once, on
    /// the calling thread. A second call does nothing.
    void cancel()
    {
      std::vector<std::function<void()>> callbacks;
      {
        std::lock_guard lock(m_mutex);
        if (m_cancelled)
          return;
        m_cancelled = true;
        callbacks.swap(m_callbacks);
      }
      m_ended.notify_all();
      for (auto& callback : callbacks)
        callback();
    }

    /// Runs `callback` when the run is cancelled; at once (on this thread)
    /// when it already is.
    void onCancel(std::function<void()> callback)
    {
      {
        std::lock_guard lock(m_mutex);
        if (!m_cancelled)
        {
          m_callbacks.push_back(std::move(callback));
          return;
        }
      }
      callback();
    }

    /// Blocks until the run is cancelled.
    void waitCancelled() const
    {
      std::unique_lock lock(m_mutex);
      m_ended.wait(lock, [this] { return m_cancelled; });
    }

  private:
    SettingsPtr m_settings;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_ended;
    bool m_cancelled = false;
    std::vector<std::function<void()>> m_callbacks;
  };

  /// Raised once by a task that has ended; waited for by the run.
  class EndSignal
  {
  public:
    void signal()
    {
      std::lock_guard lock(m_mutex);
      m_raised = true;
      m_changed.notify_all();
    }

    void wait()
    {
      std::unique_lock lock(m_mutex);
      m_changed.wait(lock, [this] { return m_raised; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_raised = false;
  };

  /// The HTTP server's queue listener (defined by the HTTP side).
  class QueueListener;

  /// The listener of the current or last run (`listener`): replaced at each
  /// start before any task of the run exists, never cleared.
  [[nodiscard]] std::shared_ptr<QueueListener> currentListener();
  void setListener(std::shared_ptr<QueueListener> listener);
}
