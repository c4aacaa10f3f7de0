#include <Screel/ndi/NdiApi.hpp>
#include <Screel/ndi/NdiOutput.hpp>
#include <Screel/ndi/NdiRuntime.hpp>

#include <Auvren/OutputTap.hpp>

#include <Torvik/sync/Condition.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/thread/Thread.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace Screel
{
  namespace
  {
    constexpr int NdiRingSamples = 11025;
    constexpr int NdiMaxChannels = 16;
    constexpr int NdiBlockSamples = 1024;

    void ndiSleepMs(int milliseconds)
    {
      if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
  }

  class NdiOutput::D : public Torvik::Thread
  {
  public:
    /// Shared by the tap (the one writer, on the audio thread) and the worker
    /// (the one reader). The positions and the format are atomics: each side
    /// publishes its ring accesses with a release store and sees the other's
    /// with an acquire load.
    struct AudioState
    {
      std::vector<float> ring = std::vector<float>(size_t(NdiMaxChannels) * NdiRingSamples, 0.0f);
      std::atomic<uint32_t> writePosition{0};
      std::atomic<uint32_t> readPosition{0};
      std::atomic<int> channels{0};
      std::atomic<int> sampleRate{0};
      std::atomic<int> formatGeneration{0};
      std::atomic<uint64_t> audioBlocksIn{0};
      std::atomic<uint64_t> audioOverflows{0};
      std::atomic<uint64_t> audioRejected{0};
    };

    class Tap : public Auvren::OutputTap
    {
    public:
      explicit Tap(std::shared_ptr<AudioState> state) : m_state(std::move(state)) {}

      void processOutput(const float* const* channels, int channelCount, int frames, int sampleRate) override
      {
        AudioState& s = *m_state;
        if (channelCount < 1 || channelCount > NdiMaxChannels || frames < 1)
        {
          s.audioRejected.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        s.audioBlocksIn.fetch_add(1, std::memory_order_relaxed);
        if (channelCount == s.channels.load(std::memory_order_acquire) &&
            sampleRate == s.sampleRate.load(std::memory_order_acquire))
        {
          const uint32_t write = s.writePosition.load(std::memory_order_relaxed);
          const uint32_t read = s.readPosition.load(std::memory_order_acquire);
          const int64_t room = int64_t(NdiRingSamples) - int64_t(uint32_t(write - read));
          if (int64_t(frames) > room)
          {
            s.audioOverflows.fetch_add(1, std::memory_order_relaxed);
            return;
          }
          for (int c = 0; c < channelCount; ++c)
          {
            float* area = s.ring.data() + size_t(c) * NdiRingSamples;
            for (int k = 0; k < frames; ++k)
              area[(write + uint32_t(k)) % NdiRingSamples] = channels[c][k];
          }
          s.writePosition.store(write + uint32_t(frames), std::memory_order_release);
          return;
        }
        // The first block, or the format changed: start the ring afresh.
        s.channels.store(channelCount, std::memory_order_release);
        s.sampleRate.store(sampleRate, std::memory_order_release);
        const int kept = std::min(frames, NdiRingSamples);
        if (frames > NdiRingSamples)
          s.audioOverflows.fetch_add(1, std::memory_order_relaxed);
        for (int c = 0; c < channelCount; ++c)
          std::memcpy(s.ring.data() + size_t(c) * NdiRingSamples, channels[c], size_t(kept) * sizeof(float));
        s.writePosition.store(uint32_t(kept), std::memory_order_release);
        s.formatGeneration.fetch_add(1, std::memory_order_release);
      }

    private:
      std::shared_ptr<AudioState> m_state;
    };

    D() : Torvik::Thread(QStringLiteral("NdiOutput")) {}
    ~D() override = default;

    std::shared_ptr<NdiRuntime> runtime;
    NdiOutput::Config config;
    Ndi::SendHandle sender = nullptr;
    QByteArray nameUtf8;
    QByteArray groupsUtf8;
    std::vector<uint8_t> buffers[2];
    int freeIndex = 0;
    int readyIndex = -1;
    Torvik::TimeStamp lastPushTime = 0;
    std::function<Torvik::TimeStamp()> clock = [] { return Torvik::TimeStamp::currentTime(); };
    std::atomic<int> preSendDelayMs{0};
    std::atomic<int> audioResyncDelayMs{0};
    Torvik::Mutex mutex{false};
    Torvik::Condition condition;
    bool running = true;
    std::atomic<bool> paused{false};
    std::atomic<bool> hasReceivers{false};
    Torvik::TimeStamp lastReceiverCheck = 0;
    std::atomic<uint64_t> videoPushed{0};
    std::atomic<uint64_t> videoSent{0};
    std::atomic<uint64_t> videoDropped{0};
    std::atomic<uint64_t> audioBlocksSent{0};
    std::shared_ptr<Tap> tap;
    std::shared_ptr<AudioState> audioState;
    std::vector<float> scratch;
    int lastAudioGeneration = 0;

    /// Mutex held.
    bool audioWaiting() const
    {
      if (!audioState)
        return false;
      const uint32_t write = audioState->writePosition.load(std::memory_order_acquire);
      const uint32_t read = audioState->readPosition.load(std::memory_order_relaxed);
      return uint32_t(write - read) >= uint32_t(NdiBlockSamples);
    }

    void childLoop() override
    {
      NdiApi& api = runtime->api();
      for (;;)
      {
        int b = -1;
        {
          Torvik::Guard guard(mutex);
          if (running && ((readyIndex < 0 && !audioWaiting()) || paused.load()))
            condition.wait(mutex, config.audioEnabled ? 20u : 250u);
          if (!running)
            return;
          if (readyIndex >= 0 && !paused.load())
          {
            b = readyIndex;
            freeIndex = -1;
            readyIndex = -1;
          }
        }
        if (b >= 0)
        {
          ndiSleepMs(preSendDelayMs.load());
          Ndi::VideoFrame frame;
          frame.xres = config.width;
          frame.yres = config.height;
          frame.fourCC = Ndi::FourCC_BGRA;
          frame.frameRateN = config.frameRate > 0 ? config.frameRate : 60;
          frame.frameRateD = 1;
          frame.frameFormat = Ndi::FRAME_FORMAT_PROGRESSIVE;
          frame.timecode = Ndi::TimecodeSynthesize;
          frame.data = buffers[b].data();
          frame.lineStride = config.width * 4;
          frame.metadata = nullptr;
          api.sendVideoAsync(sender, &frame);
          Torvik::Guard guard(mutex);
          // The buffer sent before this one is no longer held by the runtime.
          freeIndex = 1 - b;
          videoSent.fetch_add(1);
        }
        if (!paused.load() && audioState)
          sendAudio(api);
        const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
        if ((now - lastReceiverCheck).secondsD() >= 1.0)
        {
          lastReceiverCheck = now;
          hasReceivers = api.sendConnectionCount(sender, 0) > 0;
        }
      }
    }

    void sendAudio(NdiApi& api)
    {
      AudioState& s = *audioState;
      for (;;)
      {
        const int generation = s.formatGeneration.load(std::memory_order_acquire);
        if (generation != lastAudioGeneration)
        {
          s.readPosition.store(0, std::memory_order_release);
          lastAudioGeneration = generation;
        }
        const int channels = s.channels.load(std::memory_order_acquire);
        const int sampleRate = s.sampleRate.load(std::memory_order_acquire);
        if (channels < 1 || sampleRate < 1)
          return;
        ndiSleepMs(audioResyncDelayMs.load());
        const uint32_t write = s.writePosition.load(std::memory_order_acquire);
        const uint32_t read = s.readPosition.load(std::memory_order_relaxed);
        const uint32_t unread = write - read;
        if (unread > uint32_t(NdiRingSamples))
        {
          // Out of step, as after a format change: skip what is there.
          s.readPosition.store(write, std::memory_order_release);
          continue;
        }
        if (unread < uint32_t(NdiBlockSamples))
          return;
        const int count = std::min(channels, NdiMaxChannels);
        for (int c = 0; c < count; ++c)
        {
          const float* area = s.ring.data() + size_t(c) * NdiRingSamples;
          float* out = scratch.data() + size_t(c) * NdiBlockSamples;
          for (int k = 0; k < NdiBlockSamples; ++k)
            out[k] = area[(read + uint32_t(k)) % NdiRingSamples];
        }
        s.readPosition.store(read + uint32_t(NdiBlockSamples), std::memory_order_release);
        Ndi::AudioFrame frame;
        frame.sampleRate = sampleRate;
        frame.channels = count;
        frame.samples = NdiBlockSamples;
        frame.timecode = Ndi::TimecodeSynthesize;
        frame.fourCC = Ndi::FourCC_FLTp;
        frame.data = reinterpret_cast<uint8_t*>(scratch.data());
        frame.channelStride = NdiBlockSamples * int(sizeof(float));
        frame.metadata = nullptr;
        api.sendAudio(sender, frame);
        audioBlocksSent.fetch_add(1);
      }
    }
  };

  NdiOutput::NdiOutput(std::unique_ptr<D> d) : m_d(std::move(d)) {}

  NdiOutput::~NdiOutput()
  {
    {
      Torvik::Guard guard(m_d->mutex);
      m_d->running = false;
      m_d->condition.wakeAll();
    }
    m_d->waitEnd(0);
    NdiApi& api = m_d->runtime->api();
    api.sendVideoAsync(m_d->sender, nullptr);
    api.sendDestroy(m_d->sender);
    // A tap still registered with the audio network keeps its own state.
    m_d->tap.reset();
    m_d->audioState.reset();
    m_d.reset();
  }

  std::expected<std::unique_ptr<NdiOutput>, QString> NdiOutput::create(std::shared_ptr<NdiRuntime> runtime,
                                                                       const Config& config)
  {
    if (!runtime)
      return std::unexpected(QStringLiteral("NdiOutput: no NDI runtime"));
    if (config.sourceName.isEmpty())
      return std::unexpected(QStringLiteral("NdiOutput: source-name must not be empty"));
    if (config.width < 1 || config.height < 1)
      return std::unexpected(QStringLiteral("NdiOutput '%1': invalid size %2x%3")
                               .arg(config.sourceName)
                               .arg(config.width)
                               .arg(config.height));
    auto d = std::make_unique<D>();
    d->runtime = std::move(runtime);
    d->config = config;
    d->nameUtf8 = config.sourceName.toUtf8();
    d->groupsUtf8 = config.groups.toUtf8();
    Ndi::SendCreate settings;
    settings.name = d->nameUtf8.constData();
    settings.groups = d->groupsUtf8.isEmpty() ? nullptr : d->groupsUtf8.constData();
    settings.clockVideo = false;
    settings.clockAudio = false;
    NdiApi& api = d->runtime->api();
    d->sender = api.sendCreate(settings);
    if (!d->sender)
      return std::unexpected(QStringLiteral("NdiOutput '%1': NDIlib_send_create failed").arg(config.sourceName));
    const size_t bytes = size_t(config.width) * size_t(config.height) * 4;
    d->buffers[0].assign(bytes, 0);
    d->buffers[1].assign(bytes, 0);
    if (config.audioEnabled)
    {
      d->audioState = std::make_shared<D::AudioState>();
      d->scratch.assign(size_t(NdiMaxChannels) * NdiBlockSamples, 0.0f);
      d->tap = std::make_shared<D::Tap>(d->audioState);
    }
    d->hasReceivers = api.sendConnectionCount(d->sender, 0) > 0;
    d->lastReceiverCheck = Torvik::TimeStamp::currentTime();
    d->run();
    return std::unique_ptr<NdiOutput>(new NdiOutput(std::move(d)));
  }

  void NdiOutput::pushVideo(const uint8_t* data, int width, int height, int stride)
  {
    D& d = *m_d;
    d.videoPushed.fetch_add(1);
    if (width != d.config.width || height != d.config.height || !data)
    {
      d.videoDropped.fetch_add(1);
      return;
    }
    if (d.config.frameRate > 0)
    {
      const Torvik::TimeStamp t = d.clock();
      if (d.lastPushTime.value() != 0 && (t - d.lastPushTime).secondsD() < 1.0 / d.config.frameRate)
      {
        d.videoDropped.fetch_add(1);
        return;
      }
      d.lastPushTime = t;
    }
    int b = -1;
    {
      Torvik::Guard guard(d.mutex);
      if (d.readyIndex >= 0)
      {
        b = d.readyIndex;
        d.readyIndex = -1;
        d.videoDropped.fetch_add(1);
      }
      else
      {
        b = d.freeIndex;
        d.freeIndex = -1;
      }
    }
    if (b < 0)
    {
      d.videoDropped.fetch_add(1);
      return;
    }
    const size_t row = size_t(width) * 4;
    uint8_t* target = d.buffers[b].data();
    for (int y = 0; y < height; ++y)
      std::memcpy(target + size_t(y) * row, data + size_t(height - 1 - y) * size_t(stride), row);
    Torvik::Guard guard(d.mutex);
    d.readyIndex = b;
    d.condition.wakeOne();
  }

  std::shared_ptr<Auvren::OutputTap> NdiOutput::audioTap() { return m_d->tap; }
  bool NdiOutput::hasReceivers() const { return m_d->hasReceivers.load(); }

  NdiOutput::Stats NdiOutput::stats()
  {
    Stats s;
    s.videoPushed = m_d->videoPushed.load();
    s.videoSent = m_d->videoSent.load();
    s.videoDropped = m_d->videoDropped.load();
    s.audioBlocksSent = m_d->audioBlocksSent.load();
    if (m_d->audioState)
    {
      s.audioBlocksIn = m_d->audioState->audioBlocksIn.load();
      s.audioOverflows = m_d->audioState->audioOverflows.load();
      s.audioRejected = m_d->audioState->audioRejected.load();
    }
    return s;
  }

  const NdiOutput::Config& NdiOutput::config() const { return m_d->config; }

  void NdiOutput::pauseWorkerForTesting(bool paused)
  {
    Torvik::Guard guard(m_d->mutex);
    m_d->paused = paused;
    m_d->condition.wakeAll();
  }

  void NdiOutput::setPreSendDelayForTesting(int milliseconds) { m_d->preSendDelayMs = milliseconds; }
  void NdiOutput::setAudioResyncDelayForTesting(int milliseconds) { m_d->audioResyncDelayMs = milliseconds; }
  void NdiOutput::setClockForTesting(std::function<Torvik::TimeStamp()> clock) { m_d->clock = std::move(clock); }
}
