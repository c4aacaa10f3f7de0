/*
 * Receives an NDI source on the decoder thread and keeps copies of the 8 newest pictures for
 * `playFrame` and `peekFrame`. `runDecoder` obtains the runtime, creates the receiver and loops
 * over captures until `running` is cleared; the first usable picture makes the decoder ready. If
 * the runtime offers a frame synchroniser, a second thread pulls sound from it into an
 * `AudioTransfer`. That thread lives inside `runDecoder`, which joins it before destroying the
 * handles it uses. Pictures and sound have separate clocks, and `audioMutex` keeps their play
 * modes in step.
 */
#include <Screel/ndi/NdiApi.hpp>
#include <Screel/ndi/NdiDecoder.hpp>
#include <Screel/ndi/NdiRuntime.hpp>
#include <Screel/ndi/NdiSourceProvider.hpp>

#include <Screel/audio/AudioTransfer.hpp>
#include <Screel/framework/VideoFrame.hpp>

#include <Auvren/DSPNetwork.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace Screel
{
  class NdiDecoder::D
  {
  public:
    static constexpr int RingSize = 8;
    static constexpr int AudioSamples = 1024;

    NdiDecoder* owner = nullptr;
    std::atomic<bool> running{true};
    /// Shared with the rate control, which re-bases it.
    std::shared_ptr<AVSync> sync = std::make_shared<AVSync>();
    QString sourceName;
    QString source;
    std::shared_ptr<NdiRuntime> runtime;
    std::shared_ptr<NdiRuntime> testRuntime;
    Ndi::RecvHandle receiver = nullptr;
    // Guards the ring, `frameCounter` and the video size, which the decoder thread writes and the
    // frame and size getters read.
    mutable Torvik::Mutex framesMutex{false};
    std::array<std::shared_ptr<Frame>, RingSize> frames;
    // Pictures stored so far. The newest has index `frameCounter` - 1 and sits at that index
    // modulo `RingSize`.
    int frameCounter = 0;
    int videoWidth = 0;
    int videoHeight = 0;
    Ndi::FramesyncHandle frameSync = nullptr;
    /// Guards the transfer and its clock, which the audio thread makes while
    /// `setPlayMode` may come from any thread; also serialises mode changes,
    /// so both clocks always end in the last mode set.
    mutable std::mutex audioMutex;
    std::shared_ptr<AudioTransfer> audioTransfer;
    std::shared_ptr<AVSync> audioClock;
    int audioChannels = 2;
    std::thread audioThread;

    // Needs non-null data and positive sizes, which `runDecoder` checks: a negative stride would
    // turn into a huge `size_t`.
    void storeFrame(const Ndi::VideoFrame& video)
    {
      // Each picture gets a new `Frame` instead of reusing the slot's old one, so a reader still
      // holding the old one keeps its pixels unchanged.
      auto frame = std::make_shared<Frame>();
      const size_t bytes = size_t(video.lineStride) * size_t(video.yres);
      // The pixels are copied because the caller returns the runtime's buffer straight afterwards.
      // Rows keep their stride: 7680 bytes * 1080 rows makes 8294400 bytes. This happens before
      // the lock is taken, so readers do not wait for the copy.
      frame->bytes.assign(video.data, video.data + bytes);
      frame->format = VideoFrame::FORMAT_RGBA;
      frame->planes = 1;
      frame->size = {video.xres, video.yres};
      frame->planeSize[0] = {video.xres, video.yres};
      frame->lineSize[0] = video.lineStride;
      frame->data[0] = frame->bytes.data();
      Torvik::Guard guard(framesMutex);
      // The index is set before the move, which leaves `frame` null.
      frame->index = frameCounter;
      frames[size_t(frameCounter % RingSize)] = std::move(frame);
      ++frameCounter;
      videoWidth = video.xres;
      videoHeight = video.yres;
    }

    void runAudio();
  };

  NdiDecoder::NdiDecoder() : m_d(std::make_unique<D>())
  {
    m_d->owner = this;
    setName(QStringLiteral("NdiDecoder"));
    setPlaybackRateSync(m_d->sync);
  }

  NdiDecoder::~NdiDecoder()
  {
    m_d->running = false;
    state().setState(STATE_FINISHED);
    waitEnd(0);
  }

  void NdiDecoder::registerBackend()
  {
    static std::once_flag once;
    std::call_once(
      once, [] { AVDecoder::addDecoderBackend(QStringLiteral("ndi"), [] { return std::make_shared<NdiDecoder>(); }); });
  }

  void NdiDecoder::load(const Options& options)
  {
    m_d->source = options.source;
    // An empty name marks a string that is not an NDI source; `runDecoder` reports it and ends in
    // STATE_ERROR.
    m_d->sourceName = NdiSourceProvider::sourceNameFromDevice(options.source.toUtf8());
    setPlayMode(options.playMode);
  }

  void NdiDecoder::runDecoder()
  {
    D& d = *m_d;
    state().setState(STATE_LOADING);
    if (d.sourceName.isEmpty())
    {
      Torvik::Trace::error("NdiDecoder # '%s' is not an NDI source string", d.source.toUtf8().constData());
      state().setState(STATE_ERROR);
      return;
    }
    auto acquired =
      d.testRuntime ? std::expected<std::shared_ptr<NdiRuntime>, QString>(d.testRuntime) : NdiRuntime::acquire();
    // The test runtime serves one run; from here on `acquired`, and then `d.runtime`, keeps it
    // alive.
    d.testRuntime.reset();
    if (!acquired)
    {
      Torvik::Trace::error("NdiDecoder # NDI runtime unavailable: %s", acquired.error().toUtf8().constData());
      state().setState(STATE_ERROR);
      return;
    }
    // Held as a member because `api` here and in `runAudio` is a reference into the runtime.
    d.runtime = *acquired;
    NdiApi& api = d.runtime->api();
    const QByteArray name = d.sourceName.toUtf8();
    Ndi::RecvCreate settings;
    // The settings only point at the characters, so `name` is a local that outlives the create
    // call.
    settings.source.name = name.constData();
    settings.source.address = nullptr;
    settings.colorFormat = Ndi::ColorFormatBgrxBgra;
    settings.bandwidth = Ndi::BandwidthHighest;
    settings.allowVideoFields = false;
    settings.receiverName = "Vornell";
    d.receiver = api.recvCreate(settings);
    if (!d.receiver)
    {
      Torvik::Trace::error("NdiDecoder # failed to create a receiver for %s", name.constData());
      state().setState(STATE_ERROR);
      return;
    }
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    d.sync->update([&](AVSync::Snapshot& s) {
      s.baseTime = now;
      s.position = 0.0;
      s.generation = std::max(s.generation, 0);
    });

    // Set before the audio thread starts, because `runAudio` reads the handle without a lock.
    // Without a synchroniser the pictures still run, just silently.
    d.frameSync = api.framesyncCreate(d.receiver);
    if (d.frameSync)
      d.audioThread = std::thread([&d] { d.runAudio(); });
    else
      Torvik::Trace::warning("NdiDecoder # frame sync unavailable for %s, audio disabled", name.constData());

    while (d.running)
    {
      Ndi::VideoFrame video;
      // The 100 ms limit bounds how long a cleared `running` goes unnoticed when no pictures
      // arrive. Audio is passed as null because the sound comes through the frame synchroniser.
      const Ndi::FrameType type = api.recvCapture(d.receiver, &video, nullptr, 100);
      if (type == Ndi::FRAME_VIDEO)
      {
        if (video.data && video.xres > 0 && video.yres > 0 && video.lineStride > 0)
        {
          const State noted = state().state();
          d.storeFrame(video);
          // Only a picture that found the decoder loading raises the state, so later ones leave it
          // alone. The picture is stored first, so a `playFrame` that sees STATE_READY has one to
          // return.
          if (noted == STATE_LOADING)
          {
            state().setState(STATE_HEADER_READY);
            state().setState(STATE_READY);
          }
        }
        // Outside the check above, so a picture that was not stored is given back too.
        api.recvFreeVideo(d.receiver, video);
      }
      else if (type == Ndi::FRAME_ERROR)
      {
        Torvik::Trace::warning("NdiDecoder # %s reported a stream error", name.constData());
      }
    }

    d.running = false;
    // The audio thread captures from `frameSync`, so it must end before the handle is destroyed;
    // the receiver the synchroniser was created from goes last.
    if (d.audioThread.joinable())
      d.audioThread.join();
    if (d.frameSync)
      api.framesyncDestroy(d.frameSync);
    d.frameSync = nullptr;
    api.recvDestroy(d.receiver);
    d.receiver = nullptr;
    state().setState(STATE_FINISHED);
  }

  void NdiDecoder::D::runAudio()
  {
    NdiApi& api = runtime->api();
    const QByteArray name = sourceName.toUtf8();
    std::shared_ptr<AudioTransfer> transfer;
    std::shared_ptr<AVSync> clock;
    {
      // Copying the mode and publishing the clock happen under one lock. Otherwise a `setPlayMode`
      // in between would find no audio clock, and the sound would stay in the old mode.
      std::lock_guard lock(audioMutex);
      // The audio clock starts in the decoder's mode; later changes reach
      // both clocks under this lock.
      clock = std::make_shared<AVSync>();
      clock->setPlayMode(sync->playMode());
      transfer = std::make_shared<AudioTransfer>(owner, audioChannels, clock);
      audioClock = clock;
      audioTransfer = transfer;
    }
    transfer->setId("NDI " + name);
    auto item = std::make_shared<Auvren::DSPNetwork::Item>();
    item->setModule(std::shared_ptr<Auvren::Module>(transfer));
    item->setUsePanner(false);

    // The network is only weakly referenced and may be gone. Then just the sound is given up,
    // while the capture loop in `runDecoder` goes on.
    const std::shared_ptr<Auvren::DSPNetwork> network = Auvren::DSPNetwork::weakInstance().lock();
    if (!network)
    {
      Torvik::Trace::error("NdiDecoder # no DSP network, audio for %s is disabled", name.constData());
      transfer->detachDecoder();
      return;
    }
    network->addModule(item);
    transfer->setPlaybackEnabled(true);

    // Media time of the next block in seconds, counted from the samples committed and not from the
    // wall clock, so blocks follow each other without gaps in their times.
    double elapsed = 0.0;
    while (running)
    {
      AudioTransfer::Slot* slot = transfer->acquireSlot(AudioSamples);
      if (slot)
      {
        Ndi::AudioFrame frame;
        api.framesyncCaptureAudio(frameSync, frame, AudioTransfer::SampleRate, audioChannels, AudioSamples);
        if (frame.samples > 0 && frame.channels > 0 && frame.data)
        {
          // 64 is the size of `planes`; further channels are dropped.
          const int channels = std::min(frame.channels, 64);
          std::array<const float*, 64> planes{};
          // With a stride of 4096 bytes, channel 1 starts 4096 bytes after channel 0. A negative
          // stride counts as 0, which points every channel at the first.
          for (int c = 0; c < channels; ++c)
            planes[size_t(c)] =
              reinterpret_cast<const float*>(frame.data + size_t(c) * size_t(std::max(frame.channelStride, 0)));
          AudioTransfer::fillSlotFromPlanar(*slot, {elapsed, clock->generation()}, channels, frame.samples,
                                            planes.data());
          transfer->commit(frame.samples);
          // Freed only after the slot is filled, because `planes` points into this frame's memory.
          api.framesyncFreeAudio(frameSync, frame);
          elapsed += double(frame.samples) / AudioTransfer::SampleRate;
          // Skips the sleep, so slots are filled back to back until none is free or no sound
          // comes.
          continue;
        }
        // Nothing to fill it with: the slot goes back, so the audio thread
        // never reads it before the blocks committed after it.
        transfer->releaseSlot();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    transfer->setDecoderFinished(true);
    transfer->detachDecoder();
    // The ended receiver's transfer leaves the network, as the FFmpeg back
    // end's does, instead of staying queued there silent.
    Auvren::DSPNetwork::markDone(transfer);
  }

  void NdiDecoder::close()
  {
    m_d->running = false;
    state().setState(STATE_FINISHED);
  }

  AVSync::PlayMode NdiDecoder::playMode() { return m_d->sync->playMode(); }

  void NdiDecoder::setPlayMode(AVSync::PlayMode mode)
  {
    // Held across both changes, so two concurrent calls cannot leave the two clocks in different
    // modes. Both get the same `now`.
    std::lock_guard lock(m_d->audioMutex);
    // The re-base of a rate change, keeping the rate: the media time reached
    // becomes the position.
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    m_d->sync->update([&](AVSync::Snapshot& s) {
      if (s.playMode == mode)
        return;
      // Must precede the new base and mode, which `mediaTime` would otherwise use: position 4 s,
      // paused 2 s after the base at rate 1, becomes 6 s.
      s.position = s.mediaTime(now);
      s.baseTime = now;
      s.playMode = mode;
    });
    // The transfer plays only while its clock plays: without this the
    // receiver's sound would never be heard.
    if (m_d->audioClock)
      m_d->audioClock->setPlayMode(mode, now);
  }

  void NdiDecoder::setRuntimeForTesting(std::shared_ptr<NdiRuntime> runtime) { m_d->testRuntime = std::move(runtime); }

  AVSync::PlayMode NdiDecoder::audioPlayModeForTesting() const
  {
    // The audio thread assigns `audioClock` under this lock, so even reading the pointer needs it.
    std::lock_guard lock(m_d->audioMutex);
    return m_d->audioClock ? m_d->audioClock->playMode() : AVSync::PAUSE;
  }

  int NdiDecoder::seek(const SeekRequest&)
  {
    Torvik::Trace::warning("NdiDecoder::seek # %s is a live stream, seeking is not supported",
                           m_d->source.toUtf8().constData());
    // The unchanged generation tells the caller that no new one has begun.
    return m_d->sync->generation();
  }

  Geomi::SizeT<int> NdiDecoder::videoSize()
  {
    Torvik::Guard guard(m_d->framesMutex);
    // 0 x 0 until the first picture is stored; afterwards it follows size changes in the stream.
    return {m_d->videoWidth, m_d->videoHeight};
  }

  std::shared_ptr<VideoFrame> NdiDecoder::playFrame(Torvik::TimeStamp, ErrorFlags&, PlayFlags)
  {
    if (state().state() != STATE_READY)
      return {};
    Torvik::Guard guard(m_d->framesMutex);
    if (m_d->frameCounter == 0)
      return {};
    // After 11 pictures the newest has index 10 and sits in slot 2. Time and play mode play no
    // part, and the last picture stays available when the source falls silent.
    return m_d->frames[size_t((m_d->frameCounter - 1) % D::RingSize)];
  }

  std::shared_ptr<VideoFrame> NdiDecoder::peekFrame(std::shared_ptr<VideoFrame> ref, int offset)
  {
    if (!ref)
      return {};
    Torvik::Guard guard(m_d->framesMutex);
    const int count = m_d->frameCounter;
    if (count == 0)
      return {};
    int64_t t = int64_t(ref->index) + offset;
    t = std::max<int64_t>(t, 0);
    t = std::min<int64_t>(t, count - 1);
    // Older pictures have been overwritten, so the index is raised to the oldest one kept. With 20
    // stored, 12 to 19 remain: index 5 becomes 12, in slot 4, and 22 becomes 19. With 3 stored the
    // bound is -5 and changes nothing.
    t = std::max<int64_t>(t, count - D::RingSize);
    return m_d->frames[size_t(t % D::RingSize)];
  }

  bool NdiDecoder::isEof() const { return false; }
  QString NdiDecoder::source() const { return m_d->source; }

  Geomi::Matrix4T<float> NdiDecoder::yuvMatrix() const
  {
    return Geomi::Matrix4T<float>(1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f,
                                  0.0f, 1.0f);
  }
}
