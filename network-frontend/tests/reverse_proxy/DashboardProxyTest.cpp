// Tests of the dashboard API bridge and of the CSRF check of the public
// handler, over loopback: the bridge rewrites to "/api/v1", attaches the
// session's token (a caller's own "Private-Token" wins) and sends the
// browser's address alone; state-changing requests that would act with a
// browser's cookies must come from the site and echo the CSRF cookie.
#include "reverse_proxy/GatewayTestSupport.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace GatewayTest;

namespace
{
  class DashboardProxy : public ::testing::Test
  {
  protected:
    ProxyHttpTest::ProxyLog log;
    StandInRest rest;
    GatewaySite site{rest.port()};
  };

  TEST_F(DashboardProxy, rewritesToTheRestApiWithTheSessionToken)
  {
    Browser browser(site.base());
    ASSERT_EQ(browser.signIn().status, 200);
    struct Row
    {
      const char* path;
      const char* target;
    };
    const Row rows[] = {
      {"/api/dashboard/users?page=2&q=%2Fa", "/api/v1/users?page=2&q=%2Fa"},
      {"/api/dashboard", "/api/v1"},
      {"/api/dashboard/", "/api/v1/"},
      {"/api/dashboard/canvases/4/items", "/api/v1/canvases/4/items"},
      {"/api/dashboardish", "/api/v1ish"},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.path);
      // What a client says about its address is not passed on.
      const auto answer = browser.request("GET", row.path, {}, {"X-Forwarded-For: 198.51.100.7"});
      EXPECT_EQ(answer.status, 200);
      const std::string echoed = nlohmann::json{{"path", row.target}}.dump();
      EXPECT_EQ(answer.body, echoed);
      const auto seen = rest.requests().back();
      EXPECT_EQ(seen.target, row.target);
      EXPECT_EQ(seen.header("private-token"), "issued-token-1");
      EXPECT_EQ(seen.header("x-forwarded-for"), "127.0.0.2");
      EXPECT_EQ(seen.headerCounts.count("x-forwarded-for") ? seen.headerCounts.at("x-forwarded-for") : 0, 1);
      EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(rest.port()));
    }
  }

  TEST_F(DashboardProxy, aCallersOwnTokenWins)
  {
    Browser browser(site.base());
    ASSERT_EQ(browser.signIn().status, 200);
    EXPECT_EQ(browser.request("GET", "/api/dashboard/users", {}, {"Private-Token: callers-own"}).status, 200);
    EXPECT_EQ(rest.requests().back().header("private-token"), "callers-own");

    // Without a session and a header, no token is attached.
    Browser stranger(site.base());
    EXPECT_EQ(stranger.request("GET", "/api/dashboard/users").status, 200);
    EXPECT_EQ(rest.requests().back().headerCounts.count("private-token"), 0u);
  }

  TEST_F(DashboardProxy, answersOfTheRestApiPassThrough)
  {
    rest.answerWith([](const RestRequest& request) -> std::optional<RestReply> {
      if (request.method == "PATCH")
        return RestReply{422, R"({"msg":"name is too long","body":)" + nlohmann::json(request.body).dump() + "}"};
      return std::nullopt;
    });
    Browser browser(site.base());
    ASSERT_EQ(browser.signIn().status, 200);
    const auto answer = browser.send("PATCH", "/api/dashboard/users/7", R"({"name":"x"})");
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body, R"({"msg":"name is too long","body":"{\"name\":\"x\"}"})");
    EXPECT_EQ(rest.requests().back().target, "/api/v1/users/7");
  }

  TEST_F(DashboardProxy, cookieAuthorityNeedsTheSiteAndTheCsrfToken)
  {
    Browser browser(site.base());
    ASSERT_EQ(browser.signIn().status, 200);
    const std::string csrf = *browser.cookie("tessary.csrf");
    const std::string other = *Browser(site.base()).request("GET", "/auth/session").setCookie("tessary.csrf");
    const std::string otherToken = other.substr(13, other.find(';') - 13);
    const std::string crossSite = "https://evil.example";
    struct Row
    {
      const char* name;
      const char* method;
      const char* path;
      std::optional<std::string> origin;
      bool sessionCookie;
      bool csrfCookie;
      std::string csrfHeader;
      std::string more;
      int status;
      const char* refusal;
    };
    const Row rows[] = {
      {"cross-site POST with only the cookie", "POST", "/api/v1/users", crossSite, true, false, "", "", 403,
       "Cross-origin request blocked"},
      {"cross-site POST with the token too", "POST", "/api/v1/users", crossSite, true, true, csrf, "", 403,
       "Cross-origin request blocked"},
      {"no Origin and no Referer", "DELETE", "/api/v1/users/3", std::nullopt, true, true, csrf, "", 403,
       "Cross-origin request blocked"},
      {"same site without the token", "POST", "/api/v1/users", site.base(), true, true, "", "", 403,
       "CSRF token missing or invalid"},
      {"same site, another valid token", "PUT", "/api/v1/users/3", site.base(), true, true, otherToken, "", 403,
       "CSRF token missing or invalid"},
      {"same site with the token", "POST", "/api/v1/users", site.base(), true, true, csrf, "", 200, nullptr},
      {"own token, no cookie authority", "POST", "/api/v1/users", crossSite, true, false, "", "Private-Token: t", 200,
       nullptr},
      {"no session cookie", "POST", "/api/v1/users", crossSite, false, false, "", "", 200, nullptr},
      {"reading", "GET", "/api/v1/users", crossSite, true, false, "", "", 200, nullptr},
      {"lower-case method", "post", "/api/v1/users", crossSite, true, false, "", "", 200, nullptr},
      {"dashboard cross-site", "DELETE", "/api/dashboard/users/3", crossSite, false, false, "", "", 403,
       "Cross-origin request blocked"},
      {"dashboard without the token", "PATCH", "/api/dashboard/users/3", site.base(), false, true, "", "", 403,
       "CSRF token missing or invalid"},
      {"dashboard with the token", "PATCH", "/api/dashboard/users/3", site.base(), false, true, csrf, "", 200, nullptr},
    };
    for (const auto& row : rows)
    {
      SCOPED_TRACE(row.name);
      Browser client(site.base());
      client.setOrigin(row.origin);
      if (row.sessionCookie)
        client.setCookie("TessarySession", *browser.cookie("TessarySession"));
      if (row.csrfCookie)
        client.setCookie("tessary.csrf", csrf);
      std::vector<std::string> headers;
      if (!row.csrfHeader.empty())
        headers.push_back("X-CSRF-Token: " + row.csrfHeader);
      if (!row.more.empty())
        headers.push_back(row.more);
      const size_t before = rest.requests().size();
      const auto answer = client.request(row.method, row.path, R"({"a":1})", headers);
      EXPECT_EQ(answer.status, row.status) << answer.body;
      if (row.refusal)
      {
        const std::string refusal = nlohmann::json{{"msg", row.refusal}}.dump() + "\n";
        EXPECT_EQ(answer.body, refusal);
        EXPECT_EQ(answer.header("Content-Type"), "application/json");
        EXPECT_EQ(rest.requests().size(), before);
      }
      else
      {
        EXPECT_EQ(rest.requests().size(), before + 1);
      }
    }
  }
}
