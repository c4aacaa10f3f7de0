// BGThreadTestSupport.hpp - helpers of the scheduler, task and executor tests:
// gates that hold a worker, a journal of events in order, and a probe task
// that counts its hooks. Every wait has a generous time-out, so that a broken
// scheduler fails a test instead of hanging it, and a loaded machine does not.
#pragma once

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace BGThreadTestSupport
{
  constexpr auto s_timeout = std::chrono::seconds(30);

  /// Polls `predicate` until it holds or the time-out passes; for states that
  /// announce no change (thread counts, pool states).
  template <typename Predicate>
  bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = s_timeout)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!predicate())
    {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  /// Blocks the threads that pass it until it is opened, and tells how many arrived.
  class Gate
  {
  public:
    void open()
    {
      std::lock_guard lock(m_mutex);
      m_open = true;
      m_changed.notify_all();
    }

    /// Arrives without waiting.
    void arrive()
    {
      std::lock_guard lock(m_mutex);
      ++m_arrived;
      m_changed.notify_all();
    }

    /// Arrives and waits for the gate to open; false on time-out.
    bool pass()
    {
      std::unique_lock lock(m_mutex);
      ++m_arrived;
      m_changed.notify_all();
      return m_changed.wait_for(lock, s_timeout, [this] { return m_open; });
    }

    bool waitForArrivals(int count)
    {
      std::unique_lock lock(m_mutex);
      return m_changed.wait_for(lock, s_timeout, [&] { return m_arrived >= count; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_arrived = 0;
  };

  /// Events from any thread, in the order they happened.
  class Journal
  {
  public:
    void add(const std::string& entry)
    {
      std::lock_guard lock(m_mutex);
      m_entries.push_back(entry);
      m_changed.notify_all();
    }

    std::vector<std::string> entries()
    {
      std::lock_guard lock(m_mutex);
      return m_entries;
    }

    bool waitForCount(size_t count)
    {
      std::unique_lock lock(m_mutex);
      return m_changed.wait_for(lock, s_timeout, [&] { return m_entries.size() >= count; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_entries;
  };

  /// A task whose run is a function of the task itself, counting its hooks.
  class ProbeTask : public Torvik::Task
  {
  public:
    using Body = std::function<void(ProbeTask&)>;

    explicit ProbeTask(float priority, Body body = {}) : Task(priority), m_body(std::move(body)) {}
    ~ProbeTask() override
    {
      if (m_destroyed)
        m_destroyed->store(true);
    }

    void doTask() override
    {
      ++runs;
      if (m_body)
        m_body(*this);
    }

    /// Set to true when the task is destroyed.
    void trackDestruction(std::atomic<bool>* flag) { m_destroyed = flag; }

    std::atomic<int> initialized{0};
    std::atomic<int> runs{0};
    std::atomic<int> canceledCalls{0};
    std::atomic<int> finishedCalls{0};

  protected:
    void initialize() override { ++initialized; }
    void canceled() override { ++canceledCalls; }
    void finished() override { ++finishedCalls; }

  private:
    Body m_body;
    std::atomic<bool>* m_destroyed = nullptr;
  };
  /// The scheduler's dumpInfo text.
  inline std::string dump(const Torvik::BGThread& scheduler, int indentation = 0)
  {
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    scheduler.dumpInfo(stream, indentation);
    std::fclose(stream);
    std::string result(text, size);
    std::free(text);
    return result;
  }
}
