// Tests of the SAML service provider's own parts: the authentication
// request and its HTTP-Redirect encoding (inflated back with zlib here),
// the relay state, the form and Base64 readers, the callback page's
// escaping, the bookkeeping of issued request identifiers and the login
// route's answers.
#include <reverse_proxy/gateway/SamlSP.hpp>

#include <gtest/gtest.h>

#include <zlib.h>

#include <map>

using namespace reverse_proxy;

namespace
{
  // A settable clock. The registry gets a function that shares the time through a pointer, so a
  // later advance is visible to it.
  struct SamlSpTestClock
  {
    std::shared_ptr<std::chrono::steady_clock::time_point> at =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    std::function<std::chrono::steady_clock::time_point()> fn() const
    {
      return [at = at] { return *at; };
    }
    // Changes the shared time and not the object, which lets a test hold its clock as const.
    void advance(std::chrono::steady_clock::duration by) const { *at += by; }
  };

  // Reverses the compression of the redirect. All of the input and all of the output space are
  // given at once, so a single inflate call has to reach the end of the stream.
  std::string samlSpTestInflate(const std::string& raw)
  {
    z_stream stream{};
    // The negative window size tells zlib to expect raw deflate data, without the zlib header and
    // checksum. With a positive one the same data would be rejected.
    EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
    // 65536 bytes, plenty for these requests. A longer result would not reach Z_STREAM_END and
    // would fail the check below.
    std::string out(1 << 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    stream.avail_in = uInt(raw.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    // Cuts the string to the bytes actually written.
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
  }

  // A reader of its own, so that the program's escaping is not checked by the program's own
  // decoding. An escape cut short at the end of the text is kept as it stands.
  std::string samlSpTestUnescape(const std::string& text)
  {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
      if (text[i] == '+')
        out += ' ';
      else if (text[i] == '%' && i + 2 < text.size())
      {
        // Two hexadecimal digits make one byte, so "%3D" becomes "=". The index then skips the two
        // digits, and the loop steps past the last of them.
        out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      }
      else
        out += text[i];
    }
    return out;
  }

  /// The query fields of a URL, decoded.
  std::map<std::string, std::string> samlSpTestQuery(const std::string& url)
  {
    std::map<std::string, std::string> fields;
    const size_t q = url.find('?');
    if (q == std::string::npos)
      return fields;
    std::string query = url.substr(q + 1);
    size_t start = 0;
    // With "<=" the piece after the last "&" is read too, even when it is empty. The loop ends
    // because the last piece sets start to one past the size.
    while (start <= query.size())
    {
      // min turns the npos of a missing "&" into the end of the query.
      const size_t amp = std::min(query.find('&', start), query.size());
      const std::string pair = query.substr(start, amp - start);
      const size_t eq = pair.find('=');
      // A name without "=" gets an empty value, and a repeated name keeps its last one.
      fields[samlSpTestUnescape(pair.substr(0, eq))] =
        eq == std::string::npos ? "" : samlSpTestUnescape(pair.substr(eq + 1));
      start = amp + 1;
    }
    return fields;
  }

  // Collects every Set-Cookie value in the order of the answer, which the login test compares as a
  // whole list.
  std::vector<std::string> samlSpTestCookies(const http::fields& headers)
  {
    std::vector<std::string> out;
    for (const auto& field : headers)
      if (field.name() == http::field::set_cookie)
        out.emplace_back(field.value());
    return out;
  }

  ProxyRequest samlSpTestLoginRequest(std::string target)
  {
    ProxyRequest request;
    request.method = "GET";
    request.target = std::move(target);
    request.remoteIp = "203.0.113.5";
    return request;
  }
}

// The request is the one template with every value escaped, and the
// redirect carries it deflated, in Base64, with the relay state beside it.
TEST(SamlSpTest, AuthnRequestRoundTripsThroughTheRedirectBinding)
{
  // The entity identifier holds all five characters that XML escapes, and the address holds an
  // "&", so both element text and attributes are covered.
  const samlServiceProvider sp{"urn:sp&\"<x>'", "https://sp.example/acs?a=1&b=2", std::string(kSamlNameIDFormat)};
  const std::string xml = samlAuthnRequestXML(sp, "_0123456789abcdef0123456789abcdef01234567",
                                              "https://idp.example/sso?x=<1>", "2026-12-20T01:00:00Z");
  EXPECT_EQ(xml, "<samlp:AuthnRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
                 "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" "
                 "ID=\"_0123456789abcdef0123456789abcdef01234567\" Version=\"2.0\" "
                 "IssueInstant=\"2026-12-20T01:00:00Z\" Destination=\"https://idp.example/sso?x=&lt;1&gt;\" "
                 "AssertionConsumerServiceURL=\"https://sp.example/acs?a=1&amp;b=2\" "
                 "ProtocolBinding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\">"
                 "<saml:Issuer Format=\"urn:oasis:names:tc:SAML:2.0:nameid-format:entity\">"
                 "urn:sp&amp;&#34;&lt;x&gt;&#39;</saml:Issuer>"
                 "<samlp:NameIDPolicy Format=\"urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress\" "
                 "AllowCreate=\"true\"/></samlp:AuthnRequest>");

  const std::string relay = samlRelayState("/canvas/7?x=1&y=<2>", true);
  EXPECT_EQ(relay, R"({"redirect":"/canvas/7?x=1\u0026y=\u003c2\u003e","remember":true})");

  struct Row
  {
    const char* name;
    const char* idp;
    const char* prefix;
  };
  // An identity provider address with a query keeps it, and the new fields follow after "&"
  // instead of "?". A fragment has to go, because anything placed behind it would never be sent to
  // the server.
  for (const Row row : {Row{"plain", "https://idp.example/sso", "https://idp.example/sso?SAMLRequest="},
                        Row{"with query", "https://idp.example/sso?tenant=a", "https://idp.example/sso?tenant=a&"},
                        Row{"fragment dropped", "https://idp.example/sso#top", "https://idp.example/sso?SAMLRequest="}})
  {
    SCOPED_TRACE(row.name);
    const auto url = samlRedirectURL(row.idp, xml, relay);
    ASSERT_TRUE(url) << url.error();
    EXPECT_TRUE(url->starts_with(row.prefix)) << *url;
    EXPECT_EQ(url->find('#'), std::string::npos);
    // The way back: split and unescape the query, decode the Base64, inflate, and arrive at the
    // same XML.
    auto fields = samlSpTestQuery(*url);
    EXPECT_EQ(fields["RelayState"], relay);
    const auto deflated = decodeBase64Padded(fields["SAMLRequest"]);
    ASSERT_TRUE(deflated);
    EXPECT_EQ(samlSpTestInflate(*deflated), xml);
  }
  const auto bad = samlRedirectURL("not a url", xml, relay);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "parse \"not a url\": invalid character in URL");
}

