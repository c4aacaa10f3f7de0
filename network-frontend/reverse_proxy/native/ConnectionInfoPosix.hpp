// reverse_proxy/native/ConnectionInfoPosix.hpp - the Linux layer of the proxied
// connections' measurement: how many bytes still wait for a forwarded
// native client.
//
// Every accepted socket of the public port gets a ClientTransport
// (wrapConn). Bytes towards the client first wait in the forwarder's own
// queue, whose size the forwarder reports here; what the kernel still holds
// (SIOCOUTQ) is added when the engine's transport asks. The socket's
// TCP_NOTSENT_LOWAT keeps the kernel's unsent part small, so the bytes that
// wait are mostly the proxy's own and the transport can pace itself by
// them. Once the socket is closed the connection cannot be measured.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace reverse_proxy
{
  struct OverlappedInfo;

  /// Bytes of unsent data the kernel may hold for a client socket before
  /// the socket stops taking more (TCP_NOTSENT_LOWAT).
  inline constexpr int clientNotSentLowWater = 128 * 1024;

  class ClientTransport
  {
  public:
    /// Over the accepted socket `fd`, which stays owned by its socket
    /// object; sets its TCP_NOTSENT_LOWAT.
    explicit ClientTransport(int fd);

    /// Bytes waiting in the proxy's own queue towards the client.
    void addQueued(int64_t bytes) { m_queued.fetch_add(bytes, std::memory_order_relaxed); }
    void removeQueued(int64_t bytes) { m_queued.fetch_sub(bytes, std::memory_order_relaxed); }
    [[nodiscard]] int64_t queued() const { return m_queued.load(std::memory_order_relaxed); }

    /// Call before the socket is closed: later measurements answer nothing,
    /// and a descriptor number the system hands out again is never asked.
    void socketClosing();

    /// (buffered, ideal backlog), or nothing when the socket is closed or
    /// cannot be asked.
    [[nodiscard]] std::optional<OverlappedInfo> getInfo() const;

  private:
    mutable std::mutex m_mutex;
    int m_fd;
    std::atomic<int64_t> m_queued{0};
  };

  /// wrapConn: the transport of an accepted socket.
  [[nodiscard]] std::shared_ptr<ClientTransport> wrapConn(int fd);
}
