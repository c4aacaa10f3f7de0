// Auvren/OutputTap.hpp - a receiver of the final mix.
#pragma once

namespace Auvren
{
  /// Gets each mixed block on the audio thread, one read-only array per
  /// channel, valid only during the call. Must not add or remove taps from
  /// `processOutput`.
  class OutputTap
  {
  public:
    virtual ~OutputTap();
    virtual void processOutput(const float* const* channels, int channelCount, int frames, int sampleRate) = 0;
  };
}
