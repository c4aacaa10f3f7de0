/*
 * Plays samples from one ring per channel, filling up with silence when a ring runs short.
 * `process` also watches how full the first ring stays over a window and trims the surplus from
 * every ring, which bounds the delay. Gain and latency bound are atomics that may change while it
 * plays; the channel list is not protected and has to stay fixed meanwhile.
 */
#include <Auvren/ModuleBufferPlayer.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace Auvren
{
  namespace
  {
    std::atomic<int> s_sequence{0};
    constexpr int BufferSamples = 22050;
    constexpr int Window = 132300;
  }

  struct ModuleBufferPlayer::D
  {
    std::atomic<float> gain{1.0f};
    int channels = 0;
    std::vector<Torvik::BlockRingBuffer<float>> buffers;
    // In samples: 882 is 20 ms at 44100 Hz.
    std::atomic<int> maxLatency{882};
    int lowestFill = 0;
    int windowCount = 0;
  };

  ModuleBufferPlayer::ModuleBufferPlayer(const std::string& name) : m_d(std::make_unique<D>())
  {
    // The counter keeps ids apart when names repeat: two players named "voice" may become
    // "voice.0" and "voice.1".
    setId(QByteArray::fromStdString(name) + '.' + QByteArray::number(s_sequence.fetch_add(1)));
  }
  ModuleBufferPlayer::ModuleBufferPlayer(const QByteArray& name) : ModuleBufferPlayer(name.toStdString()) {}
  ModuleBufferPlayer::ModuleBufferPlayer(const QString& name) : ModuleBufferPlayer(name.toStdString()) {}
  ModuleBufferPlayer::ModuleBufferPlayer(const char* name) : ModuleBufferPlayer(std::string(name ? name : "")) {}
  ModuleBufferPlayer::~ModuleBufferPlayer() = default;

  void ModuleBufferPlayer::setChannelCount(int channels)
  {
    channels = std::max(channels, 0);
    m_d->channels = channels;
    if (size_t(channels) < m_d->buffers.size())
      m_d->buffers.erase(m_d->buffers.begin() + channels, m_d->buffers.end());
    while (m_d->buffers.size() < size_t(channels))
      m_d->buffers.emplace_back(BufferSamples);
  }

  int ModuleBufferPlayer::channelCount() const { return m_d->channels; }
  std::vector<Torvik::BlockRingBuffer<float>>& ModuleBufferPlayer::buffers() { return m_d->buffers; }
  void ModuleBufferPlayer::setGain(float gain) { m_d->gain = gain; }
  float ModuleBufferPlayer::gain() const { return m_d->gain.load(); }
  void ModuleBufferPlayer::setMaxLatency(float seconds) { m_d->maxLatency = int(std::lround(seconds * 44100.0)); }
  float ModuleBufferPlayer::maxLatency() const { return float(m_d->maxLatency.load()) / 44100.0f; }

  bool ModuleBufferPlayer::prepare(int& channelsIn, int& channelsOut)
  {
    // Refusing zero channels here also matters for `process`, which reads the first ring's fill
    // level.
    if (m_d->channels <= 0)
      return false;
    channelsIn = 0;
    channelsOut = m_d->channels;
    return true;
  }

  void ModuleBufferPlayer::process(float**, float** out, int frames, const CallbackTime&)
  {
    D& d = *m_d;
    if (d.channels <= 0 || !out)
      return;
    // The first ring stands for all of them, so the producer has to push the same number of
    // samples to every channel.
    const int a = d.buffers[0].available();
    if (d.windowCount == 0)
    {
      d.lowestFill = a;
      d.windowCount = frames;
    }
    else
    {
      d.lowestFill = std::min(d.lowestFill, a);
      d.windowCount += frames;
    }
    if (d.windowCount >= Window)
    {
      d.windowCount = 0;
      // The lowest fill is what lay unused during the whole window, so dropping from it leaves no
      // gap. With a lowest fill of 2000 and a limit of 882, each ring loses 1118 samples. At 128
      // frames a block, a window closes after 1034 blocks.
      const int limit = d.maxLatency.load();
      if (d.lowestFill > limit)
        for (auto& buffer : d.buffers)
          buffer.consume(d.lowestFill - limit);
    }
    const float gain = d.gain.load();
    for (int c = 0; c < d.channels; ++c)
    {
      auto& buffer = d.buffers[size_t(c)];
      float* o = out[c];
      const int b = std::min(buffer.available(), frames);
      if (std::fabs(double(gain) - 1.0) < 0.001)
      {
        // A gain within 0.001 of 1 is treated as 1 and copied unscaled.
        buffer.read(o, b);
      }
      else if (gain < 0.001f)
      {
        // Muted audio is still consumed, otherwise the rings would fill and playback would resume
        // late. Negative gains land here too, so they mute rather than invert.
        buffer.consume(b);
        std::fill(o, o + b, 0.0f);
      }
      else
      {
        int done = 0;
        // `readPointer` yields one contiguous run at a time, so a block may take several passes.
        while (done < b)
        {
          int run = 0;
          const float* src = buffer.readPointer(run);
          run = std::min(run, b - done);
          for (int k = 0; k < run; ++k)
            o[done + k] = gain * src[k];
          buffer.consume(run);
          done += run;
        }
      }
      // An underrun must be written as silence because the output buffer still holds old samples.
      std::fill(o + b, o + frames, 0.0f);
    }
  }
}