TEST(SamlSpTest, EscapingTables)
{
  struct Row
  {
    std::string in;
    std::string xml;
    std::string query;
    std::string script;
  };
  // The three escapers differ on purpose. XML has no way to write byte 1, so it becomes the
  // replacement character, while the query and the script keep it as an escape. The script form
  // also escapes "/", which breaks up "</script>", and the separators U+2028 and U+2029, which
  // older JavaScript treats as line ends. Other non-ASCII text such as "é" passes unchanged in XML
  // and in scripts.
  const Row rows[] = {
    {"abc", "abc", "abc", "abc"},
    {"", "", "", ""},
    {"a b", "a b", "a+b", "a b"},
    {"<&>", "&lt;&amp;&gt;", "%3C%26%3E", "\\u003c\\u0026\\u003e"},
    {"\"'", "&#34;&#39;", "%22%27", "\\u0022\\u0027"},
    {"\t\n\r", "&#x9;&#xA;&#xD;", "%09%0A%0D", "\\u0009\\u000a\\u000d"},
    {std::string("\x01\x7f", 2), "\xEF\xBF\xBD\x7f", "%01%7F", "\\u0001\\u007f"},
    {"-_.~", "-_.~", "-_.~", "-_.\\u007e"},
    {"</script>", "&lt;/script&gt;", "%3C%2Fscript%3E", "\\u003c\\u002fscript\\u003e"},
    {"\\", "\\", "%5C", "\\u005c"},
    {"\xE2\x80\xA8\xE2\x80\xA9", "\xE2\x80\xA8\xE2\x80\xA9", "%E2%80%A8%E2%80%A9", "\\u2028\\u2029"},
    {"caf\xC3\xA9", "caf\xC3\xA9", "caf%C3%A9", "caf\xC3\xA9"},
    {"a@b.c:1,2", "a@b.c:1,2", "a%40b.c%3A1%2C2", "a@b.c:1,2"},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(samlXmlEscape(row.in), row.xml);
    EXPECT_EQ(samlQueryEscape(row.in), row.query);
    EXPECT_EQ(scriptStringEscape(row.in), row.script);
  }
}

