/*
 * Puts each sample and its log level into two parallel delay lines, so the gain can start falling
 * before a loud sample comes out. A call stores the sample, plans a slope, updates the held peak,
 * adds the slope to the gain and scales the outgoing sample, in that order. Gain, peaks and delay
 * lines carry over between calls, so every channel needs its own object.
 */
#include <Auvren/LookAheadLimiter.hpp>

#include <algorithm>
#include <cmath>

namespace Auvren
{
  LookAheadLimiter::LookAheadLimiter() : m_delay(64), m_level(64) {}

  void LookAheadLimiter::reset()
  {
    m_delay.resize(64);
    m_level.resize(64);
    m_hold = 1;
    m_peakA = m_peakB = m_gain = m_slope = 0;
    m_rampRemaining = 0;
    m_silenceLimit = 40;
  }

  float LookAheadLimiter::process(float x, float t, int lookAhead, int release)
  {
    if (x == 0.0f)
    {
      // Skipped zeros do not advance the delay lines, so the limit must exceed the look-ahead:
      // with 30, the last non-zero sample is out before 40 zeros have passed.
      if (++m_silenceCount > m_silenceLimit)
        return x;
    }
    else
    {
      m_silenceCount = 0;
    }
    const int L = lookAhead;
    m_delay.put(x);
    const float level = std::log(std::max(1e-10f, std::fabs(x)));
    const float e = std::max(t, level);
    m_level.put(e);

    bool replanned = false;
    bool attack = false;
    if (m_rampRemaining != 0)
    {
      if (float(L - 1) * m_slope + m_gain > t - e)
      {
        m_slope = (t - e - m_gain) / float(L - 1);
        m_rampRemaining = unsigned(L - 1);
        replanned = true;
      }
      else
      {
        --m_rampRemaining;
      }
    }
    if (!replanned)
    {
      m_slope = 0;
      float h = 0;
      // Looks for the steepest slope any waiting sample needs. With t = 0 and gain 0, an amplitude
      // of 2 (level 0.693) at off = 30 gives -0.0231 per sample, so the gain is -0.693 as it
      // leaves and the output is 1.
      for (int off = 1; off <= L; ++off)
      {
        // The level stored off steps after the sample that leaves now.
        const float req = t - m_level.get(uint32_t(L - off));
        if (h * float(off) + m_gain > req)
        {
          h = (req - m_gain) / float(off);
          m_slope = h;
          m_rampRemaining = unsigned(off - 1);
          attack = true;
        }
      }
    }
    const float outgoing = m_delay.get(uint32_t(L - 1));
    const float leaving = m_level.get(uint32_t(L - 1));

    float q;
    if (--m_hold == 0)
    {
      // The hold ran out without a higher peak, so the runner-up seen meanwhile takes over instead
      // of the gain recovering fully.
      m_peakA = m_peakB;
      m_peakB = t;
      m_hold = release;
    }
    if (leaving > m_peakA)
    {
      m_peakB = m_peakA;
      m_peakA = leaving;
      m_hold = release;
      q = leaving;
    }
    else
    {
      if (leaving > m_peakB)
        m_peakB = leaving;
      q = m_peakA;
    }
    // Recomputed per sample, this covers 1/release of the remaining distance each time, so
    // recovery slows as it nears the target.
    if (!replanned && !attack)
      m_slope = (t - q - m_gain) / float(release);
    m_gain += m_slope;
    return std::exp(m_gain) * outgoing;
  }
}
