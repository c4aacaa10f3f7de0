// Tests of the gateway's origin rule and of local redirect targets.
#include <reverse_proxy/gateway/OriginGuard.hpp>

#include <gtest/gtest.h>

using namespace reverse_proxy;

// Each row builds one request and states whether originBlocked must refuse it. Methods are
// compared by case, so "post" passes, while the path is decoded first: %61 is "a", so
// /%61uth/login counts as /auth/login. A checked request passes when the host in Origin, or in
// Referer if Origin is absent, equals Host without ports.
TEST(OriginGuardTest, OriginBlocked)
{
  const struct
  {
    const char* what;
    std::string method;
    std::string path;
    std::string host;
    std::string origin;
    std::string referer;
    bool blocked;
  } cases[] = {
    {"neither Origin nor Referer", "POST", "/auth/login", "server.example", "", "", true},
    {"same host", "POST", "/auth/login", "server.example", "https://server.example", "", false},
    {"port ignored", "POST", "/auth/login", "server.example:8443", "http://server.example:9000", "", false},
    {"other host", "POST", "/auth/login", "server.example", "https://evil.example", "", true},
    {"letters compared as they are", "POST", "/auth/login", "server.example", "https://SERVER.example", "", true},
    {"Referer used without Origin", "DELETE", "/auth/logout", "server.example", "", "https://server.example/page?x=1",
     false},
    {"Origin wins over Referer", "PUT", "/auth/x", "server.example", "https://evil.example", "https://server.example/",
     true},
    {"Origin null", "POST", "/auth/login", "server.example", "null", "", true},
    {"no Host", "POST", "/auth/login", "", "https://server.example", "", true},
    {"user info is no host", "POST", "/auth/login", "server.example", "https://server.example@evil.example", "", true},
    {"lower-case post is unchecked", "post", "/auth/login", "server.example", "", "", false},
    {"GET is unchecked", "GET", "/auth/session", "server.example", "", "", false},
    {"outside /auth unchecked", "POST", "/api/v1/x", "server.example", "", "", false},
    {"SAML callback exempt", "POST", "/auth/saml/callback", "server.example", "https://idp.example", "", false},
    {"second SAML callback exempt", "POST", "/users/login/saml/callback", "server.example", "", "", false},
    {"escaped path is checked", "POST", "/%61uth/login", "server.example", "", "", true},
    {"PATCH checked", "PATCH", "/auth/mobile-id", "server.example", "https://evil.example", "", true},
  };
  for (const auto& c : cases)
  {
    ProxyRequest request;
    request.method = c.method;
    request.target = c.path;
    // An empty field leaves the header out instead of sending it empty, so the "no Host" row has
    // nothing to compare its Origin with.
    if (!c.host.empty())
      request.headers.set(http::field::host, c.host);
    // The text "null" is a present Origin that matches no host; only an absent one lets Referer
    // decide.
    if (!c.origin.empty())
      request.headers.set(http::field::origin, c.origin);
    if (!c.referer.empty())
      request.headers.set(http::field::referer, c.referer);
    EXPECT_EQ(originBlocked(request), c.blocked) << c.what;
  }
}

// The port is cut off at the colon; a name without one comes back whole.
TEST(OriginGuardTest, HostOnly)
{
  EXPECT_EQ(hostOnly("server.example:8443"), "server.example");
  EXPECT_EQ(hostOnly("server.example"), "server.example");
  EXPECT_EQ(hostOnly(""), "");
}

// A path is returned unchanged or replaced by "/" as a whole, never repaired. "//x" must go
// because browsers read it as another host. Bytes from 0x80 up pass even when they are not valid
// UTF-8, as "\xff" shows, but the control byte 0x7f does not.
TEST(OriginGuardTest, SanitizeRedirect)
{
  const struct
  {
    std::string path;
    std::string result;
  } cases[] = {
    {"/", "/"},
    {"/canvases", "/canvases"},
    {"/canvases/12?tab=1", "/canvases/12?tab=1"},
    {"/caf\xc3\xa9", "/caf\xc3\xa9"},
    {"/broken\xff", "/broken\xff"},
    {"//x", "/"},
    {"/\\x", "/"},
    {"/a\"b", "/"},
    {"/a'b", "/"},
    {"/a\\b", "/"},
    {"/a\tb", "/"},
    {"/a\nb", "/"},
    {"/a\x7f", "/"},
    {"https://x", "/"},
    {"x", "/"},
    {"", "/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sanitizeRedirect(c.path), c.result) << c.path;
}