TEST(SamlSpTest, RequestIdentifierForm)
{
  const std::string a = newSamlRequestID();
  const std::string b = newSamlRequestID();
  EXPECT_EQ(a.size(), 41u);
  // An XML identifier may not begin with a digit, hence the underscore in front of the 40
  // hexadecimal digits.
  EXPECT_EQ(a[0], '_');
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(SamlSpTest, RelayStateParsing)
{
  struct Row
  {
    const char* name;
    std::string text;
    // Empty when the text must be refused; otherwise the expected target and remember choice.
    std::optional<std::pair<std::string, bool>> result;
  };
  // Missing keys and nulls give the defaults, an empty target and false, and unknown keys are
  // ignored. A value of the wrong type refuses the whole text: "true" in quotes is not a boolean.
  const Row rows[] = {
    {"written", samlRelayState("/a?b=<c>", true), std::pair{std::string("/a?b=<c>"), true}},
    {"only redirect", R"({"redirect":"/x"})", std::pair{std::string("/x"), false}},
    {"extra keys", R"({"remember":false,"redirect":"/y","z":1})", std::pair{std::string("/y"), false}},
    {"nulls", R"({"redirect":null,"remember":null})", std::pair{std::string(), false}},
    {"null", "null", std::pair{std::string(), false}},
    {"not json", "/plain/path", std::nullopt},
    {"array", "[1]", std::nullopt},
    {"redirect a number", R"({"redirect":5})", std::nullopt},
    {"remember a text", R"({"redirect":"/","remember":"true"})", std::nullopt},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    const auto relay = parseSamlRelayState(row.text);
    // Stops the row if only one side has a value, so that neither is read while empty.
    ASSERT_EQ(relay.has_value(), row.result.has_value());
    if (relay)
    {
      EXPECT_EQ(relay->target, row.result->first);
      EXPECT_EQ(relay->remember, row.result->second);
    }
  }
}

TEST(SamlSpTest, PaddedBase64)
{
  struct Row
  {
    const char* in;
    std::optional<std::string> out;
  };
  // Line breaks are skipped, a space is not. Padding must be complete and at the very end. "YR=="
  // is refused because the one byte it encodes uses only 2 bits of the second letter and the 4
  // left over are not zero, unlike in "YQ==". The URL variant's "-" and "_" are not accepted.
  const Row rows[] = {
    {"", std::string()},
    {"YQ==", std::string("a")},
    {"YWI=", std::string("ab")},
    {"YWJj", std::string("abc")},
    {"YWJj\r\nZA==", std::string("abcd")},
    {"+/+/", std::string("\xfb\xff\xbf", 3)},
    {"YQ", std::nullopt},
    {"YQ=", std::nullopt},
    {"Y===", std::nullopt},
    {"YQ==YQ==", std::nullopt},
    {"YR==", std::nullopt},
    {"YW=j", std::nullopt},
    {"YW-_", std::nullopt},
    {"YW J", std::nullopt},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(decodeBase64Padded(row.in), row.out);
  }
}

TEST(SamlSpTest, FormFields)
{
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Row
  {
    const char* in;
    std::optional<Fields> out;
  };
  // "+" is read as a space and "%26" as a literal "&" that separates nothing. The empty piece in
  // "a&&b=" is skipped, and "a" alone has an empty value. One broken escape or a ";" refuses the
  // whole form rather than a single field.
  const Row rows[] = {
    {"", Fields{}},
    {"a=1&b=two+words&c=%3D%26", Fields{{"a", "1"}, {"b", "two words"}, {"c", "=&"}}},
    {"a&&b=", Fields{{"a", ""}, {"b", ""}}},
    {"SAMLResponse=YQ%3D%3D&RelayState=", Fields{{"SAMLResponse", "YQ=="}, {"RelayState", ""}}},
    {"a=%zz", std::nullopt},
    {"a=%4", std::nullopt},
    {"a=1;b=2", std::nullopt},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.in);
    const auto fields = parseFormFields(row.in);
    ASSERT_EQ(fields.has_value(), row.out.has_value());
    if (fields)
    {
      // The fields are compared as a list, so their order matters as well as their content.
      EXPECT_EQ(*fields, *row.out);
    }
  }
}

