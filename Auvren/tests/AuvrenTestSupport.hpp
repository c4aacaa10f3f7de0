// Helpers of the audio tests: an offline network driven block by block,
// modules with known output, and sound files written at test time.
#pragma once

#include <Auvren/CallbackTime.hpp>
#include <Auvren/DSPNetwork.hpp>
#include <Auvren/Module.hpp>
#include <Auvren/ModuleOutCollect.hpp>

#include <Torvik/formats/BinaryData.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace AuvrenTest
{
  /// A value at or below full scale that is never exactly zero.
  inline float tone(int channel, uint64_t frame)
  {
    const float v = float(std::sin(0.01 * double(frame) * double(channel + 1) + 0.3 * channel));
    return v == 0.0f ? 0.25f : v;
  }

  /// Writes tone(channel, frame) on every output and records what the network did to it.
  class ToneSource : public Auvren::Module
  {
  public:
    explicit ToneSource(const QByteArray& id, int outputs) : m_outputs(outputs) { setId(id); }
    ~ToneSource() override
    {
      if (destroyedOn)
        *destroyedOn = std::this_thread::get_id();
      if (destroyedFlag)
        destroyedFlag->store(true);
    }

    bool prepare(int&, int& out) override
    {
      ++prepares;
      out = m_outputs;
      return true;
    }
    void process(float**, float** out, int frames, const Auvren::CallbackTime&) override
    {
      ++processes;
      if (order)
        order->push_back(id());
      for (int c = 0; c < m_outputs; ++c)
        for (int k = 0; k < frames; ++k)
          out[c][k] = scale * tone(c, m_frame + uint64_t(k));
      m_frame += uint64_t(frames);
    }
    bool stop() override
    {
      ++stops;
      return true;
    }
    void eventProcess(const QByteArray& address, Torvik::BinaryData& data) override
    {
      QByteArray text;
      if (address.startsWith("text"))
        data.readString(text);
      events.push_back(address + (text.isEmpty() ? QByteArray() : ":" + text));
    }

    float scale = 1.0f;
    int prepares = 0;
    /// Read by the tests while the loop's thread runs the module.
    std::atomic<int> processes{0};
    int stops = 0;
    std::vector<QByteArray> events;
    std::vector<QByteArray>* order = nullptr;
    /// Set by the destructor to the thread it ran on, before the flag.
    std::thread::id* destroyedOn = nullptr;
    std::atomic<bool>* destroyedFlag = nullptr;

  private:
    int m_outputs;
    uint64_t m_frame = 0;
  };

  /// A fresh network with a test loop of `channels` channels; the collector
  /// writes into `out`, which has a guard zone after the block.
  struct OfflineNetwork
  {
    static constexpr size_t Guard = 4096;
    static constexpr float GuardValue = 12345.0f;

    explicit OfflineNetwork(int channels) : channels(channels)
    {
      network = Auvren::DSPNetwork::instance();
      network->startForTesting(channels);
      out.assign(size_t(channels) * 128 + Guard, GuardValue);
      network->collect()->setInterleavedBuffer(out.data());
    }
    ~OfflineNetwork() { network->flushAudioThreadWork(); }

    void cycle(int count = 1)
    {
      for (int i = 0; i < count; ++i)
      {
        network->doCycle(128, Auvren::CallbackTime{});
        history.insert(history.end(), out.begin(), out.begin() + long(channels) * 128);
      }
    }
    std::shared_ptr<Auvren::DSPNetwork::Item> add(std::shared_ptr<Auvren::Module> module, int target = -1,
                                                  bool usePanner = true)
    {
      auto item = std::make_shared<Auvren::DSPNetwork::Item>();
      item->setModule(std::move(module));
      item->setTargetChannel(target);
      item->setUsePanner(usePanner);
      network->addModule(item);
      return item;
    }
    bool guardIntact() const
    {
      for (size_t i = size_t(channels) * 128; i < out.size(); ++i)
        if (out[i] != GuardValue)
          return false;
      return true;
    }
    float at(uint64_t frame, int channel) const { return history[size_t(frame) * size_t(channels) + size_t(channel)]; }

    int channels;
    std::shared_ptr<Auvren::DSPNetwork> network;
    std::vector<float> out;
    std::vector<float> history;
  };

  /// Writes `frames` frames of tone() as a sound file of the given libsndfile
  /// format; false when libsndfile refuses.
  bool writeToneFile(const QString& path, int format, int channels, int sampleRate, int frames);

  /// Reads a whole sound file as floats (interleaved); empty when it does not open.
  std::vector<float> readSoundFile(const QString& path, int* channels = nullptr, int* sampleRate = nullptr);

  /// A temporary HOME holding an ALSA configuration with the output PCM
  /// "auvren_out" (writing `outRaw()`) and the capture PCM "auvren_in"
  /// (reading `inRaw()`), installed once per process before PortAudio starts.
  struct AlsaFiles
  {
    static const AlsaFiles& instance();
    QString home;
    QString outRaw() const { return home + "/out.raw"; }
    QString inRaw() const { return home + "/in.raw"; }
  };
}
