// Tandel/base/RateBucket.hpp - a token bucket for the requests of one
// connection: one second's worth of the rate at once, then at that rate.
// The bounds on cheap requests that each make the server work (flushes,
// document lists) take their tokens here.
#pragma once

#include <algorithm>
#include <chrono>

namespace Tandel
{
  class RateBucket
  {
  public:
    using Clock = std::chrono::steady_clock;

    /// Takes one token for a request at `now`, at `perSecond` requests per
    /// second (the bucket holds one second's worth); false when none is left.
    /// The bucket starts full at the first request.
    bool take(int perSecond, Clock::time_point now = Clock::now())
    {
      const double capacity = double(perSecond);
      if (m_tokens < 0.0)
        m_tokens = capacity;
      else
        m_tokens = std::min(capacity, m_tokens + std::chrono::duration<double>(now - m_stamp).count() * capacity);
      m_stamp = now;
      if (m_tokens < 1.0)
        return false;
      m_tokens -= 1.0;
      return true;
    }

  private:
    /// Requests that may still come now, as of `m_stamp`; negative before
    /// the first request.
    double m_tokens = -1.0;
    Clock::time_point m_stamp;
  };
} // namespace Tandel
