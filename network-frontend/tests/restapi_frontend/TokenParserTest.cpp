// Finding the access token (header and session cookie) and the query and
// body parsers.
#include "RoutesTestSupport.hpp"

#include <restapi_frontend/parsing/HttpRequestParsers.hpp>

#include <gtest/gtest.h>

using namespace restapi_frontend;

namespace token_test
{
  // Encodes with padding, three bytes to four characters: "ab" becomes "YWI=" and "a" becomes
  // "YQ==".
  std::string base64(std::string_view bytes)
  {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3)
    {
      // The uint8_t casts keep bytes above 127 from being sign-extended into the bits of their
      // neighbours.
      const uint32_t v =
        uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
      // v is below 2^24, so the shift by 18 leaves at most 63 and needs no mask.
      out += kAlphabet[v >> 18];
      out += kAlphabet[(v >> 12) & 63];
      out += kAlphabet[(v >> 6) & 63];
      out += kAlphabet[v & 63];
    }
    // One byte is left: its 8 bits fill two characters, the second ending in four zero bits.
    if (i + 1 == bytes.size())
    {
      const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
      out += kAlphabet[v >> 18];
      out += kAlphabet[(v >> 12) & 63];
      out += "==";
    }
    else if (i + 2 == bytes.size())
    {
      // Two bytes are left: their 16 bits fill three characters, the last ending in two zero bits.
      const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
      out += kAlphabet[v >> 18];
      out += kAlphabet[(v >> 12) & 63];
      out += kAlphabet[(v >> 6) & 63];
      out += '=';
    }
    return out;
  }

  // Method and target are fixed, so the result depends on the headers alone.
  std::expected<std::string, Error> tokenOf(std::vector<std::pair<std::string, std::string>> headers)
  {
    return getAuthToken(routes_test_support::makeRequest("GET", "/api/v1/users", std::move(headers)));
  }

  TEST(TokenTest, HeaderAndCookieCases)
  {
    struct Case
    {
      const char* name;
      std::vector<std::pair<std::string, std::string>> headers;
      // A value means the call must succeed with this token, even an empty one; nullopt means it
      // must fail with kind and text, which are read in that case only.
      std::optional<std::string> token;
      ErrorKind kind = ErrorKind::Unauthorized;
      std::string text = {};
    };
    // The members "x" and "other" lie beside the wanted path passport, user, token, and must not
    // disturb the lookup.
    const std::string session = base64(R"({"passport":{"user":{"token":"from-cookie","x":1}},"other":2})");
    // The rows also fix precedence: a Private-Token header decides even when it is empty, so the
    // valid cookie beside it is not used. Header names match in any case, cookie names exactly.
    // The byte positions in the base64 messages count from zero: in "ab!d" the '!' is byte 2, and
    // "abc" breaks off at byte 3, where a fourth character is due.
    const std::vector<Case> cases = {
      {"header", {{"private-token", "abc"}}, "abc"},
      {"two header lines",
       {{"Private-Token", "a"}, {"PRIVATE-TOKEN", "b"}},
       std::nullopt,
       ErrorKind::BadRequest,
       "The request has multiple Private-Token headers."},
      {"empty header",
       {{"Private-Token", ""}, {"Cookie", "TessarySession=" + session}},
       std::nullopt,
       ErrorKind::Unauthorized,
       "Private-Token is empty."},
      {"nothing",
       {},
       std::nullopt,
       ErrorKind::Unauthorized,
       "The request should be authenticated. Private-Token header is missing."},
      {"header wins over cookie", {{"Cookie", "TessarySession=" + session}, {"Private-Token", "h"}}, "h"},
      {"cookie", {{"Cookie", "a=1; TessarySession=" + session}}, "from-cookie"},
      {"cookie name is exact",
       {{"Cookie", "tessarysession=" + session}},
       std::nullopt,
       ErrorKind::Unauthorized,
       "The request should be authenticated. Private-Token header is missing."},
      {"first cookie counts",
       {{"Cookie", "TessarySession=" + session}, {"Cookie", "TessarySession=" + base64(R"({"passport":{}})")}},
       "from-cookie"},
      {"empty token in cookie", {{"Cookie", "TessarySession=" + base64(R"({"passport":{"user":{"token":""}}})")}}, ""},
      {"no passport",
       {{"Cookie", "TessarySession=" + base64(R"({"user":{"token":"t"}})")}},
       std::nullopt,
       ErrorKind::Unauthorized,
       "Failed to parse TessarySession cookie, missing passport"},
      {"passport not an object",
       {{"Cookie", "TessarySession=" + base64(R"({"passport":"x"})")}},
       std::nullopt,
       ErrorKind::Unauthorized,
       "Failed to parse TessarySession cookie, missing passport"},
      {"no user",
       {{"Cookie", "TessarySession=" + base64(R"({"passport":{}})")}},
       std::nullopt,
       ErrorKind::Unauthorized,
       "Failed to parse TessarySession cookie, missing user"},
      {"token not a text",
       {{"Cookie", "TessarySession=" + base64(R"({"passport":{"user":{"token":5}}})")}},
       std::nullopt,
       ErrorKind::Unauthorized,
       "Failed to parse TessarySession cookie, missing token"},
      {"bad base64",
       {{"Cookie", "TessarySession=ab!d"}},
       std::nullopt,
       ErrorKind::Unauthorized,
       "Failed to decode TessarySession cookie: illegal base64 data at input byte 2"},
      {"unpadded base64",
       {{"Cookie", "TessarySession=abc"}},
       std::nullopt,
       ErrorKind::Unauthorized,
       "Failed to decode TessarySession cookie: illegal base64 data at input byte 3"},
    };
    for (const Case& c : cases)
    {
      const auto token = tokenOf(c.headers);
      if (c.token)
      {
        // ASSERT leaves the test on failure, so the dereference below always has a value. The
        // streamed message is evaluated only on failure, which is when error() may be read.
        ASSERT_TRUE(token) << c.name << ": " << token.error().body;
        EXPECT_EQ(*token, *c.token) << c.name;
        continue;
      }
      // The reverse of the check above: *token is evaluated only if a token came back against
      // expectation.
      ASSERT_FALSE(token) << c.name << " gave " << *token;
      EXPECT_EQ(token.error().kind, c.kind) << c.name;
      // The table holds plain text, and formatAndEscape turns it into the form the error body
      // carries.
      EXPECT_EQ(token.error().body, formatAndEscape(c.text)) << c.name;
    }
  }

  TEST(TokenTest, CookieThatIsNotJson)
  {
    // The base64 is valid here, so decoding succeeds and the failure has to come from reading the
    // JSON.
    const auto token = parseTessarySessionCookie(base64("not json"));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind, ErrorKind::Unauthorized);
    // Matches just the fixed start of the message, leaving the wording of the JSON error that
    // follows open.
    EXPECT_NE(token.error().body.find("Failed to parse TessarySession cookie: "), std::string::npos)
      << token.error().body;
    // Nesting beyond the bound is refused before the JSON reader runs.
    const auto deep = parseTessarySessionCookie(base64(std::string(100000, '[')));
    ASSERT_FALSE(deep);
    // The number that follows in the message is not checked, so the bound can change without
    // breaking this test.
    EXPECT_NE(deep.error().body.find("nesting deeper than"), std::string::npos) << deep.error().body;
  }

  TEST(TokenTest, ParsersReadQueryBodyAndToken)
  {
    // One request carries a query, a token and a body, so both parsers can be compared on the same
    // input.
    auto request = routes_test_support::makeRequest("POST", "/api/v1/x?a=1&subscribe=0", {{"Private-Token", "t"}});
    request.body = "{\"k\":\"v\"}";
    QueryParser query;
    // parseHttpRequest returns the error, if there is one, so a false result means success.
    ASSERT_FALSE(query.parseHttpRequest(request));
    EXPECT_EQ(query.query(), "a=1&subscribe=0");
    EXPECT_EQ(query.authToken(), "t");
    // The query says subscribe=0 and the result is still true: the value "0" does not switch it
    // off.
    EXPECT_TRUE(query.subscribe());
    EXPECT_EQ(query.parsedParams(), "");
    // The request does have a body, but QueryParser reports none and leaves parsedParams empty.
    EXPECT_EQ(query.bodyKind(), BodyKind::None);
    BodyParser body;
    ASSERT_FALSE(body.parseHttpRequest(request));
    EXPECT_EQ(body.parsedParams(), "{\"k\":\"v\"}");
    EXPECT_EQ(body.query(), "a=1&subscribe=0");
    EXPECT_EQ(body.authToken(), "t");
    EXPECT_EQ(body.bodyKind(), BodyKind::Text);

    // Token errors leave the token empty; the parse still succeeds.
    auto anonymous = routes_test_support::makeRequest("GET", "/api/v1/x", {{"Private-Token", ""}});
    QueryParser none;
    ASSERT_FALSE(none.parseHttpRequest(anonymous));
    EXPECT_EQ(none.authToken(), "");
    // The target has no '?', so rawQuery is empty and subscribe stays false.
    EXPECT_FALSE(none.subscribe());
  }

  TEST(TokenTest, ZeroBytesHandedOnAreRefused)
  {
    auto request = routes_test_support::makeRequest("POST", "/api/v1/x", {{"Private-Token", "t"}});
    // The length is given because a plain C string would end at the zero byte, after 7 of the 11
    // characters.
    request.body = std::string("{\"a\":\"x\0y\"}", 11);
    BodyParser body;
    const auto bodyError = body.parseHttpRequest(request);
    ASSERT_TRUE(bodyError);
    EXPECT_EQ(bodyError->httpStatus(), 400);
    EXPECT_EQ(bodyError->body, formatAndEscape("The request body holds a zero byte"));

    const std::string cookie = base64(std::string("{\"passport\":{\"user\":{\"token\":\"a\\u0000b\"}}}"));
    auto cookieRequest = routes_test_support::makeRequest("GET", "/api/v1/x", {{"Cookie", "TessarySession=" + cookie}});
    QueryParser query;
    const auto tokenError = query.parseHttpRequest(cookieRequest);
    // Unlike an empty Private-Token, which leaves the token empty and lets the parse succeed, this
    // token makes the whole parse fail.
    ASSERT_TRUE(tokenError);
    EXPECT_EQ(tokenError->httpStatus(), 400);
    EXPECT_EQ(tokenError->body, formatAndEscape("The access token holds a zero byte"));
  }
}
