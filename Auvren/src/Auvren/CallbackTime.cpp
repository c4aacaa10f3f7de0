/*
 * Turns the host's stream times into the moment each 128-frame block reaches the output, and
 * reports underflows and unexpected sample rates. It must be called once per block, since each
 * call moves the clock's frame count on. Output times are counted in frames from an anchor, which
 * keeps jitter in the host's times out of them.
 */
#include <Auvren/CallbackTime.hpp>

#include <Auvren/AudioLogPrivate.hpp>

#include <cmath>

namespace Auvren
{
  // Multiplying the whole part as an integer keeps precision for large values. Truncation is
  // toward zero, so -1.25 splits into -1 and -0.25 and both parts keep the sign.
  Torvik::TimeStamp secondsToTimeStamp(double seconds)
  {
    const double whole = std::trunc(seconds);
    const double fraction = seconds - whole;
    return Torvik::TimeStamp(static_cast<int64_t>(whole) * Torvik::TimeStamp::FRACTIONS_PER_SECOND +
                             static_cast<int64_t>(fraction * double(Torvik::TimeStamp::FRACTIONS_PER_SECOND)));
  }

  CallbackTime computeCallbackTime(CallbackClock& clock, double dacTime, double currentTime, unsigned long statusFlags,
                                   Torvik::TimeStamp now)
  {
    constexpr int block = 128;
    const bool reanchor = (statusFlags & (OutputUnderflowFlag | OutputOverflowFlag)) != 0;
    if (clock.underflows > 0)
      clock.framesSinceUnderflow += block;
    CallbackTime result;
    if (statusFlags & OutputUnderflowFlag)
    {
      result.flags |= 1;
      ++clock.underflows;
    }
    if (statusFlags & OutputOverflowFlag)
    {
      result.flags |= 2;
      audioLog(Torvik::Trace::WARNING, "DSPNetwork::callback # output overflow");
    }
    const uint64_t rate = static_cast<uint64_t>(clock.sampleRate > 0 ? clock.sampleRate : 44100);
    // The window opens with an underflow and spans 10 seconds of audio, 441000 frames at 44100.
    // The first report has no earlier one to measure from, so the rate check starts with the
    // second, and it takes two high readings in a row to warn.
    if (clock.underflows > 0 && clock.framesSinceUnderflow >= 10 * rate)
    {
      if (clock.lastReport.value() != 0)
      {
        const double elapsed =
          double((now - clock.lastReport).value()) / double(Torvik::TimeStamp::FRACTIONS_PER_SECOND);
        const int measured = elapsed > 0 ? int(double(clock.writePosition - clock.writeAtLastReport) / elapsed) : 0;
        if (measured > 50000)
        {
          if (++clock.rateWarnings >= 2)
            audioLog(Torvik::Trace::WARNING,
                     "DSPNetwork # Unexpected sample rate, current sample rate is %d, expected about %d", measured,
                     clock.sampleRate);
        }
        else
        {
          clock.rateWarnings = 0;
        }
      }
      clock.lastReport = now;
      audioLog(Torvik::Trace::WARNING, "DSPNetwork # %d output underflow errors in the last 10 seconds",
               clock.underflows);
      clock.underflows = 0;
      clock.framesSinceUnderflow = 0;
      clock.writeAtLastReport = clock.writePosition;
    }
    if (!(dacTime >= 1.0) && !std::isnan(dacTime))
    {
      result.latency = 0.03;
      if (clock.base.value() == 0 || reanchor)
      {
        clock.base = now + Torvik::TimeStamp(503316);
        clock.frames = 0;
      }
    }
    else
    {
      double latency = dacTime - currentTime;
      if (currentTime == 0.0)
        latency = dacTime - double(now.value()) / double(Torvik::TimeStamp::FRACTIONS_PER_SECOND);
      result.latency = latency;
      if (clock.base.value() == 0 || clock.frames > 60 * rate || reanchor)
      {
        clock.base = now + secondsToTimeStamp(latency);
        clock.frames = 0;
      }
    }
    // At 44100, the third block after an anchor has frames at 256 and so lies about 5.8 ms after
    // base.
    result.outputTime = clock.base + secondsToTimeStamp(double(clock.frames) / double(rate));
    clock.frames += block;
    return result;
  }
}
