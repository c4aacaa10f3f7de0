// Auvren/LookAheadLimiter.hpp - the collector's per-channel peak limiter.
//
// Levels and gains are natural logarithms. A sample leaves L - 1 samples
// after it entered; the gain falls linearly (in the log domain) during the
// look-ahead so that a peak leaves at the threshold or below, holds for R
// samples and recovers towards the held peak over R samples. After more than
// 40 exact zeros in a row the limiter passes zeros through untouched.
#pragma once

#include <Torvik/memory/RingBuffer.hpp>

namespace Auvren
{
  class LookAheadLimiter
  {
  public:
    LookAheadLimiter();
    /// Lines zeroed (positions kept), hold 1, peaks, gain and slope 0, no
    /// ramp, silence limit 40; the silence count stays.
    void reset();
    /// One sample through the limiter with threshold `t` (log), look-ahead
    /// `lookAhead` (at most 64) and release `release` samples.
    float process(float x, float t, int lookAhead, int release);

    float gain() const { return m_gain; }

  private:
    Torvik::RingBufferDelay<float> m_delay;
    Torvik::RingBufferDelay<float> m_level;
    int m_hold = 1;
    float m_peakA = 0;
    float m_peakB = 0;
    float m_gain = 0;
    float m_slope = 0;
    unsigned m_rampRemaining = 0;
    unsigned m_silenceLimit = 40;
    unsigned m_silenceCount = 0;
  };
}
