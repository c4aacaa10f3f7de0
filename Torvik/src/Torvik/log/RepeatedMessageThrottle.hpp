// Torvik/log/RepeatedMessageThrottle.hpp - thins out a message that repeats without end.
#pragma once

#include <atomic>
#include <cstdint>

namespace Torvik::Trace
{
  /// Counts the occurrences of one message: the first `first` are reported in
  /// full, after that every `interval`-th as a summary, the rest not at all.
  class RepeatedMessageThrottle
  {
  public:
    enum Action
    {
      LogWithDetails = 0,
      LogSummary = 1,
      Suppress = 2,
    };

    /// An interval of 0 is taken as 1.
    RepeatedMessageThrottle(unsigned first, unsigned interval);

    /// Counts one occurrence (one atomic increment) and says what to do with it.
    Action next();
    /// The occurrences counted so far.
    uint64_t count() const;

  private:
    std::atomic<uint64_t> m_count{0};
    uint32_t m_first;
    uint32_t m_interval;
  };
}
