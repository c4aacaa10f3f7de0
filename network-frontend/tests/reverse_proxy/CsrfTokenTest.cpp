// Tests of the gateway's CSRF tokens, its wrapper and the check of
// cookie-authenticated REST calls.
#include "reverse_proxy/HttpTestSupport.hpp"

#include <reverse_proxy/gateway/Csrf.hpp>
#include <reverse_proxy/gateway/Session.hpp>

#include <gtest/gtest.h>

using namespace reverse_proxy;

namespace
{
  const std::string kCsrfTestSecret = "gateway-secret";

  ProxyRequest csrfTestRequest(std::string method, std::string target)
  {
    ProxyRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers.set(http::field::host, "server.example:8443");
    request.headers.set(http::field::origin, "https://server.example:8443");
    return request;
  }

  // The value of "tessary.csrf=" in a Set-Cookie text.
  std::string csrfTestCookieToken(const std::string& setCookie)
  {
    const std::string prefix = "tessary.csrf=";
    EXPECT_TRUE(setCookie.starts_with(prefix)) << setCookie;
    return setCookie.substr(prefix.size(), setCookie.find(';') - prefix.size());
  }
}

TEST(CsrfTokenTest, MintedTokenHasItsFormAndVerifies)
{
  const auto token = mintCsrfToken(kCsrfTestSecret);
  ASSERT_TRUE(token) << token.error();
  ASSERT_EQ(token->size(), 65u);
  EXPECT_EQ((*token)[32], '.');
  EXPECT_EQ(token->substr(33), csrfHmac(token->substr(0, 32), kCsrfTestSecret));
  EXPECT_TRUE(verifyCsrfToken(*token, kCsrfTestSecret));
  EXPECT_NE(*token, *mintCsrfToken(kCsrfTestSecret));
  EXPECT_EQ(randomHexSecret().size(), 64u);
  EXPECT_EQ(randomHexSecret().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CsrfTokenTest, MacIsTheCutBase64UrlOfHmacSha256)
{
  // HMAC-SHA-256 of "The quick brown fox jumps over the lazy dog" keyed
  // "key" is f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8.
  EXPECT_EQ(csrfHmac("The quick brown fox jumps over the lazy dog", "key"), "97yD9DBThCSxMpjmqm-xQ-9NWaFJRhdZ");
}

TEST(CsrfTokenTest, InvalidTokens)
{
  const std::string token = *mintCsrfToken(kCsrfTestSecret);
  const std::string random = token.substr(0, 32);
  const std::string mac = token.substr(33);
  std::string changed = token;
  changed[40] = changed[40] == 'A' ? 'B' : 'A';
  std::string changedRandom = token;
  changedRandom[3] = changedRandom[3] == 'A' ? 'B' : 'A';
  const struct
  {
    const char* what;
    std::string token;
  } cases[] = {
    {"no dot", random + mac},
    {"dot first", "." + random + mac},
    {"dot last", random + mac + "."},
    {"MAC of 31", random + "." + mac.substr(0, 31)},
    {"MAC of 33", random + "." + mac + "A"},
    {"changed MAC character", changed},
    {"changed random character", changedRandom},
    {"another secret", *mintCsrfToken("another-secret")},
    {"empty", ""},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(verifyCsrfToken(c.token, kCsrfTestSecret)) << c.what;
}

TEST(CsrfTokenTest, WrapperMintsACookieAndAsksStateChangingAuthRequestsForIt)
{
  // A first POST from a fresh browser: refused, but the answer carries a
  // cookie.
  auto first = csrfTestRequest("POST", "/auth/login");
  const auto refused = withCsrfCheck(first, kCsrfTestSecret, true);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.message, "CSRF token missing or invalid");
  ASSERT_TRUE(refused.setCookie);
  EXPECT_TRUE(refused.setCookie->ends_with("; Path=/; Secure; SameSite=Lax")) << *refused.setCookie;
  EXPECT_EQ(refused.setCookie->find("HttpOnly"), std::string::npos);
  const std::string token = csrfTestCookieToken(*refused.setCookie);

  // Repeated with the cookie echoed in the header: passes, no new cookie.
  auto second = csrfTestRequest("POST", "/auth/login");
  second.headers.set(http::field::cookie, "tessary.csrf=" + token);
  second.headers.set("X-CSRF-Token", token);
  const auto passed = withCsrfCheck(second, kCsrfTestSecret, true);
  EXPECT_EQ(passed.status, 0u) << passed.message;
  EXPECT_FALSE(passed.setCookie);

  // A header that is valid but differs from the cookie is refused.
  auto other = csrfTestRequest("POST", "/auth/login");
  other.headers.set(http::field::cookie, "tessary.csrf=" + token);
  other.headers.set("X-CSRF-Token", *mintCsrfToken(kCsrfTestSecret));
  EXPECT_EQ(withCsrfCheck(other, kCsrfTestSecret, true).status, 403u);

  // A GET without a cookie passes and gets one, also on the request.
  auto get = csrfTestRequest("GET", "/auth/session");
  const auto fresh = withCsrfCheck(get, kCsrfTestSecret, false);
  EXPECT_EQ(fresh.status, 0u);
  ASSERT_TRUE(fresh.setCookie);
  EXPECT_TRUE(fresh.setCookie->ends_with("; Path=/; SameSite=Lax")) << *fresh.setCookie;
  EXPECT_EQ(currentCsrf(get.headers, kCsrfTestSecret), csrfTestCookieToken(*fresh.setCookie));

  // The SAML callback is exempt; a lower-case method is not state-changing.
  auto callback = csrfTestRequest("POST", "/auth/saml/callback");
  callback.headers.erase(http::field::origin);
  EXPECT_EQ(withCsrfCheck(callback, kCsrfTestSecret, false).status, 0u);
  auto lower = csrfTestRequest("post", "/auth/login");
  lower.headers.erase(http::field::origin);
  EXPECT_EQ(withCsrfCheck(lower, kCsrfTestSecret, false).status, 0u);

  // The origin check comes first.
  auto cross = csrfTestRequest("POST", "/auth/login");
  cross.headers.set(http::field::origin, "https://elsewhere.example");
  cross.headers.set(http::field::cookie, "tessary.csrf=" + token);
  cross.headers.set("X-CSRF-Token", token);
  EXPECT_EQ(withCsrfCheck(cross, kCsrfTestSecret, false).message, "Cross-origin request blocked");
}

TEST(CsrfTokenTest, CookieAuthenticatedRestCallsNeedTheSameOriginAndTheToken)
{
  const std::string token = *mintCsrfToken(kCsrfTestSecret);
  const std::string session = "TessarySession=" + base64Std(R"({"passport":{"user":{"id":1,"token":"t"}}})");
  const struct
  {
    const char* what;
    std::string method;
    std::string target;
    std::string cookie;
    std::string privateToken;
    std::string origin;
    bool echo;
    std::optional<std::string_view> refusal;
  } cases[] = {
    {"cross-site POST with only the cookie", "POST", "/api/v1/canvases", session, "", "https://evil.example", false,
     kCrossOriginMessage},
    {"same-site POST without the token", "POST", "/api/v1/canvases", session, "", "https://server.example", false,
     kCsrfInvalidMessage},
    {"same-site POST with the token", "POST", "/api/v1/canvases", session + "; tessary.csrf=" + token, "",
     "https://server.example", true, std::nullopt},
    {"escaped path", "DELETE", "/api/%761/canvases/1", session, "", "https://evil.example", false, kCrossOriginMessage},
    {"Private-Token wins over the cookie", "POST", "/api/v1/canvases", session, "abc", "https://evil.example", false,
     std::nullopt},
    {"no session cookie", "POST", "/api/v1/canvases", "", "", "https://evil.example", false, std::nullopt},
    {"GET is not state-changing", "GET", "/api/v1/canvases", session, "", "https://evil.example", false, std::nullopt},
    {"dashboard without cookie", "PATCH", "/api/dashboard/canvases/1", "", "", "https://evil.example", false,
     kCrossOriginMessage},
    {"dashboard with the token", "PUT", "/api/dashboard/canvases/1", "tessary.csrf=" + token, "",
     "https://server.example:1", true, std::nullopt},
    {"other paths are not checked", "POST", "/api/v2/x", session, "", "https://evil.example", false, std::nullopt},
  };
  for (const auto& c : cases)
  {
    auto request = csrfTestRequest(c.method, c.target);
    request.headers.set(http::field::origin, c.origin);
    if (!c.cookie.empty())
      request.headers.set(http::field::cookie, c.cookie);
    if (!c.privateToken.empty())
      request.headers.set("Private-Token", c.privateToken);
    if (c.echo)
      request.headers.set("X-CSRF-Token", token);
    EXPECT_EQ(cookieAuthRefusal(request, kCsrfTestSecret), c.refusal) << c.what;
  }
}

TEST(CsrfTokenTest, SecretIsTheSettingElseRandomWithAWarning)
{
  ProxyHttpTest::ProxyLog log;
  EXPECT_EQ(gatewaySecret("configured"), "configured");
  EXPECT_TRUE(log.recorder().lines().empty());
  const std::string first = gatewaySecret("");
  const std::string second = gatewaySecret("");
  EXPECT_EQ(first.size(), 64u);
  EXPECT_NE(first, second);
  EXPECT_TRUE(log.hasLineContaining("reverse-proxy: no session-secret configured; using a random per-boot secret"));
  for (const auto& line : log.recorder().lines())
  {
    EXPECT_EQ(line.find(first), std::string::npos) << line;
    EXPECT_EQ(line.find(second), std::string::npos) << line;
  }
}
