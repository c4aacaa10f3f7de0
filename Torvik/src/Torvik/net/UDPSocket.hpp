// UDPSocket.hpp - a datagram socket, connected for sending or bound for receiving.
#pragma once

#include <Torvik/formats/BinaryStream.hpp>

#include <memory>

class QString;

namespace Torvik
{
  /// A blocking UDP socket, opened either with `openClient` (connected; it can
  /// `write`) or with `openServer` (bound; it receives). Objects are used in
  /// place: they are neither copied nor moved. Waits for readiness last at
  /// most 5000 ms at a time before they are renewed. Another thread may
  /// `close` the socket while a thread waits in `read`: the reader is woken
  /// and `close` returns once it has left, so that the descriptor number is
  /// never reused under it.
  class UDPSocket : public BinaryStream
  {
  public:
    UDPSocket();
    /// Adopts a descriptor; the port is 0.
    explicit UDPSocket(int fd);
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;
    ~UDPSocket() override;

    /// Connects a datagram socket to host:port (IPv4). Returns 0 or a socket
    /// error code.
    int openClient(const char* host, int port);
    /// Binds a datagram socket to host:port (IPv4, address reuse); a null
    /// host binds the loopback address only. Returns 0 or a socket error code.
    int openServer(int port, const char* host = nullptr);

    /// Reads datagrams into `buffer`, at most 32767 bytes per datagram.
    /// Without `wait` and `readAll` it returns 0 at once unless data is
    /// readable. Without `readAll` it returns after the first datagram; with
    /// it, it goes on until `bytes` are read. Returns the count read, or -1
    /// for a closed socket or a negative count.
    virtual int read(void* buffer, int bytes, bool wait, bool readAll);

    // BinaryStream
    /// The four-argument read without `readAll`.
    int read(void* buffer, int bytes, bool wait) override;
    /// Sends the bytes as datagrams of at most 32767 bytes. Returns the count
    /// sent; -1 for a closed socket, a negative count or a socket opened with
    /// `openServer`; 0 for a count of 0.
    int write(const void* buffer, int bytes) override;
    /// Sends the bytes as exactly one datagram (at most 65507 bytes, the
    /// largest UDP payload over IPv4), for protocols whose readers take one
    /// datagram as one message. Returns the count sent; -1 for a closed or
    /// bound socket, a negative or too large count, or a failed send.
    int writeDatagram(const void* buffer, int bytes);
    /// Whether a datagram is readable within the wait, taken in whole
    /// milliseconds (truncated). 4294967295 waits without limit.
    bool isPendingInput(unsigned waitMicroSeconds) override;
    /// False when not open.
    bool close() override;
    bool isOpen() const override;

    /// False when not open or when the system refuses the size.
    bool setReceiveBufferSize(int size);

    /// A UDP port from 1024 to 32767 that can be bound on 0.0.0.0 and
    /// 127.0.0.1 at the moment of the call; see TCPServerSocket::randomOpenTCPPort.
    static int randomOpenUDPPort();

  private:
    class D;
    std::unique_ptr<D> d;
  };
} // namespace Torvik
