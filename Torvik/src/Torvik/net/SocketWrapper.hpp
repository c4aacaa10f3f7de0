// SocketWrapper.hpp - start-up of the socket library and texts of socket errors.
//
// These functions lie outside the Torvik namespace: other libraries call them
// by these names for their own error texts.
#pragma once

namespace SocketWrapper
{
  /// Starts the socket library once per process; every socket constructor
  /// calls it. Returns whether the library is started. (POSIX sockets need no
  /// start-up, so this only records that it was asked for.)
  bool startup();

  /// The system's message text for a socket error code, without line breaks.
  /// The text lives in a per-thread buffer of 1024 bytes that stays valid until
  /// the same thread calls this again.
  const char* strerror(int code);
} // namespace SocketWrapper
