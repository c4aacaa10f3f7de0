// Auvren/AudioLoop.hpp - what drives the network's cycles.
#pragma once

#include <cstdint>

namespace Auvren
{
  /// The network holds one; the loop calls `DSPNetwork::doCycle(128, time)`
  /// once per block from its real-time thread.
  class AudioLoop
  {
  public:
    virtual ~AudioLoop();
    virtual bool start(int sampleRate, int channels) = 0;
    virtual bool stop() = 0;
    virtual bool isRunning() const = 0;
    /// Output channels over all devices (0 while stopped).
    virtual uint64_t outChannels() const = 0;
  };
}
