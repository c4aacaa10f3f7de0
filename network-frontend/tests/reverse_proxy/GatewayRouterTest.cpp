// Tests of the gateway's router: canonical paths, longest-match routing,
// the redirect of paths that are not canonical and the 404 of unknown ones.
#include "reverse_proxy/GatewayTestSupport.hpp"

#include <reverse_proxy/gateway/AuthGateway.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

using namespace GatewayTest;

namespace
{
  // An Exchange needs a body and a writer, though the handlers of these tests touch neither. This
  // one reports 0 bytes on each read, so there is never a request body.
  struct RouterTestBody : reverse_proxy::RequestBody
  {
    boost::asio::awaitable<size_t> read(boost::asio::mutable_buffer) override { co_return 0; }
  };

  // Accepts a response and drops it. headWritten() stays false even after writeHead(), so a
  // handler that relies on it needs a fuller writer than this.
  struct RouterTestWriter : reverse_proxy::ResponseWriter
  {
    boost::asio::awaitable<void> writeHead(unsigned, const reverse_proxy::http::fields&) override { co_return; }
    boost::asio::awaitable<void> writeBody(boost::asio::const_buffer) override { co_return; }
    boost::asio::awaitable<void> finish() override { co_return; }
    [[nodiscard]] bool headWritten() const override { return false; }
    [[nodiscard]] bool clientGone() const override { return false; }
    void closeAfter() override {}
    void onClientGone(std::function<void()>) override {}
  };
  TEST(GatewayRouter, canonicalPaths)
  {
    // A ".." takes the segment before it along and stops at the root, so "/../../auth" is "/auth".
    // A final "." keeps the slash: "/auth/." gives "/auth/", which the router tells apart from
    // "/auth".
    const std::pair<const char*, const char*> rows[] = {
      {"/auth/session", "/auth/session"},
      {"//auth//session", "/auth/session"},
      {"/auth/./session", "/auth/session"},
      {"/auth/x/../session", "/auth/session"},
      {"/auth/mobile-id/", "/auth/mobile-id/"},
      {"/auth/..", "/"},
      {"/auth/.", "/auth/"},
      {"/../../auth", "/auth"},
      {"/", "/"},
      {"", "/"},
    };
    for (const auto& [path, canonical] : rows)
      EXPECT_EQ(reverse_proxy::canonicalPath(path), canonical) << path;
  }

  TEST(GatewayRouter, theLongestMatchWins)
  {
    reverse_proxy::gatewayRouter router;
    std::string hit;
    // Makes a handler that leaves its name in `hit`. The coroutine reads `name` through the
    // closure, so the closure has to live until the coroutine has finished; the router outlives
    // io.run() below.
    auto named = [&hit](std::string name) -> reverse_proxy::GatewayHandler {
      return [&hit, name](reverse_proxy::Exchange&) -> boost::asio::awaitable<void> {
        hit = name;
        co_return;
      };
    };
    router.handle("/auth/mobile-id", named("mint"));
    router.handle("/auth/mobile-id/", named("dispatch"));
    router.handle("/auth/", named("any"));
    // Registered twice on purpose: the row for "/auth/login" expects the later handler.
    router.handle("/auth/login", named("first"));
    router.handle("/auth/login", named("login"));
    // A pattern ending in "/" also takes what lies below it, one without matches only itself:
    // "/auth/login/x" falls back to "/auth/". An empty name stands for no match.
    const std::pair<const char*, const char*> rows[] = {
      {"/auth/mobile-id", "mint"},
      {"/auth/mobile-id/x/poll", "dispatch"},
      {"/auth/mobile-id/", "dispatch"},
      {"/auth/login", "login"},
      {"/auth/login/x", "any"},
      {"/auth/other", "any"},
      {"/authx", ""},
      {"/auth", ""},
    };
    for (const auto& [path, name] : rows)
    {
      SCOPED_TRACE(path);
      const auto* handler = router.match(path);
      EXPECT_EQ(handler != nullptr, *name != '\0');
      if (!handler)
        continue;
      // Two rows in a row expect "dispatch"; without the reset, a handler that did not run would
      // pass on the name left by the row before.
      hit.clear();
      // The handlers finish at once: driving the coroutine is enough.
      boost::asio::io_context io;
      reverse_proxy::ProxyRequest request;
      RouterTestBody body;
      RouterTestWriter writer;
      reverse_proxy::Exchange exchange{request, body, writer, nullptr, std::nullopt};
      boost::asio::co_spawn(io, (*handler)(exchange), boost::asio::detached);
      io.run();
      EXPECT_EQ(hit, name);
    }
  }

  TEST(GatewayRouter, redirectsPathsThatAreNotCanonicalAndRefusesUnknownOnes)
  {
    StandInRest rest;
    GatewaySite site(rest.port());
    struct Row
    {
      const char* target;
      int status;
      std::optional<std::string> location;
      const char* body;
    };
    // Escapes are decoded before the dots are resolved: "%2e%2e" acts as "..". In the fourth row
    // the decoded CR and LF are escaped again, so they cannot break the Location header into
    // lines.
    const Row rows[] = {
      {"/auth//session?x=1", 301, "/auth/session?x=1", ""},
      {"/auth/x/../session", 301, "/auth/session", ""},
      {"/auth/%2e%2e/api/v1/users", 301, "/api/v1/users", ""},
      {"/auth/a%20b/../../x%0d%0a", 301, "/x%0D%0A", ""},
      {"/auth/unknown", 404, std::nullopt, "404 page not found\n"},
      {"/users/login/saml", 404, std::nullopt, "404 page not found\n"},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.target);
      FrontendTest::Client client(site.port());
      client.send(std::string("GET ") + row.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
      // The connection stays open, so the length decides when the answer is complete: the 404 body
      // has 19 bytes and ends at end + 4 + 19, the 4 being the blank line.
      const std::string raw = client.readUntil([](const std::string& r) {
        const size_t end = r.find("\r\n\r\n");
        if (end == std::string::npos)
          return false;
        const auto length = FrontendTest::responseHeader(r, "Content-Length");
        return length && r.size() >= end + 4 + std::stoul(*length);
      });
      EXPECT_EQ(FrontendTest::responseStatus(raw), row.status) << raw;
      EXPECT_EQ(FrontendTest::responseHeader(raw, "Location"), row.location);
      EXPECT_TRUE(raw.ends_with(std::string("\r\n\r\n") + row.body)) << raw;
    }
    // Redirects and 404s are answered by the gateway itself, even where the target names an API
    // path.
    EXPECT_TRUE(rest.requests().empty());
  }
}
