// Auvren/ModuleOutCollect.hpp - the last module of the network.
//
// Mixes the mapped module outputs onto the device channels of one
// interleaved block, feeds an optional subwoofer channel with the sum of
// everything it mixes, limits every channel to full scale with a 30-sample
// look-ahead (so the output is 29 samples late), hands the block to the
// output taps and keeps its last frame.
#pragma once

#include <Auvren/Module.hpp>

#include <Torvik/sync/Mutex.hpp>

#include <memory>
#include <vector>

namespace Auvren
{
  class DSPNetwork;
  class LookAheadLimiter;

  class ModuleOutCollect : public Module
  {
  public:
    struct Mapping
    {
      QByteArray moduleId;
      int sourceChannel = 0;
      int targetChannel = 0;
    };

    explicit ModuleOutCollect(DSPNetwork* network);
    ~ModuleOutCollect() override;

    /// Keeps the resolved inputs, no outputs; the channel count is the loop's
    /// `outChannels`, or `AUVREN_FORCE_CHANNELS` clamped to it.
    bool prepare(int& channelsIn, int& channelsOut) override;
    void process(float** in, float** out, int frames, const CallbackTime& time) override;
    /// "newmapping", "removemapping", "removemappings", "subwooferchannel".
    void eventProcess(const QByteArray& address, Torvik::BinaryData& data) override;

    uint64_t channels() const { return m_channels; }
    int subwooferChannel() const { return m_subwoofer; }
    /// The destination of the next blocks (null: nothing is written).
    void setInterleavedBuffer(float* buffer) { m_buffer = buffer; }
    /// A consistent copy of the last frame written (empty before `prepare`).
    std::vector<float> lastSample() const;
    std::vector<Mapping> mappings() const { return m_mappings; }
    /// Samples of mappings whose target lay outside the frame, skipped.
    uint64_t skippedTargets() const { return m_skipped; }

  private:
    uint64_t m_channels = 0;
    int m_subwoofer = -1;
    DSPNetwork* m_network;
    float* m_buffer = nullptr;
    std::vector<LookAheadLimiter> m_limiters;
    std::vector<Mapping> m_mappings;
    std::vector<float> m_lastSample;
    mutable Torvik::Mutex m_lastLock;
    uint64_t m_skipped = 0;
    size_t m_inputCount = 0;
  };
}
