// reverse_proxy/gateway/SamlSP.cpp - the SAML service provider of the gateway.
#include <reverse_proxy/gateway/SamlSP.hpp>

#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/gateway/AuthGateway.hpp>
#include <reverse_proxy/gateway/MobileId.hpp>
#include <reverse_proxy/gateway/OriginGuard.hpp>

#include <boost/asio/error.hpp>

#include <zlib.h>

#include <array>
#include <chrono>
#include <ctime>

namespace reverse_proxy
{
  namespace
  {
    constexpr std::string_view kSamlHexDigits = "0123456789abcdef";
    constexpr std::string_view kSamlBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    // Gives 0 to 15, or -1 for a character that is no hexadecimal digit; callers must test for the
    // -1 before they combine two digits into a byte.
    int samlHexValue(char c)
    {
      if (c >= '0' && c <= '9')
        return c - '0';
      if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
      if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
      return -1;
    }

    /// `text` with "+" as space and %XX decoded; nullopt for a broken
    /// escape.
    std::optional<std::string> samlFormUnescape(std::string_view text)
    {
      std::string out;
      out.reserve(text.size());
      for (size_t i = 0; i < text.size(); ++i)
      {
        const char c = text[i];
        if (c == '+')
        {
          out += ' ';
          continue;
        }
        if (c != '%')
        {
          out += c;
          continue;
        }
        // Both digits must lie inside the text: in "%4" the index 0 + 2 reaches the size 2 and the
        // text is refused, while "%41" passes and gives 4 * 16 + 1 = 65, "A".
        if (i + 2 >= text.size())
          return std::nullopt;
        const int high = samlHexValue(text[i + 1]);
        const int low = samlHexValue(text[i + 2]);
        if (high < 0 || low < 0)
          return std::nullopt;
        out += char(high * 16 + low);
        i += 2;
      }
      return out;
    }

    /// The first value of `key` in a query; pairs that do not decode are
    /// skipped, as a browser's query is read leniently.
    std::optional<std::string> samlFirstQueryValue(std::string_view query, std::string_view key)
    {
      while (!query.empty())
      {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // When no "&" is left the rest becomes empty, which ends the loop.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const size_t eq = pair.find('=');
        const auto name = samlFormUnescape(pair.substr(0, eq));
        if (!name || *name != key)
          continue;
        // A key without "=" counts as present with an empty value. When the value has a broken
        // escape the search goes on, so in "k=%zz&k=1" the second pair answers.
        const auto value = samlFormUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (value)
          return value;
      }
      return std::nullopt;
    }

    /// A cookie value as browsers read it: bytes outside the printable
    /// ASCII range and '"', ';' and '\\' are dropped (so a target asked for
    /// cannot add attributes), and a value with a space or a comma is
    /// quoted.
    std::string samlCookieValue(std::string_view value)
    {
      std::string out;
      bool quote = false;
      for (const char c : value)
      {
        // Where char is signed, bytes from 0x80 are negative and fall to the first test; where it
        // is unsigned, the second one catches them. Both tests are needed for the same result on
        // either platform.
        if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\')
          continue;
        quote = quote || c == ' ' || c == ',';
        out += c;
      }
      return quote ? "\"" + out + "\"" : out;
    }

    // SameSite=None lets the browser send the cookie with the form post that comes from the
    // identity provider's site; browsers accept that setting only together with Secure. Only the
    // value is filtered, so name must already be a valid cookie name.
    std::string samlCookie(std::string_view name, std::string_view value, int maxAge)
    {
      return std::string(name) + "=" + samlCookieValue(value) + "; Path=/; Max-Age=" + std::to_string(maxAge) +
             "; HttpOnly; Secure; SameSite=None";
    }

    // Takes the body from gatewayMessage, so that SAML errors have the same JSON form as the
    // gateway's other messages.
    SamlAnswer samlJSONAnswer(unsigned status, std::string_view message)
    {
      const GatewayAnswer message_ = gatewayMessage(status, message);
      SamlAnswer answer{status, {}, message_.body};
      answer.headers.set(http::field::content_type, "application/json");
      return answer;
    }

    // Sends the browser back to the login page with the failure in the query. The code is appended
    // without escaping, so pass only plain words such as "saml_parse".
    SamlAnswer samlLoginError(std::string_view code)
    {
      SamlAnswer answer{302, {}, {}};
      answer.headers.set(http::field::location, "/users/login?error=" + std::string(code));
      return answer;
    }

