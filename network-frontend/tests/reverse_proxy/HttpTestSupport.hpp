// Helpers of the proxy's HTTP tests: a run of the proxy's HTTP server fed
// by a loopback listener of the test (as the public port's accept loop
// feeds it), a small HTTP backend that records what reaches it, and curl.
#pragma once

#include "server/FrontendTestSupport.hpp"

#include <reverse_proxy/core/ProxyHTTP.hpp>
#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/core/Settings.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ProxyHttpTest
{
  /// The proxy's log goes to the recorder of the test.
  class ProxyLog
  {
  public:
    ProxyLog();
    ~ProxyLog();
    FrontendTest::LogRecorder& recorder() { return m_recorder; }
    [[nodiscard]] bool hasLineContaining(const std::string& text) const;

  private:
    FrontendTest::LogRecorder m_recorder;
    interop::ClientLogger m_logger;
  };

  /// One run of the HTTP side of the proxy: published settings, a run
  /// context, the queue listener, startHTTPProxy on a thread, and a
  /// loopback port whose connections are handed over as plain HTTP.
  class ProxyRun
  {
  public:
    /// `settings` is the JSON settings text.
    explicit ProxyRun(const std::string& settings);
    ~ProxyRun();

    [[nodiscard]] uint16_t port() const { return m_port; }
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    /// Ends the run (as StopReverseProxy does) and waits for the HTTP task.
    void stop();

  private:
    void acceptNext();

    std::shared_ptr<reverse_proxy::RunContext> m_ctx;
    std::shared_ptr<reverse_proxy::EndSignal> m_done;
    std::thread m_task;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
    uint16_t m_port = 0;
    bool m_stopped = false;
  };

  /// A loopback HTTP backend on a thread: records each request head and
  /// answers 200 with the head and body as body, or (silent) never
  /// answers. An upgrade request is answered 101, then every byte echoed.
  class TestBackend
  {
  public:
    enum class Mode
    {
      Echo,
      Silent,
      /// Answers 200 with the body's length and SHA-256 in hex ("12 ab..."),
      /// taking a body of any size without keeping it.
      Digest,
      /// Echoes the first request of each connection and closes the
      /// connection when the second comes, unanswered (an idle connection
      /// the backend closed just as the proxy took it again).
      CloseSecond
    };
    explicit TestBackend(bool silent = false) : TestBackend(silent ? Mode::Silent : Mode::Echo) {}
    explicit TestBackend(Mode mode);
    ~TestBackend();
    [[nodiscard]] uint16_t port() const { return m_port; }
    [[nodiscard]] std::vector<std::string> heads() const;
    [[nodiscard]] size_t connections() const { return m_connections.load(); }
    /// Connections whose serving ended (the peer closed, or an answer
    /// with "Connection: close" went out).
    [[nodiscard]] size_t ended() const { return m_ended.load(); }

  private:
    void serve(int fd);
    void serveDigest(int fd, std::string buffer, const std::string& lowerHead);

    bool m_silent;
    bool m_digest;
    bool m_closeSecond;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<size_t> m_connections{0};
    std::atomic<size_t> m_ended{0};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_heads;
    std::vector<std::thread> m_workers;
    std::vector<int> m_open;
  };

  struct CurlResult
  {
    int status = 0;
    std::string version;
    std::string body;
    std::string headers;
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
  };

  /// Runs curl with `args` (the URL among them) and what it printed.
  CurlResult curl(const std::vector<std::string>& args);

  /// SHA-256 of `bytes` in lower-case hex.
  std::string sha256Hex(std::string_view bytes);

  /// A free loopback port with nothing listening on it.
  uint16_t closedPort();

  /// A temporary folder removed at the end.
  class TempFolder
  {
  public:
    TempFolder();
    ~TempFolder();
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    void write(const std::filesystem::path& relative, const std::string& bytes) const;

  private:
    std::filesystem::path m_path;
  };
}
