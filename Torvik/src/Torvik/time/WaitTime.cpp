// Torvik/time/WaitTime.cpp - the monotonic clock of the waits and due times.
#include <Torvik/time/WaitTime.hpp>

#include <chrono>

namespace Torvik
{
  int64_t monotonicNs() noexcept
  {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
  }
}
