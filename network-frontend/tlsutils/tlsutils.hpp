// tlsutils/tlsutils.hpp - the certificate and key a TLS server presents.
//
// loadX509KeyPair reads the configured certificate, chain and key files
// (PEM) into the DER certificates of the chain, leaf first, and the private
// key, which must belong to the leaf. The chain file is optional. The
// reverse proxy loads its TLS configuration with it and installs the pair
// into its TLS context with installKeyPair.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

struct evp_pkey_st;
struct ssl_ctx_st;

namespace tlsutils
{
  struct EvpPkeyFree
  {
    void operator()(evp_pkey_st* key) const;
  };
  using EvpPkeyPtr = std::unique_ptr<evp_pkey_st, EvpPkeyFree>;

  struct X509KeyPair
  {
    /// DER certificates: the server's own first, then its chain.
    std::vector<std::vector<uint8_t>> certificates;
    EvpPkeyPtr privateKey;
  };

  /// The largest certificate, chain or key file read.
  inline constexpr uint64_t maxKeyPairFileBytes = 16ull << 20;

  /// Reads `certFile` and `keyFile` (an error when either cannot be read)
  /// and `chainFile` (skipped when empty or unreadable), whose text follows
  /// the certificate's on a line of its own. The key may be PKCS #1 or
  /// PKCS #8 RSA, SEC 1 or PKCS #8 EC, or PKCS #8 Ed25519; encrypted keys are
  /// refused. The error is the failing step with OpenSSL's message.
  [[nodiscard]] std::expected<X509KeyPair, std::string>
  loadX509KeyPair(const std::string& certFile, const std::string& chainFile, const std::string& keyFile);

  /// Makes `pair` the certificate, chain and key of `ctx`; OpenSSL's message
  /// on failure. Meant for a fresh context: OpenSSL keeps one certificate
  /// per key type, so installing an EC pair into a context that holds an
  /// RSA one would leave the RSA one in use as well. A reload builds a new
  /// context and swaps it in only when this succeeded.
  [[nodiscard]] std::expected<void, std::string> installKeyPair(ssl_ctx_st* ctx, const X509KeyPair& pair);
}
