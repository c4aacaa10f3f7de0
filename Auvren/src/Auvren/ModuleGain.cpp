/*
 * Multiplies each input by a gain that other threads may change. `prepare` fixes the channel count
 * that `process` loops over, so it has to succeed first.
 */
#include <Auvren/ModuleGain.hpp>

#include <algorithm>

namespace Auvren
{
  ModuleGain::ModuleGain() = default;

  bool ModuleGain::prepare(int& channelsIn, int& channelsOut)
  {
    if (channelsIn != channelsOut || channelsIn <= 0)
      return false;
    m_channels = channelsIn;
    return true;
  }

  void ModuleGain::process(float** in, float** out, int frames, const CallbackTime&)
  {
    if (!out)
      return;
    // Loaded once, so all channels of a block get the same gain.
    const float gain = m_gain.load();
    for (int c = 0; c < m_channels; ++c)
    {
      const float* src = in ? in[c] : nullptr;
      float* dst = out[c];
      if (!src)
      {
        std::fill(dst, dst + frames, 0.0f);
        continue;
      }
      for (int k = 0; k < frames; ++k)
        dst[k] = gain * src[k];
    }
  }
}
