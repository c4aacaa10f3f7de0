// The front end's test helpers: a recording REST callback table and log
// table, a bounded wait for conditions, and a plain HTTP client over a
// loopback socket.
#pragma once

#include <interop/NetworkFrontend.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace FrontendTest
{
  /// Waits for `condition`, which other threads (the front end's, a child
  /// process) make true: these tests run no event loop to be woken by, so it
  /// is asked again every 2 ms until it holds or `timeout` passed, and once
  /// more at the deadline. Nothing here waits a fixed time.
  inline bool waitFor(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20))
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end)
    {
      if (condition())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
  }

  /// One slot call as the REST side saw it.
  struct SlotCall
  {
    std::string slot;
    int32_t requestId = 0;
    bool tokenIsNull = false;
    std::string token;
    std::string remoteAddr;
    std::string docId;
    std::string params;
    std::string query;
    bool subscribe = false;
  };

  /// The REST callback table of a test: records every call; `onCall` may
  /// answer inside the slot.
  class Recorder
  {
  public:
    Recorder();

    [[nodiscard]] const GoCalloryIntf* table() const { return &m_table; }

    std::vector<SlotCall> calls() const
    {
      std::lock_guard lock(m_mutex);
      return m_calls;
    }
    std::vector<int32_t> unsubscribed() const
    {
      std::lock_guard lock(m_mutex);
      return m_unsubscribed;
    }
    bool wasUnsubscribed(int32_t id) const
    {
      std::lock_guard lock(m_mutex);
      return std::find(m_unsubscribed.begin(), m_unsubscribed.end(), id) != m_unsubscribed.end();
    }
    /// The id of the `index`th call, once it happened.
    std::optional<int32_t> callId(size_t index) const
    {
      std::lock_guard lock(m_mutex);
      if (index >= m_calls.size())
        return std::nullopt;
      return m_calls[index].requestId;
    }

    /// Called after each recorded call, on the slot's thread.
    void setOnCall(std::function<void(const SlotCall&)> onCall)
    {
      std::lock_guard lock(m_mutex);
      m_onCall = std::make_shared<std::function<void(const SlotCall&)>>(std::move(onCall));
    }

    void record(SlotCall call)
    {
      std::shared_ptr<std::function<void(const SlotCall&)>> onCall;
      {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(call);
        onCall = m_onCall;
      }
      if (onCall && *onCall)
        (*onCall)(call);
    }
    void recordUnsubscribe(int32_t id)
    {
      std::lock_guard lock(m_mutex);
      m_unsubscribed.push_back(id);
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<SlotCall> m_calls;
    std::vector<int32_t> m_unsubscribed;
    std::shared_ptr<std::function<void(const SlotCall&)>> m_onCall;
    GoCalloryIntf m_table{};
  };

  /// The log table of a test: every line with its level, in order. One
  /// table at a time (the C slots have no context).
  class LogRecorder
  {
  public:
    LogRecorder();
    ~LogRecorder();
    [[nodiscard]] const GoClientLoggerIntf* table() const;
    std::vector<std::string> lines() const;
    bool has(const std::string& line) const;
    bool hasPrefix(const std::string& prefix) const;
    void add(const std::string& line);

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
  };

  /// A blocking loopback HTTP client connection.
  /// Starts the REST front end on a free port of 127.0.0.1 (keep-alive on)
  /// on a thread of its own with `log`'s and `rest`'s tables, and waits for
  /// its "listening on" line: `port` is the port that line names (0 when it
  /// did not come). The future gives StartHttpFrontend's result once
  /// StopHttpFrontend ended the run.
  std::future<int32_t>* startFrontendOnFreePort(const LogRecorder& log, const Recorder& rest, uint16_t& port);

  class Client
  {
  public:
    explicit Client(uint16_t port);
    ~Client();
    void send(std::string_view bytes);
    /// Ends the sending side (the peer reads the end), still reading.
    void finishSending();
    /// Reads what arrives until `done(received)` holds, the peer closes or
    /// `timeout` passes; returns everything received so far.
    std::string readUntil(const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// Reads until the peer closes the connection.
    std::string readAll()
    {
      return readUntil([](const std::string&) { return false; });
    }
    [[nodiscard]] bool peerClosed() const { return m_closed; }
    [[nodiscard]] const std::string& received() const { return m_received; }
    void close();

  private:
    int m_fd = -1;
    bool m_closed = false;
    std::string m_received;
  };

  /// A child program whose standard output the test reads.
  class Child
  {
  public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    /// Reads its output until `done(output)` holds, it ends or `timeout`
    /// passes; returns the output so far.
    std::string readUntil(const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));
    [[nodiscard]] pid_t pid() const { return m_pid; }
    /// Waits for it to end; its exit status.
    int wait();

  private:
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_ended = false;
    std::string m_output;
  };

  /// The body of a response in `raw` (chunked framing removed).
  std::string responseBody(const std::string& raw);
  /// The value of a response header, or nullopt.
  std::optional<std::string> responseHeader(const std::string& raw, const std::string& name);
  /// The status code of the response in `raw`, or 0.
  int responseStatus(const std::string& raw);
}
