// TCPServerSocket.hpp - a listening TCP socket, and free TCP ports.
#pragma once

#include <memory>

class QString;

namespace Torvik
{
  class TCPSocket;

  /// A blocking listening socket. Another thread may `close` it while a thread
  /// waits in `accept`; the accept then returns null without a message, and
  /// `close` returns once it has left.
  class TCPServerSocket
  {
  public:
    TCPServerSocket();
    ~TCPServerSocket();
    TCPServerSocket(const TCPServerSocket&) = delete;
    TCPServerSocket& operator=(const TCPServerSocket&) = delete;

    /// Binds host:port (IPv4, with address reuse) and listens with `backlog`.
    /// A null host binds the loopback address only; "0.0.0.0" binds every
    /// interface. Closes any open socket first. Returns 0 or a socket error code.
    int open(const char* host, int port, int backlog);
    /// False when not open.
    bool close();
    /// Whether a connection can be accepted within the wait, rounded up to
    /// whole milliseconds. 4294967295 waits without limit.
    bool isPendingConnection(unsigned waitMicroSeconds);
    /// Blocks until a connection arrives; the caller owns the new socket.
    /// Null when not open, when another thread closed this socket, or on
    /// failure.
    [[nodiscard]] TCPSocket* accept();

    bool isOpen() const;
    int port() const;
    QString host() const;
    /// The descriptor, -1 when closed.
    int socket() const;
    /// Hands the descriptor to the caller and forgets it; host and port stay.
    [[nodiscard]] int takeSocket();

    /// A TCP port from 1024 to 32767 that is free on 0.0.0.0 and 127.0.0.1 at
    /// the moment of the call. Processes of one user share a counter, so that
    /// processes started together receive different ports. The port may be
    /// taken by anyone before the caller binds it: bind it at once.
    static int randomOpenTCPPort();

  private:
    class D;
    std::unique_ptr<D> d;
  };
} // namespace Torvik
