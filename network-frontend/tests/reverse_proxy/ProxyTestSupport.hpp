// Support of the reverse proxy's tests: a proxy run on a thread of its own
// through the C export, a stand-in engine port on 127.0.0.1 that records
// what the proxy tells it about each connection, and raw clients bound to a
// chosen local address.
#pragma once

#include <interop/NetworkFrontend.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace ProxyTest
{
  /// A run of StartReverseProxy on its own thread.
  class RunningProxy
  {
  public:
    /// Starts the run with `settings`; `log` may be null.
    RunningProxy(std::string settings, const GoClientLoggerIntf* log);
    /// Stops the run if it still runs and waits for it (as stop does).
    ~RunningProxy();

    /// The bound public port, once listening; 0 when the run ended first.
    uint16_t port();
    /// The bound redirect port, once listening; 0 when there is none.
    uint16_t redirectPort();
    /// Waits for the run to end by itself (within `timeout`); its code, or
    /// -1 when it still runs.
    int32_t waitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// StopReverseProxy and the run's code. A run that does not end within
    /// a minute ends the test program with a message: every later run would
    /// wait behind it.
    int32_t stop();

  private:
    static constexpr std::chrono::seconds kStopTimeout{60};
    void joinOrEndProgram();

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
    int32_t m_code = -1;
  };

  /// One connection the stand-in engine accepted.
  struct EngineConnection
  {
    int fd = -1;
    /// The peer port (the proxy's side), as the engine asks with it.
    uint16_t peerPort = 0;
    /// What GetReverseProxyRealIp answered right at the accept ("" for 0).
    std::string realIp;
    ~EngineConnection();
  };

  /// A listening engine port on 127.0.0.1.
  class FakeEngine
  {
  public:
    FakeEngine();
    ~FakeEngine();
    [[nodiscard]] uint16_t port() const { return m_port; }
    /// The next accepted connection, or null after `timeout`.
    std::shared_ptr<EngineConnection> next(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  private:
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::shared_ptr<EngineConnection>> m_accepted;
  };

  /// A blocking TCP connection from `local` (an address of the loopback
  /// device, 127.0.0.2 for example, or "::1") to `remote`:`port`; throws on
  /// failure.
  int connectFrom(const std::string& local, const std::string& remote, uint16_t port);
  /// Writes all of `bytes`; false on failure.
  bool writeAll(int fd, std::string_view bytes);
  /// Reads exactly `n` bytes, or fewer when the peer closes or `timeout`
  /// passes.
  std::string readExactly(int fd, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Reads until the peer closes (or `timeout` passes); true when it closed.
  bool readUntilClosed(int fd, std::string& received, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  /// The descriptors this process has open.
  int64_t openDescriptors();
  /// The resident memory of this process, in bytes.
  int64_t residentBytes();

  /// Output (standard output and error) and exit status of a shell command.
  struct CommandResult
  {
    int status = -1;
    std::string output;
  };
  CommandResult runCommand(const std::string& command);

  /// A JSON text literal of `text`.
  std::string jsonText(const std::string& text);

  /// A raw answer without its Date line, which differs between any two
  /// answers a second apart.
  std::string withoutDate(std::string raw);

  /// The threads of the proxy's I/O contexts.
  std::set<std::thread::id> proxyThreads();
}
