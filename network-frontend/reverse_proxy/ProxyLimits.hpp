// reverse_proxy/ProxyLimits.hpp - what bounds a proxied HTTP request: the
// backend time-outs, the test for requests that stream (and so carry no
// deadline), the gauge of requests in flight, and the error answer of a
// backend proxy.
#pragma once

#include <reverse_proxy/Settings.hpp>

#include <boost/beast/http/fields.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace reverse_proxy
{
  /// How long a backend may take: nullopt is without limit.
  struct backendTimeouts
  {
    std::optional<std::chrono::milliseconds> responseHeader;
    std::optional<std::chrono::milliseconds> request;
  };

  /// BackendResponseHeaderTimeoutSec and BackendRequestTimeoutSec: positive
  /// seconds as given, 0 the defaults (120 s, 300 s), negative no limit.
  [[nodiscard]] backendTimeouts resolveBackendTimeouts(const reverseProxySettings& settings);

  /// One of the comma-separated values of the header `name` equals `token`
  /// (trimmed, letter case ignored).
  [[nodiscard]] bool headerHasToken(const boost::beast::http::fields& headers, std::string_view name,
                                    std::string_view token);

  /// The parts of a request that decide whether it streams.
  struct StreamingProbe
  {
    const boost::beast::http::fields& headers;
    /// The URL path (decoded) and the raw query (without "?").
    std::string_view path;
    std::string_view rawQuery;
  };

  /// An upgrade, an event stream, the bridge path "/ws", or a query asking
  /// for a subscription: such requests have no overall deadline and are not
  /// counted towards the in-flight threshold.
  [[nodiscard]] bool isStreamingRequest(const StreamingProbe& request);

  /// Counts the proxied requests in flight and warns when they pile up (a
  /// wedged backend): the warning comes when the count reaches the
  /// threshold, at most every 30 s while it stays there, and an info line
  /// once it falls to half of it.
  class inflightGauge
  {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using LogLine = std::function<void(const std::string&)>;

    /// `threshold` 0 or negative means 200.
    inflightGauge(int64_t threshold, Clock now, LogLine warnf, LogLine infof);

    void enter(bool streaming);
    void leave(bool streaming);

    [[nodiscard]] int64_t current() const { return m_cur.load(); }
    [[nodiscard]] int64_t streamingCount() const { return m_streaming.load(); }
    [[nodiscard]] int64_t peak() const { return m_peak.load(); }
    [[nodiscard]] int64_t threshold() const { return m_threshold; }

  private:
    void warn(int64_t n);
    void clear(int64_t n);

    std::atomic<int64_t> m_cur{0};
    std::atomic<int64_t> m_streaming{0};
    std::atomic<int64_t> m_peak{0};
    int64_t m_threshold;
    std::mutex m_mu;
    bool m_alarmed = false;
    std::chrono::steady_clock::time_point m_lastLogged{};
    Clock m_now;
    LogLine m_warnf;
    LogLine m_infof;
  };

  /// Why a proxied exchange with a backend failed.
  struct BackendError
  {
    enum class Kind
    {
      /// The request's own deadline passed.
      Deadline,
      /// The request was abandoned (the proxy stops or the client left).
      Cancelled,
      /// The network reported a time-out (the response head did not come).
      Timeout,
      /// Anything else: refused, reset, a broken answer.
      Other
    };
    Kind kind = Kind::Other;
    std::string text;
  };

  /// 504 for a passed deadline or a network time-out, 0 for a cancellation
  /// (no error also answers 0), 502 for anything else.
  [[nodiscard]] int backendErrorStatus(const std::optional<BackendError>& error);

  /// The answer a backend proxy writes for a failed exchange.
  struct BackendErrorAnswer
  {
    /// 0: nothing is answered (the client went away).
    int status = 0;
    std::string body;
  };

  /// The error handler of the backend proxy `name`: logs the failure of
  /// `target` ("METHOD uri") and says what to answer; `runEnded` tells a
  /// stopping proxy from a departed client.
  [[nodiscard]] BackendErrorAnswer backendErrorAnswer(std::string_view name, std::string_view target,
                                                      const BackendError& error, bool runEnded);

  /// A JSON answer {"msg": text} as the proxy writes its own answers
  /// ("<", ">" and "&" escaped), with its line end.
  [[nodiscard]] std::string msgJson(std::string_view text);
}