    // The time is UTC in whole seconds, as the trailing "Z" promises. gmtime_r fills a local
    // buffer, so concurrent sign-ins do not share the static one of gmtime.
    std::string samlIssueInstant()
    {
      const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
      std::tm utc{};
      gmtime_r(&now, &utc);
      char text[32];
      const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
      return std::string(text, n);
    }

    /// The media type of a Content-Type value, in lower case.
    std::string samlMediaType(std::string_view contentType)
    {
      // Parameters after ";" are cut first, then the blanks around the type: " Text/HTML ;
      // charset=x" becomes "text/html", which callers can compare directly.
      std::string_view type = contentType.substr(0, contentType.find(';'));
      while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
        type.remove_prefix(1);
      while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
      std::string out(type);
      for (char& c : out)
        if (c >= 'A' && c <= 'Z')
          c = char(c - 'A' + 'a');
      return out;
    }

    /// Reads the body whole; nullopt when it fails or exceeds `limit`.
    boost::asio::awaitable<std::optional<std::string>> samlReadBody(RequestBody& body, size_t limit)
    {
      std::string out;
      std::array<char, 16384> chunk;
      try
      {
        while (true)
        {
          const size_t n = co_await body.read(boost::asio::buffer(chunk));
          if (n == 0)
            break;
          // The limit is tested before the chunk is appended, so out never grows beyond it; a body
          // of exactly limit bytes is still accepted.
          if (out.size() + n > limit)
            co_return std::nullopt;
          out.append(chunk.data(), n);
        }
      }
      catch (const boost::system::system_error& error)
      {
        // A body that stalled is answered 408 by its connection.
        if (error.code() == boost::asio::error::timed_out)
          throw;
        co_return std::nullopt;
      }
      co_return out;
    }
  }

  // Checks run from the whole text to its parts, and the first failure decides the message.
  // Success carries no value: callers go on using their own text. buildSamlSP applies it to the
  // callback address and samlRedirectURL to the identity provider's address.
  std::expected<void, std::string> checkAbsoluteURL(std::string_view url)
  {
    // The URL is quoted as a JSON string for the messages. The replace handler matters because
    // dump throws by default on bytes that are not valid UTF-8.
    const std::string quoted =
      nlohmann::json(std::string(url)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    for (const unsigned char c : url)
      if (c < 0x21 || c == 0x7f)
        return std::unexpected("parse " + quoted + ": invalid character in URL");
    for (size_t i = 0; i < url.size(); ++i)
      if (url[i] == '%' && (i + 2 >= url.size() || samlHexValue(url[i + 1]) < 0 || samlHexValue(url[i + 2]) < 0))
        return std::unexpected("parse " + quoted + ": invalid URL escape");
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return std::unexpected("parse " + quoted + ": missing protocol scheme");
    const std::string_view scheme = url.substr(0, colon);
    const bool schemeOk =
      std::isalpha(static_cast<unsigned char>(scheme[0])) &&
      scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
        std::string_view::npos;
    if (!schemeOk)
      return std::unexpected("parse " + quoted + ": first path segment in URL cannot contain colon");
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//"))
      return std::unexpected("parse " + quoted + ": missing host");
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Userinfo ends at the last "@"; what is left is the host with an optional port.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // A bracketed host contains colons itself, so it is split at "]" before the search for a port
    // colon: "[ab:cd]:84" gives the host "[ab:cd]" and the port "84". The last colon alone would
    // not do for "[ab:cd]" without a port.
    if (authority.starts_with('['))
    {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos)
        return std::unexpected("parse " + quoted + ": missing ']' in host");
      host = authority.substr(0, close + 1);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty() && !after.starts_with(':'))
        return std::unexpected("parse " + quoted + ": invalid port after host");
      port = after.empty() ? std::string_view() : after.substr(1);
    }
    else if (const size_t c = authority.rfind(':'); c != std::string_view::npos)
    {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    if (host.empty())
      return std::unexpected("parse " + quoted + ": missing host");
    // An empty port passes, because a search in an empty text finds nothing; "host:" is therefore
    // accepted like "host".
    if (port.find_first_not_of("0123456789") != std::string_view::npos)
      return std::unexpected("parse " + quoted + ": invalid port " + nlohmann::json(":" + std::string(port)).dump() +
                             " after host");
    return {};
  }

