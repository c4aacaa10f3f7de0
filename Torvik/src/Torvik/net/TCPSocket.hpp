// TCPSocket.hpp - a connected, blocking TCP stream.
#pragma once

#include <Torvik/base/NotCopyable.hpp>
#include <Torvik/formats/BinaryStream.hpp>

#include <cstdint>
#include <memory>

class QString;

namespace Torvik
{
  /// A connected stream for code that runs its own reader and writer threads.
  /// One thread uses an object at a time, except that another thread may
  /// `close` it while a thread waits in `read` or `write`: the call then
  /// returns the bytes it has without an error message, and `close` returns
  /// only once no other thread is inside a call on the socket, so that the
  /// descriptor number is never reused under a waiting thread. Transfers go through the system
  /// in pieces of at most 32767 bytes; waits for readiness last at most
  /// 5000 ms at a time before they are renewed. Nothing throws: failures are
  /// results (a code, false or -1) and are logged.
  class TCPSocket : public BinaryStream, public Patterns::NotCopyable
  {
  public:
    /// Read modes of the non-virtual `read`.
    enum Flags
    {
      /// Return what can be read without waiting.
      ReadNonBlocking = 0,
      /// Wait until the first bytes arrive, then take only what is there.
      ReadWaitFirst = 1,
      /// Wait until the requested count is complete.
      ReadWaitAll = 2,
    };

    TCPSocket();
    /// Adopts a connected descriptor (as `TCPServerSocket::accept` does) and
    /// applies the remembered settings to it.
    explicit TCPSocket(int fd);
    /// Takes the other socket's state; the source is left empty and closed.
    TCPSocket(TCPSocket&& other) noexcept;
    /// Exchanges the two sockets' states.
    TCPSocket& operator=(TCPSocket&& other) noexcept;
    ~TCPSocket() override;

    /// Connects to host:port (IPv4), closing any open connection first and
    /// resetting the byte counters. Returns 0 or a socket error code.
    int open(const char* host, int port);

    /// Remember the setting; when open, apply it now (false when that
    /// fails), otherwise it is applied by the next successful `open`.
    bool setNoDelay(bool noDelay);
    bool setSendTimeout(int milliseconds);

    /// Reads up to `bytes` bytes in the given mode. Returns the count read,
    /// or -1 for a closed socket or a count below 1. The peer closing the
    /// connection, or a read error, closes this socket and returns what was
    /// read before.
    int read(void* buffer, int bytes, Flags flags);

    // BinaryStream
    /// `waitfull` reads as ReadWaitAll, otherwise as ReadNonBlocking.
    int read(void* buffer, int bytes, bool waitfull) override;
    /// Sends all bytes unless the send time-out or an error stops it early;
    /// the time-out (to the millisecond) bounds the whole call, however many
    /// pieces it takes. Returns the count sent, or -1 for a closed socket or
    /// a count below 1.
    int write(const void* buffer, int bytes) override;
    /// Whether data (or the end of the stream) is readable within the wait,
    /// taken in whole milliseconds but at least 1 ms unless it is 0.
    /// 4294967295 waits without limit.
    bool isPendingInput(unsigned waitMicroSeconds) override;
    /// True when closed, or when the connection shows an error, a reset, or
    /// the peer's orderly close or half-close (it sends no more).
    bool isHungUp() const override;
    /// False when there was nothing to close.
    bool close() override;
    bool isOpen() const override;

    int port() const;
    /// Empty for an adopted or moved-from socket.
    const QString& host() const;
    /// The descriptor, -1 when closed.
    int fd() const;
    /// Bytes received and sent since the last `open`; they wrap at 2^32.
    uint32_t rxBytes() const;
    uint32_t txBytes() const;

  private:
    class D;
    std::unique_ptr<D> d;
  };
} // namespace Torvik
