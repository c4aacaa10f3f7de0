// TestSupport/LoopbackListener.hpp - TCP listeners on 127.0.0.1 that fail
// loudly, so that a test never goes on with port 0 when listening failed.
#pragma once

#include <cstdint>
#include <memory>

class QTcpServer;

namespace TestSupport
{
  /// A TCP socket (close-on-exec) bound to 127.0.0.1 and listening, for
  /// tests that accept on the raw descriptor (threads without an event loop).
  /// Every failure throws std::runtime_error naming the address and the
  /// system's reason; inside a test, GoogleTest reports it as a failure.
  class LoopbackListener
  {
  public:
    /// Listens on `port`, or on a free port that the system picks when 0.
    explicit LoopbackListener(uint16_t port = 0, int backlog = 16);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    /// The port listened on; never 0.
    [[nodiscard]] uint16_t port() const;
    /// The listening descriptor, owned by this object.
    [[nodiscard]] int descriptor() const;

    /// Makes `server` listen on 127.0.0.1:`port` (0: a free one) and returns
    /// the port it got; throws std::runtime_error with the server's error
    /// text when it cannot listen.
    static uint16_t listen(QTcpServer& server, uint16_t port = 0);

  private:
    struct D;
    std::unique_ptr<D> d;
  };
} // namespace TestSupport