  // A configured address wins. Otherwise the default path is appended to the external address as
  // it stands; registerSamlRoutes serves that same path, so answers sent there reach callback.
  std::string samlAcsAddress(std::string_view acsURL, std::string_view externalURL)
  {
    if (!acsURL.empty())
      return std::string(acsURL);
    return std::string(externalURL) + std::string(kSamlDefaultAcsPath);
  }

  // Only the callback address is validated. The entity ID is taken as it is, since it is an
  // identifier that need not be an address, and samlAuthnRequestXML escapes it later.
  std::expected<samlServiceProvider, std::string> buildSamlSP(std::string_view spEntityID, std::string_view acsURL)
  {
    if (auto checked = checkAbsoluteURL(acsURL); !checked)
    {
      const std::string quoted =
        nlohmann::json(std::string(acsURL)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return std::unexpected("invalid ACS URL " + quoted + ": " + checked.error());
    }
    return samlServiceProvider{std::string(spEntityID), std::string(acsURL), std::string(kSamlNameIDFormat)};
  }

  // The leading "_" is needed because an XML ID must not begin with a digit, which a hexadecimal
  // text may do. Twenty random bytes make 41 characters in all.
  std::string newSamlRequestID()
  {
    std::string out = "_";
    for (const unsigned char c : randomBytesOrDie(20))
    {
      out += kSamlHexDigits[c >> 4];
      out += kSamlHexDigits[c & 15];
    }
    return out;
  }

  // The result fits element text as well as quoted attributes. Tab, line feed and carriage return
  // become character references, because an XML parser would otherwise turn them into spaces
  // inside an attribute.
  std::string samlXmlEscape(std::string_view text)
  {
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
      switch (c)
      {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // XML 1.0 does not allow the other control characters even as references, so each is
        // replaced by U+FFFD, written here as its three UTF-8 bytes. The cast keeps bytes from
        // 0x80 out of this branch where char is signed.
        if (static_cast<unsigned char>(c) < 0x20)
          out += "\xEF\xBF\xBD";
        else
          out += c;
      }
    }
    return out;
  }

