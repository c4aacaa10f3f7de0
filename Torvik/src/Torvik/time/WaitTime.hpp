// Torvik/time/WaitTime.hpp - the wait value "without limit" and the monotonic clock.
#pragma once

#include <cstdint>

namespace Torvik
{
  /// The wait value that every wait of the system (condition waits, socket
  /// waits, thread joins) takes as "without limit". Mapped explicitly: taken
  /// as a count of milliseconds it would be a wait of about 49 days.
  inline constexpr uint32_t WAIT_WITHOUT_LIMIT = 4294967295u;

  /// Nanoseconds on the monotonic clock, which is never set back: due times,
  /// time-outs and watchdog deadlines are kept in it. Callable from any thread.
  [[nodiscard]] int64_t monotonicNs() noexcept;
}
