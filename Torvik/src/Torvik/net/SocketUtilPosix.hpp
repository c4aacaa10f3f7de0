// SocketUtilPosix.hpp - resolving an address and binding or connecting to it.
#pragma once

class QString;

namespace Torvik
{
  class SocketUtilPosix
  {
  public:
    SocketUtilPosix() = delete;

    /// Looks up `host` and `port` with the given family, socket type, protocol
    /// and lookup flags, then binds (with address reuse) or connects a
    /// close-on-exec socket to the first address that works. A null host
    /// resolves to the loopback address. Returns 0 with `fd` set and
    /// `errorText` empty; otherwise the code of the last failure (-1 for a
    /// failed lookup or when the system gave no code), `fd` -1 and a text
    /// saying what failed.
    static int bindOrConnectSocket(int& fd, const char* host, int port, QString& errorText, bool bind, int family,
                                   int socketType, int protocol, int lookupFlags);
  };
} // namespace Torvik
