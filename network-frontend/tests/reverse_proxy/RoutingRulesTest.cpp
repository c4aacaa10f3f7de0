// The proxy router's rules without a server: the path tests, streaming
// detection, the redirect host, the time-outs, the in-flight gauge and the
// backend error answers.
#include <reverse_proxy/backends/ProxyBackend.hpp>
#include <reverse_proxy/core/ProxyLimits.hpp>
#include <reverse_proxy/http/ProxyRouter.hpp>

#include <gtest/gtest.h>

namespace proxy_routing_rules_test
{
  using namespace reverse_proxy;

  // Each row states the verdict of all three path tests for one URI, so it also shows that a path
  // meant for one test is refused by the other two.
  TEST(RoutingRules, pathTests)
  {
    struct Row
    {
      const char* uri;
      bool auth, dashboardApi, restapi;
    };
    // The auth test needs the trailing slash: "/auth/" passes and "/auth" does not. The REST API
    // test takes "/api/v1" as a bare prefix, so "/api/v10/x" passes as well, while "/api/v2/x" and
    // the upper-case "/API/v1/x" fail. A query after the path does not disturb a match.
    const Row rows[] = {
      {"/auth/login", true, false, false},
      {"/auth/", true, false, false},
      {"/auth", false, false, false},
      {"/users/login/saml", true, false, false},
      {"/users/login/saml/acs?x=1", true, false, false},
      {"/users/login", false, false, false},
      {"/api/dashboard", false, true, false},
      {"/api/dashboard/x?y", false, true, false},
      {"/api/v1", false, false, true},
      {"/api/v1/server-info", false, false, true},
      {"/api/v10/x", false, false, true},
      {"/api/v2/x", false, false, false},
      {"/API/v1/x", false, false, false},
      {"/", false, false, false},
      {"", false, false, false},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.uri);
      EXPECT_EQ(isAuthPath(row.uri), row.auth);
      EXPECT_EQ(isDashboardApiPath(row.uri), row.dashboardApi);
      EXPECT_EQ(isRestapiURL(row.uri), row.restapi);
    }
    // The bridge path is matched whole, so a trailing slash or one more letter is enough to fail
    // it.
    EXPECT_TRUE(isWsPath("/ws"));
    EXPECT_FALSE(isWsPath("/ws/"));
    EXPECT_FALSE(isWsPath("/wss"));
    EXPECT_FALSE(isWsPath(""));
  }

  TEST(RoutingRules, streamingRequests)
  {
    struct Row
    {
      const char* name;
      // A list of pairs rather than a map, because one row needs the Connection header twice.
      std::vector<std::pair<const char*, const char*>> headers;
      const char* path;
      const char* query;
      bool streaming;
    };
    // An upgrade counts only when an Upgrade header is present and some Connection header holds
    // the token "upgrade", compared without regard to case or surrounding spaces. The query is
    // searched as plain text, which is why "unsubscribed=2" is enough, while the same word in the
    // path is not.
    const std::vector<Row> rows = {
      {"plain GET", {}, "/api/v1/users", "", false},
      {"upgrade", {{"Upgrade", "websocket"}, {"Connection", "keep-alive, Upgrade"}}, "/x", "", true},
      {"upgrade token in any case", {{"Upgrade", "websocket"}, {"Connection", " UPGRADE "}}, "/x", "", true},
      {"upgrade without Connection token", {{"Upgrade", "websocket"}, {"Connection", "keep-alive"}}, "/x", "", false},
      {"Connection upgrade without Upgrade", {{"Connection", "upgrade"}}, "/x", "", false},
      {"upgrade in a second Connection header",
       {{"Upgrade", "h2c"}, {"Connection", "close"}, {"Connection", "upgrade"}},
       "/x",
       "",
       true},
      {"event stream", {{"Accept", "Text/Event-Stream"}}, "/x", "", true},
      {"event stream among types", {{"Accept", "application/json, text/event-stream;q=0.9"}}, "/x", "", true},
      {"bridge path", {}, "/ws", "", true},
      {"bridge path with slash", {}, "/ws/", "", false},
      {"subscription", {}, "/api/v1/canvases/c/notes", "subscribe=true", true},
      {"subscribe anywhere in the query", {}, "/x", "a=1&unsubscribed=2", true},
      {"subscribe only in the path", {}, "/subscribe", "", false},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.name);
      http::fields headers;
      // insert adds a field beside one of the same name, where set would replace it and lose the
      // first Connection header of the two-header row.
      for (const auto& [name, value] : row.headers)
        headers.insert(name, value);
      EXPECT_EQ(isStreamingRequest({headers, row.path, row.query}), row.streaming);
    }
  }

  // The order of precedence is the RedirectHost setting, then the host of an absolute target, then
  // the Host header. With none of them usable the result is empty, even if an Origin is present.
  TEST(RoutingRules, redirectHostNeverComesFromOrigin)
  {
    struct Row
    {
      const char* name;
      const char* target;
      const char* host;
      const char* origin;
      const char* redirectHost;
      const char* expected;
    };
    // A port is cut off, and an IPv6 address keeps its brackets: "[::1]:4242" gives "[::1]". A
    // Host with a path in it, such as "evil.example/x?", is dropped whole instead of being
    // shortened to its host part.
    const Row rows[] = {
      {"RedirectHost wins over everything", "/a", "public.example:4242", "https://evil.example", "canvas.example",
       "canvas.example"},
      {"Host header without port", "/a", "public.example:4242", "", "", "public.example"},
      {"Origin alone is never used", "/a", "", "https://evil.example", "", ""},
      {"Origin does not beat Host", "/a", "public.example", "https://evil.example:1", "", "public.example"},
      {"absolute target", "http://abs.example:80/a", "other.example", "", "", "abs.example"},
      {"IPv6 Host", "/a", "[::1]:4242", "", "", "[::1]"},
      {"unusable Host", "/a", "evil.example/x?", "", "", ""},
      {"nothing known", "/a", "", "", "", ""},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.name);
      ProxyRequest request;
      request.method = "GET";
      request.target = row.target;
      // An empty string in a row means that the header is absent, so it is not set at all, which
      // differs from sending it with an empty value.
      if (*row.host)
        request.headers.set(http::field::host, row.host);
      if (*row.origin)
        request.headers.set(http::field::origin, row.origin);
      EXPECT_EQ(getRedirectHost(request, row.redirectHost), row.expected);
    }
  }

  TEST(RoutingRules, backendTimeoutsFromSettings)
  {
    using std::chrono::milliseconds;
    reverseProxySettings settings;
    // Untouched settings resolve to the defaults of 120 s for the response header and 300 s for
    // the whole request.
    auto resolved = resolveBackendTimeouts(settings);
    EXPECT_EQ(resolved.responseHeader, milliseconds(120000));
    EXPECT_EQ(resolved.request, milliseconds(300000));
    // Positive settings are seconds and come back as milliseconds, 7 becoming 7000. A negative one
    // switches the limit off, so the resolved value is empty and not zero.
    settings.BackendResponseHeaderTimeoutSec = 7;
    settings.BackendRequestTimeoutSec = -1;
    resolved = resolveBackendTimeouts(settings);
    EXPECT_EQ(resolved.responseHeader, milliseconds(7000));
    EXPECT_FALSE(resolved.request);
  }

  TEST(RoutingRules, inflightGaugeAtThresholdFour)
  {
    // The gauge reads this variable through a lambda that captures it by reference, so adding to
    // it moves the gauge's time without any waiting.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<std::string> warnings, infos;
    inflightGauge gauge(
      4, [&] { return now; }, [&](const std::string& line) { warnings.push_back(line); },
      [&](const std::string& line) { infos.push_back(line); });
    gauge.enter(true); // a stream: not counted
    // Three counted requests stay one below the threshold of 4.
    for (int i = 0; i < 3; ++i)
      gauge.enter(false);
    EXPECT_TRUE(warnings.empty());
    // The fourth counted request opens an episode and warns. The stream entered earlier appears
    // only in the "1 streaming" part and is not in the 4.
    gauge.enter(false);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "reverse-proxy: 4 in-flight proxied requests (threshold 4, peak 4, 1 streaming) — the "
                           "backend may be wedged");
    // The count goes to 5 and raises the peak, but only 29 s have passed since the warning.
    now += std::chrono::seconds(29);
    gauge.enter(false);
    EXPECT_EQ(warnings.size(), 1u) << "a 5th request within 30 s warns no more";
    EXPECT_EQ(gauge.peak(), 5);
    // The count goes from 5 to 3. An episode ends only at half the threshold, here 2, so it is
    // still open.
    gauge.leave(false);
    gauge.leave(false);
    EXPECT_TRUE(infos.empty()) << "3 is above half the threshold";
    // Going from 3 to 2 closes the episode: one line reports its peak of 5, and the peak then
    // starts again from the current count.
    gauge.leave(false);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], "reverse-proxy: in-flight proxied requests back down to 2 (episode peak 5)");
    EXPECT_EQ(gauge.peak(), 2);
    gauge.leave(false);
    EXPECT_EQ(infos.size(), 1u) << "no episode open";
    // A new episode warns at once, even within 30 s of the last warning.
    gauge.enter(false);
    gauge.enter(false);
    gauge.enter(false);
    // The count was 1, so these three entries bring it back to 4, with the clock still at the time
    // of the fifth request.
    EXPECT_EQ(warnings.size(), 2u);
    // Leaving as a stream lowers the streaming count alone; the 4 counted requests remain.
    gauge.leave(true);
    EXPECT_EQ(gauge.streamingCount(), 0);
    EXPECT_EQ(gauge.current(), 4);
    // The 30 s run from the second warning, so 31 s later the next entry, the fifth, warns again
    // inside the same episode.
    now += std::chrono::seconds(31);
    gauge.enter(false);
    EXPECT_EQ(warnings.size(), 3u) << "repeated after 30 s while at the threshold";
  }

  // Zero and negative thresholds both select the default of 200.
  TEST(RoutingRules, inflightThresholdDefault)
  {
    const auto now = [] { return std::chrono::steady_clock::now(); };
    inflightGauge gauge(0, now, nullptr, nullptr);
    EXPECT_EQ(gauge.threshold(), 200);
    inflightGauge negative(-5, now, nullptr, nullptr);
    EXPECT_EQ(negative.threshold(), 200);
  }

  // Status 0 means that there is no error status to send: either nothing failed or the request was
  // cancelled. Both kinds of time-out give 504 and anything else 502.
  TEST(RoutingRules, backendErrorStatus)
  {
    EXPECT_EQ(backendErrorStatus(std::nullopt), 0);
    EXPECT_EQ(backendErrorStatus(BackendError{BackendError::Kind::Deadline, "x"}), 504);
    EXPECT_EQ(backendErrorStatus(BackendError{BackendError::Kind::Timeout, "x"}), 504);
    EXPECT_EQ(backendErrorStatus(BackendError{BackendError::Kind::Cancelled, "x"}), 0);
    EXPECT_EQ(backendErrorStatus(BackendError{BackendError::Kind::Other, "x"}), 502);
  }

  TEST(RoutingRules, backendErrorAnswers)
  {
    const BackendError refused{BackendError::Kind::Other, "connection refused"};
    auto answer = backendErrorAnswer("apiProxy", "GET /x", refused, false);
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, "{\"msg\":\"Proxy error\"}\n");
    answer = backendErrorAnswer("apiProxy", "GET /x", {BackendError::Kind::Timeout, "t"}, false);
    EXPECT_EQ(answer.status, 504);
    EXPECT_EQ(answer.body, "{\"msg\":\"Backend did not respond in time\"}\n");
    // The last argument matters for a cancelled request: true gives 503 with a message, false
    // gives status 0 and an empty body.
    answer = backendErrorAnswer("apiProxy", "GET /x", {BackendError::Kind::Cancelled, "c"}, true);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "{\"msg\":\"Server is shutting down\"}\n");
    answer = backendErrorAnswer("apiProxy", "GET /x", {BackendError::Kind::Cancelled, "c"}, false);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(msgJson("a<b>&\"c\""), "{\"msg\":\"a\\u003cb\\u003e\\u0026\\\"c\\\"\"}\n");
  }

  TEST(RoutingRules, backendTargets)
  {
    auto target = parseBackendURL("http://127.0.0.1:5805");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->host, "127.0.0.1");
    EXPECT_EQ(target->port, 5805);
    EXPECT_EQ(joinBackendTarget(*target, "/a/b", "x=1"), "/a/b?x=1");
    // An empty path still gives "/", since a request target cannot be empty.
    EXPECT_EQ(joinBackendTarget(*target, "", ""), "/");
    // The brackets of an IPv6 host are removed on parsing. In the join, "/base/" and "/a" meet in
    // a single slash, and the backend URL's own query comes before the request's.
    target = parseBackendURL("http://[::1]:81/base/?k=v");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->host, "::1");
    EXPECT_EQ(target->port, 81);
    EXPECT_EQ(joinBackendTarget(*target, "/a", "x=1"), "/base/a?k=v&x=1");
    target = parseBackendURL("http://dash/base");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->port, 80);
    EXPECT_EQ(joinBackendTarget(*target, "/a", ""), "/base/a");
    EXPECT_FALSE(parseBackendURL("127.0.0.1:5805"));
    // 99999 does not fit a 16-bit port, so the whole URL is refused rather than the number cut
    // down.
    EXPECT_FALSE(parseBackendURL("http://host:99999"));
    // "https" (any case) is TLS on port 443 unless one is named.
    target = parseBackendURL("HTTPS://dash/base");
    ASSERT_TRUE(target);
    EXPECT_TRUE(target->tls);
    EXPECT_EQ(target->port, 443);
    EXPECT_EQ(target->portSuffix(), ":443");
    EXPECT_FALSE(parseBackendURL("ftp://host"));
    EXPECT_FALSE(parseBackendURL("http://:80"));
  }
}
