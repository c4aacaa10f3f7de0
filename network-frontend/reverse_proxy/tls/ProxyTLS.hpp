// reverse_proxy/tls/ProxyTLS.hpp - TLS termination on the public port.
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
// never changed, and a connection keeps the one it started with. Session
// tickets (TLS 1.3 and 1.2) let a returning client resume without the
// certificate's signature; their keys live with the context.
//
// Full handshakes of client addresses that have completed none (within a
// day, of the last 65,536 such addresses) share a budget of processor time:
// a quarter of the cores, at least a quarter of one and at most one whole
// core (HandshakeBudget). Past it, they wait their turn, one address after
// the other, within the handshake's deadline; addresses that completed one
// go on at once. A flood of ClientHellos so takes at most that share, and a
// new address waits for at most one handshake of each address ahead of it.
#pragma once

#include <reverse_proxy/admission/ConnectionAdmission.hpp>
#include <reverse_proxy/core/ProxyHTTP.hpp>
#include <reverse_proxy/native/ProxyTessary.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace reverse_proxy
{
  /// The zero-terminated text a TLS client gets while no TLS configuration
  /// is in force.
  inline constexpr std::string_view sslRefusal =
    std::string_view("Error:This Tessary Connect server doesn't support SSL connections\0", 66);

  /// The processor time that full handshakes of new client addresses may
  /// take, and the turns of those that wait for it. Thread-safe.
  class HandshakeBudget
  {
  public:
    using Clock = std::chrono::steady_clock;

    /// `cpuPerSecond`: processor seconds a second; the budget holds at most
    /// `burst` of them. Waiters are started from `executor`'s thread.
    HandshakeBudget(boost::asio::any_io_executor executor, double cpuPerSecond,
                    std::chrono::milliseconds burst = std::chrono::milliseconds(50));
    ~HandshakeBudget();
    HandshakeBudget(const HandshakeBudget&) = delete;
    HandshakeBudget& operator=(const HandshakeBudget&) = delete;

    /// One handshake's dealings with the budget.
    struct Pass
    {
      std::string address;
      /// The processor time charged when it started (0: not charged).
      std::chrono::nanoseconds charged{0};
    };
    using PassPtr = std::shared_ptr<Pass>;

    /// Starts the handshake of `pass` now (an address that completed one,
    /// or the budget has room and nobody waits) or in its address's turn
    /// once the budget has refilled; `start` is called without a lock held
    /// and only while `abandoned` is false.
    void enter(const PassPtr& pass, std::shared_ptr<std::atomic<bool>> abandoned, std::function<void()> start);
    /// The handshake of `pass` ended after `cpu` of processor time: the
    /// charge is set right, and a completed one makes its address known.
    void left(const PassPtr& pass, bool completed, std::chrono::nanoseconds cpu);

    /// The address completed a handshake within a day.
    [[nodiscard]] bool isKnown(const std::string& address);
    /// Handshakes waiting for their turn.
    [[nodiscard]] size_t waiting() const;
    /// Handshakes started by the budget of new addresses so far.
    [[nodiscard]] uint64_t started() const;

  private:
    struct D;
    std::shared_ptr<D> d;
  };

  /// The budget of the public port (a quarter of the cores, at least a
  /// quarter and at most one whole core).
  [[nodiscard]] HandshakeBudget& handshakeBudget();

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
