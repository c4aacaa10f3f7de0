// Auvren/ModuleGain.hpp - scales its channels by one gain.
#pragma once

#include <Auvren/Module.hpp>

#include <atomic>

namespace Auvren
{
  class ModuleGain : public Module
  {
  public:
    ModuleGain();
    /// True only for equal, positive counts; then the channel count follows them.
    bool prepare(int& channelsIn, int& channelsOut) override;
    /// A missing input channel gives silence on its output.
    void process(float** in, float** out, int frames, const CallbackTime& time) override;
    /// Takes effect from the next block, without interpolation; any thread.
    void setGainInstant(float gain) { m_gain.store(gain); }
    float gain() const { return m_gain.load(); }
    int channelCount() const { return m_channels; }

  private:
    int m_channels = 1;
    std::atomic<float> m_gain{1.0f};
  };
}