// Hostile values stay inside their script strings: the page keeps exactly
// one script element, and the values come back when the escapes are read.
TEST(SamlSpTest, CallbackPageEscapesItsValues)
{
  // The storage calls stand inside try, so a browser that refuses storage still goes on to the
  // target. Even the braces of "{}" are escaped in the script string.
  EXPECT_EQ(samlCallbackPage("tok", "{}", "/", "N0nce"),
            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body><script nonce=\"N0nce\">\n"
            "try {\n  sessionStorage.setItem(\"tessary_session_token\", \"tok\");\n"
            "  sessionStorage.setItem(\"tessary_session_user\", \"\\u007b\\u007d\");\n"
            "  sessionStorage.setItem(\"tessary_session_method\", \"saml\");\n} catch (e) {}\n"
            "window.location.replace(\"\\u002f\");\n</script></body></html>\n");

  // One value with everything that could end the string or the element: quotes, a closing tag, a
  // backslash, a line feed and U+2028. It is used for the token, the user and the target at once.
  const std::string hostile = "\"</script><script>alert(1)</script>'\\\n\xE2\x80\xA8";
  const std::string page = samlCallbackPage(hostile, hostile, hostile, "n");
  // The first and the last occurrence are at the same place, so there is no second one.
  EXPECT_EQ(page.find("</script>"), page.rfind("</script>"));
  EXPECT_EQ(page.find("<script"), page.rfind("<script"));
  EXPECT_EQ(page.find("alert(1)"), std::string::npos) << "parentheses are escaped as well";
  EXPECT_EQ(page.find("\xE2\x80\xA8"), std::string::npos);

  // The keys come out in alphabetical order, and the admin flag becomes the role "admin" or
  // "user".
  EXPECT_EQ(samlUserJSON(sessionUser{7, "a@example.org", "A <b>", true}),
            R"({"email":"a@example.org","id":7,"name":"A \u003cb\u003e","role":"admin"})");
  EXPECT_EQ(samlUserJSON(sessionUser{8, "u@example.org", "U", false}),
            R"({"email":"u@example.org","id":8,"name":"U","role":"user"})");
}

// Each identifier issued is taken once, within 5 minutes; one never issued
// or already taken is refused, and the registry is bounded.
TEST(SamlSpTest, IssuedRequestIdentifiers)
{
  const SamlSpTestClock clock;
  // Room for two identifiers, so that the limit is reached with few steps.
  SamlRequestIds ids(2, clock.fn());
  ASSERT_TRUE(ids.issue("_a"));
  // A refused identifier has no effect on the others: "_a" can still be taken afterwards.
  EXPECT_FALSE(ids.consume("_b")) << "never issued";
  EXPECT_TRUE(ids.consume("_a"));
  EXPECT_FALSE(ids.consume("_a")) << "taken once";

  ASSERT_TRUE(ids.issue("_c"));
  // The limit is inclusive; one second more, as with "_d" below, is too late.
  clock.advance(std::chrono::minutes(5));
  EXPECT_TRUE(ids.consume("_c")) << "live at exactly 5 minutes";

  ASSERT_TRUE(ids.issue("_d"));
  clock.advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_FALSE(ids.consume("_d")) << "expired at 5 min + 1 s";
  // The refused attempt also removed the expired entry, so it takes up no room.
  EXPECT_EQ(ids.size(), 0u);

  ASSERT_TRUE(ids.issue("_e"));
  ASSERT_TRUE(ids.issue("_f"));
  // At the limit a new identifier is refused instead of pushing out a live one, which would break
  // a sign-in already under way.
  EXPECT_FALSE(ids.issue("_g")) << "full of live identifiers";
  clock.advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_TRUE(ids.issue("_g")) << "the expired ones make room";
  // Issuing "_g" cleared out both expired entries and not just one, which leaves only "_g" itself.
  EXPECT_EQ(ids.size(), 1u);
}

