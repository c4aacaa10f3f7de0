/*
 * Mixes the routed mono inputs into the loop's interleaved output buffer and limits the sum.
 * `prepare` fixes the input and channel counts `process` relies on, and `eventProcess` edits the
 * mapping list between blocks; these run on the audio thread, which uses mappings and limiters
 * without a lock. The last output frame is shared with other threads and has its own lock. A block
 * is cleared, summed, limited, dispatched to the taps and sampled for `lastSample` in that order,
 * so taps and readers get the limited signal.
 */
#include <Auvren/ModuleOutCollect.hpp>

#include <Auvren/AudioLoop.hpp>
#include <Auvren/DSPNetwork.hpp>
#include <Auvren/LookAheadLimiter.hpp>
#include <Auvren/OutputTapDispatcher.hpp>

#include <Auvren/AudioLogPrivate.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/sync/Guard.hpp>

#include <QtCore/QByteArray>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Auvren
{
  namespace
  {
    // A log level of 0 is amplitude 1.0, full scale for float samples.
    constexpr float Threshold = 0.0f;
    // Delays the output by 29 samples. It must stay within the limiter's 64-sample lines and below
    // its silence limit of 40.
    constexpr int LookAhead = 30;
    constexpr int Release = 20000;
  }

  ModuleOutCollect::ModuleOutCollect(DSPNetwork* network) : m_network(network)
  {
    if (const char* sub = std::getenv("AUVREN_SUBWOOFER"))
    {
      // `atoi` turns text that is not a number into 0, which selects the first channel.
      m_subwoofer = std::atoi(sub);
      Torvik::Trace::info("ModuleOutCollect::ModuleOutCollect # Subwoofer channel set to %d", m_subwoofer);
    }
  }

  ModuleOutCollect::~ModuleOutCollect() = default;

  bool ModuleOutCollect::prepare(int& channelsIn, int& channelsOut)
  {
    // Mapping i describes input i for the mappings the network made. A
    // control sender may add or drop mappings without inputs, so the input
    // count is kept as resolved (a changed count would end the process) and
    // `process` reads no input beyond it.
    m_inputCount = size_t(std::max(channelsIn, 0));
    // The collector needs no network buffers for output, since it writes straight into the loop's
    // buffer.
    channelsOut = 0;
    uint64_t count = 0;
    if (m_network && m_network->audioLoop())
      count = m_network->audioLoop()->outChannels();
    if (const char* forced = std::getenv("AUVREN_FORCE_CHANNELS"))
    {
      // The loop's buffers hold outChannels channels per frame: a larger
      // count would write past them, so it is clamped; 0 or less keeps the
      // loop's count.
      const long value = std::atol(forced);
      if (value > 0)
      {
        const uint64_t clamped = std::min<uint64_t>(uint64_t(value), count);
        audioLog(Torvik::Trace::INFO, "ModuleOutCollect::prepare # forcing channel count to %ld", long(clamped));
        count = clamped;
      }
    }
    m_channels = count;
    {
      // `lastSample` may be copying the vector on another thread while this resizes it.
      Torvik::Guard guard(m_lastLock);
      m_lastSample.resize(size_t(count), 0.0f);
    }
    audioLog(Torvik::Trace::DEBUG, "ModuleOutCollect::prepare # %d", int(count));
    return true;
  }

  void ModuleOutCollect::process(float** in, float**, int frames, const CallbackTime&)
  {
    float* buffer = m_buffer;
    if (!buffer)
      return;
    const size_t C = size_t(m_channels);
    const size_t n = size_t(std::max(frames, 0));
    // The mix below only adds, so old samples have to go first.
    std::memset(buffer, 0, sizeof(float) * C * n);
    const bool subwoofer = m_subwoofer >= 0 && size_t(m_subwoofer) < C;
    // Mapping i belongs to input i, and either list may be longer: 3 mappings with 2 inputs mix 2.
    const size_t mapped = std::min(m_mappings.size(), m_inputCount);
    for (size_t i = 0; i < mapped; ++i)
    {
      const float* input = in ? in[i] : nullptr;
      if (!input)
        continue;
      const int target = m_mappings[i].targetChannel;
      if (target >= 0 && size_t(target) < C)
      {
        // Frames are interleaved: with 2 channels, frame 3 of target 1 is at index 7.
        for (size_t k = 0; k < n; ++k)
          buffer[k * C + size_t(target)] += input[k];
      }
      else
      {
        ++m_skipped;
      }
      // The subwoofer gets every connected input, even one whose own target is out of range and
      // was counted as skipped.
      if (subwoofer)
        for (size_t k = 0; k < n; ++k)
          buffer[k * C + size_t(m_subwoofer)] += input[k];
    }
    // A changed channel count resets all limiters, as their delayed samples and gains belong to
    // the old layout.
    if (m_limiters.size() != C)
    {
      m_limiters.resize(C);
      for (auto& limiter : m_limiters)
        limiter.reset();
    }
    for (size_t k = 0; k < n; ++k)
      for (size_t c = 0; c < C; ++c)
        buffer[k * C + c] = m_limiters[c].process(buffer[k * C + c], Threshold, LookAhead, Release);
    if (m_network)
      m_network->outputTaps().dispatch(buffer, int(C), int(n), m_network->sampleRate());
    // Only tried, so a reader copying the frame cannot hold up the audio thread; on failure the
    // previous frame stays for this block.
    if (n > 0 && m_lastLock.tryLock())
    {
      if (m_lastSample.size() == C)
        std::memcpy(m_lastSample.data(), buffer + (n - 1) * C, sizeof(float) * C);
      m_lastLock.unlock();
    }
  }

  std::vector<float> ModuleOutCollect::lastSample() const
  {
    Torvik::Guard guard(m_lastLock);
    return m_lastSample;
  }

  // Each message starts with a module id string, even where the address does not use it. Mapping
  // messages add source and target channel. Every branch must read exactly its own arguments, or
  // the next message in the batch would be read from the wrong position.
  void ModuleOutCollect::eventProcess(const QByteArray& address, Torvik::BinaryData& data)
  {
    QByteArray moduleId;
    const bool idOk = data.readString(moduleId);
    if (address == "subwooferchannel")
    {
      bool ok = false;
      const int channel = data.readInt32(&ok);
      // A missing channel number selects channel 0.
      m_subwoofer = ok ? channel : 0;
      return;
    }
    // Drops every mapping of the module and returns before the two integers are read, because this
    // message has none.
    if (address == "removemappings")
    {
      for (auto it = m_mappings.begin(); it != m_mappings.end();)
      {
        if (it->moduleId == moduleId)
        {
          audioLog(Torvik::Trace::DEBUG, "ModuleOutCollect::control # dropping connection to %s:%d",
                   moduleId.constData(), it->sourceChannel);
          // Later mappings move down one index, so the inputs have to lose the same entries to
          // stay paired.
          it = m_mappings.erase(it);
        }
        else
        {
          ++it;
        }
      }
      return;
    }
    bool sourceOk = false;
    bool targetOk = false;
    const int source = data.readInt32(&sourceOk);
    const int target = data.readInt32(&targetOk);
    audioLog(Torvik::Trace::DEBUG, "ModuleOutCollect::control # %s", address.constData());
    if (!idOk || !sourceOk || !targetOk)
    {
      audioLog(Torvik::Trace::ERROR, "ModuleOutCollect::control # Could not parse control # %s", moduleId.constData());
      return;
    }
    if (address == "newmapping")
    {
      audioLog(Torvik::Trace::DEBUG, "ModuleOutCollect::control # newmapping %s %d -> %d", moduleId.constData(), source,
               target);
      // Appended without a duplicate check; its position decides which input it describes.
      m_mappings.push_back(Mapping{moduleId, source, target});
      return;
    }
    if (address == "removemapping")
    {
      for (auto it = m_mappings.begin(); it != m_mappings.end(); ++it)
      {
        if (it->moduleId == moduleId && it->sourceChannel == source && it->targetChannel == target)
        {
          // Removes the first match only, so a mapping added twice needs two messages. Returning
          // at once also avoids using the iterator that `erase` invalidated.
          m_mappings.erase(it);
          return;
        }
      }
      audioLog(Torvik::Trace::ERROR, "ModuleOutCollect::control # Could not erase mapping # %s:%d -> %d",
               moduleId.constData(), source, target);
      return;
    }
    audioLog(Torvik::Trace::ERROR, "ModuleOutCollect::control # No param \"%s\"", address.constData());
  }
}
