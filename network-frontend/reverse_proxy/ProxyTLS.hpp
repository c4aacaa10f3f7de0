// reverse_proxy/ProxyTLS.hpp - TLS termination on the public port.
//
// The TLS configuration in force (gTlsConfig) is a server context built from
// the configured certificate, chain and key: TLS 1.2 at least, the groups
// X25519, P-256, P-384 and P-521 in that order of preference, for TLS 1.2
// the ECDHE suites with AES-256-GCM and AES-128-GCM (ECDSA and RSA) and
// ECDHE-RSA with AES-256-CBC (TLS 1.3 keeps its standard suites), buffers
// released while a connection idles, and ALPN offering "h2" and
// "http/1.1" (HTTP/2 inside TLS is served only where "h2" was negotiated).
// A load builds a new context and swaps it in only when it succeeded, so a
// failed reload leaves the old certificate serving; a context in force is
// never changed, and a connection keeps the one it started with.
#pragma once

#include <reverse_proxy/ConnectionAdmission.hpp>
#include <reverse_proxy/ProxyHTTP.hpp>
#include <reverse_proxy/ProxyTessary.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string_view>

namespace reverse_proxy
{
  /// The zero-terminated text a TLS client gets while no TLS configuration
  /// is in force.
  inline constexpr std::string_view sslRefusal =
    std::string_view("Error:This Tessary Connect server doesn't support SSL connections\0", 66);

  /// LoadTLSConfig: true when the configuration in force suits the published
  /// settings (TLS off, or loaded now); false outside a run or when loading
  /// failed (logged).
  [[nodiscard]] bool loadTLSConfigNow();

  /// The configuration in force, or null.
  [[nodiscard]] std::shared_ptr<boost::asio::ssl::context> currentTlsConfig();

  /// Drops the configuration in force, so that a test starts as a process
  /// that never loaded one.
  void forgetTlsConfig();

  /// A socket whose unread bytes begin with a TLS handshake: served with the
  /// configuration in force, then classified again (native to the engine,
  /// anything else to the HTTP server as a TLS connection). It keeps its
  /// place among the waiters (`ticket`) until its first decrypted bytes
  /// came.
  void decryptTLSAndProxy(tessaryTCPConn conn, boost::asio::ip::tcp::socket socket, PeekTicketPtr ticket);
}
