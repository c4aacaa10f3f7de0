// Auvren/CallbackTime.hpp - the timing of one audio block.
#pragma once

#include <Torvik/time/TimeStamp.hpp>

#include <cstdint>

namespace Auvren
{
  /// Passed by const reference to `DSPNetwork::doCycle` and every module's `process`.
  struct CallbackTime
  {
    /// Wall-clock time at which the block's first frame reaches the output.
    Torvik::TimeStamp outputTime = 0;
    /// Seconds between the callback and that moment.
    double latency = 0.0;
    /// Bit 0: output underflow reported for this callback; bit 1: overflow.
    int flags = 0;
  };

  /// The clock an output loop keeps for `computeCallbackTime`: its sample rate,
  /// the frames it has produced, the clock base (0 = not set), the frames
  /// counted since the base, and the underflow report counters.
  struct CallbackClock
  {
    int sampleRate = 44100;
    uint64_t writePosition = 0;
    Torvik::TimeStamp base = 0;
    uint64_t frames = 0;
    int underflows = 0;
    uint64_t framesSinceUnderflow = 0;
    uint64_t writeAtLastReport = 0;
    int rateWarnings = 0;
    Torvik::TimeStamp lastReport = 0;
  };

  /// PortAudio's status flag values, as the loop hands them over.
  constexpr unsigned long OutputUnderflowFlag = 4;
  constexpr unsigned long OutputOverflowFlag = 8;

  /// The timing of the next 128-frame block from the host's output time
  /// `dacTime` and current time `currentTime` (seconds) and its status flags;
  /// `now` is the wall clock. Re-anchors after an underflow or overflow, and
  /// every minute of audio when the host reports output times; a host that
  /// reports none (dacTime below 1) gets a fixed latency of 0.03 s.
  CallbackTime computeCallbackTime(CallbackClock& clock, double dacTime, double currentTime, unsigned long statusFlags,
                                   Torvik::TimeStamp now);

  /// Seconds to TimeStamp units: whole seconds and the fraction, each truncated.
  Torvik::TimeStamp secondsToTimeStamp(double seconds);
}
