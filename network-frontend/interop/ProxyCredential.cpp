/*
 * Makes two independent random texts, each on first use, and checks a presented text against one
 * of them or against a configured alternative. Both checks go through the same matching helper and
 * differ only in which of the two texts they pass.
 */
#include <interop/ProxyCredential.hpp>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

namespace interop
{
  namespace
  {
    std::string makeCredential()
    {
      std::array<uint8_t, 32> bytes{};
      size_t got = 0;
      // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
      // continues from the bytes already received until all 32 are filled.
      while (got < bytes.size())
      {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
        {
          // Without randomness no credential could be trusted: a start-up
          // failure of the machine, not of a peer.
          std::fputs("interop::proxyCredential # the system gives no random bytes\n", stderr);
          std::abort();
        }
        got += size_t(n);
      }
      static const char hex[] = "0123456789abcdef";
      std::string text;
      text.reserve(bytes.size() * 2);
      for (const uint8_t byte : bytes)
      {
        text += hex[byte >> 4];
        text += hex[byte & 15];
      }
      return text;
    }

    bool same(std::string_view a, std::string_view b)
    {
      if (a.size() != b.size())
        return false;
      // Differences are gathered over the full length instead of returning at the first one, so
      // the running time does not show how many leading characters match. Only a length mismatch
      // returns early.
      unsigned char difference = 0;
      for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
      return difference == 0;
    }

    // An empty text never matches, and an empty configured text leaves the process's own as the
    // only accepted one.
    bool matches(std::string_view text, const std::string& own, std::string_view configured)
    {
      return !text.empty() && (same(text, own) || (!configured.empty() && same(text, configured)));
    }
  }

  const std::string& proxyCredential()
  {
    // The static local is initialised once, even when threads make the first call together, so
    // later calls return the same text.
    static const std::string credential = makeCredential();
    return credential;
  }

  const std::string& gatewayCredential()
  {
    static const std::string credential = makeCredential();
    return credential;
  }

  bool isProxyCredential(std::string_view text, std::string_view configured)
  {
    return matches(text, proxyCredential(), configured);
  }

  bool isGatewayCredential(std::string_view text, std::string_view configured)
  {
    return matches(text, gatewayCredential(), configured);
  }
}
