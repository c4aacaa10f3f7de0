// Auvren/ModuleBufferPlayer.hpp - plays audio that another thread pushes into rings.
//
// One single-producer single-consumer ring of 22050 samples per channel.
// Every 3 seconds the player drops what lies beyond the latency bound, so a
// producer that runs ahead is pulled back to it.
#pragma once

#include <Auvren/Module.hpp>

#include <Torvik/memory/BlockRingBuffer.hpp>

#include <memory>
#include <string>
#include <vector>

class QString;

namespace Auvren
{
  class ModuleBufferPlayer : public Module
  {
  public:
    /// The id becomes the name, a point and a process-wide sequence number.
    explicit ModuleBufferPlayer(const std::string& name);
    explicit ModuleBufferPlayer(const QByteArray& name);
    explicit ModuleBufferPlayer(const QString& name);
    explicit ModuleBufferPlayer(const char* name);
    ~ModuleBufferPlayer() override;

    /// Not while `process` may run: set it before queueing the player (or
    /// take it out of the network and queue it again).
    void setChannelCount(int channels);
    int channelCount() const;
    std::vector<Torvik::BlockRingBuffer<float>>& buffers();
    void setGain(float gain);
    float gain() const;
    void setMaxLatency(float seconds);
    float maxLatency() const;

    /// No inputs; one output per channel; false while there are no channels.
    bool prepare(int& channelsIn, int& channelsOut) override;
    void process(float** in, float** out, int frames, const CallbackTime& time) override;

  private:
    struct D;
    std::unique_ptr<D> m_d;
  };
}