TEST(SamlSpTest, ServiceProviderAndUrlChecks)
{
  // A configured address is used as it is; only an empty one is built from the external URL and
  // the fixed callback path.
  EXPECT_EQ(samlAcsAddress("", "https://canvas.example"), "https://canvas.example/users/login/saml/callback");
  EXPECT_EQ(samlAcsAddress("https://acs.example/x", "https://canvas.example"), "https://acs.example/x");

  const auto sp = buildSamlSP("urn:sp", "https://canvas.example/users/login/saml/callback");
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->entityID, "urn:sp");
  EXPECT_EQ(sp->nameIDFormat, "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress");

  struct Row
  {
    const char* url;
    // Null for an address that must be accepted.
    const char* error;
  };
  const Row rows[] = {
    {"https://a.example", nullptr},
    {"http://127.0.0.1:8443/x?y=%20", nullptr},
    {"https://[::1]:9/x", nullptr},
    {"https://user@a.example/", nullptr},
    {"", "parse \"\": missing protocol scheme"},
    {"/users/login/saml/callback", "parse \"/users/login/saml/callback\": missing protocol scheme"},
    {"https://a.example/%zz", "parse \"https://a.example/%zz\": invalid URL escape"},
    {"https://a.example:8x/", "parse \"https://a.example:8x/\": invalid port \":8x\" after host"},
    {"https:///x", "parse \"https:///x\": missing host"},
    {"1http://a", "parse \"1http://a\": first path segment in URL cannot contain colon"},
    {"https://a\x01.example", "parse \"https://a\\u0001.example\": invalid character in URL"},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.url);
    const auto checked = checkAbsoluteURL(row.url);
    if (!row.error)
    {
      EXPECT_TRUE(checked) << checked.error();
      // An accepted address has no error to compare, so the rest of the loop body does not apply.
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), row.error);
  }
  // The same parse error as in the table, with the rejected address named in front of it.
  const auto bad = buildSamlSP("urn:sp", "https://a.example:8x/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid ACS URL \"https://a.example:8x/\": parse \"https://a.example:8x/\": invalid port "
                         "\":8x\" after host");
}