  // Each fragment closes the attribute or element that the one before left open, so fragments
  // cannot be reordered or dropped alone. Every inserted value goes through samlXmlEscape. The id
  // must be the one login issues and puts into the cookie, since callback compares the answer's
  // request by it.
  std::string samlAuthnRequestXML(const samlServiceProvider& sp, std::string_view id, std::string_view destination,
                                  std::string_view issueInstant)
  {
    std::string xml;
    xml += R"(<samlp:AuthnRequest xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol")";
    xml += R"( xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID=")" + samlXmlEscape(id);
    xml += R"(" Version="2.0" IssueInstant=")" + samlXmlEscape(issueInstant);
    xml += R"(" Destination=")" + samlXmlEscape(destination);
    xml += R"(" AssertionConsumerServiceURL=")" + samlXmlEscape(sp.acsURL);
    xml += R"(" ProtocolBinding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST">)";
    xml += R"(<saml:Issuer Format="urn:oasis:names:tc:SAML:2.0:nameid-format:entity">)" + samlXmlEscape(sp.entityID);
    xml += R"(</saml:Issuer><samlp:NameIDPolicy Format=")" + samlXmlEscape(sp.nameIDFormat);
    xml += R"(" AllowCreate="true"/></samlp:AuthnRequest>)";
    return xml;
  }

  // Compresses in a single call: the output buffer is sized so that Z_FINISH can complete at once,
  // and any result but Z_STREAM_END counts as a failure.
  std::expected<std::string, std::string> samlDeflate(std::string_view bytes)
  {
    z_stream stream{};
    // Negative window bits: raw DEFLATE, as the HTTP-Redirect binding wants.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return std::unexpected(std::string("deflate: ") + (stream.msg ? stream.msg : "initialisation failed"));
    // deflateBound must come after deflateInit2, as the bound depends on the stream's settings. It
    // is an upper limit; the text is cut to total_out afterwards.
    std::string out(deflateBound(&stream, uLong(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // The message and total_out are read while the stream still exists; deflateEnd then releases
    // its memory on the good and the bad path alike.
    const std::string message = stream.msg ? stream.msg : "incomplete";
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
      return std::unexpected("deflate: " + message);
    return out;
  }

  std::string samlQueryEscape(std::string_view text)
  {
    std::string out;
    // Three characters per byte is the worst case, so the text never has to grow.
    out.reserve(text.size() * 3);
    for (const unsigned char c : text)
    {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
        out += char(c);
      else if (c == ' ')
        out += '+';
      else
      {
        // Base64 text depends on this branch: a bare "+" would be read back as a space. "+" is
        // 0x2B, so its halves 2 and 11 give "%2B".
        out += '%';
        out += char(std::toupper(kSamlHexDigits[c >> 4]));
        out += char(std::toupper(kSamlHexDigits[c & 15]));
      }
    }
    return out;
  }

  // Builds the address in the order the HTTP-Redirect binding asks for: the XML is deflated, then
  // base64-encoded, then escaped for the query. A bad address or a failed compression comes back
  // as text, which login reports with status 500.
  std::expected<std::string, std::string> samlRedirectURL(std::string_view idpURL, std::string_view requestXML,
                                                          std::string_view relayState)
  {
    if (auto checked = checkAbsoluteURL(idpURL); !checked)
      return std::unexpected(checked.error());
    const auto deflated = samlDeflate(requestXML);
    if (!deflated)
      return std::unexpected(deflated.error());
    // A fragment is dropped, because browsers do not send what follows "#" and the parameters
    // would be lost with it. An existing query is continued: "/sso?x=1#top" becomes
    // "/sso?x=1&SAMLRequest=...".
    std::string url(idpURL.substr(0, idpURL.find('#')));
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += "SAMLRequest=" + samlQueryEscape(base64Std(*deflated));
    url += "&RelayState=" + samlQueryEscape(relayState);
    return url;
  }

  std::string samlRelayState(std::string_view target, bool remember)
  {
    nlohmann::ordered_json relay;
    relay["redirect"] = std::string(target);
    relay["remember"] = remember;
    std::string text = gatewayJSONText(relay);
    // gatewayJSONText ends its text with a newline, which must not travel in the parameter.
    text.pop_back();
    return text;
  }

  // Missing or null members keep the defaults of samlRelay, and so does a bare "null". A member of
  // the wrong type makes the whole text invalid, even if the other one is good. Unknown members
  // are ignored.
  std::optional<samlRelay> parseSamlRelayState(std::string_view text)
  {
    nlohmann::json value;
    try
    {
      value = nlohmann::json::parse(text);
    }
    catch (const nlohmann::json::exception&)
    {
      return std::nullopt;
    }
    samlRelay relay;
    if (value.is_null())
      return relay;
    if (!value.is_object())
      return std::nullopt;
    if (const auto it = value.find("redirect"); it != value.end() && !it->is_null())
    {
      if (!it->is_string())
        return std::nullopt;
      relay.target = it->get<std::string>();
    }
    if (const auto it = value.find("remember"); it != value.end() && !it->is_null())
    {
      if (!it->is_boolean())
        return std::nullopt;
      relay.remember = it->get<bool>();
    }
    return relay;
  }

  // Strict decoding with line breaks as the only tolerated extra: no other blanks, no missing
  // padding. "TWE=" gives "Ma", while "TWF=" is refused, because its third character leaves a bit
  // set below the second byte. Empty text gives an empty result, not a failure.
  std::optional<std::string> decodeBase64Padded(std::string_view text)
  {
    std::string clean;
    clean.reserve(text.size());
    for (const char c : text)
      if (c != '\r' && c != '\n')
        clean += c;
    // Line breaks are removed before the length is tested, so a text wrapped at any width still
    // counts in groups of four.
    if (clean.size() % 4 != 0)
      return std::nullopt;
    std::string out;
    out.reserve(clean.size() / 4 * 3);
    for (size_t i = 0; i < clean.size(); i += 4)
    {
      const bool last = i + 4 == clean.size();
      unsigned bits = 0;
      int pad = 0;
      for (size_t k = 0; k < 4; ++k)
      {
        const char c = clean[i + k];
        if (c == '=')
        {
          // "=" only ends the last group, in its third or fourth place, and
          // only "=" may follow it.
          if (!last || k < 2)
            return std::nullopt;
          // The shift keeps the bits read so far in their place, so a padded group is aligned like
          // a full one and the byte extraction below needs no special case.
          ++pad;
          bits <<= 6;
          continue;
        }
        if (pad > 0)
          return std::nullopt;
        const size_t value = kSamlBase64Alphabet.find(c);
        if (value == std::string_view::npos)
          return std::nullopt;
        bits = (bits << 6) | unsigned(value);
      }
      // Bits below the last whole byte must be zero (the canonical form).
      if ((pad == 1 && (bits & 0xff) != 0) || (pad == 2 && (bits & 0xffff) != 0))
        return std::nullopt;
      // The group now holds 24 bits, the first byte on top. One "=" leaves two bytes to write, two
      // leave one.
      out += char((bits >> 16) & 0xff);
      if (pad < 2)
        out += char((bits >> 8) & 0xff);
      if (pad < 1)
        out += char(bits & 0xff);
    }
    return out;
  }

  // Pairs are kept in their order, duplicates included; the lookup in callback takes the first.
  // One broken pair fails the whole form, unlike samlFirstQueryValue, which skips it. "a=1&&b"
  // gives a with "1" and b with an empty value.
  std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parseFormFields(std::string_view text)
  {
    std::vector<std::pair<std::string, std::string>> fields;
    while (!text.empty())
    {
      const size_t amp = text.find('&');
      const std::string_view pair = text.substr(0, amp);
      text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
      // The test runs on the raw pair, before decoding, so an escaped semicolon ("%3B") in a value
      // is accepted.
      if (pair.find(';') != std::string_view::npos)
        return std::unexpected("invalid semicolon separator in query");
      if (pair.empty())
        continue;
      const size_t eq = pair.find('=');
      auto name = samlFormUnescape(pair.substr(0, eq));
      auto value = samlFormUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      if (!name || !value)
        return std::unexpected("invalid URL escape");
      fields.emplace_back(std::move(*name), std::move(*value));
    }
    return fields;
  }

  // Makes text fit between double quotes inside an inline script. It works by a list of characters
  // allowed through; quotes, backslashes, line breaks and "<" are all escaped, so a value can end
  // neither the string nor the script element.
  std::string scriptStringEscape(std::string_view text)
  {
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i)
    {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80)
      {
        // U+2028 and U+2029 end a line inside a script string.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
        {
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
          continue;
        }
        out += char(c);
        continue;
      }
      if (std::isalnum(c) || c == ' ' || c == ',' || c == '.' || c == ':' || c == '_' || c == '@' || c == '-')
      {
        out += char(c);
        continue;
      }
      out += "\\u00";
      out += kSamlHexDigits[c >> 4];
      out += kSamlHexDigits[c & 15];
    }
    return out;
  }

  // The compact user record that the page stores in sessionStorage. It is JSON first and is then
  // escaped a second time by scriptStringEscape, because it stands inside a script string.
  std::string samlUserJSON(const sessionUser& user)
  {
    nlohmann::ordered_json value;
    value["email"] = user.Email;
    value["id"] = user.ID;
    value["name"] = user.Name;
    value["role"] = user.Admin ? "admin" : "user";
    std::string text = gatewayJSONText(value);
    text.pop_back();
    return text;
  }

  // The token, user and target are placed as script strings, so the caller hands them over
  // unescaped. The nonce goes in as it is and must equal the one in the Content-Security-Policy
  // header, or the browser will not run the script. The catch lets the redirect happen even when
  // sessionStorage is unavailable, and replace keeps this page out of the browser's history.
  std::string samlCallbackPage(std::string_view token, std::string_view userJSON, std::string_view target,
                               std::string_view nonce)
  {
    // The template is fixed; only these four places take values, each
    // escaped for where it stands (the nonce is base64url).
    static constexpr std::array<std::string_view, 5> pieces = {
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body><script nonce=\"",
      "\">\ntry {\n  sessionStorage.setItem(\"tessary_session_token\", \"",
      "\");\n  sessionStorage.setItem(\"tessary_session_user\", \"",
      "\");\n  sessionStorage.setItem(\"tessary_session_method\", \"saml\");\n} catch (e) {}\n"
      "window.location.replace(\"",
      "\");\n</script></body></html>\n"};
    std::string page;
    page += pieces[0];
    page += nonce;
    page += pieces[1];
    page += scriptStringEscape(token);
    page += pieces[2];
    page += scriptStringEscape(userJSON);
    page += pieces[3];
    page += scriptStringEscape(target);
    page += pieces[4];
    return page;
  }

  SamlRequestIds::SamlRequestIds(size_t maxEntries, Clock clock) : m_maxEntries(maxEntries), m_clock(std::move(clock))
  {
  }

  // An empty clock means the steady clock, which does not jump when the system time is set; a
  // caller may pass its own clock to control expiry.
  std::chrono::steady_clock::time_point SamlRequestIds::now() const
  {
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
  }

  // Remembers an identifier until its lifetime ends. False means the table is full of live ones,
  // and login then answers 503 rather than pushing out somebody else's sign-in.
  bool SamlRequestIds::issue(const std::string& id)
  {
    const auto t = now();
    std::lock_guard lock(m_mutex);
    // Expired entries are cleared only when the table is full, so the usual call does not walk
    // through it. The second test then sees whether that made room.
    if (m_expiry.size() >= m_maxEntries)
      std::erase_if(m_expiry, [t](const auto& entry) { return entry.second < t; });
    if (m_expiry.size() >= m_maxEntries)
      return false;
    m_expiry[id] = t + kLifetime;
    return true;
  }

  // Looks up and removes under one lock, so of two answers carrying the same identifier only one
  // can succeed. An expired entry is removed too, but reported as false.
  bool SamlRequestIds::consume(const std::string& id)
  {
    const auto t = now();
    std::lock_guard lock(m_mutex);
    const auto it = m_expiry.find(id);
    if (it == m_expiry.end())
      return false;
    // The exact moment of expiry still counts as live, which matches the strict comparison that
    // issue uses for clearing.
    const bool live = !(it->second < t);
    m_expiry.erase(it);
    return live;
  }

  // Counts expired identifiers as well, as long as neither issue nor consume has removed them.
  size_t SamlRequestIds::size() const
  {
    std::lock_guard lock(m_mutex);
    return m_expiry.size();
  }

  // requestIds is kept by reference and must outlive this object. An api that failed to parse is
  // kept as an error: login does not need it and still works, while callback answers
  // "saml_upstream".
  SamlSignIn::SamlSignIn(SamlRequestIds& requestIds, SamlConfig config, std::expected<BackendTarget, std::string> api,
                         EstablishSession establish, std::chrono::steady_clock::duration upstreamTimeout)
    : m_requestIds(requestIds),
      m_config(std::move(config)),
      m_api(std::move(api)),
      m_establish(std::move(establish)),
      m_upstreamTimeout(upstreamTimeout)
  {
  }

  // Starts a sign-in: it packs the wanted target and the remember choice into the relay state,
  // builds the request and redirects to the identity provider. The identifier is recorded here and
  // also given to the browser as a cookie, since callback needs both.
  SamlAnswer SamlSignIn::login(const ProxyRequest& request)
  {
    if (!m_config.enabled)
      return samlJSONAnswer(404, "SAML SSO is not configured on this server");
    // The target is taken as asked for; callback passes it through sanitizeRedirect before the
    // browser is sent there.
    std::string target = samlFirstQueryValue(request.rawQuery(), "redirect").value_or("");
    if (target.empty())
      target = "/";
    const bool remember = samlFirstQueryValue(request.rawQuery(), "remember") == "true";
    const std::string relayState = samlRelayState(target, remember);

    const auto sp = buildSamlSP(m_config.spEntityID, samlAcsAddress(m_config.acsURL, m_config.externalURL));
    if (!sp)
      return samlJSONAnswer(500, "SAML configuration error: " + sp.error());
    const std::string id = newSamlRequestID();
    const std::string xml = samlAuthnRequestXML(*sp, id, m_config.idpTargetURL, samlIssueInstant());
    const auto location = samlRedirectURL(m_config.idpTargetURL, xml, relayState);
    if (!location)
      return samlJSONAnswer(500, "Failed to build SAML request: " + location.error());
    // Issued last, after everything that can fail on configuration, so that a failed login does
    // not occupy a place in the table until it expires.
    if (!m_requestIds.issue(id))
      return samlJSONAnswer(503, "SAML sign-in is busy; try again shortly");

    SamlAnswer answer{302, {}, {}};
    // insert adds a further Set-Cookie line each time; set would replace the one before and leave
    // only the last cookie.
    answer.headers.insert(http::field::set_cookie, samlCookie(kSamlRedirectCookie, target, 60));
    answer.headers.insert(http::field::set_cookie, samlCookie(kSamlRememberCookie, remember ? "true" : "false", 60));
    answer.headers.insert(http::field::set_cookie, samlCookie(kSamlRequestIdCookie, id, 300));
    answer.headers.set(http::field::location, *location);
    return answer;
  }

  // Finishes a sign-in: it reads the form, uses up the request identifier, lets the REST API judge
  // the SAML response and, on success, opens the session and returns the page that stores the
  // token. The response is only decoded here, not verified. Apart from the disabled case, the
  // refusals it returns lead back to the login page with a code.
  boost::asio::awaitable<SamlAnswer> SamlSignIn::callback(const ProxyRequest& request, RequestBody& body,
                                                          std::shared_ptr<RequestContext> context)
  {
    if (!m_config.enabled)
      co_return samlJSONAnswer(404, "SAML SSO is not configured on this server");

    // The form: the query must parse too, but only body fields count.
    if (!parseFormFields(request.rawQuery()))
      co_return samlLoginError("saml_parse");
    std::vector<std::pair<std::string, std::string>> fields;
    // Any other method or media type leaves the fields empty without reading the body, and the
    // request then ends as "saml_missing_response".
    const bool bodyMethod = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (bodyMethod && samlMediaType(request.headers[http::field::content_type]) == "application/x-www-form-urlencoded")
    {
      const auto text = co_await samlReadBody(body, kMaxCallbackBody);
      if (!text)
        co_return samlLoginError("saml_parse");
      auto parsed = parseFormFields(*text);
      if (!parsed)
        co_return samlLoginError("saml_parse");
      fields = std::move(*parsed);
    }
    // The first field of that name wins; a missing one gives an empty text, so callers cannot tell
    // it from one sent empty.
    const auto field = [&fields](std::string_view name) -> std::string {
      for (const auto& [key, value] : fields)
        if (key == name)
          return value;
      return {};
    };

    const std::string encoded = field("SAMLResponse");
    if (encoded.empty())
      co_return samlLoginError("saml_missing_response");
    const auto responseXml = decodeBase64Padded(encoded);
    if (!responseXml)
      co_return samlLoginError("saml_decode");

    samlRelay relay;
    // A relay state that does not parse falls back to the defaults instead of failing the sign-in,
    // because it carries nothing but the target and the remember choice.
    if (const std::string relayText = field("RelayState"); !relayText.empty())
      relay = parseSamlRelayState(relayText).value_or(samlRelay{});
    // The cookie can only switch remember on: a cookie with "false" leaves a true from the relay
    // state as it is.
    if (requestCookie(request.headers, kSamlRememberCookie) == "true")
      relay.remember = true;
    // The relay state came back through the browser and may have been changed on the way, so the
    // target is checked here, right before use. An empty or foreign target becomes "/".
    const std::string target = sanitizeRedirect(relay.target);

    // Only an identifier this gateway issued, live and not answered yet, is
    // passed on as the one the answer must reply to.
    const std::string expected = requestCookie(request.headers, kSamlRequestIdCookie).value_or("");
    // consume removes the identifier, so this stands after the form checks: a form that does not
    // decode leaves it usable. From here on it is spent, and a later failure, even of the REST
    // API, requires a new login.
    if (expected.empty() || !m_requestIds.consume(expected))
    {
      proxyLogger().warning("SamlSignIn::callback # refused an answer to a request this gateway did not issue, "
                            "or that expired or was answered already");
      co_return samlLoginError("saml_rejected");
    }

    if (!m_api)
    {
      proxyLogger().error("SamlSignIn::callback # the REST base address does not parse: " + m_api.error());
      co_return samlLoginError("saml_upstream");
    }
    // The REST API gets the identifier as inResponseTo, so that it can match the response to this
    // very request.
    nlohmann::ordered_json call;
    call["inResponseTo"] = expected;
    call["remember"] = relay.remember;
    call["responseXml"] = *responseXml;
    // The replace handler is needed here because the decoded response may hold bytes that are not
    // UTF-8, on which dump would throw. Moving the context into the call ties it to the browser's
    // request.
    auto upstream = co_await postUpstreamJSON(*m_api, "/api/v1/users/login/saml",
                                              call.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                              request.remoteIp, {}, m_upstreamTimeout, std::move(context));
    if (!upstream)
    {
      proxyLogger().warning("SamlSignIn::callback # the REST API's SAML sign-in failed: " + upstream.error());
      co_return samlLoginError("saml_upstream");
    }
    if (upstream->status < 200 || upstream->status > 299)
    {
      // The REST API's refusal texts are short; a long body is cut.
      proxyLogger().logError("SamlSignIn::callback # SAML callback rejected by validator (status %v): %v",
                             upstream->status, std::string_view(upstream->body).substr(0, 1024));
      co_return samlLoginError("saml_rejected");
    }

    const auto signedIn = parseUpstreamLoginResponse(upstream->body);
    if (!signedIn)
      co_return samlLoginError("saml_malformed");

    // A new session: the identifier the browser had before is deleted.
    SamlAnswer answer{200, {}, {}};
    // The session is opened only after the upstream answer has been parsed, so no refusal above
    // leaves a session behind. The headers are passed in to receive what goes with it, and the
    // three helper cookies are then cleared.
    m_establish(answer.headers, request, relay.remember, *signedIn);
    for (const auto name : {kSamlRedirectCookie, kSamlRememberCookie, kSamlRequestIdCookie})
      answer.headers.insert(http::field::set_cookie, clearedCookieValue(name));
    // Fresh for each answer; 18 bytes divide evenly by three and give 24 characters without
    // padding.
    const std::string nonce = base64Url(randomBytesOrDie(18));
    answer.headers.set(http::field::content_type, "text/html; charset=utf-8");
    // The page contains the session token, so it must not be kept in a cache. The policy below
    // forbids every source and allows only the one script that carries the nonce.
    answer.headers.set(http::field::cache_control, "no-store");
    answer.headers.set("Referrer-Policy", "no-referrer");
    answer.headers.set("Content-Security-Policy", "default-src 'none'; script-src 'nonce-" + nonce +
                                                    "'; base-uri 'none'; form-action 'none'; "
                                                    "frame-ancestors 'none'");
    answer.body = samlCallbackPage(signedIn->Token, samlUserJSON(signedIn->User), target, nonce);
    co_return answer;
  }

  // An answer without a body, such as a redirect, states a length of 0 and is finished by hand;
  // one with a body goes through writeSimple.
  boost::asio::awaitable<void> writeSamlAnswer(Exchange& exchange, const SamlAnswer& answer)
  {
    http::fields headers = answer.headers;
    if (answer.body.empty())
    {
      headers.set(http::field::content_length, "0");
      co_await exchange.writer.writeHead(answer.status, headers);
      co_await exchange.writer.finish();
      co_return;
    }
    // The type is copied into a string before the field is erased, as a view into the headers
    // would dangle. It is erased because writeSimple receives it as an argument of its own.
    const std::string contentType(headers[http::field::content_type]);
    headers.erase(http::field::content_type);
    co_await writeSimple(exchange.writer, answer.status, contentType, answer.body, &headers);
  }

  namespace
  {
    /// What the SAML routes of one gateway share: the identifiers issued,
    /// kept as long as the gateway's router holds the routes.
    struct SamlRoutesState
    {
      // The gateway's settings are copied here, so changes made to them after the routes are
      // registered do not reach the sign-in; only establishSession is called on the gateway
      // itself.
      explicit SamlRoutesState(authGateway& gateway)
        : signIn(
            requestIds,
            SamlConfig{gateway.samlEnabled, gateway.idpTargetURL, gateway.spEntityID, gateway.acsURL, gateway.extURL},
            gateway.apiTarget,
            // The gateway owns the router that holds these routes, so
            // it outlives them.
            [&gateway](http::fields& response, const ProxyRequest& request, bool remember,
                       const upstreamLoginResponse& login) {
              gateway.establishSession(response, request, remember, login);
            },
            gateway.upstreamTimeout)
      {
      }

      // Must stay declared before signIn, which holds a reference to it: members are built in this
      // order and destroyed in reverse.
      SamlRequestIds requestIds;
      SamlSignIn signIn;
    };
  }

  void registerSamlRoutes(authGateway& gateway)
  {
    // All handlers share this one state, as an identifier issued by the login route must be found
    // by the callback routes. Each handler holds a reference count, so the state lives as long as
    // the last of them.
    const auto state = std::make_shared<SamlRoutesState>(gateway);
    gateway.mux.handle("/auth/saml/login",
                       gateway.withCsrf([state](Exchange& exchange) -> boost::asio::awaitable<void> {
                         co_await writeSamlAnswer(exchange, state->signIn.login(exchange.request));
                       }));
    // The identity provider's form posts the callbacks from its own site:
    // no origin or CSRF check applies to them.
    const GatewayHandler callback = [state](Exchange& exchange) -> boost::asio::awaitable<void> {
      const SamlAnswer answer =
        co_await state->signIn.callback(exchange.request, exchange.body, boundToBrowser(exchange));
      co_await writeSamlAnswer(exchange, answer);
    };
    // Both callback addresses run the same handler on the same table, so an identifier used up at
    // one is spent at the other too.
    gateway.mux.handle("/auth/saml/callback", callback);
    gateway.mux.handle(std::string(kSamlDefaultAcsPath), callback);
  }
}
