// reverse_proxy/gateway/Csrf.cpp - CSRF tokens and the checks that use them.
#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/gateway/Csrf.hpp>
#include <reverse_proxy/gateway/OriginGuard.hpp>
#include <reverse_proxy/gateway/Session.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace reverse_proxy
{
  namespace
  {
    // 32 base64url characters carry 24 of the MAC's 32 bytes, 192 bits. Cookies already in
    // browsers stop verifying when this length changes.
    constexpr size_t kCsrfMacLength = 32;

    // A missing header reads as an empty view. The view points into `headers` and must not outlive
    // a change to them.
    std::string_view csrfHeaderValue(const http::fields& headers, std::string_view name)
    {
      const auto value = headers[name];
      return {value.data(), value.size()};
    }

    // Prefixes as the public handler matches them ("/api/dashboardX" is
    // forwarded too), so nothing it forwards escapes the check.
    bool csrfUnder(std::string_view path, std::string_view prefix) { return path.starts_with(prefix); }

    // A browser attaches the cookie by itself, but only a script that can read the cookie can copy
    // it into the header, so equality of the two is the real test. An empty header fails before
    // any HMAC of it is made.
    bool csrfTokenEchoed(const ProxyRequest& request, std::string_view secret)
    {
      const auto cookie = currentCsrf(request.headers, secret);
      const std::string_view header = csrfHeaderValue(request.headers, kCsrfHeader);
      return cookie && !header.empty() && verifyCsrfToken(header, secret) && header == *cookie;
    }
  }

  std::string randomHexSecret()
  {
    static constexpr char digits[] = "0123456789abcdef";
    const std::string bytes = randomBytesOrDie(32);
    std::string out;
    out.reserve(64);
    // Read as unsigned so that the shift cannot give a negative index: byte 0xa7 becomes "a7",
    // high half first.
    for (const unsigned char c : bytes)
    {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }

  // With nothing configured each call returns a different secret, so the result has to be kept and
  // shared: a token minted under one does not verify under another.
  std::string gatewaySecret(std::string_view configured)
  {
    if (!configured.empty())
      return std::string(configured);
    proxyLogger().warning("reverse-proxy: no session-secret configured; using a random per-boot secret");
    return randomHexSecret();
  }

  std::string csrfHmac(std::string_view randomPart, std::string_view secret)
  {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty key is passed as a valid pointer: HMAC takes a null key as
    // "keep the previous key".
    static const unsigned char emptyKey = 0;
    const void* key = secret.empty() ? static_cast<const void*>(&emptyKey) : secret.data();
    if (HMAC(EVP_sha256(), key, int(secret.size()), reinterpret_cast<const unsigned char*>(randomPart.data()),
             randomPart.size(), mac, &length) == nullptr)
      return {};
    return base64Url(std::string_view(reinterpret_cast<const char*>(mac), length)).substr(0, kCsrfMacLength);
  }

  std::expected<std::string, std::string> mintCsrfToken(std::string_view secret)
  {
    // 24 is a multiple of 3, so the bytes fill their 32 base64url characters exactly, with no
    // padding.
    std::string bytes(24, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size())) != 1)
      return std::unexpected(std::string("the cryptographic random source failed"));
    const std::string randomPart = base64Url(bytes);
    return randomPart + "." + csrfHmac(randomPart, secret);
  }

  bool verifyCsrfToken(std::string_view token, std::string_view secret)
  {
    // The base64url alphabet has no '.', so the first one ends the random part. "abc", ".abc" and
    // "abc." are refused before any HMAC.
    const size_t dot = token.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot == token.size() - 1)
      return false;
    const std::string expected = csrfHmac(token.substr(0, dot), secret);
    const std::string_view given = token.substr(dot + 1);
    // csrfHmac gives an empty string when HMAC fails, which this refuses. Equal lengths also keep
    // the comparison below inside both buffers.
    if (expected.size() != kCsrfMacLength || given.size() != expected.size())
      return false;
    return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
  }

  std::string csrfCookieValue(std::string_view token, bool secure)
  {
    std::string out = std::string(kCsrfCookie) + "=" + std::string(token) + "; Path=/";
    if (secure)
      out += "; Secure";
    out += "; SameSite=Lax";
    return out;
  }

  std::optional<std::string> currentCsrf(const http::fields& request, std::string_view secret)
  {
    auto cookie = requestCookie(request, kCsrfCookie);
    if (!cookie || !verifyCsrfToken(*cookie, secret))
      return std::nullopt;
    return cookie;
  }

  CsrfDecision withCsrfCheck(ProxyRequest& request, std::string_view secret, bool secure)
  {
    CsrfDecision decision;
    // Checked ahead of the mint, so a request refused for its origin gets no fresh cookie.
    if (originBlocked(request))
    {
      decision.status = 403;
      decision.message = kCrossOriginMessage;
      return decision;
    }
    if (!currentCsrf(request.headers, secret))
    {
      // When the random source fails the request goes on without a cookie; the check below then
      // refuses it if it needs one.
      if (const auto token = mintCsrfToken(secret))
      {
        decision.setCookie = csrfCookieValue(*token, secure);
        request.headers.insert(http::field::cookie, std::string(kCsrfCookie) + "=" + *token);
      }
    }
    const std::string path = decodedPath(request);
    // A first POST without a cookie is refused even though a token was just minted, as its header
    // cannot match it. The 403 carries that cookie, so the page's next try can succeed.
    if (isStateChanging(request.method) && path.starts_with("/auth") && !csrfExempt(path) &&
        !csrfTokenEchoed(request, secret))
    {
      decision.status = 403;
      decision.message = kCsrfInvalidMessage;
    }
    return decision;
  }

  bool cookieAuthenticated(const ProxyRequest& request)
  {
    if (!isStateChanging(request.method))
      return false;
    const std::string path = decodedPath(request);
    // Decided before "Private-Token" is looked at: here a request with that header is still
    // checked, while under "/api/v1" the header takes it out of the check.
    if (csrfUnder(path, "/api/dashboard"))
      return true;
    if (!csrfUnder(path, "/api/v1"))
      return false;
    return requestCookie(request.headers, kTessarySessionCookie).has_value() &&
           csrfHeaderValue(request.headers, "Private-Token").empty();
  }

  std::optional<std::string_view> cookieAuthRefusal(const ProxyRequest& request, std::string_view secret)
  {
    if (!cookieAuthenticated(request))
      return std::nullopt;
    // Origin comes first, so a request failing both tests gets the cross-origin message. The views
    // returned refer to constants and stay valid after the request.
    if (originMismatch(request))
      return kCrossOriginMessage;
    if (!csrfTokenEchoed(request, secret))
      return kCsrfInvalidMessage;
    return std::nullopt;
  }
}
