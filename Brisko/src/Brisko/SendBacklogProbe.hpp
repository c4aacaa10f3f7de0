// Brisko/SendBacklogProbe.hpp - how many bytes a transport may write in its next round.
//
// Compares the bytes already on their way (queued in Qt and in the kernel)
// with the connection's ideal send backlog. When the connection is the
// engine's end of a native client reached through the reverse proxy of the
// network front end, the proxy's socket towards the client is the bottleneck,
// and the probe asks the front end for that socket's figures instead.
#pragma once

#include <memory>

class QIODevice;

namespace Brisko
{
  class SendBacklogProbe
  {
  public:
    /// The front end's C export (interop/NetworkFrontend.h).
    using ReverseProxyInfoFunction = int (*)(int port, int* buffered, unsigned* idealBacklog);

    static constexpr unsigned DEFAULT_IDEAL_BACKLOG = 131072;
    static constexpr int MIN_WRITE_SPACE = 16384;
    static constexpr int MAX_WRITE_SPACE = 524288;

    explicit SendBacklogProbe(QIODevice* device);
    ~SendBacklogProbe();

    SendBacklogProbe(const SendBacklogProbe&) = delete;
    SendBacklogProbe& operator=(const SendBacklogProbe&) = delete;

    /// Takes fresh figures; run before every write round.
    void update();
    /// Bytes that may be written now (after the last update).
    [[nodiscard]] int writeSpace() const;
    /// The last ideal send backlog in bytes.
    [[nodiscard]] unsigned idealBacklog() const;

    /// Space for an ideal backlog and the bytes already buffered: 0 once
    /// the buffered bytes reach the ideal, otherwise the difference kept
    /// within MIN_WRITE_SPACE .. MAX_WRITE_SPACE.
    [[nodiscard]] static int writeSpaceFor(unsigned ideal, unsigned buffered);

    /// Replaces the function asked about proxied connections; null goes back
    /// to the front-end library's export (absent when that library is not
    /// loaded, in which case no connection counts as proxied). Any thread.
    static void setReverseProxyInfoFunction(ReverseProxyInfoFunction function);

  private:
    class D;
    std::unique_ptr<D> d;
  };

  /// The platform's view of one connected TCP socket: bytes the kernel still
  /// holds for it (not sent or not acknowledged) and the bandwidth-delay
  /// estimate of the connection. False when the descriptor cannot be asked.
  bool querySocketSendBacklog(long long descriptor, unsigned& queued, unsigned& ideal);
}
