// SocketPosixPrivate.hpp - readiness waits shared by the socket classes.
//
// Not part of the library's interface: only the socket sources include it.
#pragma once

#include <Torvik/time/WaitTime.hpp>

namespace Torvik::SocketPosix
{
  /// Longest single wait for readiness; a waiting thread re-checks whether
  /// another thread closed its socket at least this often.
  constexpr int maxWaitMs = 5000;
  /// Largest piece handed to one send or receive call.
  constexpr int maxPiece = 32767;

  /// Waits up to `timeoutMs` (-1 without limit) for `events` on `fd`,
  /// resuming after interruptions with the time still left. Returns the
  /// ready events (0 on time-out), or -1 with errno set when the wait failed.
  int waitFor(int fd, short events, int timeoutMs);

  /// A wait in microseconds as poll milliseconds: WAIT_WITHOUT_LIMIT means
  /// without limit (-1); otherwise truncated, or rounded up when `roundUp`.
  int toPollMs(unsigned waitMicroSeconds, bool roundUp);

  /// errno, or -1 when it is 0, so that a failure never reads as success.
  int lastErrorCode();
} // namespace Torvik::SocketPosix