// The login route: its refusals as JSON, and the redirect with the three
// cookies whose request identifier is the one inside the request.
TEST(SamlSpTest, LoginAnswers)
{
  SamlRequestIds ids;
  const SamlConfig good{true, "https://idp.example/sso", "urn:sp", "", "https://canvas.example"};
  struct Row
  {
    const char* name;
    SamlConfig config;
    unsigned status;
    const char* body;
  };
  // A switched-off sign-in answers 404, while faulty settings answer 500 with the reason. With
  // neither a callback address nor an external URL, only the bare path is left, which fails for
  // want of a scheme.
  const Row refusals[] = {
    {"off", SamlConfig{false, good.idpTargetURL, "urn:sp", "", good.externalURL}, 404,
     "{\"msg\":\"SAML SSO is not configured on this server\"}\n"},
    {"bad ACS", SamlConfig{true, good.idpTargetURL, "urn:sp", "acs", good.externalURL}, 500,
     "{\"msg\":\"SAML configuration error: invalid ACS URL \\\"acs\\\": parse \\\"acs\\\": missing protocol "
     "scheme\"}\n"},
    {"no ACS nor external URL", SamlConfig{true, good.idpTargetURL, "urn:sp", "", ""}, 500,
     "{\"msg\":\"SAML configuration error: invalid ACS URL \\\"/users/login/saml/callback\\\": parse "
     "\\\"/users/login/saml/callback\\\": missing protocol scheme\"}\n"},
    {"bad identity provider", SamlConfig{true, "", "urn:sp", "", good.externalURL}, 500,
     "{\"msg\":\"Failed to build SAML request: parse \\\"\\\": missing protocol scheme\"}\n"},
  };
  for (const auto& row : refusals)
  {
    SCOPED_TRACE(row.name);
    // The session callback is null and nothing needs to listen on the port, since a login makes no
    // session and does not ask the REST API.
    SamlSignIn signIn(ids, row.config, parseBackendURL("http://127.0.0.1:1"), nullptr);
    const auto answer = signIn.login(samlSpTestLoginRequest("/auth/saml/login?redirect=/x"));
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.body, row.body);
    EXPECT_EQ(answer.headers[http::field::content_type], "application/json");
    EXPECT_TRUE(samlSpTestCookies(answer.headers).empty());
  }
  EXPECT_EQ(ids.size(), 0u) << "a refused login issues no identifier";

  struct Case
  {
    const char* target;
    std::string redirect;
    bool remember;
  };
  // Only the exact text "true" sets remember; "True" and "1" do not. An empty redirect becomes
  // "/", and of two the first counts. The login passes "//evil.example" on unchanged, and it is
  // the callback that later replaces such a target. The last case carries a semicolon, a line
  // break and a quote to test the cookie's value.
  const Case cases[] = {
    {"/auth/saml/login?redirect=%2Fcanvas%2F7%3Fa%3Db&remember=true", "/canvas/7?a=b", true},
    {"/auth/saml/login?remember=True", "/", false},
    {"/auth/saml/login?remember=1&redirect=", "/", false},
    {"/auth/saml/login?redirect=//evil.example&redirect=/second", "//evil.example", false},
    {"/auth/saml/login?redirect=/x%3B%20Domain%3Devil.example%0D%0AX:%22", "/x; Domain=evil.example\r\nX:\"", false},
  };
  SamlSignIn signIn(ids, good, parseBackendURL("http://127.0.0.1:1"), nullptr);
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.target);
    const auto answer = signIn.login(samlSpTestLoginRequest(c.target));
    ASSERT_EQ(answer.status, 302u);
    const std::string location(answer.headers[http::field::location]);
    ASSERT_TRUE(location.starts_with("https://idp.example/sso?SAMLRequest=")) << location;
    auto fields = samlSpTestQuery(location);
    EXPECT_EQ(fields["RelayState"], samlRelayState(c.redirect, c.remember));
    // Undecodable data becomes an empty string here, which then fails the check inside the inflate
    // helper.
    const std::string xml = samlSpTestInflate(decodeBase64Padded(fields["SAMLRequest"]).value_or(""));
    // The space in front makes this match the attribute named ID itself and not the end of a
    // longer name.
    const size_t at = xml.find(" ID=\"");
    ASSERT_NE(at, std::string::npos) << xml;
    const std::string id = xml.substr(at + 5, 41);
    // A cookie value keeps no ";", quote, backslash or control byte, and is
    // quoted when it holds a space.
    const std::string cookieValue = c.redirect.starts_with("/x;") ? "\"/x Domain=evil.exampleX:\"" : c.redirect;
    EXPECT_NE(xml.find("AssertionConsumerServiceURL=\"https://canvas.example/users/login/saml/callback\""),
              std::string::npos);
    EXPECT_NE(xml.find("Destination=\"https://idp.example/sso\""), std::string::npos);
    // The identifier's cookie lasts 300 s, the same 5 minutes as its entry in the registry, while
    // the other two last 60 s. SameSite=None is needed because the identity provider's form post
    // comes from another site, and browsers accept it only together with Secure.
    EXPECT_EQ(samlSpTestCookies(answer.headers),
              (std::vector<std::string>{
                "redirectAfterLogin=" + cookieValue + "; Path=/; Max-Age=60; HttpOnly; Secure; SameSite=None",
                std::string("rememberSaml=") + (c.remember ? "true" : "false") +
                  "; Path=/; Max-Age=60; HttpOnly; Secure; SameSite=None",
                "samlRequestId=" + id + "; Path=/; Max-Age=300; HttpOnly; Secure; SameSite=None"}));
    // Taking the identifier out of the registry proves that the login entered the one it sent.
    EXPECT_TRUE(ids.consume(id)) << "the identifier sent is the one kept";
  }

  // A registry with a single place, already occupied, so the login cannot issue an identifier and
  // asks the user to try again.
  SamlRequestIds full(1);
  ASSERT_TRUE(full.issue("_taken"));
  SamlSignIn busy(full, good, parseBackendURL("http://127.0.0.1:1"), nullptr);
  const auto answer = busy.login(samlSpTestLoginRequest("/auth/saml/login"));
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(answer.body, "{\"msg\":\"SAML sign-in is busy; try again shortly\"}\n");
}
