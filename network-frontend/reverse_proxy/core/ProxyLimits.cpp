// reverse_proxy/core/ProxyLimits.cpp - backend time-outs, streaming detection,
// the in-flight gauge and the error answers of the backend proxies.
#include <reverse_proxy/core/ProxyLimits.hpp>

#include <reverse_proxy/core/RunContext.hpp>

#include <algorithm>
#include <cctype>

namespace reverse_proxy
{
  namespace
  {
    // Maps one setting to a limit in milliseconds: with a fallback of 120, a setting of 5 gives
    // 5000 ms, 0 gives 120000 ms and -1 gives nullopt.
    std::optional<std::chrono::milliseconds> limitOf(int64_t seconds, int64_t fallback)
    {
      if (seconds < 0)
        return std::nullopt;
      return std::chrono::milliseconds(std::chrono::seconds(seconds == 0 ? fallback : seconds));
    }

    // Strips spaces and tabs only. The result is a view into the caller's text, so it lives no
    // longer than that text, and a blank text comes back empty.
    std::string_view trimmed(std::string_view text)
    {
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
      return text;
    }

    bool sameNoCase(std::string_view a, std::string_view b)
    {
      // The sizes are compared first because std::equal is given no end for b and would read past
      // a shorter one. The casts matter too: std::tolower is undefined for a negative char.
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
             });
    }
  }

  backendTimeouts resolveBackendTimeouts(const reverseProxySettings& settings)
  {
    return {limitOf(settings.BackendResponseHeaderTimeoutSec, 120), limitOf(settings.BackendRequestTimeoutSec, 300)};
  }

  bool headerHasToken(const boost::beast::http::fields& headers, std::string_view name, std::string_view token)
  {
    // A header may be sent on several lines, so each field with this name is searched in turn.
    auto range = headers.equal_range(boost::beast::string_view(name.data(), name.size()));
    for (auto it = range.first; it != range.second; ++it)
    {
      std::string_view value(it->value().data(), it->value().size());
      while (true)
      {
        // For "keep-alive, Upgrade" the first pass compares "keep-alive", the second "Upgrade"
        // after trimming. Without a comma the position is npos, substr takes the whole rest, and
        // the loop ends after that comparison.
        const size_t comma = value.find(',');
        if (sameNoCase(trimmed(value.substr(0, comma)), token))
          return true;
        if (comma == std::string_view::npos)
          break;
        value.remove_prefix(comma + 1);
      }
    }
    return false;
  }

  bool isStreamingRequest(const StreamingProbe& request)
  {
    namespace http = boost::beast::http;
    const auto upgrade = request.headers[http::field::upgrade];
    // An Upgrade header alone is not enough; Connection must list the token "upgrade" as well.
    if (!upgrade.empty() && headerHasToken(request.headers, "Connection", "upgrade"))
      return true;
    // Lowered in a copy because find is case-sensitive; the media type may stand anywhere in the
    // list, as in "text/html, Text/Event-Stream".
    std::string accept(request.headers[http::field::accept]);
    std::transform(accept.begin(), accept.end(), accept.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (accept.find("text/event-stream") != std::string::npos)
      return true;
    if (request.path == "/ws")
      return true;
    return request.rawQuery.find("subscribe") != std::string_view::npos;
  }

  inflightGauge::inflightGauge(int64_t threshold, Clock now, LogLine warnf, LogLine infof)
    : m_threshold(threshold > 0 ? threshold : 200),
      m_now(std::move(now)),
      m_warnf(std::move(warnf)),
      m_infof(std::move(infof))
  {
  }

  // Must be paired with a leave() that passes the same `streaming` value, or the two counters
  // drift apart.
  void inflightGauge::enter(bool streaming)
  {
    if (streaming)
    {
      m_streaming.fetch_add(1);
      return;
    }
    // fetch_add returns the count before this request, so n includes it.
    const int64_t n = m_cur.fetch_add(1) + 1;
    int64_t peak = m_peak.load();
    // Raises the peak without a lock: a failed exchange reloads `peak`, and the loop stops once
    // another thread has stored a value of at least n. It runs before warn(), so the logged peak
    // is never below n unless clear() resets it in between.
    while (peak < n && !m_peak.compare_exchange_weak(peak, n))
    {
    }
    if (n >= m_threshold)
      warn(n);
  }

  void inflightGauge::leave(bool streaming)
  {
    if (streaming)
    {
      m_streaming.fetch_sub(1);
      return;
    }
    const int64_t n = m_cur.fetch_sub(1) - 1;
    // The gap between the two limits keeps a count hovering near the threshold from flapping: with
    // 200, the alarm is raised at 200 and ends only at 100.
    if (n <= m_threshold / 2)
      clear(n);
  }

  void inflightGauge::warn(int64_t n)
  {
    // The mutex guards m_alarmed and m_lastLogged, and is held while the log function runs, so
    // that function must not call back into enter() or leave().
    std::lock_guard lock(m_mu);
    const auto now = m_now();
    // The 30 s pause applies only within one episode; after clear() the next warning is logged at
    // once.
    if (m_alarmed && now - m_lastLogged < std::chrono::seconds(30))
      return;
    m_alarmed = true;
    m_lastLogged = now;
    if (m_warnf)
      m_warnf(interop::format("reverse-proxy: %v in-flight proxied requests (threshold %v, peak %v, %v streaming) — "
                              "the backend may be wedged",
                              n, m_threshold, m_peak.load(), m_streaming.load()));
  }

  void inflightGauge::clear(int64_t n)
  {
    std::lock_guard lock(m_mu);
    if (!m_alarmed)
      return;
    m_alarmed = false;
    const int64_t episodePeak = m_peak.load();
    // The next episode's peak starts from the present count, so the old maximum is kept aside for
    // the log line first.
    m_peak.store(m_cur.load());
    if (m_infof)
      m_infof(
        interop::format("reverse-proxy: in-flight proxied requests back down to %v (episode peak %v)", n, episodePeak));
  }

  bool requestCarriesToken(const boost::beast::http::fields& headers)
  {
    namespace http = boost::beast::http;
    // Only the presence of a non-empty value is tested here, not whether the token is valid.
    if (!headers["Private-Token"].empty() || !headers[http::field::authorization].empty())
      return true;
    const auto cookies = headers.equal_range(http::field::cookie);
    for (auto it = cookies.first; it != cookies.second; ++it)
    {
      std::string_view value(it->value().data(), it->value().size());
      while (!value.empty())
      {
        const size_t semicolon = value.find(';');
        std::string_view pair = value.substr(0, semicolon);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t'))
          pair.remove_prefix(1);
        // In "a=1; TessarySession=x" the second pair matches once its leading blank is gone. The
        // size test leaves out a cookie with an empty value.
        if (pair.starts_with("TessarySession=") && pair.size() > std::string_view("TessarySession=").size())
          return true;
        if (semicolon == std::string_view::npos)
          break;
        value.remove_prefix(semicolon + 1);
      }
    }
    return false;
  }

  bodyRateWatch::bodyRateWatch(BodyPace pace) : m_pace(pace)
  {
    if (m_pace.grace <= std::chrono::milliseconds(0))
      m_pace.grace = std::chrono::seconds(30);
    // This starting mark gives verdict() a base to measure from. m_marks is never empty after it,
    // which the calls to front() and back() rely on.
    m_marks.push_back({std::chrono::milliseconds(0), 0});
  }

  void bodyRateWatch::readStarts(Clock::time_point now)
  {
    // A read already open keeps its start time, so a repeated call cannot shorten the wait being
    // counted.
    if (m_open)
      return;
    m_open = true;
    m_openSince = now;
  }

  void bodyRateWatch::readEnds(Clock::time_point now, uint64_t bytes)
  {
    // Must come before m_open is cleared, since waited() adds the running read only while it is
    // open.
    m_waited = waited(now);
    m_open = false;
    m_bytes += bytes;
    // A mark less than a sixteenth of the window after the one before
    // replaces it, so that a fast body keeps a few marks, not one a read.
    const auto step = std::max(std::chrono::milliseconds(1), m_pace.grace / 16);
    if (m_marks.size() > 1 && m_waited - m_marks.back().waited < step)
      m_marks.back() = {m_waited, m_bytes};
    else
      m_marks.push_back({m_waited, m_bytes});
    // Drops the front only while its successor is also a full window old. With 70 s waited, a 30 s
    // window and marks at 10, 38 and 45 s, the mark at 10 goes and 38 becomes the front.
    while (m_marks.size() > 1 && m_marks[1].waited <= m_waited - m_pace.grace)
      m_marks.pop_front();
  }

  std::chrono::milliseconds bodyRateWatch::waited(Clock::time_point now) const
  {
    if (!m_open || now <= m_openSince)
      return m_waited;
    return m_waited + std::chrono::duration_cast<std::chrono::milliseconds>(now - m_openSince);
  }

  bodyRateWatch::Verdict bodyRateWatch::verdict(Clock::time_point now) const
  {
    const auto t = waited(now);
    // Tested first, so the total bound holds even within the grace period or without a minimum
    // rate.
    if (m_pace.total && t >= *m_pace.total)
      return Verdict::TooLong;
    if (m_pace.minBytesPerSec == 0 || t < m_pace.grace)
      return Verdict::Keeps;
    // The last mark at least a window back: the bytes since then over the
    // time since then (at least a window).
    const Mark* from = &m_marks.front();
    // A waiting read moves the window on without adding marks, so the front may no longer be the
    // best base. At 40 s with a 30 s window and marks at 0 and 8 s, the one at 8 s is taken: the
    // span is 32 s, and 240 bytes a second then asks for 7680 bytes.
    for (const Mark& mark : m_marks)
    {
      if (mark.waited > t - m_pace.grace)
        break;
      from = &mark;
    }
    const auto span = uint64_t((t - from->waited).count());
    const uint64_t bytes = m_bytes - from->bytes;
    // bytes / (span / 1000) < rate, without a division.
    if (span > 0 && bytes * 1000 < m_pace.minBytesPerSec * span)
      return Verdict::TooSlow;
    return Verdict::Keeps;
  }

  bodyRateWatch::Clock::time_point bodyRateWatch::nextCheck(Clock::time_point now) const
  {
    // While the rate is tested, a few times a window; sooner where the
    // grace period or the total bound ends first.
    const auto tick =
      std::clamp(m_pace.grace / 8, std::chrono::milliseconds(100), std::chrono::milliseconds(std::chrono::seconds(1)));
    // A 30 s grace gives the upper clamp of 1 s. After 29.7 s of waiting, the end of the grace
    // period brings the check forward to 300 ms from now.
    auto next = now + tick;
    const auto t = waited(now);
    const auto soonest = std::chrono::milliseconds(1);
    if (m_pace.minBytesPerSec > 0 && t < m_pace.grace)
      next = std::min(next, now + std::max(soonest, m_pace.grace - t));
    if (m_pace.total && t < *m_pace.total)
      next = std::min(next, now + std::max(soonest, *m_pace.total - t));
    return next;
  }

  int backendErrorStatus(const std::optional<BackendError>& error)
  {
    if (!error)
      return 0;
    switch (error->kind)
    {
    case BackendError::Kind::Deadline:
    case BackendError::Kind::Timeout:
      return 504;
    case BackendError::Kind::Cancelled:
      return 0;
    case BackendError::Kind::Other:
      break;
    }
    return 502;
  }

  BackendErrorAnswer backendErrorAnswer(std::string_view name, std::string_view target, const BackendError& error,
                                        bool runEnded)
  {
    const auto& log = proxyLogger();
    switch (backendErrorStatus(error))
    {
    case 504:
      log.logWarning("[%v] %v timed out waiting for the backend: %v", name, target, error.text);
      return {504, msgJson("Backend did not respond in time")};
    case 502:
      log.logError("[%v] %v failed: %v", name, target, error.text);
      return {502, msgJson("Proxy error")};
    default:
      break;
    }
    // Only a cancellation gets this far, so `runEnded` never changes a 504 or 502.
    if (runEnded)
    {
      log.logDebug("[%v] %v abandoned: reverse proxy is shutting down", name, target);
      return {503, msgJson("Server is shutting down")};
    }
    log.logDebug("[%v] %v abandoned: client disconnected (%v)", name, target, error.text);
    return {};
  }

  std::string msgJson(std::string_view text)
  {
    std::string out = "{\"msg\":\"";
    static constexpr char hex[] = "0123456789abcdef";
    for (const char ch : text)
    {
      // Unsigned, so that bytes from 0x80 up do not count as control characters below; they pass
      // through unchanged, which keeps UTF-8 text intact.
      const auto c = static_cast<unsigned char>(ch);
      switch (c)
      {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&')
        {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        }
        else
          out += ch;
      }
    }
    out += "\"}\n";
    return out;
  }
}
