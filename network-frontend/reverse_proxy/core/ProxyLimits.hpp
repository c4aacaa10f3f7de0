// reverse_proxy/core/ProxyLimits.hpp - what bounds a proxied HTTP request: the
// backend time-outs, the test for requests that stream (and so carry no
// deadline), the gauge of requests in flight, and the error answer of a
// backend proxy.
#pragma once

#include <reverse_proxy/core/Settings.hpp>

#include <boost/beast/http/fields.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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

  /// The request carries a token the REST side or the gateway checks: a
  /// "Private-Token" or "Authorization" header, or the "TessarySession"
  /// cookie. Only the body of a request without one has a bound on its whole
  /// time (anyone may send those; a signed-in upload may take as long as its
  /// rate allows).
  [[nodiscard]] bool requestCarriesToken(const boost::beast::http::fields& headers);

  /// What a request body must keep up: a minimum rate once its grace
  /// period has passed, and for a request without a token a bound on its
  /// whole time. Times count only while the server waits for the client's
  /// bytes, never while the backend has not taken the bytes before them.
  struct BodyPace
  {
    /// Bytes a second the body must average over the last `grace` of
    /// waiting; 0: no minimum.
    uint64_t minBytesPerSec = 240;
    /// The first wait that passes without a test of the rate, and the
    /// window the rate is averaged over.
    std::chrono::milliseconds grace{std::chrono::seconds(30)};
    /// The longest wait for the whole body; nullopt: none.
    std::optional<std::chrono::milliseconds> total;
  };

  /// Watches one request body against its BodyPace: the connection tells
  /// it when a read for the client's bytes starts and what it brought, and
  /// asks it, while a read waits, whether the body still keeps its pace.
  class bodyRateWatch
  {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict
    {
      Keeps,
      /// Below the minimum rate over the last window.
      TooSlow,
      /// Past the bound on the whole body.
      TooLong
    };

    explicit bodyRateWatch(BodyPace pace);

    void readStarts(Clock::time_point now);
    void readEnds(Clock::time_point now, uint64_t bytes);
    /// The body's pace at `now` (during a read: the wait so far counts).
    [[nodiscard]] Verdict verdict(Clock::time_point now) const;
    /// When to ask again while a read waits.
    [[nodiscard]] Clock::time_point nextCheck(Clock::time_point now) const;
    /// Time spent waiting for the client's bytes, and the bytes received.
    [[nodiscard]] std::chrono::milliseconds waited(Clock::time_point now) const;
    [[nodiscard]] uint64_t received() const { return m_bytes; }

  private:
    struct Mark
    {
      std::chrono::milliseconds waited;
      uint64_t bytes;
    };

    BodyPace m_pace;
    std::chrono::milliseconds m_waited{0};
    uint64_t m_bytes = 0;
    bool m_open = false;
    Clock::time_point m_openSince;
    // Marks of (time waited, bytes received), oldest first, at most one per
    // sixteenth of the window: the front is the last one a window back.
    std::deque<Mark> m_marks;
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
